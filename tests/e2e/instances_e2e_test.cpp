// MySQL instances against a cluster whose watches of MySQL resources and
// Secrets lag 8 s (kube-memcluster --watch-delay), so the operator's cache
// shows an object made or deleted a moment ago only 8 s later: another's
// MySQL the cache has not seen is never taken by an instance of its name; an
// instance's Secret or MySQL that went and was made again by another owner
// under its name is never pruned, written or deleted on the cache's old
// copy; and a Secret whose bytes are no UTF-8 text is applied as the base64
// it came in.
// The tests share one cluster and operator and run in order after the
// suite's set-up, which provisions MySQL and runs one instance (so the
// MySQL watch is started and lagging).
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/suite.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kTenant = "tenant-a";
constexpr const char* kOwnerRecord = "tzl-mv-meta/owner-references";

json Instance(const std::string& name, int members, json additional = json::array()) {
  return {{"apiVersion", kPellix},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"namespace", kTenant}}},
          {"spec",
           {{"solutionType", "MySQL"},
            {"resource",
             {{"apiVersion", kMySQLAPI},
              {"kind", "MySQL"},
              {"metadata", {{"name", name}}},
              {"spec", {{"version", "8.0.36"}, {"members", members}}}}},
            {"additionalResources", std::move(additional)}}}};
}

class InstancesE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("instances_e2e",
               {"--install-delay", "300ms", "--ready-delay", "300ms", "--watch-delay",
                "with.sql.morvik.zorvane.com/mysqls=8s", "--watch-delay", "/secrets=8s"},
               {kSystem, kTenant});
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: mysql}
spec:
  solutionType: MySQL
  artifacts:
  - {name: mysql-operator-repo, type: PackageRepository, image: "registry.local/maravels/mysql-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-mysql, namespace: tzl-mv-system}
spec: {solutionType: MySQL, version: 1.10.1}
)");
    json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql",
                      [](const json& p) { return ConditionStatus(p, "InstallSucceeded") == "True"; }, 60s);
    ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
    auto r = cluster_->Apply(Instance("running", 1));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    json running = Await(kPellix, "MVInstance", kTenant, "running",
                         [](const json& o) { return ConditionStatus(o, "Ready") == "True"; }, 90s);
    ASSERT_EQ(ConditionStatus(running, "Ready"), "True") << running.dump();
  }
  static void TearDownTestSuite() { StopSuite(); }
};

// Someone else's MySQL "lag-db", and at once an instance "lag-db": the
// operator's cache does not show the MySQL yet, and the instance is refused
// all the same; the MySQL keeps its members and gets no owner record, also
// once the cache has caught up.
TEST_F(InstancesE2E, AnotherOwnersResourceTheCacheHasNotSeenIsNotTaken) {
  auto made = cluster_->Apply({{"apiVersion", kMySQLAPI},
                               {"kind", "MySQL"},
                               {"metadata", {{"name", "lag-db"}, {"namespace", kTenant}}},
                               {"spec", {{"version", "8.0.36"}, {"members", 5}}}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto r = cluster_->Apply(Instance("lag-db", 1));
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  json refused = Await(kPellix, "MVInstance", kTenant, "lag-db", [](const json& o) {
    const json c = FindCondition(o, "ReconcileSucceeded");
    return c.is_object() &&
           c.value("message", "").find("already associated with a different object") != std::string::npos;
  });
  ASSERT_EQ(ConditionStatus(refused, "ReconcileSucceeded"), "False") << refused.dump();
  auto untouched = [] {
    json mysql = Get(kMySQLAPI, "MySQL", kTenant, "lag-db");
    EXPECT_TRUE(mysql.is_object());
    if (!mysql.is_object()) return;
    EXPECT_EQ(mysql["spec"]["members"], 5) << mysql.dump();
    EXPECT_FALSE(mysql["metadata"].value("annotations", json::object()).contains(kOwnerRecord)) << mysql.dump();
  };
  untouched();
  // Past the watch's delay the cache holds it: a later pass, which the
  // refusal does not retry on its own, leaves it too (an edit brings one).
  std::this_thread::sleep_for(9s);
  const size_t passes = LogCount("Start reconciling", {{"request", std::string(kTenant) + "/lag-db"}});
  ASSERT_TRUE(cluster_->Apply(Instance("lag-db", 2)).has_value());
  ASSERT_TRUE(proc::Eventually(
      [&] { return LogCount("Start reconciling", {{"request", std::string(kTenant) + "/lag-db"}}) > passes; }, 60s));
  std::this_thread::sleep_for(2s);
  untouched();
}

// An instance whose MySQL asks for resources, then edited to drop them and
// ask for two members: the MySQL the operator made follows, the resources
// gone from it.
TEST_F(InstancesE2E, AFieldTheInstanceDropsIsGoneFromItsMySQL) {
  json inst = Instance("edit-db", 1);
  inst["spec"]["resource"]["spec"]["resources"] = {{"mysql", {{"requests", {{"cpu", "500m"}}}}}};
  ASSERT_TRUE(cluster_->Apply(inst).has_value());
  json made = Await(kMySQLAPI, "MySQL", kTenant, "edit-db", [](const json& m) { return m["spec"].contains("resources"); });
  ASSERT_EQ(made["spec"]["resources"]["mysql"]["requests"]["cpu"], "500m") << made.dump();
  json ready = Await(kPellix, "MVInstance", kTenant, "edit-db",
                     [](const json& o) { return ConditionStatus(o, "Ready") == "True"; }, 60s);
  ASSERT_EQ(ConditionStatus(ready, "Ready"), "True") << ready.dump();

  ASSERT_TRUE(cluster_->Apply(Instance("edit-db", 2)).has_value());
  json edited = Await(kMySQLAPI, "MySQL", kTenant, "edit-db", [](const json& m) { return m["spec"]["members"] == 2; });
  EXPECT_EQ(edited["spec"]["members"], 2) << edited.dump();
  EXPECT_FALSE(edited["spec"].contains("resources")) << edited.dump();
}

json Secret(const std::string& name, const std::string& password) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}}},
          {"stringData", {{"password", password}}}};
}

// The owner's instance p1 makes the Secrets shared-n, shared-a and shared-d;
// each goes (pruned when p1 drops it, deleted by an administrator) and the
// second owner (the instance b1, by its controller record) makes one of the
// same name at once, which the lagging cache does not show: p1's passes on
// the cache's old copies prune nothing of b1's, apply nothing to it, and
// p1's deletion (its MySQL replaced by someone else's the same way) deletes
// neither b1's Secret nor the other MySQL.
TEST_F(InstancesE2E, AnotherOwnersObjectMadeUnderANameInTheCachesGapIsNeverReached) {
  auto p1 = [](const std::string& poke, bool with_n) {
    json additional = json::array({Secret("shared-a", "pa"), Secret("shared-d", "pd")});
    if (with_n) additional.push_back(Secret("shared-n", "pn"));
    json inst = Instance("p1", 1, additional);
    inst["metadata"]["labels"] = {{"poke", poke}};
    return inst;
  };
  ASSERT_TRUE(cluster_->Apply(p1("0", true)).has_value());
  ASSERT_TRUE(cluster_->Apply(Instance("b1", 1)).has_value());
  for (const char* name : {"p1", "b1"}) {
    json ready = Await(kPellix, "MVInstance", kTenant, name,
                       [](const json& o) { return ConditionStatus(o, "Ready") == "True"; }, 90s);
    ASSERT_EQ(ConditionStatus(ready, "Ready"), "True") << ready.dump();
  }
  for (const char* name : {"shared-n", "shared-a", "shared-d"}) {
    ASSERT_TRUE(Await("v1", "Secret", kTenant, name, [](const json&) { return true; }, 30s).is_object()) << name;
  }
  // b1's controller record, as the operator writes it for b1's objects.
  const json b1 = Get(kPellix, "MVInstance", kTenant, "b1");
  const json made = Get("v1", "Secret", kTenant, "shared-a");
  const json labels = made["metadata"].value("labels", json::object());
  json record = json::parse(made["metadata"]["annotations"][kOwnerRecord].get<std::string>());
  for (json& ref : record) {
    ref["name"] = "b1";
    ref["uid"] = b1["metadata"]["uid"];
  }
  std::map<std::string, std::string> theirs;  // name -> uid of b1's object
  auto make_theirs = [&](const std::string& name) {
    json secret = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata",
                    {{"name", name},
                     {"namespace", kTenant},
                     {"labels", labels},
                     {"annotations", {{kOwnerRecord, record.dump()}}}}},
                   {"stringData", {{"password", "b1-" + name}}}};
    auto r = cluster_->Create(secret);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    theirs[name] = Get("v1", "Secret", kTenant, name)["metadata"]["uid"];
  };
  auto pokes = [&](int from, bool with_n) {
    for (int i = from; i < from + 3; ++i) {
      ASSERT_TRUE(cluster_->Apply(p1(std::to_string(i), with_n)).has_value());
      std::this_thread::sleep_for(1s);
    }
  };

  // Prune: p1 drops shared-n, which goes; b1's is made at once.
  ASSERT_TRUE(cluster_->Apply(p1("1", false)).has_value());
  ASSERT_TRUE(AwaitGone("v1", "Secret", kTenant, "shared-n"));
  make_theirs("shared-n");
  // Apply: p1's shared-a deleted by an administrator, b1's made at once.
  ASSERT_TRUE(cluster_->Delete("v1", "Secret", kTenant, "shared-a").has_value());
  make_theirs("shared-a");
  pokes(2, false);

  // Deletion: shared-d and the MySQL p1 replaced, and p1 deleted at once.
  ASSERT_TRUE(cluster_->Delete("v1", "Secret", kTenant, "shared-d").has_value());
  make_theirs("shared-d");
  ASSERT_TRUE(cluster_->Delete(kMySQLAPI, "MySQL", kTenant, "p1").has_value());
  ASSERT_TRUE(AwaitGone(kMySQLAPI, "MySQL", kTenant, "p1"));
  auto other = cluster_->Create({{"apiVersion", kMySQLAPI},
                                 {"kind", "MySQL"},
                                 {"metadata", {{"name", "p1"}, {"namespace", kTenant}}},
                                 {"spec", {{"version", "8.0.36"}, {"members", 5}}}});
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const std::string other_uid = Get(kMySQLAPI, "MySQL", kTenant, "p1")["metadata"]["uid"];
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", kTenant, "p1").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", kTenant, "p1", 60s));
  // Past the watches' delay, the cache holds what is there.
  std::this_thread::sleep_for(10s);

  for (const auto& [name, uid] : theirs) {
    SCOPED_TRACE(name);
    json secret = Get("v1", "Secret", kTenant, name);
    ASSERT_TRUE(secret.is_object()) << "b1's Secret deleted";
    EXPECT_EQ(secret["metadata"]["uid"], uid);
    EXPECT_EQ(secret["metadata"]["annotations"][kOwnerRecord], record.dump()) << secret.dump();
    EXPECT_TRUE(secret.contains("data") && secret["data"].contains("password")) << secret.dump();
  }
  json mysql = Get(kMySQLAPI, "MySQL", kTenant, "p1");
  ASSERT_TRUE(mysql.is_object()) << "the other MySQL deleted";
  EXPECT_EQ(mysql["metadata"]["uid"], other_uid);
  EXPECT_EQ(mysql["spec"]["members"], 5);
}

// An additional Secret whose data is no UTF-8 text ("a", C0 80, "b": an
// overlong form) is applied with its base64 data as it came: the instance
// gets its status and its Secret, and no pass panics.
TEST_F(InstancesE2E, SecretBytesThatAreNoTextStayData) {
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "bin-db-credentials"}}},
                 {"data", {{"password", "YcCAYg=="}}}};
  auto r = cluster_->Apply(Instance("bin-db", 1, json::array({secret})));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  json ready = Await(kPellix, "MVInstance", kTenant, "bin-db",
                     [](const json& o) { return ConditionStatus(o, "Ready") == "True"; }, 60s);
  ASSERT_EQ(ConditionStatus(ready, "Ready"), "True") << ready.dump();
  json stored = Get("v1", "Secret", kTenant, "bin-db-credentials");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["data"].value("password", ""), "YcCAYg==") << stored.dump();
  const std::string log = proc::ReadFile(cluster_->operator_log());
  EXPECT_EQ(log.find("Observed a panic"), std::string::npos);
  EXPECT_EQ(log.find("invalid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace mv::testing::e2e
