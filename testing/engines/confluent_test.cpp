/*
 * Follows one Kafka with two replicas through the Confluent double, from a missing licence Secret
 * to RUNNING. The fixture creates the package's definitions straight in the store, without a
 * PackageInstall. The test then alternates between changing the store or the clock and waiting for
 * the status that proves the change was seen. That order matters, because the ready delay starts
 * only after the Secret has been found.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

constexpr const char* kConfluentNs = "team";

// Gives a JSON null while the status or the condition is not there yet, so a waiting predicate can
// call it on a Kafka that no pass has reached.
json ClusterReady(const json& kafka) {
  const auto* list = At(kafka, {"status", "conditions"});
  if (!list || !list->is_array()) return nullptr;
  for (const auto& c : *list) {
    if (Text(c, {"type"}) == "platform.confluent.io/cluster-ready") return c;
  }
  return nullptr;
}

class ConfluentTest : public EnginesTest {
 protected:
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kConfluentNs);
    for (const auto& p : DefaultPackages()) {
      if (p.ref_name != kConfluentPackage) continue;
      // Kafka and the six components that the test resolves by their plural names.
      ASSERT_EQ(p.contents.kinds.size(), 7u);
      for (const auto& k : p.contents.kinds)
        ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    }
  }
  Result<json> Await(const ObjectTest& test) { return AwaitObject(store_, kKafkas, kConfluentNs, "kafka1", test); }
  static ObjectTest Phase(const std::string& phase) {
    // Takes the phase by value because the predicate outlives the argument. The object pointer may
    // be null, so it is tested before use.
    return [phase](const json* o) { return o && Text(*o, {"status", "phase"}) == phase; };
  }
};

// The six other components are served too; a Kafka gets its Service, waits
// for its licence Secret, then turns RUNNING after the delay, advertising
// its brokers and bootstrap under the load balancer's domain.
TEST_F(ConfluentTest, KafkaProvisionsThenRuns) {
  for (const char* plural :
       {"zookeepers", "controlcenters", "connects", "schemaregistries", "ksqldbs", "kafkarestproxies"}) {
    EXPECT_TRUE(store_.Resolve({kConfluentGroup, "v1beta1", plural})) << plural;
  }
  ASSERT_TRUE(
      store_.Create(kKafkas, kConfluentNs,
                    {{"apiVersion", "platform.confluent.io/v1beta1"},
                     {"kind", "Kafka"},
                     {"metadata", {{"name", "kafka1"}}},
                     {"spec",
                      {{"replicas", 2},
                       {"image", {{"application", "confluentinc/cp-server:7.6.0"}}},
                       {"license", {{"secretRef", "lic"}}},
                       {"listeners",
                        {{"external",
                          {{"externalAccess",
                            {{"type", "loadBalancer"}, {"loadBalancer", {{"domain", "kafka.example.com"}}}}}}}}}}}}));
  // Waits on the message, not the phase: PROVISIONING covers both a missing licence and brokers
  // that are not ready, and only the message tells them apart.
  auto waiting = Await(
      [](const json* o) { return o && Text(ClusterReady(*o), {"message"}).find("team/lic") != std::string::npos; });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ((*waiting)["status"]["phase"], "PROVISIONING");
  auto svc = store_.Get(kServices, kConfluentNs, "kafka1");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["spec"]["ports"][0]["port"], 9092);
  EXPECT_TRUE(OwnedBy(*svc, Text(*waiting, {"metadata", "uid"})));
  // The spec sets no prefixes, so the defaults apply: "b" plus the index for each broker, and
  // "kafka" before the domain for the bootstrap, hence the doubled "kafka.kafka".
  EXPECT_EQ((*waiting)["status"]["listeners"]["external"],
            (json{{"advertisedExternalEndpoints", {"b0.kafka.example.com:9092", "b1.kafka.example.com:9092"}},
                  {"externalEndpoint", "kafka.kafka.example.com:9092"}}));

  // Nothing touches the Kafka here; the watch on Secrets alone has to bring it back for another
  // pass.
  ASSERT_TRUE(
      store_.Create(kSecrets, kConfluentNs, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "lic"}}}}));
  // This message is written only after ReadyAfter has scheduled the delay. Advancing the clock
  // before seeing it could move time on while no delay was pending, and the Kafka would then never
  // turn RUNNING.
  auto provisioning =
      Await([](const json* o) { return o && Text(ClusterReady(*o), {"message"}) == "0 of 2 brokers are ready"; });
  ASSERT_TRUE(provisioning) << provisioning.error().Message();
  Advance(TestDelays().kafka_ready);
  auto running = Await(Phase("RUNNING"));
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(ClusterReady(*running)["status"], "True");
  EXPECT_EQ(ClusterReady(*running)["message"], "Kafka cluster is ready");
}

}  // namespace
}  // namespace mv::testing::engines
