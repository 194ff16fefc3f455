// The PostgreSQL road end to end: the operator binary against the local
// cluster (kube-memcluster with the package-installation and PostgreSQL
// operator doubles). The tests share one cluster: the PostgreSQL operator
// the instance runs on is provisioned by whichever test asks first.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/suite.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kPostgresAPI = "sql.morvik.zorvane.com/v1";
constexpr const char* kSystem = "tzl-mv-system";

class PostgresE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("postgres_e2e", {"--install-delay", "300ms", "--ready-delay", "300ms"}, {kSystem, "tenant-a"});
  }
  static void TearDownTestSuite() { StopSuite(); }

  // The provisioning, applied (again, which changes nothing) and awaited
  // until it lists the engine versions.
  static json Provisioned() {
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: postgres}
spec:
  solutionType: Postgres
  artifacts:
  - {name: postgres-operator-repo, type: PackageRepository, image: "registry.local/maravels/postgres-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-postgres, namespace: tzl-mv-system}
spec: {solutionType: Postgres, version: 1.10.1}
)");
    return Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-postgres", [](const json& p) {
      return ConditionStatus(p, "InstallSucceeded") == "True" && p["status"].contains("engineVersions") &&
             p["status"]["engineVersions"].size() == 3;
    });
  }
};

// The provisioning installs the PostgreSQL operator and lists the engine
// versions it offers, highest first.
TEST_F(PostgresE2E, ProvisioningInstallsAndListsEngineVersions) {
  json prov = Provisioned();
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
  std::vector<std::string> versions;
  for (const json& v : prov["status"]["engineVersions"]) versions.push_back(v.value("version", ""));
  EXPECT_EQ(versions, (std::vector<std::string>{"15.2", "14.5", "13.9"}));
  json pkgi = Get("packaging.lunex.dev/v1alpha1", "PackageInstall", kSystem, "tzl-mv-postgres-install");
  ASSERT_TRUE(pkgi.is_object());
  EXPECT_EQ(pkgi["spec"]["packageRef"]["refName"], "postgres-operator.sql.morvik.zorvane.com");
  EXPECT_EQ(pkgi["status"]["version"], "1.10.1");
}

// An instance becomes a Postgres owned by it, Ready once the engine runs,
// with its version and the transport of the Service the engine made for it.
TEST_F(PostgresE2E, InstanceReadyWithVersionAndTransport) {
  Provisioned();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: pg1, namespace: tenant-a}
spec:
  solutionType: Postgres
  resource:
    apiVersion: sql.morvik.zorvane.com/v1
    kind: Postgres
    metadata: {name: pg1}
    spec: {version: "14.5", instances: 1}
)");
  json inst = Await(kPellix, "MVInstance", "tenant-a", "pg1", [](const json& o) {
    return ConditionStatus(o, "Ready") == "True" && o["status"].contains("transport") &&
           o["status"].contains("engineVersion");
  });
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  EXPECT_EQ(FindCondition(inst, "Ready")["reason"], "PostgresAvailable");
  EXPECT_EQ(FindCondition(inst, "Ready")["message"], "Current state: Running");
  EXPECT_EQ(ConditionStatus(inst, "ReconcileSucceeded"), "True");
  const json& st = inst["status"];
  EXPECT_EQ(st["engineVersion"]["version"], "14.5");
  EXPECT_EQ(st["transport"]["port"], 5432);
  EXPECT_EQ(st["transport"]["appProtocol"], "postgresql");
  EXPECT_EQ(st["transport"]["hostname"], "pg1.tenant-a");

  json pg = Get(kPostgresAPI, "Postgres", "tenant-a", "pg1");
  ASSERT_TRUE(pg.is_object());
  EXPECT_EQ(pg["metadata"]["labels"]["app.kubernetes.io/created-by"], "tzl-mv");
  EXPECT_NE(pg["metadata"]["annotations"].value("tzl-mv-meta/owner-references", "").find("MVInstance"),
            std::string::npos);
  json svc = Get("v1", "Service", "tenant-a", "pg1");
  ASSERT_TRUE(svc.is_object());
  ASSERT_EQ(svc["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(svc["metadata"]["ownerReferences"][0]["uid"], pg["metadata"]["uid"]);
  EXPECT_EQ(svc["metadata"]["ownerReferences"][0]["controller"], true);

  // Deleting the instance takes its Postgres (and the Postgres its Service).
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", "tenant-a", "pg1").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", "tenant-a", "pg1"));
  EXPECT_TRUE(AwaitGone(kPostgresAPI, "Postgres", "tenant-a", "pg1"));
  EXPECT_TRUE(AwaitGone("v1", "Service", "tenant-a", "pg1"));
}

}  // namespace
}  // namespace mv::testing::e2e
