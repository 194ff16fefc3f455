/*
 * Drives the Quolm operator double through the store alone: each test creates resources, waits for
 * the status the double writes back, and moves a clock by hand to end its delays. Waiting for a
 * state before moving the clock is essential, because a delay is counted from the pass that first
 * sees the object. The fixture's set-up provides the namespaces and resource definitions that the
 * tests build on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

constexpr const char* kQuolmNs = "team";
// Must match the namespace the double watches for probes; pods elsewhere are ignored.
constexpr const char* kProbeNs = "quolm-system";

// Gives a JSON null when the condition is absent. Indexing that temporary null with "status"
// yields another null rather than throwing, so callers can compare the result directly.
json Condition(const json& obj, const std::string& type) {
  const auto* list = At(obj, {"status", "conditions"});
  if (!list || !list->is_array()) return nullptr;
  for (const auto& c : *list) {
    if (Text(c, {"type"}) == type) return c;
  }
  return nullptr;
}

// The extra braces around the container make a list of one object; without them the JSON would be
// a plain object and the double would find no container.
json Pod(const std::string& name, const std::string& image) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}}},
          {"spec", {{"restartPolicy", "Never"}, {"containers", {{{"name", "quolm"}, {"image", image}}}}}}};
}

class QuolmTest : public EnginesTest {
 protected:
  // The base set-up goes first, before the store is used. The definitions must be in place before
  // a test creates a QuolmoCluster.
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kQuolmNs);
    CreateNamespace(kProbeNs);
    for (const auto& k : QuolmPackageContents().kinds) {
      ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    }
  }
  // The probe pod's one container state, once it has one.
  Result<json> AwaitState(const std::string& pod, const char* state) {
    return AwaitObject(store_, kPods, kProbeNs, pod, [state](const json* o) {
      // At is tried first because indexing a const JSON object with a missing key is undefined in
      // nlohmann, and a new pod has no containerStatuses.
      return o && At(*o, {"status", "containerStatuses"}) &&
             At((*o)["status"]["containerStatuses"][0], {"state", state});
    });
  }
};

// A cluster gets its two Services and its default user, all owned; an
// existing default-user Secret and main Service are adopted as they are.
// "ClusterAvailable" turns "True" after the delay.
TEST_F(QuolmTest, ClusterGetsServicesUserAndConditions) {
  // Made before the cluster so that the double meets a Secret without a controller and takes the
  // adoption path.
  ASSERT_TRUE(store_.Create(kSecrets, kQuolmNs,
                            {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", "broker-default-user"}}},
                             {"stringData", {{"username", "tenant"}, {"password", "theirs"}}}}));
  // Has one port and no labels, which lets the checks below tell what adoption fills in from what
  // it leaves alone.
  ASSERT_TRUE(store_.Create(kServices, kQuolmNs,
                            {{"apiVersion", "v1"},
                             {"kind", "Service"},
                             {"metadata", {{"name", "broker"}}},
                             {"spec", {{"ports", {{{"name", "amqp"}, {"port", 5672}}}}}}}));
  ASSERT_TRUE(store_.Create(kQuolmoClusters, kQuolmNs,
                            {{"apiVersion", "quolm.com/v1beta1"},
                             {"kind", "QuolmoCluster"},
                             {"metadata", {{"name", "broker"}}},
                             {"spec", {{"replicas", 3}}}}));
  // The clock has not moved yet, so the first condition to appear is the one from before the delay
  // ended.
  auto starting = AwaitObject(store_, kQuolmoClusters, kQuolmNs, "broker",
                              [](const json* o) { return o && !Condition(*o, "ClusterAvailable").is_null(); });
  ASSERT_TRUE(starting) << starting.error().Message();
  EXPECT_EQ(Condition(*starting, "ClusterAvailable")["status"], "False");
  EXPECT_EQ(Condition(*starting, "ReconcileSuccess")["status"], "True");
  const std::string uid = Text(*starting, {"metadata", "uid"});

  // No waiting is needed from here on: services and user are written before the status that was
  // just awaited.
  auto main = store_.Get(kServices, kQuolmNs, "broker");
  ASSERT_TRUE(main);
  EXPECT_TRUE(OwnedBy(*main, uid));
  // Unlike the labels, the ports are brought to the double's own: amqps is added and amqp gains
  // its targetPort, protocol and appProtocol.
  EXPECT_EQ(
      (*main)["spec"]["ports"],
      (json::array(
          {{{"name", "amqp"}, {"port", 5672}, {"targetPort", 5672}, {"protocol", "TCP"}, {"appProtocol", "amqp"}},
           {{"name", "amqps"}, {"port", 5671}, {"targetPort", 5671}, {"protocol", "TCP"}, {"appProtocol", "amqps"}}})));
  EXPECT_TRUE((*main)["metadata"]["labels"].empty()) << "adopted: its labels stay as they were";
  auto nodes = store_.Get(kServices, kQuolmNs, "broker-nodes");
  ASSERT_TRUE(nodes);
  // "None" is how Kubernetes marks a headless Service.
  EXPECT_EQ((*nodes)["spec"]["clusterIP"], "None");
  EXPECT_EQ((*nodes)["metadata"]["labels"]["app.kubernetes.io/component"], "quolm");
  auto user = store_.Get(kSecrets, kQuolmNs, "broker-default-user");
  ASSERT_TRUE(user);
  EXPECT_TRUE(OwnedBy(*user, uid));
  // The expected text is base64 for "theirs", given above as stringData and stored under data.
  EXPECT_EQ(Text(*user, {"data", "password"}), "dGhlaXJz") << "the tenant's password stays";

  Advance(TestDelays().quolm_ready);
  auto ready = AwaitObject(store_, kQuolmoClusters, kQuolmNs, "broker",
                           [](const json* o) { return o && Condition(*o, "ClusterAvailable")["status"] == "True"; });
  ASSERT_TRUE(ready) << ready.error().Message();
}

// A probe pod runs, then terminates with its image's version; an image it
// does not know, or any while the switch holds, never starts.
TEST_F(QuolmTest, ProbePodsReportTheirImagesVersion) {
  ASSERT_TRUE(store_.Create(kPods, kProbeNs, Pod("known", kQuolmDefaultImage)));
  // Seeing the pod run proves its delay has begun. Moving the clock sooner could leave the delay
  // to start afterwards, and the pod would not finish.
  ASSERT_TRUE(AwaitState("known", "running"));
  Advance(TestDelays().probe);
  auto done = AwaitState("known", "terminated");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)["status"]["phase"], "Succeeded");
  EXPECT_EQ((*done)["status"]["containerStatuses"][0]["state"]["terminated"]["message"], "3.13.7\n");

  ASSERT_TRUE(store_.Create(kPods, kProbeNs, Pod("tagged", "registry.local/quolm/server:3.12.1")));
  ASSERT_TRUE(AwaitState("tagged", "running"));
  Advance(TestDelays().probe);
  auto tagged = AwaitState("tagged", "terminated");
  ASSERT_TRUE(tagged);
  EXPECT_EQ((*tagged)["status"]["containerStatuses"][0]["state"]["terminated"]["message"], "3.12.1\n");

  // A digest names no version, so the image counts as one that cannot be pulled.
  ASSERT_TRUE(store_.Create(kPods, kProbeNs, Pod("unknown", "registry.local/quolm/server@sha256:0000000")));
  auto unknown = AwaitState("unknown", "waiting");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["status"]["phase"], "Pending");

  engines_->SetProbePodsNeverStart(true);
  ASSERT_TRUE(store_.Create(kPods, kProbeNs, Pod("stuck", kQuolmOlderImage)));
  ASSERT_TRUE(AwaitState("stuck", "waiting"));
  engines_->SetProbePodsNeverStart(false);
  // The same pod goes on from waiting to running, so Pending is not an end state.
  ASSERT_TRUE(AwaitState("stuck", "running"));
  // A full delay is needed although the pod has existed for a while, because waiting resets it.
  Advance(TestDelays().probe);
  auto older = AwaitState("stuck", "terminated");
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)["status"]["containerStatuses"][0]["state"]["terminated"]["message"], "3.12.4\n");
  // Other namespaces' pods are not the probe's.
  ASSERT_TRUE(store_.Create(kPods, kQuolmNs, Pod("elsewhere", kQuolmDefaultImage)));
  // That nothing happens cannot be awaited, so the test lets the double finish its queued work and
  // then looks.
  ASSERT_TRUE(engines_->WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_FALSE(At(*store_.Get(kPods, kQuolmNs, "elsewhere"), {"status", "containerStatuses"}));
}

// As the kubelet does, a probe still active once its activeDeadlineSeconds
// have passed fails: one that never started keeps waiting in a failed pod,
// a running one is killed; one that ended in time is left alone.
TEST_F(QuolmTest, ProbePodsPastTheirDeadlineFail) {
  // Takes the pod by value, so the caller's JSON is not changed.
  auto with_deadline = [](json pod, int64_t seconds) {
    pod["spec"]["activeDeadlineSeconds"] = seconds;
    return pod;
  };
  // The three deadlines lie on either side of the 20 s probe delay: 30 s for a pod that cannot
  // start, 15 s to cut a probe short, 60 s to let one finish.
  ASSERT_TRUE(store_.Create(kPods, kProbeNs,
                            with_deadline(Pod("unpullable", "registry.local/quolm/server@sha256:0000000"), 30)));
  ASSERT_TRUE(store_.Create(kPods, kProbeNs, with_deadline(Pod("slow", kQuolmDefaultImage), 15)));
  ASSERT_TRUE(store_.Create(kPods, kProbeNs, with_deadline(Pod("quick", kQuolmOlderImage), 60)));
  // All three are awaited before the clock moves, so their deadlines and delays count from the
  // same moment.
  ASSERT_TRUE(AwaitState("unpullable", "waiting"));
  ASSERT_TRUE(AwaitState("slow", "running"));
  ASSERT_TRUE(AwaitState("quick", "running"));

  Advance(std::chrono::seconds(15));  // slow's deadline, before its probe delay of 20 s ends
  auto killed = AwaitObject(store_, kPods, kProbeNs, "slow",
                            [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Failed"; });
  ASSERT_TRUE(killed) << killed.error().Message();
  EXPECT_EQ((*killed)["status"]["reason"], "DeadlineExceeded");
  EXPECT_EQ((*killed)["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"], 137);

  Advance(std::chrono::seconds(15));  // quick's probe ends at 20 s; unpullable's deadline at 30 s
  auto stuck = AwaitObject(store_, kPods, kProbeNs, "unpullable",
                           [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Failed"; });
  ASSERT_TRUE(stuck) << stuck.error().Message();
  // Failing the pod changes running containers alone, so this one still shows why it did not
  // start.
  EXPECT_TRUE(At((*stuck)["status"]["containerStatuses"][0], {"state", "waiting"}));
  auto quick = AwaitState("quick", "terminated");
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["status"]["phase"], "Succeeded");

  // The clock now stands at 90 s, past quick's 60 s deadline. Its phase must still be Succeeded,
  // as an ended pod is left before the deadline is looked at.
  Advance(std::chrono::seconds(60));
  ASSERT_TRUE(engines_->WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_EQ(Text(*store_.Get(kPods, kProbeNs, "quick"), {"status", "phase"}), "Succeeded");
}

}  // namespace
}  // namespace mv::testing::engines
