// MySQL instances against a cluster whose watch of MySQL resources lags
// 8 s (kube-memcluster --watch-delay), so the operator's cache shows an
// engine resource made a moment ago only 8 s later: another's MySQL the
// cache has not seen is never taken by an instance of its name, and a
// Secret whose bytes are no UTF-8 text is applied as the base64 it came in.
// The tests share one cluster and operator and run in order after the
// suite's set-up, which provisions MySQL and runs one instance (so the
// MySQL watch is started and lagging).
#include <chrono>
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
                "with.sql.morvik.zorvane.com/mysqls=8s"},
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
  // Past the watch's delay the cache holds it: later passes leave it too.
  const size_t passes = LogCount("Start reconciling", {{"request", std::string(kTenant) + "/lag-db"}});
  ASSERT_TRUE(proc::Eventually(
      [&] { return LogCount("Start reconciling", {{"request", std::string(kTenant) + "/lag-db"}}) > passes; }, 60s));
  std::this_thread::sleep_for(9s);
  untouched();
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
