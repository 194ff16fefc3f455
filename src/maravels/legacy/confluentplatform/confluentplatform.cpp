/*
 * Driver for Kafka clusters of the Confluent Platform, built on the shared Driver base, which gets
 * its fixed settings from Spec and its parsed installation template from Template. The overrides
 * read version, hosts, licence and conditions from the schemaless Kafka resource, store the
 * licence key in a secret, and give component resources their pull secret. Reading hosts treats
 * unreadable fields as absent, whereas the licence check reports them as errors.
 */
#include "maravels/legacy/confluentplatform/confluentplatform.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/mutations.h"
#include "maravels/legacy/phase_conditions.h"

namespace mv::maravels::legacy::confluentplatform {

using nlohmann::json;

namespace {

constexpr std::string_view kInstanceLabel = "confluent_cluster";
constexpr std::string_view kClusterReady = "platform.confluent.io/cluster-ready";

meta::GroupVersionKind Kind(std::string_view kind) {
  return {std::string(kGroup), std::string(kVersion), std::string(kind)};
}

// Parsed on the first call and shared from then on; C++ makes the initialisation of a local static
// thread-safe. With << and >> as delimiters, double braces in the template stay plain text.
const InstallationTemplate& Template() {
  static const InstallationTemplate t = InstallationTemplate::MustLoad({.name = std::string(kType),
                                                                        .raw = provisioningTemplateRaw,
                                                                        .instance_label = kInstanceLabel,
                                                                        .left_delim = kAngleLeftDelim,
                                                                        .right_delim = kAngleRightDelim});
  return t;
}

// Plain and secure connections are both given TCP port 9092, and one label serves for both pod
// match settings.
DriverSpec Spec() {
  return {
      .type = std::string(kType),
      .main_gvk = gvkKafka(),
      .system_namespace = std::string(kSystemNamespace),
      .app_protocol = {"TCP", 9092},
      .app_protocol_secure = {"TCP", 9092},
      .deletion_propagation = std::string(kForeground),
      .pod_match = {.label = std::string(kClusterLabel), .instance_label = std::string(kClusterLabel)},
  };
}

// Decides which objects Mutate touches. The comparison takes in group, version and kind together,
// so a component kind missing from this list would keep its image section unchanged.
bool IsComponent(const meta::GroupVersionKind& gvk) {
  static const meta::GroupVersionKind kComponents[] = {gvkKafka(),         gvkZookeeper(),      gvkControlCenter(),
                                                       gvkConnect(),       gvkSchemaRegistry(), gvkKsqlDB(),
                                                       gvkKafkaRestProxy()};
  return std::ranges::find(kComponents, gvk) != std::end(kComponents);
}

// The host of "host:port"; nullopt for anything with more or fewer colons.
std::optional<std::string> HostOf(std::string_view endpoint) {
  // "broker:9092" gives "broker". An empty text has no colon and gives nullopt, which
  // ExternalDomains relies on.
  const size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos || endpoint.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::string(endpoint.substr(0, colon));
}

class kafkaSolution final : public Driver {
 public:
  // Building the first driver parses the template, so a template with a syntax error ends the
  // process here.
  kafkaSolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return kafkaConditions(current);
  }

  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& /*ctx*/,
                                                           const kube::Unstructured& current) const override {
    std::string image = StringOrEmpty(current.Content(), {"spec", "image", "application"});
    std::optional<std::string> tag = imageTag(image);
    // No usable tag means that the version is not known, which is no error.
    if (!tag) return std::optional<core::EngineVersion>{};
    // The tag is a string of its own, not a view into image, so image can be moved as well.
    return std::optional<core::EngineVersion>(
        core::EngineVersion{.version = std::move(*tag), .image = std::move(image)});
  }

  // Solution
  // Only the licence key is kept for the engine. It goes into a properties
  // file, so it must be a single line: anything after a line break would
  // become properties of its own.
  std::vector<kube::Unstructured> DataObjects() const override {
    // Names the secret only, without content; DataConfig fills the secret of the same name.
    kube::Unstructured u(meta::GroupVersionKind{"", "v1", "Secret"});
    u.GetMetadata().namespace_ = config().workloads_namespace;
    u.GetMetadata().name = std::string(kLicenseSecret);
    return {std::move(u)};
  }

  Result<void> DataConfig(const Context& ctx, const std::map<std::string, std::string>& data) const override {
    // Stays empty when data has no licence key, and the secret is then synced with no entries.
    std::map<std::string, std::vector<uint8_t>> entries;
    if (auto it = data.find(std::string(kLicenseKey)); it != data.end()) {
      std::string_view key = it->second;
      const size_t first = key.find_first_not_of(" \t\r\n");
      // Trims white space at both ends. For " abc\n" first is 1 and the last kept position 3, so
      // the length is 3 + 1 - 1 = 3 and "abc" remains. The npos check covers a key of nothing but
      // white space, which becomes empty.
      key = first == std::string_view::npos ? std::string_view()
                                            : key.substr(first, key.find_last_not_of(" \t\r\n") + 1 - first);
      // Checked after trimming, so a line break at the end of the key does no harm and only one
      // inside it is refused.
      if (key.find_first_of("\r\n") != std::string_view::npos) {
        return Err("invalid " + std::string(kLicenseKey) + ": it must be a single line");
      }
      const std::string text = "license=" + std::string(key);
      entries.emplace(std::string(kLicenseEntry), std::vector<uint8_t>(text.begin(), text.end()));
    }
    return SyncOrgSecret(ctx, kLicenseSecret, entries);
  }

  // Never fails: what cannot be read counts as absent.
  Result<std::vector<std::string>> ExternalDomains(const kube::Unstructured& current) const override {
    const json& obj = current.Content();
    std::vector<std::string> endpoints =
        StringListOrEmpty(obj, {"status", "listeners", "external", "advertisedExternalEndpoints"});
    // An absent endpoint is added as an empty text, which HostOf then drops. Hosts are not made
    // unique: "broker:9092" and "broker:9093" give "broker" twice.
    endpoints.push_back(StringOrEmpty(obj, {"status", "listeners", "external", "externalEndpoint"}));
    std::vector<std::string> hosts;
    for (const std::string& e : endpoints) {
      if (auto host = HostOf(e)) hosts.push_back(std::move(*host));
    }
    return hosts;
  }

  // A licence reference, even an empty one, means the licence is configured.
  Result<std::optional<legacy::License>> License(const kube::Unstructured& current) const override {
    // Three outcomes are kept apart: a failed read is returned as an error, an absent field means
    // no licence information, and a present one means configured.
    auto ref = kube::NestedString(current.Content(), {"spec", "license", "secretRef"});
    if (!ref) return Err(Wrap(ref.error(), "failed to get spec.license.secretRef"));
    if (!*ref) return std::optional<legacy::License>{};
    return std::optional<legacy::License>(legacy::License{.configured = true});
  }

  // Every component pulls with the cluster's secret, and only with it.
  Result<void> Mutate(const NamespacedName& /*nn*/, kube::Unstructured& object) const override {
    if (!IsComponent(object.GroupVersionKind())) return {};
    auto image = RequireMap(object.MutableContent(), {"spec", "image"}, "spec.image", "spec.image not found");
    if (!image) return Err(image.error());
    // Works on the map inside the object itself, so the change lands in the caller's object
    // without being written back.
    if (auto r = SetImagePullSecretNames(**image, {"pullSecretRef"}, config().image_pull_secret); !r) {
      return Err(Wrap(r.error(), "failed to set image.pullSecretRef"));
    }
    return {};
  }

 protected:
  // Lets the installation template refer to the configured pull secret under this key.
  Result<void> AddTemplateKeys(const Context& /*ctx*/, com::TextTemplate::Data& data) const override {
    data[std::string(kTemplateKeyImagePullSecret)] = config().image_pull_secret;
    return {};
  }
};

}  // namespace

meta::GroupVersionKind gvkKafka() { return Kind("Kafka"); }
meta::GroupVersionKind gvkZookeeper() { return Kind("Zookeeper"); }
meta::GroupVersionKind gvkControlCenter() { return Kind("ControlCenter"); }
meta::GroupVersionKind gvkConnect() { return Kind("Connect"); }
meta::GroupVersionKind gvkSchemaRegistry() { return Kind("SchemaRegistry"); }
meta::GroupVersionKind gvkKsqlDB() { return Kind("KsqlDB"); }
meta::GroupVersionKind gvkKafkaRestProxy() { return Kind("KafkaRestProxy"); }

std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<kafkaSolution>(client, config);
}

// Gives at most one condition, derived from status.phase, and none while the phase is empty.
// Outside RUNNING, only the message may be replaced by that of the cluster-ready condition. With
// phase "PROVISIONING" and the message "2 of 3 brokers ready", status and reason still follow from
// the phase and the text is the engine's.
std::vector<meta::Condition> kafkaConditions(const kube::Unstructured& kafka) {
  static constexpr PhaseRule kPhases{
      .running = "RUNNING", .available_reason = "KafkaAvailable", .unavailable_reason = "KafkaUnavailable"};
  const json& obj = kafka.Content();
  const std::string phase = StringOrEmpty(obj, {"status", "phase"});
  if (phase.empty()) return {};
  meta::Condition ready = ReadyFromPhase(kPhases, phase);
  if (phase == kPhases.running) return {std::move(ready)};
  // The cluster-ready condition says more than the phase, when it says anything.
  auto conditions = kube::NestedFieldNoCopy(obj, {"status", "conditions"});
  // A failed read, a missing field and a value that is no array all fall back to the condition
  // from the phase.
  if (!conditions || *conditions == nullptr || !(*conditions)->is_array()) return {std::move(ready)};
  for (const json& c : **conditions) {
    if (!c.is_object() || StringOrEmpty(c, {"type"}) != kClusterReady) continue;
    if (std::string message = StringOrEmpty(c, {"message"}); !message.empty()) ready.message = std::move(message);
    // The first cluster-ready entry settles it, even with an empty message; later ones are not
    // looked at.
    break;
  }
  return {std::move(ready)};
}

// Takes the tag from an image reference, or nullopt when none can be told.
// "repo/server:7.4.0@sha256:ab" is first cut to "repo/server:7.4.0" and gives "7.4.0"; left in
// place, the digest's own colon would make two and the tag would be lost.
std::optional<std::string> imageTag(std::string_view image) {
  // A digest is no tag.
  if (const size_t at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const size_t colon = image.find(':');
  if (colon == std::string_view::npos || image.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string tag(image.substr(colon + 1));
  // "registry:5000/repo" has a port and no tag.
  if (tag.empty() || tag.find('/') != std::string::npos) return std::nullopt;
  return tag;
}

}  // namespace mv::maravels::legacy::confluentplatform
