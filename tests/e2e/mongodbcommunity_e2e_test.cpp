// The MongoDB Community road end to end: the operator binary against the
// local cluster (kube-memcluster with the package-installation and community
// operator doubles). The tests share one cluster: the provisioning with the
// metrics password, made by whichever test asks first, then an instance.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "e2e/suite.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kCommunityAPI = "mongodbcommunity.mongodb.com/v1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kWorkloads = "tzl-mv-workloads";

class CommunityE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("mongodbcommunity_e2e", {"--install-delay", "300ms", "--ready-delay", "300ms"},
               {kSystem, kWorkloads, "grafana"},
               {{"username: metrics", "username: metrics\n  password: e2e-metrics-pw"}});
  }
  static void TearDownTestSuite() { StopSuite(); }

  // The provisioning, applied (again, which changes nothing) and awaited
  // until installed.
  static json Provisioned() {
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: mongodb-community}
spec:
  solutionType: MongoDB Community
  artifacts:
  - {name: community-operator-repo, type: PackageRepository,
     image: "registry.local/maravels/mongodb-community-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-mongodb-community, namespace: tzl-mv-system}
spec: {solutionType: MongoDB Community, version: 1.10.1}
)");
    return Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mongodb-community",
                 [](const json& p) { return ConditionStatus(p, "InstallSucceeded") == "True"; });
  }
};

// The installation brings the metrics password Secret of the workloads
// namespace, holding the configured password.
TEST_F(CommunityE2E, ProvisioningInstallsWithTheMetricsPassword) {
  json prov = Provisioned();
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
  json secret = Get("v1", "Secret", kWorkloads, "tzl-mv-mongodbcommunity-prometheus-password");
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(secret["data"]["password"], com::Base64Encode("e2e-metrics-pw"));
  EXPECT_EQ(secret["metadata"]["labels"]["app.kubernetes.io/created-by"], "tzl-mv");
}

// A replica set whose tenant named two pull secrets pulls with exactly the
// cluster's one, exposes metrics with the operator's credentials and is Ready
// with its version, reachable under its horizons' host names.
TEST_F(CommunityE2E, InstanceGetsOnePullSecretAndTheMetricsCredentials) {
  Provisioned();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: rs0, namespace: tzl-mv-workloads}
spec:
  solutionType: MongoDB Community
  resource:
    apiVersion: mongodbcommunity.mongodb.com/v1
    kind: MongoDBCommunity
    metadata: {name: rs0}
    spec:
      type: ReplicaSet
      members: 2
      version: 6.0.5
      prometheus: {username: tenant, passwordSecretRef: {name: mine}}
      replicaSetHorizons:
      - {ext: "rs0-0.db.example.com:31017"}
      - {ext: "rs0-1.db.example.com:31018"}
      statefulSet:
        spec:
          template:
            spec:
              imagePullSecrets: [{name: tenant-a}, {name: tenant-b}]
              containers: [{name: mongod, resources: {limits: {memory: 2Gi}}}]
)");
  json inst = Await(kPellix, "MVInstance", kWorkloads, "rs0", [](const json& o) {
    return ConditionStatus(o, "Ready") == "True" && o["status"].contains("transport") &&
           o["status"].contains("engineVersion");
  });
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  EXPECT_EQ(FindCondition(inst, "Ready")["reason"], "MongoDBCommunityAvailable");
  EXPECT_EQ(FindCondition(inst, "Ready")["message"], "Current phase: Running");
  const json& st = inst["status"];
  EXPECT_EQ(st["engineVersion"]["version"], "6.0.5");
  EXPECT_EQ(st["transport"]["hostname"], "rs0-0.db.example.com,rs0-1.db.example.com");
  EXPECT_EQ(st["transport"]["port"], 27017);
  EXPECT_EQ(st["transport"]["appProtocol"], "mongodb");

  json db = Get(kCommunityAPI, "MongoDBCommunity", kWorkloads, "rs0");
  ASSERT_TRUE(db.is_object());
  const json& pod = db["spec"]["statefulSet"]["spec"]["template"]["spec"];
  EXPECT_EQ(pod["imagePullSecrets"], json::parse(R"([{"name": "tzl-mv-image-creds"}])"));
  EXPECT_EQ(pod["containers"][0]["resources"]["limits"]["memory"], "2Gi") << "the rest of the pod stays";
  EXPECT_EQ(db["spec"]["prometheus"], json::parse(R"({"username": "metrics",
                            "passwordSecretRef": {"name": "tzl-mv-mongodbcommunity-prometheus-password"}})"));
}

}  // namespace
}  // namespace mv::testing::e2e
