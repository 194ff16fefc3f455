// The Confluent Platform road end to end: the operator binary against the
// local cluster (kube-memcluster with the package-installation and Confluent
// operator doubles). The tests share one cluster and run in order: the
// organisation's licence, the provisioning, an instance of all seven
// components, and the licence's removal. What a test needs of an earlier one
// is made by whichever asks first.
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "e2e/suite.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kConfluentAPI = "platform.confluent.io/v1beta1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kLicense = "tzl-mv-confluent-license";
// The six components beside Kafka: kind and name.
constexpr std::pair<const char*, const char*> kOthers[] = {
    {"Zookeeper", "kafka1-zookeeper"}, {"ControlCenter", "kafka1-controlcenter"},
    {"Connect", "kafka1-connect"},     {"SchemaRegistry", "kafka1-schemaregistry"},
    {"KsqlDB", "kafka1-ksqldb"},       {"KafkaRestProxy", "kafka1-kafkarestproxy"},
};

class ConfluentE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("confluent_e2e", {"--install-delay", "300ms", "--ready-delay", "300ms"},
               {kSystem, kWorkloads, "grafana"});
  }
  static void TearDownTestSuite() { StopSuite(); }

  static void OrgConfig(const json& private_secure_data) {
    json org = {{"apiVersion", kPellix},
                {"kind", "MVOrgConfig"},
                {"metadata", {{"name", "acme-confluent"}, {"namespace", kWorkloads}}},
                {"spec", {{"solutionType", "Confluent Platform"}, {"privateSecureData", private_secure_data}}}};
    ASSERT_TRUE(cluster_->Apply(org).has_value());
  }
  static size_t OrgPasses() {
    return LogCount("Reconciled MVOrgConfig", {{"request", std::string(kWorkloads) + "/acme-confluent"}});
  }

  // The organisation's licence, made the first time a test asks; its Secret.
  static json Licensed() {
    if (!licensed_) OrgConfig({{"LicenseKey", "eyJhbGciOi.licence"}, {"Other", "ignored"}});
    json secret = Await("v1", "Secret", kWorkloads, kLicense, [](const json&) { return true; });
    licensed_ = secret.is_object();
    return secret;
  }
  // The provisioning, applied (again, which changes nothing) and awaited
  // until installed.
  static json Provisioned() {
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: confluent-platform}
spec:
  solutionType: Confluent Platform
  artifacts:
  - {name: confluent-operator-repo, type: PackageRepository, image: "registry.local/maravels/confluent-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-confluent-platform, namespace: tzl-mv-system}
spec: {solutionType: Confluent Platform, version: 1.10.1}
)");
    return Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-confluent-platform",
                 [](const json& p) { return ConditionStatus(p, "InstallSucceeded") == "True"; });
  }
  // The instance "kafka1" of Kafka and the six other components, each
  // pulling with secrets of its own, applied once licensed and provisioned;
  // then awaited until Ready with its transport and licence.
  static json Kafka1() {
    Licensed();
    Provisioned();
    std::string yaml = R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: kafka1, namespace: tzl-mv-workloads}
spec:
  solutionType: Confluent Platform
  resource:
    apiVersion: platform.confluent.io/v1beta1
    kind: Kafka
    metadata: {name: kafka1}
    spec:
      replicas: 2
      image: {application: "confluentinc/cp-server:7.6.0", init: "confluentinc/confluent-init-container:2.8.0",
              pullSecretRef: [tenant-secret]}
      license: {secretRef: tzl-mv-confluent-license}
      listeners:
        external:
          externalAccess: {type: loadBalancer, loadBalancer: {domain: kafka.example.com}}
  additionalResources:
)";
    for (const auto& [kind, name] : kOthers) {
      yaml += std::string("  - apiVersion: platform.confluent.io/v1beta1\n    kind: ") + kind +
              "\n    metadata: {name: " + name +
              "}\n    spec: {replicas: 1, image: {application: \"confluentinc/cp-component:7.6.0\", pullSecretRef: "
              "[x, y]}}\n";
    }
    if (!kafka1_) Apply(yaml);
    json inst = Await(kPellix, "MVInstance", kWorkloads, "kafka1", [](const json& o) {
      return ConditionStatus(o, "Ready") == "True" && o["status"].contains("transport") &&
             o["status"].contains("license");
    });
    kafka1_ = ConditionStatus(inst, "Ready") == "True";
    return inst;
  }

  static inline bool licensed_ = false, kafka1_ = false;
};

// The organisation's licence key becomes the licence Secret of the
// workloads namespace.
TEST_F(ConfluentE2E, OrgConfigWritesTheLicenseSecret) {
  json secret = Licensed();
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(secret["data"], (json{{"license.txt", com::Base64Encode("license=eyJhbGciOi.licence")}}));
}

TEST_F(ConfluentE2E, ProvisioningInstalls) {
  json prov = Provisioned();
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
}

// Kafka and the six other components all pull with the cluster's secret
// alone; the Kafka, licensed through the organisation's Secret, is Ready with
// the version of its image tag and the host names it advertises outside.
TEST_F(ConfluentE2E, InstanceOfSevenComponentsReadyAndLicensed) {
  json inst = Kafka1();
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  EXPECT_EQ(FindCondition(inst, "Ready")["reason"], "KafkaAvailable");
  const json& st = inst["status"];
  EXPECT_EQ(st["engineVersion"], (json{{"version", "7.6.0"}, {"image", "confluentinc/cp-server:7.6.0"}}));
  EXPECT_EQ(st["transport"]["hostname"], "b0.kafka.example.com,b1.kafka.example.com,kafka.kafka.example.com");
  EXPECT_EQ(st["transport"]["port"], 9092);
  EXPECT_EQ(st["license"], (json{{"configured", true}}));

  const json secret_only = json::array({"tzl-mv-image-creds"});
  EXPECT_EQ(Get(kConfluentAPI, "Kafka", kWorkloads, "kafka1")["spec"]["image"]["pullSecretRef"], secret_only);
  for (const auto& [kind, name] : kOthers) {
    json obj = Get(kConfluentAPI, kind, kWorkloads, name);
    ASSERT_TRUE(obj.is_object()) << kind;
    EXPECT_EQ(obj["spec"]["image"]["pullSecretRef"], secret_only) << kind;
    EXPECT_EQ(obj["spec"]["image"]["application"], "confluentinc/cp-component:7.6.0") << kind;
  }
}

// Without the key the Secret stays while a Kafka is left, and goes on the
// first pass after the last one.
TEST_F(ConfluentE2E, LicenseSecretGoesWithTheLastKafka) {
  Kafka1();
  // What it removes is made anew by the next test to ask.
  licensed_ = kafka1_ = false;
  size_t before = OrgPasses();
  OrgConfig(json::object());
  ASSERT_TRUE(proc::Eventually([&] { return OrgPasses() > before; }, std::chrono::seconds(30)));
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, kLicense).is_object()) << "kafka1 still uses it";

  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", kWorkloads, "kafka1").has_value());
  ASSERT_TRUE(AwaitGone(kConfluentAPI, "Kafka", kWorkloads, "kafka1"));
  before = OrgPasses();
  OrgConfig({{"Other", "touched"}});
  ASSERT_TRUE(proc::Eventually([&] { return OrgPasses() > before; }, std::chrono::seconds(30)));
  EXPECT_TRUE(AwaitGone("v1", "Secret", kWorkloads, kLicense));
}

}  // namespace
}  // namespace mv::testing::e2e
