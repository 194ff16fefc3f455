// Two owners of the tenant organisation meet at one name, or at one thing
// their configurations steer: the operator's user (entities stored through
// the fake platform's state) and bob (and mallory), who post through the
// platform's REST API with tokens of their own and may claim any creation
// timestamp. The operator records who holds each name and thing when it
// first gives an entity out for it; the tests run the operator binary
// across restarts, a kill -9 among them, and show that the first holder
// keeps what it holds and the other is told why. The tests share one
// instance, its backup location and a backup of it, made by the first test
// to ask.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "e2e/platform_faults.h"
#include "e2e/rde_suite.h"
#include "e2e/tenant_user.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using proc::Eventually;
using namespace std::chrono_literals;

// How long the engine takes before a new restore makes its MySQL: the
// window in which the restore's instance entity is made and no cluster
// object records it yet.
constexpr std::chrono::seconds kRestoreStart{8};

class HoldersE2E : public RdeSuite {
 protected:
  static void SetUpTestSuite() {
    StartRdeSuite("holders_e2e", {},
                  {"--restore-instance-delay", std::to_string(kRestoreStart.count()) + "s"});
  }
  static void TearDownTestSuite() { StopRdeSuite(); }

  static std::unique_ptr<TenantUser> Login(const std::string& token) {
    auto u = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", token);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? std::move(*u) : nullptr;
  }
  // The id of the entity of `type` named `name` that `owner` owns by the
  // platform's record; "" when none.
  static std::string OwnedBy(const char* type, const std::string& name, const std::string& owner) {
    return tzl_->With([&](tzl::State& s) {
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type == type && e.name == name && e.owner_id == owner) return id;
      }
      return std::string();
    });
  }
  // The data of the organisation's MongoDB settings (the Ops Manager
  // ConfigMap and Secret), null where one is absent.
  static json OrgSettings() {
    json out = json::object();
    for (const auto& [kind, name] : {std::pair{"ConfigMap", "tzl-mv-mongodb-om-project"},
                                     std::pair{"Secret", "tzl-mv-mongodb-om-secret"}}) {
      auto got = cluster_->Get("v1", kind, kWorkloads, name);
      out[kind] = got && *got ? (**got).value("data", json()) : json();
    }
    return out;
  }
  static bool Marked(const json& content) { return AnnotationOf(content, "tzl-mv-meta/conflict") == "true"; }
  // The reason of the entity's "ReconcileSucceeded" condition, "" when none.
  static std::string Reason(const json& content) {
    const json c = FindCondition(content, "ReconcileSucceeded");
    return c.is_object() ? c.value("reason", "") : "";
  }
  static size_t Puts(const std::string& id) { return tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + id); }
  // Whether `id`'s content becomes marked and told why within `bound`.
  static bool AwaitToldNameHeld(const std::string& id, json& content, std::chrono::seconds bound = 30s) {
    return Eventually(
        [&] {
          content = Content(id);
          return Marked(content) && Reason(content) == "NameHeldByAnotherEntity";
        },
        bound);
  }
  static bool AwaitReason(const std::string& id, const std::string& reason, json& content,
                          std::chrono::seconds bound = 30s) {
    return Eventually([&] { return Reason(content = Content(id)) == reason; }, bound);
  }

  // The schedule "orders-nightly" of the instance "orders", disabled when
  // `disabled`, created at `created`.
  static json NightlyContent(bool disabled, const std::string& created) {
    json c = ScheduleContent("orders");
    c["metadata"] = Meta("orders-nightly", kWorkloads, created);
    c["spec"]["disabled"] = disabled;
    return c;
  }
  // The MongoDB organisation configuration `name` of the workloads
  // namespace; with a `key`, its secure keys (masked in lists).
  static json MongoOrgConfig(const std::string& name, const std::string& org_id, const std::string& key,
                             const std::string& created) {
    json c = {{"apiVersion", kPellix},
              {"kind", "MVOrgConfig"},
              {"metadata", {{"name", name}, {"namespace", kWorkloads}, {"creationTimestamp", created}}},
              {"spec",
               {{"solutionType", "MongoDB"},
                {"data", {{"OpsManager_BaseUrl", "https://om.local"}}},
                {"privateData", {{"OpsManager_OrgId", org_id}}}}}};
    if (!key.empty()) {
      c["metadata"]["annotations"] = {{"tzl-mv-meta/secure", "true"}};
      c["spec"]["privateSecureData"] = {{"OpsManager_PublicKey", key + "-pub"}, {"OpsManager_PrivateKey", key}};
    }
    return c;
  }

  // Samples what `read` returns every 20 ms while `during` runs; what it
  // saw that differs from `want` (at most five), and how many samples.
  template <class Read, class During>
  static std::pair<std::vector<std::string>, int> Sample(const json& want, Read read, During during) {
    std::atomic<bool> stop{false};
    std::atomic<int> samples{0};
    std::vector<std::string> changed;  // the sampler's until it is joined
    std::thread sampler([&] {
      while (!stop) {
        const json got = read();
        if (got != want && changed.size() < 5) changed.push_back(got.dump());
        ++samples;
        std::this_thread::sleep_for(20ms);
      }
    });
    during();
    stop = true;
    sampler.join();
    return {changed, samples.load()};
  }

  // What the tests share: the instance "orders", Ready, the location
  // "s3-main" and the succeeded backup "orders-b1" of it, made the first
  // time a test asks; the instance's id.
  static std::string Orders() {
    if (orders_id_.empty()) MakeOrders();
    return orders_id_;
  }
  static void MakeOrders() {
    ASSERT_TRUE(Installed());
    json content;
    const std::string orders = AddEntity(kInstanceType, InstanceContent("orders"));
    AddEntity(kLocationType, LocationContent("s3-main"));
    ASSERT_TRUE(Eventually([&] { return Ready(content = Content(orders)); }, 60s)) << content.dump();
    // The backup needs its location served: the operator refuses one that
    // names a location its poll has not seen, and the engine fails one
    // whose location it does not have yet.
    ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-main").is_object(); }, 60s));
    const std::string backup = AddEntity(kBackupType, {{"apiVersion", kPellix},
                                                       {"kind", "MVBackup"},
                                                       {"metadata", Meta("orders-b1", kWorkloads, "2026-01-01T00:00:00Z")},
                                                       {"spec",
                                                        {{"solutionType", "MySQL"},
                                                         {"instanceRef", {{"id", ""}, {"name", "orders"}}},
                                                         {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}}}}});
    ASSERT_TRUE(AwaitText(backup, "/status/phase", "Succeeded", content, 60s)) << content.dump();
    orders_id_ = orders;
  }

  static inline std::string orders_id_;
};

// The owner's instance, its location and its backup, which the later tests
// share, run.
TEST_F(HoldersE2E, TheOwnersInstanceAndItsBackupRun) { EXPECT_FALSE(Orders().empty()); }

// A disabled schedule has no engine schedule, so no cluster object records
// who holds its name. Bob's namesake, claiming the earlier creation, is
// marked and told why, before and after a restart of the operator; the
// owner's keeps the name, and re-enabled it becomes the engine's schedule
// it controls. Before the record, the restart handed the name to bob's: the
// owner's stayed marked, "Disabled", with no engine schedule.
TEST_F(HoldersE2E, ADisabledScheduleKeepsItsNameAcrossARestart) {
  ASSERT_FALSE(Orders().empty());
  const std::string owner = AddEntity(kScheduleType, NightlyContent(true, "2026-01-01T00:00:00Z"));
  json content;
  ASSERT_TRUE(AwaitText(owner, "/status/state", "Disabled", content, 30s)) << content.dump();
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "orders-nightly").is_null());

  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  auto his = bob->Create(kScheduleType, NightlyContent(false, "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(his) << his.error().Message();
  ASSERT_TRUE(AwaitToldNameHeld(*his, content)) << content.dump();
  json told = FindCondition(content, "ReconcileSucceeded");
  EXPECT_FALSE(told.value("lastTransitionTime", "").empty()) << told.dump();
  told.erase("lastTransitionTime");
  EXPECT_EQ(told, json({{"type", "ReconcileSucceeded"},
                        {"status", "False"},
                        {"reason", "NameHeldByAnotherEntity"},
                        {"message", "the name orders-nightly is held by another MVBackupSchedule; this one is left alone"}}));
  EXPECT_FALSE(content["status"].contains("state")) << content.dump();

  RestartOperator();
  ASSERT_TRUE(AwaitWorkers("mvbackupschedule", 60s));
  Edit(owner, [](json& c) { c["spec"]["disabled"] = false; });
  ASSERT_TRUE(AwaitText(owner, "/status/state", "Enabled", content, 30s)) << content.dump();
  EXPECT_FALSE(Marked(content)) << content.dump();
  const json engine = Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "orders-nightly");
  ASSERT_TRUE(engine.is_object());
  EXPECT_EQ(ControllerUID(engine), owner);
  content = Content(*his);
  EXPECT_TRUE(Marked(content)) << content.dump();
  EXPECT_EQ(Reason(content), "NameHeldByAnotherEntity") << content.dump();
  EXPECT_FALSE(content["status"].contains("state")) << content.dump();
}

// A restore's new instance entity is made, and the engine takes a while
// before it makes the MySQL: the operator is killed (-9) in that window,
// bob posts an instance of that name claiming the earlier creation, and the
// operator starts again. The restored MySQL becomes the owner's instance's,
// the restore ends "Succeeded" naming it, and bob's is marked and told why;
// nothing of his spec reaches the MySQL. Before the record, bob's took the
// name (and the restored MySQL), and the restore ended "Failed".
TEST_F(HoldersE2E, ARestoredInstanceKeepsItsNameAcrossAKill) {
  ASSERT_FALSE(Orders().empty());
  const std::string restore = AddEntity(kRestoreType, RestoreContent("orders-restore", "orders-b1", "orders-copy"));
  std::string instance;
  ASSERT_TRUE(Eventually(
      [&] {
        instance = OwnedBy(kInstanceType, "orders-copy", user_id_);
        return !instance.empty() && Get(kMySQLAPI, "MySQLRestore", kWorkloads, "orders-restore").is_object();
      },
      60s))
      << "no instance entity and engine restore: " << Content(restore).dump();
  ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
  (void)cluster_->WaitOperator(30s);
  ASSERT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "orders-copy").is_null()) << "the kill came after the window";

  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  auto his = bob->Create(kInstanceType, InstanceContent("orders-copy", {{"members", 3}}, "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(his) << his.error().Message();
  auto started = cluster_->StartOperator();
  ASSERT_TRUE(started) << started.error().Message();

  json content;
  ASSERT_TRUE(AwaitText(restore, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  EXPECT_EQ(content["status"]["targetInstanceID"], instance);
  const json mysql = Get(kMySQLAPI, "MySQL", kWorkloads, "orders-copy");
  ASSERT_TRUE(mysql.is_object());
  EXPECT_EQ(ControllerUID(mysql), instance);
  EXPECT_EQ(mysql["spec"]["members"], 1) << "bob's spec reached the restored MySQL";
  json theirs;
  ASSERT_TRUE(Eventually([&] { return Ready(theirs = Content(instance)); }, 30s)) << theirs.dump();
  EXPECT_FALSE(Marked(theirs)) << theirs.dump();
  EXPECT_TRUE(AwaitToldNameHeld(*his, content)) << content.dump();
}

// Bob's configuration "hcfg", claiming the earlier creation, names the
// artifact "mysql-operator-repo" with an image of his: the organisation's
// configuration holds that repository, so the PackageRepository keeps its
// image through several polls of both, and bob's is told once. Before, the
// repository flipped between the two images for as long as both existed.
TEST_F(HoldersE2E, AnotherUsersArtifactNeverRewritesTheRepository) {
  const char* kPackaging = "packaging.lunex.dev/v1alpha1";
  const std::string image = "registry.local/maravels/mysql-operator-repo:1.10.1";
  const auto repository_image = [&] {
    auto got = cluster_->Get(kPackaging, "PackageRepository", "tzl-mv-system", "mysql-operator-repo");
    return got && *got ? (**got).value("/spec/fetch/qimbundBundle/image"_json_pointer, json()) : json();
  };
  ASSERT_TRUE(Installed());
  ASSERT_EQ(repository_image(), image);
  json hcfg = ConfigContent("MySQL");
  hcfg["metadata"] = {{"name", "hcfg"}, {"creationTimestamp", "2020-01-01T00:00:00Z"}};
  hcfg["spec"]["artifacts"][0]["image"] = "registry.local/bob/mysql-operator-repo:1.10.1";
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  std::string his;
  json content;
  const auto [changed, samples] = Sample(json(image), repository_image, [&] {
    auto id = bob->Create(kConfigType, hcfg);
    ASSERT_TRUE(id) << id.error().Message();
    his = *id;
    ASSERT_TRUE(AwaitReason(his, "HeldByAnotherConfiguration", content)) << content.dump();
    // Three more polls of the configurations with both there.
    const size_t lists = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvConfig/");
    EXPECT_TRUE(Eventually(
        [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvConfig/") >= lists + 3; },
        30s));
  });
  EXPECT_GT(samples, 50);
  EXPECT_TRUE(changed.empty()) << "the repository changed: " << ::testing::PrintToString(changed);
  content = Content(his);
  EXPECT_EQ(FindCondition(content, "ReconcileSucceeded")["status"], "False") << content.dump();
  EXPECT_FALSE(content["metadata"].contains("finalizers")) << content.dump();
  EXPECT_EQ(Puts(his), 1u) << "told more than once";
  EXPECT_TRUE(bob->Delete(his).has_value());
}

// Bob's MongoDB organisation configuration under a name of his own, dated
// earlier: the organisation's settings of MongoDB are the owner's
// configuration's, so the ConfigMap and Secret it made stay as they are,
// across a restart of the operator, and bob's is told. Before, bob's
// rewrote both, and which of the two won flipped across restarts.
TEST_F(HoldersE2E, AnotherUsersOrgConfigNeverRewritesTheOrganisations) {
  AddEntity(kOrgConfigType, MongoOrgConfig("acme", "org-acme", "acme-key", "2026-01-01T00:00:00Z"));
  const auto data = [] { return OrgSettings(); };
  json want;
  ASSERT_TRUE(Eventually(
      [&] {
        want = data();
        return want["ConfigMap"].is_object() && want["ConfigMap"].value("orgId", "") == "org-acme" &&
               want["Secret"].is_object();
      },
      30s))
      << want.dump();
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  std::string his;
  json content;
  const auto [changed, samples] = Sample(want, data, [&] {
    auto id = bob->Create(kOrgConfigType, MongoOrgConfig("bobs-mongo", "org-bob", "bob-key", "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(id) << id.error().Message();
    his = *id;
    ASSERT_TRUE(AwaitReason(his, "HeldByAnotherConfiguration", content)) << content.dump();
    RestartOperator();
    ASSERT_TRUE(AwaitWorkers("mvorgconfig", 60s));
    // Two polls of the restarted operator with both there.
    const size_t lists = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvOrgConfig/");
    EXPECT_TRUE(Eventually(
        [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvOrgConfig/") >= lists + 2; },
        30s));
  });
  EXPECT_GT(samples, 50);
  EXPECT_TRUE(changed.empty()) << "the organisation's settings changed: " << ::testing::PrintToString(changed);
  content = Content(his);
  EXPECT_EQ(Reason(content), "HeldByAnotherConfiguration") << content.dump();
  EXPECT_FALSE(content["metadata"].contains("finalizers")) << content.dump();
  EXPECT_EQ(content["spec"]["privateSecureData"]["OpsManager_PrivateKey"], "bob-key") << "the mask was written back";
  EXPECT_TRUE(bob->Delete(his).has_value());
}

// Ten of bob's instances with content names of 100 KB, of the names that
// the earlier records put beside the owner's next one: none is claimed (no
// cluster object can take such a name), each is told why in its status and
// logged once, and the owner's new instance "t-victim-db" runs. Before, the
// owner's instance got no MySQL, and the log filled with "the holder
// records of mvinstance are full".
TEST_F(HoldersE2E, AnotherTenantsHugeNamesNeverStopANewInstance) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  std::vector<std::string> his;
  for (int i = 0; i < 10; ++i) {
    const std::string name = std::to_string(i) + "-" + std::string(100 * 1000, 'h');
    auto id = bob->Create(kInstanceType, InstanceContent(name, json::object(), "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(id) << id.error().Message();
    his.push_back(*id);
  }
  const std::string victim = AddEntity(kInstanceType, InstanceContent("t-victim-db"));
  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = Content(victim)); }, 60s)) << content.dump().substr(0, 2000);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "t-victim-db")), victim);
  for (const std::string& id : his) {
    ASSERT_TRUE(AwaitReason(id, "InvalidContent", content)) << content.dump().substr(0, 500);
    EXPECT_NE(FindCondition(content, "ReconcileSucceeded").value("message", "").find("is no name for cluster objects"),
              std::string::npos);
  }
  size_t full = 0, refused = 0;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    const std::string msg = e.value("msg", "");
    full += msg.find("are full") != std::string::npos || e.dump().find("are full") != std::string::npos;
    refused += msg == "Entity of an invalid name left out";
  }
  EXPECT_EQ(full, 0u);
  EXPECT_EQ(refused, his.size()) << "one line per content";
  for (const std::string& id : his) EXPECT_TRUE(bob->Delete(id).has_value());
}

// Bob posts, through the REST API, three organisation configurations of a
// 900 KB maravel type and configurations of a 900 KB chart type and
// repository name: none is claimed, each is told why in its status and
// logged once, and no record in the system namespace grows past a few
// hundred bytes. Before, each made a record of 900 KB there.
TEST_F(HoldersE2E, AnotherUsersHugeKeysFillNoRecord) {
  ASSERT_TRUE(Installed());
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  std::vector<std::string> his;
  for (int i = 0; i < 3; ++i) {
    const json c = {{"apiVersion", kPellix},
                    {"kind", "MVOrgConfig"},
                    {"metadata", Meta("bobs-huge-type-" + std::to_string(i), kWorkloads, "2020-01-01T00:00:00Z")},
                    {"spec", {{"solutionType", std::to_string(i) + std::string(900 * 1024, 'T')}, {"data", {{"k", "v"}}}}}};
    auto id = bob->Create(kOrgConfigType, c);
    ASSERT_TRUE(id) << id.error().Message();
    his.push_back(*id);
  }
  json charts = ConfigContent("MySQL");
  charts["metadata"] = {{"name", "bobs-huge-charts"}, {"creationTimestamp", "2020-01-01T00:00:00Z"}};
  charts["spec"]["solutionType"] = std::string(900 * 1024, 'C');
  charts["spec"]["artifacts"] = {{{"type", "ChartRepository"}, {"name", "c"}, {"chartRepository", "https://c"}}};
  json repository = ConfigContent("MySQL");
  repository["metadata"] = {{"name", "bobs-huge-repository"}, {"creationTimestamp", "2020-01-01T00:00:00Z"}};
  repository["spec"]["solutionType"] = "Bobs Type";
  repository["spec"]["artifacts"][0]["name"] = std::string(900 * 1024, 'r');
  for (const json& c : {charts, repository}) {
    auto id = bob->Create(kConfigType, c);
    ASSERT_TRUE(id) << id.error().Message();
    his.push_back(*id);
  }
  json content;
  for (const std::string& id : his) {
    ASSERT_TRUE(AwaitReason(id, "InvalidContent", content)) << content.dump().substr(0, 500);
    const std::string message = FindCondition(content, "ReconcileSucceeded").value("message", "");
    EXPECT_TRUE(message.starts_with("the maravel type") || message.starts_with("the name")) << message;
    EXPECT_LT(message.size(), 400u);
  }
  auto maps = cluster_->List("v1", "ConfigMap", "tzl-mv-system");
  ASSERT_TRUE(maps) << maps.error().Message();
  for (const json& m : *maps) {
    EXPECT_LT(m.dump().size(), 4096u) << m["metadata"].value("name", "") << ": " << m.dump().substr(0, 300);
  }
  size_t refused = 0;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) refused += e.value("msg", "") == "Entity of an invalid key left out";
  EXPECT_EQ(refused, his.size()) << "one line per content";
  for (const std::string& id : his) EXPECT_TRUE(bob->Delete(id).has_value());
}

// Beside 1,000 of bob's instance entities of 10 KB names, posted through
// the REST API just before it, the owner's new instance "t-beside-db" is
// served within two polls of its post and gets its MySQL: no refusal is
// told inside a poll (the upkeep tells them, a few a second, once per
// content, so by the owner's first write few of bob's are written), a poll
// copies none of bob's met before, and no line of the log carries more than
// the start of a name. Before, the first poll read and wrote each of bob's
// entities before it served the owner's.
TEST_F(HoldersE2E, AThousandRefusedNamesDelayNoNewInstanceByMoreThanAPoll) {
  ASSERT_FALSE(Orders().empty());
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  // The suite's earlier tests refuse names of their own in this log.
  const size_t earlier = proc::LogEntries(cluster_->operator_log()).size();
  std::vector<std::string> his;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = std::to_string(i) + "-" + std::string(10 * 1024, 'k');
    auto id = bob->Create(kInstanceType, InstanceContent(name, json::object(), "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(id) << id.error().Message();
    his.push_back(*id);
  }
  // From here: the polls begun (their first pages) and bob's entities
  // written (bob's bodies forgotten first).
  tzl_->ClearRequests();
  const std::string beside = AddEntity(kInstanceType, InstanceContent("t-beside-db"));
  const std::string lists = "/cloudapi/1.0.0/entities/types/zorvane/mvInstance/";
  const std::set<std::string> bobs(his.begin(), his.end());
  // A poll's own list: this cluster's resolved instances, no other filter
  // (the leftover sweep asks for the operator's unresolved ones, the
  // telemetry for the cluster's in any state).
  auto poll = [&](const auto& r) {
    if (r.method != "GET" || !r.path.starts_with(lists) || r.Param("page").value_or("1") != "1") return false;
    std::set<std::string> parts;
    std::istringstream filter(r.Param("filter").value_or(""));
    for (std::string part; std::getline(filter, part, ';');) parts.insert(part);
    return parts.size() == 2 && parts.contains("entityState==RESOLVED") &&
           parts.begin()->starts_with("entity.metadata.annotations.tzl-mv-meta/cluster-id==");
  };
  // The polls begun before the operator's first write of the owner's
  // entity, and bob's entities written by then.
  auto count = [&](size_t& polls, size_t& told) {
    polls = told = 0;
    for (const auto& r : tzl_->Requests()) {
      if (r.method == "PUT" && r.path.ends_with(beside)) return true;
      polls += poll(r);
      if (r.method == "PUT") told += bobs.contains(r.path.substr(r.path.rfind('/') + 1));
    }
    return false;
  };
  size_t polls = 0, told = 0;
  ASSERT_TRUE(Eventually([&] { return count(polls, told); }, 120s));
  std::cout << "polls begun before the owner's instance was served: " << polls << ", bob's entities told: " << told
            << "\n";
  // The poll under way at the post may have read past it: the next one
  // serves it.
  EXPECT_LE(polls, 2u) << "polls begun before the owner's instance was served";
  EXPECT_LT(told, 200u) << "refusals told inside a poll";
  ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "t-beside-db").is_object(); }, 120s));
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "t-beside-db")), beside);

  size_t longest = 0, refused = 0, seen = 0;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    longest = std::max(longest, e.dump().size());
    if (seen++ < earlier) continue;
    refused += e.value("msg", "") == "Entity of an invalid name left out";
  }
  EXPECT_LT(longest, 8192u) << "a line carries a whole name";
  EXPECT_LE(refused, his.size()) << "once per content";
  std::ifstream status("/proc/" + std::to_string(cluster_->operator_pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) std::cout << "operator peak memory " << line.substr(6) << "\n";
  }
  for (const std::string& id : his) EXPECT_TRUE(bob->Delete(id).has_value());
}

// The platform holds the operator's create of a restore's new instance, and
// of a schedule's backup; bob posts a namesake, dated earlier, in the hold.
// The polls in the hold find the name claimed by the create: bob's is told
// so, and the created entity holds the name (the restore ends "Succeeded"
// naming it, the engine backup is the schedule's backup's). Before, a poll
// in the hold gave the name to bob's, and the create met "already exists".
TEST_F(HoldersE2E, ANamesakePostedWhileTheOperatorsCreateIsHeldNeverTakesItsName) {
  ASSERT_FALSE(Orders().empty());
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  const auto posts = [&](const char* type) {
    return tzl_->CountRequests("POST", std::string("/cloudapi/1.0.0/entityTypes/") + type);
  };
  json content;
  {
    SCOPED_TRACE("a restore's new instance");
    const size_t before = posts(kInstanceType);
    ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create",
                        {{"kind", "MVInstance"}, {"seconds", 6}, {"hold", "request"}}),
              200);
    const std::string restore = AddEntity(kRestoreType, RestoreContent("orders-held-restore", "orders-b1", "orders-held"));
    ASSERT_TRUE(Eventually([&] { return posts(kInstanceType) > before; }, 30s)) << Content(restore).dump();
    auto his = bob->Create(kInstanceType, InstanceContent("orders-held", {{"members", 3}}, "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(his) << his.error().Message();
    EXPECT_TRUE(AwaitToldNameHeld(*his, content, 5s)) << "not told within the hold: " << content.dump();
    ASSERT_TRUE(AwaitText(restore, "/status/phase", "Succeeded", content, 60s)) << content.dump();
    const std::string ours = OwnedBy(kInstanceType, "orders-held", user_id_);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(content["status"]["targetInstanceID"], ours);
    json mysql;
    ASSERT_TRUE(Eventually([&] { return (mysql = Get(kMySQLAPI, "MySQL", kWorkloads, "orders-held")).is_object(); }, 30s));
    EXPECT_EQ(ControllerUID(mysql), ours);
    EXPECT_EQ(mysql["spec"]["members"], 1) << "bob's spec reached the restored MySQL";
    EXPECT_TRUE(AwaitToldNameHeld(*his, content)) << content.dump();
  }
  {
    SCOPED_TRACE("a schedule's backup");
    json schedule = ScheduleContent("orders");
    schedule["metadata"] = Meta("orders-held-daily", kWorkloads, "2026-01-01T00:00:00Z");
    AddEntity(kScheduleType, schedule);
    ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "orders-held-daily").is_object(); },
                           30s));
    const size_t before = posts(kBackupType);
    ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create", {{"kind", "MVBackup"}, {"seconds", 6}, {"hold", "request"}}),
              200);
    ASSERT_TRUE(Fire("orders-held-daily", "1"));
    ASSERT_TRUE(Eventually([&] { return posts(kBackupType) > before; }, 30s));
    auto his = bob->Create(kBackupType, BackupContent("orders-held-daily-1", "orders", "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(his) << his.error().Message();
    EXPECT_TRUE(AwaitToldNameHeld(*his, content, 5s)) << "not told within the hold: " << content.dump();
    std::string ours;
    ASSERT_TRUE(Eventually([&] { return !(ours = OwnedBy(kBackupType, "orders-held-daily-1", user_id_)).empty(); }, 30s));
    ASSERT_TRUE(AwaitText(ours, "/status/phase", "Succeeded", content, 60s)) << content.dump();
    EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "orders-held-daily-1")), ours);
    EXPECT_TRUE(AwaitToldNameHeld(*his, content)) << content.dump();
    EXPECT_FALSE(content["status"].contains("phase")) << content.dump();
  }
}

// The platform answers the operator's lists 4 s late; bob posts a namesake,
// dated earlier, 1.5 s after the operator began to create a restore's new
// instance, and a schedule's backup (its existence check is listing): no
// record names his, and the create's claim, made after the check, holds
// the name. The operator's entity is made and holds the name (the restore
// ends "Succeeded" naming it, the engine backup is the schedule's backup's);
// bob's is told. Before, the create met bob's among the namesakes ("already
// exists"), its claim was released, bob's took the name, and the schedule
// retried for good without adopting its engine backup.
TEST_F(HoldersE2E, ANamesakePostedWhileTheListIsSlowNeverRefusesTheOperatorsCreate) {
  ASSERT_FALSE(Orders().empty());
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  // The lists of `kind` slow for as long as it lives.
  struct Slow {
    explicit Slow(const char* kind) : kind(kind) {
      EXPECT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-list", {{"kind", kind}, {"seconds", 4}}), 200);
    }
    ~Slow() { PostFault(tzl_->URL(), "/fake/faults/slow-list", {{"kind", kind}, {"seconds", 0}}); }
    const char* kind;
  };
  json content;
  {
    SCOPED_TRACE("a restore's new instance");
    Slow slow("MVInstance");
    const std::string restore = AddEntity(kRestoreType, RestoreContent("orders-slow-restore", "orders-b1", "orders-slow"));
    ASSERT_TRUE(Eventually([&] { return Logged("Creating MVInstance", "orders-slow-restore") > 0; }, 60s));
    std::this_thread::sleep_for(1500ms);
    auto his = bob->Create(kInstanceType, InstanceContent("orders-slow", {{"members", 3}}, "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(his) << his.error().Message();
    ASSERT_TRUE(AwaitText(restore, "/status/phase", "Succeeded", content, 90s)) << content.dump();
    const std::string ours = OwnedBy(kInstanceType, "orders-slow", user_id_);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(content["status"]["targetInstanceID"], ours);
    json mysql;
    ASSERT_TRUE(Eventually([&] { return (mysql = Get(kMySQLAPI, "MySQL", kWorkloads, "orders-slow")).is_object(); }, 30s));
    EXPECT_EQ(ControllerUID(mysql), ours);
    EXPECT_EQ(mysql["spec"]["members"], 1) << "bob's spec reached the restored MySQL";
    EXPECT_TRUE(AwaitToldNameHeld(*his, content, 60s)) << content.dump();
  }
  {
    SCOPED_TRACE("a schedule's backup");
    json schedule = ScheduleContent("orders");
    schedule["metadata"] = Meta("orders-slow-daily", kWorkloads, "2026-01-01T00:00:00Z");
    AddEntity(kScheduleType, schedule);
    ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "orders-slow-daily").is_object(); },
                           30s));
    Slow slow("MVBackup");
    ASSERT_TRUE(Fire("orders-slow-daily", "1"));
    ASSERT_TRUE(Eventually([&] { return Logged("Creating MVBackup", "orders-slow-daily") > 0; }, 30s));
    std::this_thread::sleep_for(1500ms);
    auto his = bob->Create(kBackupType, BackupContent("orders-slow-daily-1", "orders", "2020-01-01T00:00:00Z"));
    ASSERT_TRUE(his) << his.error().Message();
    std::string ours;
    ASSERT_TRUE(Eventually([&] { return !(ours = OwnedBy(kBackupType, "orders-slow-daily-1", user_id_)).empty(); }, 60s))
        << "no backup of the operator's";
    ASSERT_TRUE(AwaitText(ours, "/status/phase", "Succeeded", content, 90s)) << content.dump();
    EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "orders-slow-daily-1")), ours);
    EXPECT_TRUE(AwaitToldNameHeld(*his, content, 60s)) << content.dump();
    EXPECT_FALSE(content["status"].contains("phase")) << content.dump();
  }
}

// Only the operator creates provisionings: bob's namesake "tzl-mv-mysql"
// gets no finalizer and no status of the operator's, only the condition
// that tells him so, written once; his deletion of it removes nothing the
// operator's provisioning installed. Before, the operator took bob's beside
// its own, wrote its finalizer and status into it, and his deletion would
// have deleted the shared PackageInstall by name.
TEST_F(HoldersE2E, AnotherUsersProvisioningNamesakeIsLeftAlone) {
  const char* kPackaging = "packaging.lunex.dev/v1alpha1";
  const auto install = [&] { return Get(kPackaging, "PackageInstall", "tzl-mv-system", "tzl-mv-mysql-install"); };
  ASSERT_TRUE(Installed());
  ASSERT_TRUE(install().is_object());
  const json before = install();
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  // With a secure value, which lists show masked: the condition is written
  // into its full form, and the value stays his.
  json namesake = ProvisioningContent("MySQL", "bob-licence");
  namesake["metadata"]["creationTimestamp"] = "2020-01-01T00:00:00Z";
  auto his = bob->Create(kProvisioningType, namesake);
  ASSERT_TRUE(his) << his.error().Message();
  json content;
  ASSERT_TRUE(AwaitReason(*his, "NotCreatedByTheOperator", content)) << content.dump();
  // Two more polls of the provisionings: nothing else is written.
  const size_t lists = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/");
  ASSERT_TRUE(Eventually(
      [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/") >= lists + 2; },
      30s));
  content = Content(*his);
  EXPECT_FALSE(content["metadata"].contains("finalizers")) << content.dump();
  json status = content["status"];
  for (json& c : status["conditions"]) c.erase("lastTransitionTime");
  EXPECT_EQ(status,
            json({{"conditions",
                   json::array({{{"type", "ReconcileSucceeded"},
                                 {"status", "False"},
                                 {"reason", "NotCreatedByTheOperator"},
                                 {"message",
                                  "only the operator creates MVProvisioning entities; this one, another user's, is left "
                                  "alone"}}})}}))
      << content.dump();
  EXPECT_EQ(Puts(*his), 1u);
  EXPECT_EQ(content["spec"]["privateSecureValues"]["licenseKey"], "bob-licence") << "the mask was written back";

  ASSERT_TRUE(bob->MarkDeleted(*his).has_value());
  const size_t after = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/");
  ASSERT_TRUE(Eventually(
      [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/") >= after + 2; },
      30s));
  EXPECT_TRUE(bob->Delete(*his).has_value());
  const size_t gone = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/");
  ASSERT_TRUE(Eventually(
      [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/") >= gone + 2; },
      30s));
  const json now = install();
  ASSERT_TRUE(now.is_object()) << "bob's deletion removed the PackageInstall";
  EXPECT_EQ(now["metadata"]["uid"], before["metadata"]["uid"]);
  EXPECT_FALSE(now["metadata"].contains("deletionTimestamp")) << now.dump();
  const json ours = Content(provisioning_id_);
  EXPECT_EQ(ConditionStatus(ours, "InstallSucceeded"), "True") << ours.dump();
}

// Records lost (or an upgrade from a version without them): the holder
// records of the organisation configurations are deleted and the operator
// restarts with bob's earlier-dated MongoDB configuration beside the
// organisation's. The Ops Manager ConfigMap and Secret record the
// organisation's configuration as their controller, and that decides: the
// settings never change, bob's is still told. Before, the earliest
// timestamp took the type and bob's settings were written.
TEST_F(HoldersE2E, LostRecordsHandNoConfiguredThingToAnEarlierNamesake) {
  std::string acme = OwnedBy(kOrgConfigType, "acme", user_id_);
  if (acme.empty()) acme = AddEntity(kOrgConfigType, MongoOrgConfig("acme", "org-acme", "acme-key", "2026-01-01T00:00:00Z"));
  const auto data = [] { return OrgSettings(); };
  const auto recorded = [&] {
    for (const char* kind : {"ConfigMap", "Secret"}) {
      const json got = Get("v1", kind, kWorkloads, std::string(kind) == "Secret" ? "tzl-mv-mongodb-om-secret"
                                                                                  : "tzl-mv-mongodb-om-project");
      if (AnnotationOf(got, "tzl-mv-meta/owner-references").find(acme) == std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(recorded, 30s)) << "the settings do not record the organisation's configuration " << acme
                                          << ": " << Get("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project").dump();
  const json want = data();
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  auto his = bob->Create(kOrgConfigType, MongoOrgConfig("bobs-mongo-2", "org-bob", "bob-key", "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(his) << his.error().Message();
  json content;
  ASSERT_TRUE(AwaitReason(*his, "HeldByAnotherConfiguration", content)) << content.dump();
  const auto [changed, samples] = Sample(want, data, [&] {
    ::kill(cluster_->operator_pid(), SIGTERM);
    ASSERT_EQ(cluster_->WaitOperator(std::chrono::seconds(30)), 0);
    // The records of the configurations' names and types, as the store
    // keeps them now.
    auto maps = cluster_->List("v1", "ConfigMap", "tzl-mv-system");
    ASSERT_TRUE(maps.has_value()) << maps.error().Message();
    int deleted = 0;
    for (const json& m : *maps) {
      const std::string name = m["metadata"]["name"];
      const json labels = m["metadata"].value("labels", json::object());
      if (!labels.value("tzl-mv/holder-table", "").starts_with("mvorgconfig")) continue;
      ASSERT_TRUE(cluster_->Delete("v1", "ConfigMap", "tzl-mv-system", name).has_value());
      ++deleted;
    }
    ASSERT_GT(deleted, 0);
    auto r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(AwaitWorkers("mvorgconfig", 60s));
    const size_t lists = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvOrgConfig/");
    EXPECT_TRUE(Eventually(
        [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvOrgConfig/") >= lists + 3; },
        30s));
  });
  EXPECT_GT(samples, 50);
  EXPECT_TRUE(changed.empty()) << "the organisation's settings changed: " << ::testing::PrintToString(changed);
  EXPECT_EQ(Reason(Content(*his)), "HeldByAnotherConfiguration");
  EXPECT_NE(Reason(Content(acme)), "HeldByAnotherConfiguration");
  EXPECT_TRUE(bob->Delete(*his).has_value());
}

// The operator's token changes to another user of the organisation with
// the operator's rights, and the operator restarts: the provisioning the
// first user made stays the operator's (its record holds the name), so
// nothing is told it is another user's, no second one of the name is made,
// and its PackageInstall stays installed. Before, the old provisioning was
// told "NotCreatedByTheOperator" and a new one of its name refused
// "NameHeldByAnotherEntity". Last: the operator runs as the new user after.
TEST_F(HoldersE2E, ANewSessionUserKeepsTheOperatorsProvisionings) {
  const char* kPackaging = "packaging.lunex.dev/v1alpha1";
  const auto install = [&] { return Get(kPackaging, "PackageInstall", "tzl-mv-system", "tzl-mv-mysql-install"); };
  json before;
  ASSERT_TRUE(Eventually(
      [&] {
        before = install();
        return before.is_object() && ConditionStatus(Content(provisioning_id_), "InstallSucceeded") == "True";
      },
      60s));
  std::string successor;
  const std::string token = tzl_->With([&](tzl::State& s) {
    successor = s.AddUser("tenant-org", "operator-2", "unused");
    s.GiveOperatorRights(successor);
    return s.AddRefreshToken("tenant-org", "operator-2");
  });
  cluster_->SetOperatorEnv("TZL_API_TOKEN=" + token);
  RestartOperator();
  ASSERT_TRUE(AwaitWorkers("mvprovisioning", 60s));
  const auto lists = [] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvProvisioning/"); };
  const size_t from = lists();
  ASSERT_TRUE(Eventually([&] { return lists() >= from + 3; }, 30s));
  const json ours = Content(provisioning_id_);
  EXPECT_NE(Reason(ours), "NotCreatedByTheOperator") << ours.dump();
  EXPECT_EQ(ConditionStatus(ours, "InstallSucceeded"), "True") << ours.dump();
  EXPECT_EQ(OwnedBy(kProvisioningType, "tzl-mv-mysql", successor), "") << "a second provisioning of the name";
  const json now = install();
  ASSERT_TRUE(now.is_object()) << "the PackageInstall went";
  EXPECT_EQ(now["metadata"]["uid"], before["metadata"]["uid"]);
  EXPECT_FALSE(now["metadata"].contains("deletionTimestamp")) << now.dump();
  const std::string log = proc::ReadFile(cluster_->operator_log());
  EXPECT_EQ(log.find("NameHeldByAnotherEntity"), std::string::npos);
}

}  // namespace
}  // namespace mv::testing::e2e
