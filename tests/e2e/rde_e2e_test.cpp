// The operator binary with the entity store enabled: its own kinds live as
// entities of the fake TZL platform (in this process), every other kind in
// the local cluster. One platform, cluster and operator for the whole
// program; the tests run in order: the registration of the new cluster (its
// first start ends asking for a restart), then one instance's road with its
// organisation configuration, backup location, backup, backup schedule and
// a restore of what the schedule made. What a test needs of an earlier one
// (the instance db1, the location s3-main, the schedule's first backup) is
// made by whichever asks first.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

class RdeE2E : public RdeSuite {
 protected:
  static void SetUpTestSuite() { StartRdeSuite("rde_e2e"); }
  static void TearDownTestSuite() { StopRdeSuite(); }

  // A restore entity of the scheduled backup "db1-daily-1" into a new MySQL
  // instance `instance`; its id.
  static std::string AddRestore(const std::string& name, const std::string& instance) {
    return AddEntity(kRestoreType, RestoreContent(name, "db1-daily-1", instance));
  }

  // The instance entity "db1" with a Secret beside its engine resource; its
  // id.
  static std::string AddDb1() {
    json db1 = InstanceContent("db1");
    db1["spec"]["additionalResources"] =
        json::array({{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "db1-credentials"}}},
                      {"stringData", {{"password", "change-me"}}}}});
    return AddEntity(kInstanceType, db1);
  }
  static bool ReadyWithTransport(const json& content) {
    return Ready(content) && content.contains("status") && content["status"].contains("transport");
  }
  // db1, made the first time a test asks and awaited until Ready with its
  // transport; its id ("" when it never got there).
  static std::string Db1() {
    if (!instance_id_.empty()) return instance_id_;
    if (!Installed()) return "";
    const std::string id = AddDb1();
    json content;
    const bool ready = Eventually([&] { return ReadyWithTransport(content = Content(id)); }, 60s);
    EXPECT_TRUE(ready) << content.dump();
    if (ready) instance_id_ = id;
    return instance_id_;
  }
  // The platform's edit of db1's members to 3.
  static void EditMembers() {
    Edit(instance_id_, [](json& c) { c["spec"]["resource"]["spec"]["members"] = 3; });
    edited_ = true;
  }
  // The location "s3-main", made the first time a test asks; whether its
  // Secret is there.
  static bool S3Main() {
    if (EntityNamed(kLocationType, "s3-main").empty()) AddEntity(kLocationType, LocationContent("s3-main"));
    return Eventually([&] { return Get("v1", "Secret", kWorkloads, "s3-main").is_object(); }, 30s);
  }
  // The schedule "db1-daily" of db1, Enabled, with its engine schedule.
  static std::string AddDaily(json& content) {
    const std::string id = AddEntity(kScheduleType, ScheduleContent("db1"));
    EXPECT_TRUE(AwaitText(id, "/status/state", "Enabled", content, 30s)) << content.dump();
    return id;
  }
  // The schedule and its first backup "db1-daily-1", Succeeded, made the
  // first time a test asks; whether the backup is there.
  static bool Daily1() {
    json content;
    if (!EntityNamed(kBackupType, "db1-daily-1").empty()) return true;
    if (Db1().empty() || !S3Main()) return false;
    if (EntityNamed(kScheduleType, "db1-daily").empty()) AddDaily(content);
    if (!Fire("db1-daily", "1")) return false;
    const bool done = !SucceededBackupEntity("db1-daily-1", content).empty();
    EXPECT_TRUE(done) << content.dump();
    return done;
  }
  // The secure organisation configuration "acme" of MongoDB; its id.
  static std::string AddAcme() {
    json meta = {{"name", "acme"}, {"namespace", kWorkloads}, {"annotations", {{"tzl-mv-meta/secure", "true"}}}};
    return AddEntity(kOrgConfigType,
                     {{"apiVersion", kPellix},
                      {"kind", "MVOrgConfig"},
                      {"metadata", meta},
                      {"spec",
                       {{"solutionType", "MongoDB"},
                        {"data", {{"OpsManager_BaseUrl", "https://om.local"}}},
                        {"privateData", {{"OpsManager_OrgId", "org-private"}}},
                        {"privateSecureData", {{"OpsManager_PublicKey", "pub"}, {"OpsManager_PrivateKey", "priv"}}}}}});
  }

  static inline std::string instance_id_;
  static inline bool edited_ = false;
};

// The first start created the one registration entity, shared with the
// tenant, and asked for the restart; the restart found it, and the cluster's
// status reaches it.
TEST_F(RdeE2E, FirstStartRegistersTheClusterAndTheRestartRuns) {
  EXPECT_EQ(first_exit_, 1);
  const std::string first = proc::ReadFile(cluster_->operator_log().parent_path() / "operator.1.log");
  EXPECT_NE(first.find("restart to ensure created MVCluster entity: mvcluster (urn:pellix:entity:zorvane:mvCluster:"),
            std::string::npos)
      << first.substr(first.size() > 4000 ? first.size() - 4000 : 0);
  // The stop it asked for is no failure: neither the request nor the tasks
  // it cut short are error lines.
  for (json e : proc::LogEntries(cluster_->operator_log().parent_path() / "operator.1.log")) {
    e.erase("stacktrace");
    EXPECT_NE(e.value("level", ""), "error") << e.dump();
  }
  std::vector<std::string> ids;
  tzl_->With([&](tzl::State& s) {
    for (const auto& [id, e] : s.entities) {
      if (e.entity_type == kClusterType) ids.push_back(id);
    }
  });
  ASSERT_EQ(ids.size(), 1u) << "the restart creates no second one";
  tzl_->With([&](tzl::State& s) {
    const auto& e = s.entities.at(ids[0]);
    EXPECT_EQ(e.name, "mvcluster");
    EXPECT_EQ(e.state, "RESOLVED");
    ASSERT_EQ(e.grants.size(), 1u);
    EXPECT_EQ(e.grants[0].member_id, org_id_);
    EXPECT_EQ(e.grants[0].access_level_id, "urn:pellix:accessLevel:ReadOnly");
  });
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(ids[0]);
        return content.value("/status/mvoperator/version"_json_pointer, "") == "1.6.2";
      },
      30s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-name"], "mvcluster");
  EXPECT_EQ(content["metadata"]["name"], "mvcluster");
}

// A provisioning entity of the MySQL type installs the engine operator with
// its secure values read in full: the caches' first list already holds them
// so, and no masked state reaches the controller. Its finalizer and status
// come back into the entity.
TEST_F(RdeE2E, ProvisioningEntityInstallsAndItsStatusLandsInTheEntity) {
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(provisioning_id_);
        return content.is_object() && ConditionStatus(content, "InstallSucceeded") == "True";
      },
      60s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["finalizers"].size(), 1u);
  EXPECT_TRUE(Get("packaging.lunex.dev/v1alpha1", "PackageInstall", "tzl-mv-system", "tzl-mv-mysql-install").is_object());
  EXPECT_GT(tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + provisioning_id_), 0u);
  EXPECT_GT(tzl_->CountRequests("POST", "/cloudapi/1.0.0/entities/" + provisioning_id_ + "/behaviors/"), 0u);
  EXPECT_FALSE(proc::FindEntry(cluster_->operator_log(), "Skip reconcile that secure data not got decrypted yet"));
  EXPECT_EQ(content["spec"]["privateSecureValues"]["licenseKey"], "lic-123") << "written back unmasked";
}

// An instance entity carrying this cluster's id is reconciled within one
// watch interval: its engine resource and Secret appear in the cluster, its
// finalizer and status land in the entity.
TEST_F(RdeE2E, InstanceEntityIsReconciledWithinOneInterval) {
  ASSERT_TRUE(Installed());
  const auto start = std::chrono::steady_clock::now();
  const std::string id = AddDb1();
  // One interval for the poll to see it, and room for the reconcile itself on
  // a busy machine.
  ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1").is_object(); },
                         kInterval + 8s));
  const auto seen = std::chrono::steady_clock::now() - start;
  EXPECT_LT(seen, kInterval + 8s);
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "db1-credentials").is_object());

  // The engine can report Ready before its Service is in the operator's
  // cache; the transport then follows in a later status write.
  json content;
  ASSERT_TRUE(Eventually([&] { return ReadyWithTransport(content = Content(id)); }, 30s)) << content.dump();
  instance_id_ = id;
  EXPECT_EQ(content["metadata"]["finalizers"], json::array({"finalizers.mvinstances.pellix.zorvane.com/deletion"}));
  EXPECT_EQ(content["status"]["transport"]["port"], 3306);
  EXPECT_FALSE(content["spec"]["additionalResources"][0].contains("stringData"));
  EXPECT_GT(tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + instance_id_), 0u);
}

// An edit made on the platform reaches the engine resource within an
// interval.
TEST_F(RdeE2E, PlatformEditIsSeenWithinOneInterval) {
  ASSERT_FALSE(Db1().empty());
  EditMembers();
  EXPECT_TRUE(Eventually(
      [&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1").value("/spec/members"_json_pointer, 0) == 3; },
      kInterval + 8s));
}

// A write from a state older than the entity's is refused as a conflict,
// and the controller converges from the stored state. The instance road
// meets one by itself: after each write the controller runs again before
// its cache holds what it wrote, and writes from the older state.
TEST_F(RdeE2E, StaleWriteGetsConflictAndConverges) {
  ASSERT_FALSE(Db1().empty());
  if (!edited_) EditMembers();
  const std::string log = proc::ReadFile(cluster_->operator_log());
  EXPECT_NE(log.find("does not match the one"), std::string::npos) << "no stale write met its conflict";
  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = Content(instance_id_)); })) << content.dump();
  EXPECT_EQ(content["spec"]["resource"]["spec"]["members"], 3) << "the platform's edit is kept";
}

// Another user of the organisation, bob, posts his own instance entity
// through the platform's REST API: the platform records him as its owner,
// and it runs the whole road as the operator user's do: Ready with its
// engine resource, his edit reaches the engine, his deletion removes it.
TEST_F(RdeE2E, AnotherUsersInstancePostedThroughRESTRunsItsRoad) {
  ASSERT_TRUE(Installed());
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto id = (*bob)->Create(kInstanceType, InstanceContent("bobdb", {}, "2026-01-03T00:00:00Z"));
  ASSERT_TRUE(id) << id.error().Message();
  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = (*bob)->Content(*id).value_or(json())); }, 60s))
      << content.dump();
  auto read = (*bob)->Read(*id);
  ASSERT_TRUE(read && read->Owner) << (read ? "no owner" : read.error().Message());
  EXPECT_EQ(read->Owner->ID, bob_id_);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb")), *id);

  auto edited = (*bob)->Edit(*id, [](json& c) { c["spec"]["resource"]["spec"]["members"] = 2; });
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_TRUE(Eventually(
      [&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb").value("/spec/members"_json_pointer, 0) == 2; },
      kInterval + 8s));

  auto marked = (*bob)->MarkDeleted(*id);
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_TRUE(Eventually([&] { return Content(*id).is_null(); }, 30s));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb").is_null());
}

// Bob's instance "bobdb" and mallory's namesake, both posted through the
// platform's REST API, hers claiming the earlier creation (content is hers
// to write): bob's MySQL records his entity as its controller, so his keeps
// the name, also across a restart of the operator. Hers is marked and shows
// nothing of his engine; his edit reaches his MySQL; her backup of the name
// into her own location is refused and makes no engine backup; his deletion
// removes his workload, and only then may her namesake take the name.
TEST_F(RdeE2E, ANamesakeOfAnotherOwnerTakesNothingOfHis) {
  ASSERT_TRUE(Eventually([] { return EntityNamed(kInstanceType, "bobdb").empty(); }, 30s));
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto mallory = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", mallory_token_);
  ASSERT_TRUE(mallory) << mallory.error().Message();

  json bobdb = InstanceContent("bobdb", {}, "2026-01-03T00:00:00Z");
  bobdb["spec"]["additionalResources"] =
      json::array({{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "bobdb-credentials"}}},
                    {"stringData", {{"password", "b0b"}}}}});
  auto his = (*bob)->Create(kInstanceType, bobdb);
  ASSERT_TRUE(his) << his.error().Message();
  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = Content(*his)); }, 60s)) << content.dump();
  ASSERT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb")), *his);
  ASSERT_EQ(ControllerUID(Get("v1", "Secret", kWorkloads, "bobdb-credentials")), *his);

  auto hers = (*mallory)->Create(kInstanceType, InstanceContent("bobdb", {}, "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(hers) << hers.error().Message();
  const auto marked = [](const json& c) { return AnnotationOf(c, "tzl-mv-meta/conflict") == "true"; };
  ASSERT_TRUE(Eventually([&] { return marked(Content(*hers)); }, kInterval + 20s)) << Content(*hers).dump();
  // Nothing of his engine reaches her entity, before or after a restart:
  // its status says only why it is left alone, naming nobody.
  const auto shows_nothing_of_his = [&] {
    const json c = Content(*hers);
    const json status = c.value("status", json::object());
    EXPECT_EQ(status.size(), 1u) << c.dump();
    ASSERT_TRUE(status.contains("conditions")) << c.dump();
    ASSERT_EQ(status["conditions"].size(), 1u) << c.dump();
    EXPECT_EQ(status["conditions"][0].value("reason", ""), "NameHeldByAnotherEntity") << c.dump();
    EXPECT_EQ(c.dump().find("Running"), std::string::npos) << c.dump();
    EXPECT_EQ(c.dump().find(bob_id_), std::string::npos) << c.dump();
  };
  shows_nothing_of_his();
  EXPECT_FALSE(marked(Content(*his)));

  RestartOperator();

  // His edit reaches his MySQL: his entity is still the one the cache holds.
  auto edited = (*bob)->Edit(*his, [](json& c) { c["spec"]["resource"]["spec"]["members"] = 2; });
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_TRUE(Eventually(
      [&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb").value("/spec/members"_json_pointer, 0) == 2; },
      kInterval + 20s));
  EXPECT_FALSE(marked(Content(*his)));
  EXPECT_TRUE(Ready(Content(*his)));
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb")), *his);
  shows_nothing_of_his();

  // Her backup of the name into a location of her own.
  auto location = (*mallory)->Create(kLocationType, LocationContent("mallory-s3", {"mallory", "MKID", "m4llory"}));
  ASSERT_TRUE(location) << location.error().Message();
  json backup = BackupContent("mallory-bobdb", "bobdb");
  backup["spec"]["backupLocationRef"]["name"] = "mallory-s3";
  auto theft = (*mallory)->Create(kBackupType, backup);
  ASSERT_TRUE(theft) << theft.error().Message();
  ASSERT_TRUE(AwaitText(*theft, "/status/phase", "Failed", content, 60s)) << content.dump();
  EXPECT_EQ(content.value("/status/message"_json_pointer, ""), "unable to backup an instance not your own")
      << content.dump();
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "mallory-bobdb").is_null());

  // His deletion runs its deletion flow: his workload goes with his entity.
  auto deleted = (*bob)->MarkDeleted(*his);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_TRUE(Eventually([&] { return Content(*his).is_null(); }, 30s)) << Content(*his).dump();
  EXPECT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb").is_null(); }, 30s));
  for (const char* kind : {"Secret", "ConfigMap"}) {
    auto left = cluster_->List("v1", kind, kWorkloads);
    ASSERT_TRUE(left) << left.error().Message();
    for (const json& o : *left) EXPECT_NE(ControllerUID(o), *his) << o.dump();
  }
  // The name is free: her namesake takes it, with a workload of its own.
  EXPECT_TRUE(Eventually(
      [&] { return ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "bobdb")) == *hers; }, kInterval + 30s));
  EXPECT_TRUE(Eventually([&] { return Ready(Content(*hers)); }, 60s)) << Content(*hers).dump();
  auto gone = (*mallory)->MarkDeleted(*hers);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(Eventually([&] { return Content(*hers).is_null(); }, 30s));
  for (const std::string& id : {*theft, *location}) EXPECT_TRUE((*mallory)->Delete(id).has_value());
}

// A same-named duplicate created later is marked, not reconciled, even when
// its content claims the earlier creation: the engine resource db1 runs
// records which entity holds the name.
TEST_F(RdeE2E, SameNamedDuplicateIsMarkedConflict) {
  ASSERT_FALSE(Db1().empty());
  json dup = Content(instance_id_);
  dup["metadata"]["creationTimestamp"] = "2020-01-01T00:00:00Z";
  dup["metadata"].erase("finalizers");
  dup.erase("status");
  const std::string dup_id = AddEntity(kInstanceType, dup);
  json content;
  EXPECT_TRUE(Eventually(
      [&] {
        content = Content(dup_id);
        return content.value("/metadata/annotations/tzl-mv-meta~1conflict"_json_pointer, "") == "true";
      },
      kInterval + 8s))
      << content.dump();
  EXPECT_TRUE(Content(instance_id_)["metadata"]["annotations"].value("tzl-mv-meta/conflict", "").empty());
  // Gone again, so that it does not become the keeper when db1 is deleted.
  tzl_->With([&](tzl::State& s) {
    s.entities.erase(dup_id);
    std::erase(s.entity_order, dup_id);
  });
}

// An organisation configuration whose secure settings lists mask reaches the
// driver in full: the MongoDB project settings appear in the workloads
// namespace. Once the organisation clears its settings, secret ones
// included, what they made goes (no MongoDB resource is left).
TEST_F(RdeE2E, SecureOrgConfigEntityReachesTheDriverInFull) {
  const std::string id = AddAcme();
  json secret;
  ASSERT_TRUE(Eventually(
      [&] {
        secret = Get("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret");
        return secret.is_object();
      },
      30s));
  EXPECT_EQ(secret["data"]["privateKey"], "cHJpdg==");
  EXPECT_EQ(Get("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project")["data"]["orgId"], "org-private");

  Edit(id, [](json& content) { content["spec"] = {{"solutionType", "MongoDB"}}; });
  EXPECT_TRUE(Eventually([&] { return Get("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret").is_null(); }, 30s));
  EXPECT_TRUE(Get("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project").is_null());
}

// A restart leaves the Secret a secure organisation configuration made as
// it was: the caches' first list after a start holds the configuration in
// full (a masked copy would read as secret settings cleared, and the driver
// would write empty keys). Sampled through a plain restart, and through one
// after which the full form is refused for a while: the configuration is
// then held back, not handed over masked, until its full form is read.
TEST_F(RdeE2E, RestartsLeaveTheSecretOfASecureOrgConfigAsItWas) {
  std::string id = EntityNamed(kOrgConfigType, "acme");
  if (id.empty()) id = AddAcme();
  Edit(id, [](json& c) {
    c["spec"]["privateSecureData"] = {{"OpsManager_PublicKey", "pub"}, {"OpsManager_PrivateKey", "priv"}};
  });
  json want;
  ASSERT_TRUE(Eventually(
      [&] {
        want = Get("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret");
        return want.is_object() && want["data"].value("privateKey", "") == "cHJpdg==";
      },
      30s))
      << want.dump();
  want = want["data"];

  std::atomic<bool> stop{false};
  std::atomic<int> samples{0};
  std::atomic<const char*> phase{"restart"};
  std::vector<std::string> changed;  // the sampler's until it is joined
  std::thread sampler([&] {
    while (!stop) {
      auto got = cluster_->Get("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret");
      if (got) {
        const json data = *got && (**got).contains("data") ? (**got)["data"] : json();
        if (data != want && changed.size() < 5) changed.push_back(std::string(phase.load()) + ": " + data.dump());
        ++samples;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string fetch = "/cloudapi/1.0.0/entities/" + id + "/behaviors/";
  auto restart = [&] { RestartOperator(); };
  // Once the restarted operator has reconciled the configuration, two more
  // of its polls (full-form fetches of the configuration) are sampled too.
  auto await_settled = [&] {
    EXPECT_TRUE(Eventually([&] { return proc::FindEntry(cluster_->operator_log(), "Reconciled MVOrgConfig").has_value(); }, 30s));
    const size_t lists = tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvOrgConfig/");
    EXPECT_TRUE(Eventually(
        [&] { return tzl_->CountRequests("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvOrgConfig/") >= lists + 2; },
        30s));
  };

  restart();
  await_settled();

  tzl::BehaviorFunc full;
  tzl_->With([&](tzl::State& s) {
    full = s.behaviors.at(tzl::kFullEntityBehavior);
    s.behaviors.erase(tzl::kFullEntityBehavior);
  });
  const size_t fetches = tzl_->CountRequests("POST", fetch);
  phase = "restart with the full form refused";
  restart();
  EXPECT_TRUE(Eventually([&] { return tzl_->CountRequests("POST", fetch) >= fetches + 3; }, 30s))
      << "the refused fetch is tried again";
  EXPECT_FALSE(proc::FindEntry(cluster_->operator_log(), "Reconciled MVOrgConfig"))
      << "reconciled without its full form";
  tzl_->With([&](tzl::State& s) { s.behaviors[tzl::kFullEntityBehavior] = full; });
  phase = "full form readable again";
  await_settled();

  stop = true;
  sampler.join();
  EXPECT_GT(samples.load(), 20);
  EXPECT_TRUE(changed.empty()) << "the Secret changed: " << ::testing::PrintToString(changed);
}

// A backup location entity (credentials masked in lists) becomes the
// engine's location and the credentials Secret; a backup entity of this
// cluster becomes the engine backup and follows it to "Succeeded"; the
// platform's deletion of it expires the engine backup, then the entity goes.
// A location the operator refuses (a CA that is no text) says so in its
// entity's status, which the operator otherwise only reads, and the note
// goes once a new content is taken; its spec is left as the tenant wrote it.
TEST_F(RdeE2E, ALocationsRefusalIsToldInItsEntity) {
  json location = LocationContent("s3-ca");
  location["spec"]["storage"]["s3"]["caBundle"] = "YcCAYg==";  // "a", overlong NUL, "b"
  const std::string id = AddEntity(kLocationType, location);
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/conditions/0/reason", "Refused", content, 60s)) << content.dump();
  EXPECT_EQ(content["status"]["conditions"][0]["type"], "ReconcileSucceeded");
  EXPECT_EQ(content["spec"]["storage"]["s3"]["caBundle"], "YcCAYg==");
  EXPECT_EQ(content["spec"]["storage"]["s3"]["secretAccessKey"], "s3cret") << "never the list's mask";

  Edit(id, [](json& c) { c["spec"]["storage"]["s3"].erase("caBundle"); });
  EXPECT_TRUE(Eventually(
      [&] {
        content = Content(id);
        return content.is_object() && content.value(json::json_pointer("/status/conditions"), json::array()).empty();
      },
      60s))
      << content.dump();
  EXPECT_TRUE(Eventually([&] { return Get("v1", "Secret", kWorkloads, "s3-ca").is_object(); }, 30s));
}

TEST_F(RdeE2E, BackupLocationAndBackupEntitiesRunTheBackup) {
  ASSERT_FALSE(Db1().empty());
  AddEntity(kLocationType, LocationContent("s3-main"));
  json secret;
  ASSERT_TRUE(Eventually([&] { return (secret = Get("v1", "Secret", kWorkloads, "s3-main")).is_object(); }, 30s));
  EXPECT_EQ(secret["data"]["secretAccessKey"], "czNjcmV0");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-main").is_object());

  const std::string id = AddEntity(kBackupType, BackupContent("db1-nightly", "db1"));
  // Another cluster's backup of the same name is none of this one's.
  json theirs_meta = Meta("db1-nightly", kWorkloads, "2025-01-01T00:00:00Z");
  theirs_meta["annotations"]["tzl-mv-meta/cluster-id"] = "another-cluster";
  const std::string theirs = AddEntity(kBackupType, {{"apiVersion", kPellix},
                                                     {"kind", "MVBackup"},
                                                     {"metadata", theirs_meta},
                                                     {"spec", {{"solutionType", "MySQL"}}}});
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  EXPECT_EQ(content["status"]["engineVersion"], "8.0.36");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-nightly").is_object());
  EXPECT_EQ(Content(theirs)["metadata"]["annotations"].value("tzl-mv-meta/conflict", ""), "");

  Edit(id, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  EXPECT_TRUE(Eventually([&] { return Content(id).is_null(); }, 30s));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-nightly").is_null());
  EXPECT_TRUE(Content(theirs).is_object());
}

// Thirty backup locations that bob posts through the platform's REST API,
// whose full-form tasks end only at their third read, 30 s after another
// (the platform's task for an entity can be slow), beside the operator
// user's own location, whose task is quick. The operator restarts behind
// them: its caches sync (the first list starts every fetch, reads the slow
// ones again when due and ends by its deadline, holding them back), it
// stays up, the owner's changed key reaches its Secret within a few polls
// while bob's fetches are under way, and at their third read each of bob's
// locations reaches the engine. A fetch used to be cut off by its list's or
// poll's deadline (45 s) and started anew at each poll: a location done at
// its third read never reached the cache, and thirty slow ones held another
// owner's change for minutes.
TEST_F(RdeE2E, SlowFullFormsAreFetchedAndHoldNoOtherOwnersChange) {
  const std::string own = AddEntity(kLocationType, LocationContent("own-s3", {"own", "AKID", "s3cret"}));
  ASSERT_TRUE(Eventually([&] { return Get("v1", "Secret", kWorkloads, "own-s3").is_object(); }, 30s));
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-full-form", {{"kind", "MVBackupLocation"}, {"reads", 3}}), 200);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-full-form",
                      {{"kind", "MVBackupLocation"}, {"name", "own-s3"}, {"reads", 1}}),
            200);
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  std::vector<std::string> names;
  for (int i = 1; i <= 30; ++i) {
    names.push_back("bob-s3-" + std::to_string(i));
    auto id = (*bob)->Create(kLocationType, LocationContent(names.back(), {"bob", "BKID", "b0b"}));
    ASSERT_TRUE(id) << id.error().Message();
  }
  RestartOperator();
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(AwaitWorkers("mvbackuplocation", 100s)) << "the locations' cache never synced";
  for (const std::string& name : names) {
    EXPECT_TRUE(Get("v1", "Secret", kWorkloads, name).is_null()) << name << " fetched before its third read";
  }

  Edit(own, [](json& c) {
    c["spec"]["storage"]["s3"]["accessKeyID"] = "AKID2";
    c["spec"]["storage"]["s3"]["secretAccessKey"] = "n3w-s3cret";
  });
  const auto edited = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually(
      [&] { return Get("v1", "Secret", kWorkloads, "own-s3").value("/data/secretAccessKey"_json_pointer, "") == "bjN3LXMzY3JldA=="; },
      20s))
      << "the owner's change waited behind bob's slow fetches";
  EXPECT_LT(std::chrono::steady_clock::now() - edited, 20s);

  for (const std::string& name : names) {
    EXPECT_TRUE(Eventually([&] { return Get("v1", "Secret", kWorkloads, name).is_object(); }, 120s)) << name;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - restarted, 55s) << "fetched before their third read";
  EXPECT_FALSE(cluster_->WaitOperator(0ms).has_value()) << "the operator ended";
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-full-form", {{"kind", "MVBackupLocation"}, {"reads", 1}}), 200);
}

// A provisioning with secure values that its tenant deletes while its full
// form is refused, after a restart, so that the operator never read it in
// full: the deletion reaches the provisioning controller in the listed form,
// which removes what it installed and its finalizer, and the entity goes;
// the masked values are never written back. It used to be held back for as
// long as the refusal lasted: its deletion never began.
TEST_F(RdeE2E, ADeletionOfASecureProvisioningNeedsNoFullForm) {
  AddEntity(kConfigType, ConfigContent("Postgres"));
  const std::string id = AddEntity(kProvisioningType, ProvisioningContent("Postgres", "lic-456"));
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(id);
        return content.is_object() && content["metadata"].contains("finalizers");
      },
      60s))
      << content.dump();
  const char* kPackaging = "packaging.lunex.dev/v1alpha1";
  ASSERT_TRUE(Eventually([&] { return Get(kPackaging, "PackageInstall", "tzl-mv-system", "tzl-mv-postgres-install").is_object(); },
                         30s));
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/forbid-full-form", {{"kind", "MVProvisioning"}, {"name", "tzl-mv-postgres"}}),
            200);
  RestartOperator();

  Edit(id, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  EXPECT_TRUE(Eventually([&] { return Content(id).is_null(); }, 60s)) << "the entity stays: " << Content(id).dump();
  EXPECT_TRUE(Get(kPackaging, "PackageInstall", "tzl-mv-system", "tzl-mv-postgres-install").is_null());
  for (const auto& req : tzl_->Requests()) {
    if (req.method == "PUT" && req.path == "/cloudapi/1.0.0/entities/" + id) {
      EXPECT_EQ(req.body.find("******"), std::string::npos) << "the masks were written back: " << req.body;
    }
  }
}

// Instances whose grants the session may not read stop no one else: db2,
// refused after a list gave it, stays served and Ready; db3, refused from
// its creation on, is left out of the lists (none gave it, so that is no
// deletion); the clones based on them wait, as their restores need those
// grants. The other instances stay Ready, a backup of one runs, and a new
// instance is reconciled and Ready meanwhile; once the grants can be read
// again, what waited comes right. It used to fail every list of the kind:
// no change of any instance was seen until the refusal ended.
TEST_F(RdeE2E, InstancesWhoseGrantsAreRefusedStopNoOtherInstance) {
  ASSERT_FALSE(Db1().empty());
  ASSERT_TRUE(S3Main());
  auto instance = [](const std::string& name, std::optional<std::string> source = std::nullopt) {
    return InstanceContent(name, source ? json{{"basedOn", {{"cluster", {{"name", *source}}}}}} : json::object(),
                           "2026-01-02T00:00:00Z");
  };
  const auto served = [&](const char* name) { return Get(kMySQLAPI, "MySQL", kWorkloads, name).is_object(); };
  const auto logged = [&](const std::string& text) {
    return proc::ReadFile(cluster_->operator_log()).find(text) != std::string::npos;
  };
  const std::string db2 = AddEntity(kInstanceType, instance("db2"));
  ASSERT_TRUE(Eventually([&] { return Ready(Content(db2)); }, 60s)) << Content(db2).dump();
  // Every write of db2 read its grants, which stay cached for ten minutes: a
  // restart empties the cache, and its first list gives db2 without them
  // (nothing is based on it yet).
  RestartOperator();
  // The restarted operator's instance list has given db2 out (its workers
  // start once the cache has synced) before the refusal and the clone.
  ASSERT_TRUE(AwaitWorkers("mvinstance", 60s));
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/forbid-grant-reads", {{"kind", "MVInstance"}, {"name", "db2"}}), 200);
  const std::string db2_clone = AddEntity(kInstanceType, instance("db2-clone", "db2"));
  // Refused before any list can have met it.
  std::string db3;
  tzl_->With([&](tzl::State& s) {
    db3 = s.AddEntity(kInstanceType, "db3", instance("db3"), org_id_);
    s.entities.at(db3).state = "RESOLVED";
    s.entities.at(db3).owner_id = user_id_;
    s.forbidden_grant_reads.insert(db3);
  });
  const std::string db3_clone = AddEntity(kInstanceType, instance("db3-clone", "db3"));
  ASSERT_TRUE(Eventually([&] { return logged("failed to get entity acls"); }, kInterval + 10s))
      << "the lists never read the refused grants";

  const std::string db4 = AddEntity(kInstanceType, instance("db4"));
  const std::string backup =
      AddEntity(kBackupType, BackupContent("db1-during-refusal", "db1", "2026-01-02T00:00:00Z"));
  EXPECT_TRUE(Eventually([&] { return Ready(Content(db4)); }, 60s)) << "a new instance during the refusal: "
                                                                    << Content(db4).dump();
  EXPECT_TRUE(served("db4"));
  json content;
  EXPECT_TRUE(AwaitText(backup, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  EXPECT_TRUE(Ready(Content(instance_id_)));
  EXPECT_TRUE(Ready(Content(db2))) << "refused after it was seen: " << Content(db2).dump();
  EXPECT_TRUE(logged("Failed to get entity acls, no full-control users taken"));
  EXPECT_TRUE(logged("Failed to get entity acls, entity left out"));
  EXPECT_FALSE(logged("Kind not served any more"));
  for (const char* waiting : {"db2-clone", "db3", "db3-clone"}) EXPECT_FALSE(served(waiting)) << waiting;
  // What waits says so, to the tenant too.
  for (const std::string& id : {db2_clone, db3_clone}) {
    json held;
    EXPECT_TRUE(AwaitText(id, "/status/conditions/0/reason", "WaitingForSourceGrants", held, 30s)) << held.dump();
  }
  EXPECT_TRUE(logged("Holding back an instance until its source's grants are read"));

  tzl_->With([](tzl::State& s) { s.forbidden_grant_reads.clear(); });
  for (const std::string& id : {db2_clone, db3, db3_clone}) {
    EXPECT_TRUE(Eventually([&] { return Ready(Content(id)); }, 60s)) << Content(id).dump();
  }
  for (const char* name : {"db2-clone", "db3", "db3-clone"}) EXPECT_TRUE(served(name)) << name;
  EXPECT_TRUE(logged("Entity acls read again"));

  // Leave the later tests what they had.
  const std::vector<std::string> added = {backup, db4, db3_clone, db3, db2_clone, db2};
  for (const std::string& id : added) {
    Edit(id, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  }
  EXPECT_TRUE(Eventually(
      [&] { return std::all_of(added.begin(), added.end(), [](const std::string& id) { return Content(id).is_null(); }); },
      60s));
}

// A schedule entity becomes the engine's schedule; a backup the engine's
// schedule fires becomes a backup entity of this cluster, made by the
// operator, which controls the engine backup and follows it to "Succeeded".
TEST_F(RdeE2E, ScheduleEntityFiresIntoABackupEntity) {
  ASSERT_FALSE(Db1().empty());
  ASSERT_TRUE(S3Main());
  json content;
  const std::string id = AddDaily(content);
  ASSERT_FALSE(HasFailure());
  json engine = Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "db1-daily");
  ASSERT_TRUE(engine.is_object());
  EXPECT_EQ(engine["spec"]["schedule"], "0 2 * * *");
  EXPECT_EQ(ControllerUID(engine), id);

  // The engine's schedule fires (the local engine only when told to).
  ASSERT_TRUE(Fire("db1-daily", "1"));
  const std::string backup_id = SucceededBackupEntity("db1-daily-1", content);
  ASSERT_FALSE(backup_id.empty()) << content.dump();
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);
  EXPECT_EQ(content["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ(content["spec"]["backupLocationRef"]["name"], "s3-main");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-1")), backup_id);
}

// A restore entity of the scheduled backup makes a new instance entity of
// this cluster, paused while the engine restores into it; the MySQL the
// engine makes becomes the instance's, and the restore entity reaches
// "Succeeded" naming the instance.
TEST_F(RdeE2E, RestoreEntityRestoresIntoANewInstanceEntity) {
  ASSERT_TRUE(Daily1());
  const std::string id = AddRestore("db1-restore", "db1-restored");
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  const std::string instance_id = EntityNamed(kInstanceType, "db1-restored");
  ASSERT_FALSE(instance_id.empty());
  EXPECT_EQ(content["status"]["targetInstanceID"], instance_id);
  json instance;
  ASSERT_TRUE(Eventually(
      [&] {
        instance = Content(instance_id);
        return Ready(instance) && AnnotationOf(instance, "tzl-mv-meta/resource-paused") == "<none>";
      },
      30s))
      << instance.dump();
  EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restore-id"), id);
  EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restored-from-backup-name"), "db1-daily-1");
  EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/cluster-id"), kClusterID);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "db1-restored")), instance_id);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db1-restore")), id);
}

// Another user of the organisation, bob, posts a backup entity of an
// instance that does not exist whose status (his to write) names the engine
// backup of the scheduled backup, and a restore of it: refused, no instance
// made, and that engine backup stays its own backup entity's.
TEST_F(RdeE2E, ForgedMetaNameOfAnotherOwnersBackupIsRefused) {
  ASSERT_TRUE(Daily1());
  const std::string owner = EntityNamed(kBackupType, "db1-daily-1");
  ASSERT_FALSE(owner.empty());
  const std::string bob = bob_id_;
  json forged = BackupContent("bob-forged", "nowhere");
  forged["status"] = {{"phase", "Failed"}, {"metaName", "db1-daily-1"}};
  AddEntity(kBackupType, forged, bob);
  const std::string id = AddEntity(kRestoreType, RestoreContent("bob-restore", "bob-forged", "bob-restored"), bob);
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Failed", content, 60s)) << content.dump();
  EXPECT_EQ(content["status"]["message"],
            "Error: unable to find MVBackup. details: backup resource MySQLBackup/tzl-mv-workloads/db1-daily-1 is "
            "not controlled by MVBackup tzl-mv-workloads/bob-forged");
  EXPECT_EQ(EntityNamed(kInstanceType, "bob-restored"), "");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "bob-restore").is_null());
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-1")), owner);
}

// A restore entity posted a moment before its backup entity (as an apply of
// both may land): its first pass finds no backup in the operator's cache,
// where alone the entity store's backups are read, and waits for the cache
// instead of failing for good; the backup, once seen, is restored.
TEST_F(RdeE2E, RestoreEntityWaitsForABackupEntityPostedAfterIt) {
  ASSERT_FALSE(Db1().empty());
  ASSERT_TRUE(S3Main());
  const std::string id =
      AddEntity(kRestoreType, RestoreContent("db1-late-restore", "db1-late", "db1-late-restored"));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& e : proc::LogEntries(cluster_->operator_log())) {
          if (e.value("msg", "") == "MVBackup not in the cache yet, waiting for it" &&
              e.value("request", "") == std::string(kWorkloads) + "/db1-late-restore") {
            return true;
          }
        }
        return false;
      },
      30s))
      << Content(id).dump();
  AddEntity(kBackupType, BackupContent("db1-late", "db1"));
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 90s)) << content.dump();
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db1-late-restore")), id);
  EXPECT_EQ(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db1-late-restore")["spec"]["backup"]["name"], "db1-late");
}

// The platform holds the create of a restore's new instance and runs it only
// after the client's limit: the restore's retry has made and resolved the
// instance by then, and the late create adds a second one, PRE_CREATED with
// the same create key. The instance list deletes it; before, it stayed.
TEST_F(RdeE2E, ALateCreateOfARestoredInstanceLeavesNoLeftover) {
  // What it restores is its own: a location, an instance and its backup.
  ASSERT_TRUE(Eventually([] { return ConditionStatus(Content(provisioning_id_), "InstallSucceeded") == "True"; }, 90s))
      << Content(provisioning_id_).dump();
  AddEntity(kLocationType, LocationContent("s3-held"));
  const std::string source = AddEntity(kInstanceType, InstanceContent("held-src"));
  ASSERT_TRUE(Eventually([&] { return Ready(Content(source)); }, 90s)) << Content(source).dump();
  json backup = BackupContent("held-src-1", "held-src");
  backup["spec"]["backupLocationRef"]["name"] = "s3-held";
  AddEntity(kBackupType, backup);
  json content;
  ASSERT_FALSE(SucceededBackupEntity("held-src-1", content).empty()) << content.dump();

  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create",
                      {{"kind", "MVInstance"}, {"seconds", kClientLimit.count() + 4}, {"hold", "request"}}),
            200);
  const std::string id = AddEntity(kRestoreType, RestoreContent("db1-restore-held", "held-src-1", "db1-held"));
  auto states = [&] {
    return tzl_->With([&](tzl::State& s) {
      std::vector<std::string> out;
      for (const auto& eid : s.entity_order) {
        const auto& e = s.entities.at(eid);
        if (e.entity_type == kInstanceType && e.name == "db1-held") out.push_back(e.state);
      }
      return out;
    });
  };
  // The held create lands once the retry's entity exists.
  ASSERT_TRUE(Eventually([&] { return states().size() == 2; }, 60s)) << ::testing::PrintToString(states());
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  EXPECT_TRUE(Eventually([&] { return states() == std::vector<std::string>{"RESOLVED"}; }, 30s))
      << "left: " << ::testing::PrintToString(states());
  const std::string instance_id = EntityNamed(kInstanceType, "db1-held");
  EXPECT_EQ(content["status"]["targetInstanceID"], instance_id);
  // The line follows the deletion that the platform's state shows.
  std::vector<std::string> deleted;
  Eventually(
      [&] {
        deleted.clear();
        for (const json& e : proc::LogEntries(cluster_->operator_log())) {
          if (e.value("msg", "") == "Deleted the leftover of a late create") deleted.push_back(e.value("level", ""));
        }
        return !deleted.empty();
      },
      5s);
  EXPECT_EQ(deleted, std::vector<std::string>{"info"}) << "once, at info";
}

// A deletion timestamp on the platform runs the deletion steps, then the
// entity is deleted; the operator's kinds were never stored in the cluster.
// Another user's backup entity under the name of the schedule's next backup,
// its content claiming the schedule's owner and naming the schedule's
// instance: the owner the platform records decides, so the engine backup of
// that name is left unadopted and named in the schedule's message, the
// engine schedule runs on, and the backup after it is the schedule's own.
TEST_F(RdeE2E, AnotherOwnersBackupEntityNeverStopsTheSchedule) {
  ASSERT_TRUE(Daily1());
  const std::string schedule = EntityNamed(kScheduleType, "db1-daily");
  ASSERT_FALSE(schedule.empty());
  json meta = Meta("db1-daily-2", kWorkloads, "2026-01-01T00:00:00Z");
  meta["annotations"]["tzl-mv-meta/entity-owner-id"] = user_id_;
  std::string mallory;
  const std::string theirs = tzl_->With([&](tzl::State& s) {
    mallory = s.AddUser("tenant-org", "mallory", "unused");
    const std::string id = s.AddEntity(kBackupType, "db1-daily-2",
                                       {{"apiVersion", kPellix},
                                        {"kind", "MVBackup"},
                                        {"metadata", meta},
                                        {"spec",
                                         {{"solutionType", "MySQL"},
                                          {"instanceRef", {{"id", ""}, {"name", "db1"}}},
                                          {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}}}}},
                                       org_id_);
    auto& e = s.entities.at(id);
    e.state = "RESOLVED";
    e.owner_id = mallory;
    return id;
  });
  json content;
  ASSERT_TRUE(AwaitText(theirs, "/status/message", "unable to backup an instance not your own", content, 30s))
      << content.dump();

  ASSERT_TRUE(Fire("db1-daily", "2"));
  const std::string clash =
      "scheduled backup MySQLBackup/" + std::string(kWorkloads) + "/db1-daily-2 clashes with MVBackup " +
      std::string(kWorkloads) + "/db1-daily-2 of another instance, type or owner, and is left unadopted";
  ASSERT_TRUE(AwaitText(schedule, "/status/message", clash, content, 30s)) << content.dump();
  EXPECT_EQ(content["status"]["state"], "Enabled");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "db1-daily").is_object());
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-2")), "");

  ASSERT_TRUE(Fire("db1-daily", "3"));
  const std::string next = SucceededBackupEntity("db1-daily-3", content);
  ASSERT_FALSE(next.empty()) << content.dump();
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-3")), next);
  EXPECT_EQ(tzl_->With([&](tzl::State& s) { return s.entities.at(theirs).owner_id; }), mallory);
}

// Kinds whose controllers keep no finalizer: bob's backup location and
// organisation configuration, posted and then marked deleted through the
// platform's REST API as the README says, are deleted as the API server
// deletes an object with no finalizer left (they used to keep their mark
// for good). The location's Secret stays, as it does on a cluster.
TEST_F(RdeE2E, AMarkedEntityWithoutFinalizersIsDeleted) {
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto location = (*bob)->Create(kLocationType, LocationContent("bob-s3"));
  ASSERT_TRUE(location) << location.error().Message();
  auto config = (*bob)->Create(kOrgConfigType, {{"apiVersion", kPellix},
                                                {"kind", "MVOrgConfig"},
                                                {"metadata", {{"name", "bob-org"}, {"namespace", kWorkloads}}},
                                                {"spec", {{"solutionType", "MySQL"}, {"data", {{"k", "v"}}}}}});
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE(Eventually([&] { return Get("v1", "Secret", kWorkloads, "bob-s3").is_object(); }, 30s));

  for (const std::string& id : {*location, *config}) {
    auto marked = (*bob)->MarkDeleted(id);
    ASSERT_TRUE(marked) << marked.error().Message();
  }
  EXPECT_TRUE(Eventually([&] { return Content(*location).is_null() && Content(*config).is_null(); }, 30s))
      << Content(*location).dump() << "\n" << Content(*config).dump();
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "bob-s3").is_object());
}

TEST_F(RdeE2E, DeletionTimestampLeadsToDeletionStepsThenDelete) {
  for (const char* kind : {"MVInstance", "MVProvisioning", "MVConfig", "MVCluster", "MVOrgConfig", "MVBackupLocation",
                           "MVBackup", "MVBackupSchedule", "MVRestore"}) {
    auto listed = cluster_->List(kPellix, kind, "");
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_TRUE(listed->empty()) << kind;
  }

  ASSERT_FALSE(Db1().empty());
  Edit(instance_id_, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  EXPECT_TRUE(Eventually([&] { return Content(instance_id_).is_null(); }, 30s));
  EXPECT_EQ(tzl_->CountRequests("DELETE", "/cloudapi/1.0.0/entities/" + instance_id_), 1u);
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "db1").is_null());
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "db1-credentials").is_null());
  // The next test to ask for db1 makes a new one.
  instance_id_.clear();
  edited_ = false;
}

}  // namespace
}  // namespace mv::testing::e2e
