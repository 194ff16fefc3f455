// The MongoDB road end to end: the operator binary against the local cluster
// (kube-memcluster with the package-installation and MongoDB operator
// doubles). The tests share one cluster and run in order: the provisioning
// with the cluster's CA, the organisation's Ops Manager settings, the
// instances that need them, a masked configuration, and the removal of the
// settings. What a test needs of an earlier one is made by whichever asks
// first.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "e2e/suite.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kMongoAPI = "mongodb.com/v1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kClusterCA = "-----BEGIN CERTIFICATE-----\nMIIBcluster\nCA==\n-----END CERTIFICATE-----\n";
constexpr const char* kOpsManagerCA = "-----BEGIN CERTIFICATE-----\nMIIBopsmanager\n-----END CERTIFICATE-----\n";

class MongoDBE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("mongodb_e2e", {"--install-delay", "300ms", "--ready-delay", "300ms"},
               {kSystem, kWorkloads, "grafana"});
    // The ingress controller's kind and Grafana's published address, so that
    // instances get dashboard links.
    Apply(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: httpproxies.projectcontour.io}
spec:
  group: projectcontour.io
  scope: Namespaced
  names: {plural: httpproxies, singular: httpproxy, kind: HTTPProxy, listKind: HTTPProxyList}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}
)");
    Apply(R"(
apiVersion: projectcontour.io/v1
kind: HTTPProxy
metadata: {name: grafana, namespace: grafana}
spec:
  virtualhost: {fqdn: grafana.local}
  routes: [{conditions: [{prefix: /}], services: [{name: grafana, port: 80}]}]
)");
  }
  static void TearDownTestSuite() { StopSuite(); }

  static json Data(const char* kind, const char* name) {
    json obj = Get("v1", kind, kWorkloads, name);
    return obj.is_object() ? obj.value("data", json::object()) : json();
  }
  // Waits for one more pass of the MVOrgConfig `name` than `before` counted.
  static bool AwaitOrgPass(const std::string& name, size_t before) {
    return proc::Eventually(
        [&] { return LogCount("Reconciled MVOrgConfig", {{"request", std::string(kWorkloads) + "/" + name}}) > before; },
        std::chrono::seconds(30));
  }
  static size_t OrgPasses(const std::string& name) {
    return LogCount("Reconciled MVOrgConfig", {{"request", std::string(kWorkloads) + "/" + name}});
  }

  // The engine provisioned with the cluster's CA; the provisioning as last
  // read.
  static json Provisioned() {
    json ca = {{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata", {{"name", "tzl-mv-ca-key-pair"}, {"namespace", kWorkloads}}},
               {"data", {{"ca.crt", com::Base64Encode(kClusterCA)}}}};
    if (provisioned_) return Get(kPellix, "MVProvisioning", kSystem, "tzl-mv-mongodb");
    EXPECT_TRUE(cluster_->Apply(ca).has_value());
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: mongodb}
spec:
  solutionType: MongoDB
  artifacts:
  - {name: mongodb-operator-repo, type: PackageRepository, image: "registry.local/maravels/mongodb-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-mongodb, namespace: tzl-mv-system}
spec: {solutionType: MongoDB, version: 1.10.1}
)");
    json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mongodb",
                      [](const json& p) { return ConditionStatus(p, "InstallSucceeded") == "True"; });
    provisioned_ = ConditionStatus(prov, "InstallSucceeded") == "True";
    return prov;
  }

  // The organisation configuration "acme" with every Ops Manager setting,
  // applied once its Secret is written.
  static void Acme() {
    Provisioned();
    if (acme_) return;
    json org = {{"apiVersion", kPellix},
                {"kind", "MVOrgConfig"},
                {"metadata", {{"name", "acme"}, {"namespace", kWorkloads}}},
                {"spec",
                 {{"solutionType", "MongoDB"},
                  {"privateData", {{"OpsManager_OrgId", "org-private"}, {"OpsManager_BaseUrl", "https://private.local"}}},
                  {"data", {{"OpsManager_BaseUrl", "https://om.local"}, {"OpsManager_PublicKey", "plain"}}},
                  {"privateSecureData",
                   {{"OpsManager_PublicKey", "pub"},
                    {"OpsManager_PrivateKey", "priv"},
                    {"OpsManager_SslMMSCA", com::Base64Encode(kOpsManagerCA)}}}}}};
    EXPECT_TRUE(cluster_->Apply(org).has_value());
    acme_ = Await("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret", [](const json& s) {
              return s["data"].value("privateKey", "") == com::Base64Encode("priv");
            }).is_object();
  }

  // The instances "rs1" (a replica set with horizons) and "solo", applied;
  // awaited by the caller.
  static void ApplyInstances() {
    Acme();
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: rs1, namespace: tzl-mv-workloads}
spec:
  solutionType: MongoDB
  resource:
    apiVersion: mongodb.com/v1
    kind: MongoDB
    metadata: {name: rs1}
    spec:
      type: ReplicaSet
      members: 2
      version: 6.0.5-ent
      connectivity:
        replicaSetHorizons:
        - {ext: "rs1-0.db.example.com:27017"}
        - {ext: "rs1-1.db.example.com:27017"}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: solo, namespace: tzl-mv-workloads}
spec:
  solutionType: MongoDB
  resource:
    apiVersion: mongodb.com/v1
    kind: MongoDB
    metadata: {name: solo}
    spec: {type: Standalone, version: 6.0.5-ent}
)");
  }
  static json ReadyInstance(const char* name) {
    return Await(kPellix, "MVInstance", kWorkloads, name, [](const json& o) {
      return ConditionStatus(o, "Ready") == "True" && o["status"].contains("transport") &&
             o["status"].contains("management");
    });
  }
  static void Instances() {
    if (instances_) return;
    ApplyInstances();
    for (const char* name : {"rs1", "solo"}) ReadyInstance(name);
    instances_ = true;
  }

  static inline bool provisioned_ = false, acme_ = false, instances_ = false;
};

// The cluster's CA certificate reaches the engine's CA ConfigMap with its
// line feeds, beside the metrics password and the database pods' account.
TEST_F(MongoDBE2E, ProvisioningInstallsWithTheClusterCA) {
  json prov = Provisioned();
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
  EXPECT_EQ(Data("ConfigMap", "tzl-mv-mongodb-ca")["ca-pem"], kClusterCA);
  EXPECT_TRUE(Data("Secret", "tzl-mv-mongodb-prometheus-password").contains("password"));
  EXPECT_TRUE(Get("v1", "ServiceAccount", kWorkloads, "mongodb-enterprise-database-pods").is_object());
}

// The organisation's settings become the project ConfigMap, the Ops Manager
// CA ConfigMap and the API-key Secret: secret settings over plain ones over
// private ones.
TEST_F(MongoDBE2E, OrgConfigWritesProjectCAAndAPIKey) {
  Acme();
  json project = Await("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project", [](const json&) { return true; });
  EXPECT_EQ(project["data"], json::parse(R"({"baseUrl":"https://om.local","orgId":"org-private",
    "sslMMSCAConfigMap":"tzl-mv-mongodb-om-ca","sslRequireValidMMSServerCertificates":"true"})"));
  json ca = Await("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-ca", [](const json&) { return true; });
  EXPECT_EQ(ca["data"]["mms-ca.crt"], kOpsManagerCA);
  json secret = Await("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret", [](const json&) { return true; });
  EXPECT_EQ(secret["data"]["publicKey"], com::Base64Encode("pub"));
  EXPECT_EQ(secret["data"]["privateKey"], com::Base64Encode("priv"));
}

// A replica set and a standalone deployment become Ready on the project of
// their organisation, with the management link, the horizons' host names as
// transport host and a dashboard link only for the replica set.
TEST_F(MongoDBE2E, InstancesReadyWithManagementHorizonsAndDashboards) {
  ApplyInstances();
  for (const char* name : {"rs1", "solo"}) {
    json inst = ReadyInstance(name);
    ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
    EXPECT_EQ(FindCondition(inst, "Ready")["reason"], "MongoDBAvailable");
    const json& st = inst["status"];
    EXPECT_EQ(st["engineVersion"]["version"], "6.0.5-ent");
    EXPECT_TRUE(st["management"].value("url", "").starts_with("https://om.local/v2/")) << st.dump();
    EXPECT_EQ(st["transport"]["port"], 27017);
    EXPECT_EQ(st["transport"]["appProtocol"], "mongodb");
    json db = Get(kMongoAPI, "MongoDB", kWorkloads, name);
    EXPECT_EQ(db["spec"]["opsManager"]["configMapRef"]["name"], "tzl-mv-mongodb-om-project");
    EXPECT_EQ(db["spec"]["credentials"], "tzl-mv-mongodb-om-secret");
    EXPECT_EQ(db["spec"]["prometheus"]["passwordSecretRef"]["name"], "tzl-mv-mongodb-prometheus-password");
    if (std::string(name) == "rs1") {
      EXPECT_EQ(st["transport"]["hostname"], "rs1-0.db.example.com,rs1-1.db.example.com");
      ASSERT_TRUE(st.contains("grafana")) << st.dump();
      EXPECT_NE(st["grafana"]["dashboards"][0].value("url", "").find("/d/_y8XBgynz/"), std::string::npos)
          << st.dump();
    } else {
      EXPECT_EQ(st["transport"]["hostname"], "solo-0.solo-svc.tzl-mv-workloads");
      EXPECT_FALSE(st.contains("grafana")) << st.dump();
    }
  }
  instances_ = !HasFailure();
}

// A MongoDB resource without spec.type is refused before anything is applied.
TEST_F(MongoDBE2E, InstanceWithoutTypeIsRefused) {
  Provisioned();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: untyped, namespace: tzl-mv-workloads}
spec:
  solutionType: MongoDB
  resource:
    apiVersion: mongodb.com/v1
    kind: MongoDB
    metadata: {name: untyped}
    spec: {version: 6.0.5-ent}
)");
  json inst = Await(kPellix, "MVInstance", kWorkloads, "untyped",
                    [](const json& o) { return ConditionStatus(o, "ReconcileSucceeded") == "False"; });
  const json cond = FindCondition(inst, "ReconcileSucceeded");
  ASSERT_TRUE(cond.is_object()) << inst.dump();
  EXPECT_EQ(cond["reason"], "ResourceError");
  EXPECT_EQ(cond["message"], "spec.type of the MongoDB resource is required (Standalone, ReplicaSet or ShardedCluster)");
  EXPECT_TRUE(Get(kMongoAPI, "MongoDB", kWorkloads, "untyped").is_null());
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", kWorkloads, "untyped").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", kWorkloads, "untyped"));
}

// A configuration read before its secret settings are decrypted (marked
// secure, a secret value still the mask) changes nothing, although its plain
// settings differ.
TEST_F(MongoDBE2E, MaskedOrgConfigChangesNothing) {
  Acme();
  const size_t skipped = LogCount("Skip reconcile that secure data not got decrypted yet");
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVOrgConfig
metadata:
  name: acme-masked
  namespace: tzl-mv-workloads
  annotations: {tzl-mv-meta/secure: ""}
spec:
  solutionType: MongoDB
  data: {OpsManager_BaseUrl: "https://other.local"}
  privateSecureData: {OpsManager_PrivateKey: "******"}
)");
  ASSERT_TRUE(proc::Eventually(
      [&] { return LogCount("Skip reconcile that secure data not got decrypted yet") > skipped; },
      std::chrono::seconds(30)));
  EXPECT_EQ(OrgPasses("acme-masked"), 0u);
  EXPECT_EQ(Data("ConfigMap", "tzl-mv-mongodb-om-project")["baseUrl"], "https://om.local");
  EXPECT_EQ(Data("Secret", "tzl-mv-mongodb-om-secret")["privateKey"], com::Base64Encode("priv"));
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVOrgConfig", kWorkloads, "acme-masked").has_value());
}

// Without the keys the three objects stay while a MongoDB exists, and go with
// the next pass once none is left.
TEST_F(MongoDBE2E, RemovedKeysDeleteTheObjectsOnlyWithoutMongoDB) {
  Instances();
  // What it removes is made anew by the next test to ask.
  acme_ = instances_ = false;
  json org = Get(kPellix, "MVOrgConfig", kWorkloads, "acme");
  ASSERT_TRUE(org.is_object());
  org["spec"] = {{"solutionType", "MongoDB"}, {"data", {{"Unrelated", "x"}}}};
  size_t before = OrgPasses("acme");
  ASSERT_TRUE(cluster_->Update(org).has_value());
  ASSERT_TRUE(AwaitOrgPass("acme", before));
  EXPECT_FALSE(Data("ConfigMap", "tzl-mv-mongodb-om-project").is_null());
  EXPECT_FALSE(Data("ConfigMap", "tzl-mv-mongodb-om-ca").is_null());
  EXPECT_FALSE(Data("Secret", "tzl-mv-mongodb-om-secret").is_null());

  for (const char* name : {"rs1", "solo"}) {
    ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", kWorkloads, name).has_value());
    EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", kWorkloads, name));
    EXPECT_TRUE(AwaitGone(kMongoAPI, "MongoDB", kWorkloads, name));
  }
  // The next change of the configuration brings the pass that removes them
  // (changed again while the operator's cache may still hold a MongoDB).
  int touch = 0;
  const bool removed = proc::Eventually(
      [&] {
        json cur = Get(kPellix, "MVOrgConfig", kWorkloads, "acme");
        cur["metadata"]["labels"] = {{"touched", std::to_string(++touch)}};
        if (!cluster_->Update(cur).has_value()) return false;
        return proc::Eventually([&] { return Data("ConfigMap", "tzl-mv-mongodb-om-project").is_null(); },
                                std::chrono::seconds(2));
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(AwaitGone("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-ca"));
  EXPECT_TRUE(AwaitGone("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret"));
}

}  // namespace
}  // namespace mv::testing::e2e
