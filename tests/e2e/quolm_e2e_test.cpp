// The Quolm road end to end: the operator binary against the local cluster
// (kube-memcluster with the package-installation and broker operator
// doubles, whose pods of quolm-system stand in for the version probe). The
// tests share one cluster and run in order: the provisioning and its probe,
// then an instance on another broker image.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/suite.h"
#include "engines/catalog.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kTenant = "tenant-a";
constexpr const char* kProbeNs = "quolm-system";

// The probe pod's name for a digest image: seven of its hex digits.
std::string ProbeOf(const std::string& image) { return "quolm-version-" + image.substr(image.find("sha256:") + 7, 7); }

class QuolmE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("quolm_e2e", {"--install-delay", "300ms", "--ready-delay", "300ms"}, {kSystem, kTenant, "grafana"});
  }
  static void TearDownTestSuite() { StopSuite(); }

  // The Quolm configuration and provisioning, applied the first time a test
  // asks.
  static void ApplyProvisioning() {
    if (applied_) return;
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: quolm}
spec:
  solutionType: Quolm
  artifacts:
  - {name: quolm-operator-repo, type: PackageRepository, image: "registry.local/maravels/quolm-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-quolm, namespace: tzl-mv-system}
spec: {solutionType: Quolm, version: 1.10.1}
)");
    applied_ = !::testing::Test::HasFatalFailure();
  }
  // The provisioning applied and awaited until its default image's version
  // is recorded.
  static void Provisioned() {
    ApplyProvisioning();
    if (provisioned_) return;
    json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-quolm", [](const json& p) {
      return p.contains("status") && p["status"].contains("engineVersions") && !p["status"]["engineVersions"].empty();
    });
    provisioned_ = prov.is_object() && !prov["status"]["engineVersions"].empty();
    EXPECT_TRUE(provisioned_) << prov.dump();
  }

  static inline bool applied_ = false, provisioned_ = false;
};

// The installed operator's default image is probed by a pod that runs the
// version command once; its version reaches engineVersions after the pod
// terminated, and nothing empty before.
TEST_F(QuolmE2E, ProvisioningProbesTheDefaultImage) {
  ApplyProvisioning();
  json pod = Await("v1", "Pod", kProbeNs, ProbeOf(engines::kQuolmDefaultImage), [](const json&) { return true; });
  ASSERT_TRUE(pod.is_object());
  EXPECT_EQ(pod["spec"]["restartPolicy"], "Never");
  const json& c = pod["spec"]["containers"][0];
  EXPECT_EQ(c["image"], engines::kQuolmDefaultImage);
  EXPECT_EQ(c["command"], json::parse(R"(["/bin/sh"])"));
  EXPECT_EQ(c["args"], json::parse(R"(["-c", "quolmctl version > /dev/termination-log"])"));
  EXPECT_EQ(c["terminationMessagePath"], "/dev/termination-log");
  EXPECT_EQ(pod["spec"]["imagePullSecrets"], json::parse(R"([{"name": "tzl-mv-image-creds"}])"))
      << "the operator deployment's pull secrets";
  EXPECT_EQ(pod["spec"]["automountServiceAccountToken"], false);
  EXPECT_EQ(pod["spec"]["activeDeadlineSeconds"], 600);

  json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-quolm", [](const json& p) {
    return p.contains("status") && p["status"].contains("engineVersions") && !p["status"]["engineVersions"].empty();
  });
  EXPECT_EQ(prov["status"]["engineVersions"],
            (json::array({{{"version", "3.13.7"}, {"image", engines::kQuolmDefaultImage}}})))
      << prov.dump();
  EXPECT_EQ(Get("v1", "Pod", kProbeNs, ProbeOf(engines::kQuolmDefaultImage))["status"]["phase"], "Succeeded");
}

// An instance on an image that has no probe yet gets one and its version
// once it terminated, after which the probe goes and later passes keep the
// version without probing again; its pod disruption budget selects the
// broker's pods, and its default-user Secret and main Service go out without
// labels.
TEST_F(QuolmE2E, InstanceReadyWithItsImagesVersionAndAdoptedObjects) {
  Provisioned();
  Apply(std::string(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: broker, namespace: tenant-a}
spec:
  solutionType: Quolm
  resource:
    apiVersion: quolm.com/v1beta1
    kind: QuolmoCluster
    metadata: {name: broker}
    spec:
      replicas: 3
      image: ")") +
        engines::kQuolmOlderImage + R"("
      imagePullSecrets: [{name: tenant-secret}]
  additionalResources:
  - apiVersion: policy/v1
    kind: PodDisruptionBudget
    metadata: {name: broker-pdb}
    spec:
      maxUnavailable: 1
      selector: {matchLabels: {tenant: picked}}
  - apiVersion: v1
    kind: Secret
    metadata: {name: broker-default-user, labels: {tenant: label}}
    stringData: {username: admin, password: change-me}
  - apiVersion: v1
    kind: Service
    metadata: {name: broker, labels: {tenant: label}}
    spec:
      selector: {app.kubernetes.io/name: broker}
      ports:
      - {name: amqp, port: 5672, targetPort: 5672, protocol: TCP, appProtocol: amqp}
      - {name: amqps, port: 5671, targetPort: 5671, protocol: TCP, appProtocol: amqps}
)");
  json inst = Await(
      kPellix, "MVInstance", kTenant, "broker",
      [](const json& o) {
        return ConditionStatus(o, "Ready") == "True" && o["status"].contains("engineVersion") &&
               o["status"].contains("transport");
      },
      std::chrono::seconds(60));
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  EXPECT_EQ(FindCondition(inst, "Ready")["reason"], "QuolmoClusterAvailable");
  EXPECT_EQ(ConditionStatus(inst, "ReconcileSucceeded"), "True");
  const json& st = inst["status"];
  EXPECT_EQ(st["engineVersion"]["version"], "3.12.4") << st.dump();
  EXPECT_EQ(st["engineVersion"]["image"], engines::kQuolmOlderImage);
  EXPECT_EQ(st["transport"]["port"], 5672);
  EXPECT_EQ(st["transport"]["appProtocol"], "amqp");
  EXPECT_TRUE(AwaitGone("v1", "Pod", kProbeNs, ProbeOf(engines::kQuolmOlderImage)))
      << "no pod of a tenant's image is left behind";

  // Another pass keeps the version and makes no new probe.
  const size_t passes = LogCount("Finished reconciling", {{"request", "tenant-a/broker"}});
  json touched = Get(kPellix, "MVInstance", kTenant, "broker");
  touched["metadata"]["labels"]["touched"] = "1";
  ASSERT_TRUE(cluster_->Update(touched));
  ASSERT_TRUE(proc::Eventually(
      [&] { return LogCount("Finished reconciling", {{"request", "tenant-a/broker"}}) > passes; },
      std::chrono::seconds(30)));
  EXPECT_TRUE(Get("v1", "Pod", kProbeNs, ProbeOf(engines::kQuolmOlderImage)).is_null());
  EXPECT_EQ(Get(kPellix, "MVInstance", kTenant, "broker")["status"]["engineVersion"]["version"], "3.12.4");

  json cluster = Get("quolm.com/v1beta1", "QuolmoCluster", kTenant, "broker");
  EXPECT_EQ(cluster["spec"]["imagePullSecrets"], json::parse(R"([{"name": "tzl-mv-image-creds"}])"));
  json pdb = Get("policy/v1", "PodDisruptionBudget", kTenant, "broker-pdb");
  EXPECT_EQ(pdb["spec"]["selector"], json::parse(R"({"matchLabels": {"app.kubernetes.io/name": "broker"}})"));
  for (const char* kind : {"Secret", "Service"}) {
    const std::string name = std::string(kind) == "Secret" ? "broker-default-user" : "broker";
    json obj = Get("v1", kind, kTenant, name);
    ASSERT_TRUE(obj.is_object()) << kind;
    const json labels = obj["metadata"].value("labels", json::object());
    EXPECT_FALSE(labels.contains("app.kubernetes.io/created-by")) << kind << " " << obj.dump();
    EXPECT_FALSE(labels.contains("tenant")) << kind;
    EXPECT_NE(obj["metadata"]["annotations"].value("tzl-mv-meta/owner-references", "").find("MVInstance"),
              std::string::npos)
        << kind;
  }
  json user = Get("v1", "Secret", kTenant, "broker-default-user");
  EXPECT_TRUE(user["data"].contains("password"));
}

}  // namespace
}  // namespace mv::testing::e2e
