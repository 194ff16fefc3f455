// The Confluent operator double: the service, phase and external endpoints
// of Kafka resources, which wait for the licence Secret they name.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kConfluentLog = log::Log.WithName("engines").WithName("confluent");
constexpr const char* kConfluentManager = "confluent-operator";
constexpr const char* kClusterReady = "platform.confluent.io/cluster-ready";
constexpr int kConfluentMaxReplicas = 16;

// A field whose text is empty takes the fallback, so an explicit "" acts like a field left out.
std::string TextOr(const json& obj, std::initializer_list<std::string_view> path, const std::string& fallback) {
  std::string v = Text(obj, path);
  return v.empty() ? fallback : v;
}

}  // namespace

// One pass over a Kafka: Service, pods, then status. A failure in either of the first two returns
// early and leaves the status as it was. Passes come from changes to the Kafka, from ConfigMap or
// Secret changes in its namespace, and from the delay that ReadyAfter schedules.
void Engines::ReconcileKafka(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kKafkas, ns, name);
  if (!got) {
    // Only a Kafka that is really gone loses its state. Dropping it on another read error would
    // start the ready delay over.
    if (IsNotFound(got.error())) kafkas_.erase(key);
    return;
  }
  const json kafka = std::move(*got);
  if (Deleting(kafka)) return;
  const std::string uid = Text(kafka, {"metadata", "uid"});
  ReadyState& st = kafkas_[key];
  // A Kafka deleted and made again under the same name has a new uid, and so waits out its own
  // delay instead of inheriting the old ready time.
  if (st.uid != uid) st = ReadyState{.uid = uid};

  // A missing count gives 1, 0 or a negative one is raised to 1, and 40 is cut to 16. The pods,
  // the advertised endpoints and the status all use this clamped number.
  const int64_t replicas = std::clamp<int64_t>(Integer(kafka, {"spec", "replicas"}, 1), 1, kConfluentMaxReplicas);
  const json labels = {
      {"app", name}, {"clusterId", ns + "." + name}, {"confluent-platform", "true"}, {"type", "kafka"}};
  ServiceShape svc{
      .name = name,
      .labels = labels,
      .selector = {{"app", name}},
      .ports = json::array({{{"name", "external"}, {"port", 9092}, {"targetPort", 9092}, {"protocol", "TCP"}}})};
  if (auto r = EnsureService(kafka, svc, kConfluentManager); !r) {
    kConfluentLog.Error(r.error(), "service of Kafka", "name", name, "namespace", ns);
    return;
  }
  // One pod a broker, labelled also as spec.podTemplate.labels asks, its
  // broker asking for spec.podTemplate.resources.
  json pod_labels = labels;
  // Added to a copy, so the Service keeps the plain labels. An extra label with the same key
  // replaces the fixed one, and values that are not strings are skipped.
  if (const json* extra = At(kafka, {"spec", "podTemplate", "labels"}); extra != nullptr && extra->is_object()) {
    for (const auto& [k, v] : extra->items()) {
      if (v.is_string()) pod_labels[k] = v;
    }
  }
  const json containers = json::array({PodContainer("kafka", Text(kafka, {"spec", "image", "application"}),
                                                    At(kafka, {"spec", "podTemplate", "resources"}))});
  std::vector<PodShape> pods;
  // Two replicas of "kafka1" give kafka1-0 and kafka1-1. EnsurePods deletes the owner's other
  // pods, so lowering the count removes the highest numbers.
  for (int64_t i = 0; i < replicas; ++i) pods.push_back({name + "-" + std::to_string(i), pod_labels, containers});
  if (auto r = EnsurePods(kafka, pods, kConfluentManager); !r) {
    kConfluentLog.Error(r.error(), "pods of Kafka", "name", name, "namespace", ns);
    return;
  }

  std::string phase = "RUNNING";
  json ready = {{"type", kClusterReady},
                {"status", "True"},
                {"reason", "KafkaClusterReady"},
                {"message", "Kafka cluster is ready"}};
  const auto* license = At(kafka, {"spec", "license", "secretRef"});
  const std::string license_secret = license && license->is_string() ? license->get<std::string>() : "";
  // The licence is checked first on purpose: ReadyAfter is not reached while the Secret is
  // missing, so the delay starts only once it is found. If the Secret disappears later, the phase
  // falls back to PROVISIONING; when it returns, the ready time already set still holds and the
  // Kafka runs again without a second delay.
  if (!license_secret.empty() && !store_.Get(kSecrets, ns, license_secret)) {
    phase = "PROVISIONING";
    ready = {{"type", kClusterReady},
             {"status", "False"},
             {"reason", "LicenseSecretMissing"},
             {"message", "license secret " + ns + "/" + license_secret + " not found"}};
  } else if (!ReadyAfter(st, delays().kafka_ready, {kKafkaKey, ns, name})) {
    phase = "PROVISIONING";
    ready = {{"type", kClusterReady},
             {"status", "False"},
             {"reason", "KafkaClusterNotReady"},
             {"message", "0 of " + std::to_string(replicas) + " brokers are ready"}};
  }
  // Endpoints depend on the spec alone, so they are advertised while the Kafka is still
  // provisioning.
  json listeners = json::object();
  const std::string domain = Text(kafka, {"spec", "listeners", "external", "externalAccess", "loadBalancer", "domain"});
  if (!domain.empty()) {
    // Indexing a const json with a missing key is undefined in nlohmann::json. The non-empty
    // domain read just above proves that this whole path exists.
    const json& lb = kafka["spec"]["listeners"]["external"]["externalAccess"]["loadBalancer"];
    const std::string broker = TextOr(lb, {"brokerPrefix"}, "b");
    json advertised = json::array();
    // With the default prefix and the domain kafka.example.com, broker 0 becomes
    // b0.kafka.example.com:9092.
    for (int64_t i = 0; i < replicas; ++i) advertised.push_back(broker + std::to_string(i) + "." + domain + ":9092");
    listeners["external"] = {{"advertisedExternalEndpoints", advertised},
                             {"externalEndpoint", TextOr(lb, {"bootstrapPrefix"}, "kafka") + "." + domain + ":9092"}};
  }
  const int64_t generation = Integer(kafka, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, kKafkas, ns, name, uid, kConfluentManager, [&](json& s) {
    s["observedGeneration"] = generation;
    s["phase"] = phase;
    s["replicas"] = replicas;
    // Readiness is all or nothing: no status shows only some of the brokers ready.
    s["readyReplicas"] = phase == "RUNNING" ? replicas : 0;
    SetCondition(s["conditions"], ready);
    // Removes endpoints that an earlier pass wrote, in case the domain has since been taken out of
    // the spec.
    if (listeners.empty()) {
      s.erase("listeners");
    } else {
      s["listeners"] = listeners;
    }
  });
  // Not found means the Kafka went away between the read and this write, which is no error; a
  // later pass drops its state.
  if (!r && !IsNotFound(r.error())) kConfluentLog.Error(r.error(), "write Kafka status", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
