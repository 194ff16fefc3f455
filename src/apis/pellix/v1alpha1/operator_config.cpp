/*
 * Turns YAML or JSON text into a checked OperatorConfig, or into an error that says what to mend.
 * LoadOperatorConfig reads the whole file and hands the text to ParseOperatorConfig, which parses
 * it, gathers unknown keys, checks the kind and the cacheSyncTimeout form, decodes, and lastly
 * validates the periods; the first step that fails ends the run with its error. The field tables
 * below drive both the decoding and the search for unknown keys, so a setting added to one of them
 * is known to both. The checks before decoding work on the raw document, those after it on the
 * decoded value.
 */
#include "apis/pellix/v1alpha1/operator_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/duration.h"
#include "com/json_value.h"
#include "com/strconv.h"
#include "com/yaml.h"

namespace mv::pellix::v1alpha1 {

using json::Field;
using json::Inline;
using json::kOmitEmpty;
using json::kOmitZero;

// The rows of these tables are in the order in which the keys are written, and the round-trip test
// compares the whole text, so moving a row changes the output. A row without a flag is written
// even at its zero value (tzl.timeout gives "0s"), one with kOmitZero or kOmitEmpty is left out
// (metering gives {} when unset). The spelling must match the file's exactly, since nothing folds
// case.
MV_JSON_DEFINE(LeaderElectionConfiguration,
               Field("leaderElect", &LeaderElectionConfiguration::leader_elect),
               Field("leaseDuration", &LeaderElectionConfiguration::lease_duration),
               Field("renewDeadline", &LeaderElectionConfiguration::renew_deadline),
               Field("retryPeriod", &LeaderElectionConfiguration::retry_period),
               Field("resourceLock", &LeaderElectionConfiguration::resource_lock),
               Field("resourceName", &LeaderElectionConfiguration::resource_name),
               Field("resourceNamespace", &LeaderElectionConfiguration::resource_namespace))

MV_JSON_DEFINE(ControllerConfigurationSpec,
               Field("groupKindConcurrency", &ControllerConfigurationSpec::group_kind_concurrency, kOmitEmpty),
               Field("cacheSyncTimeout", &ControllerConfigurationSpec::cache_sync_timeout_ns, kOmitEmpty))

MV_JSON_DEFINE(ControllerMetrics, Field("bindAddress", &ControllerMetrics::bind_address, kOmitEmpty))

MV_JSON_DEFINE(ControllerHealth,
               Field("healthProbeBindAddress", &ControllerHealth::health_probe_bind_address, kOmitEmpty),
               Field("readinessEndpointName", &ControllerHealth::readiness_endpoint_name, kOmitEmpty),
               Field("livenessEndpointName", &ControllerHealth::liveness_endpoint_name, kOmitEmpty))

MV_JSON_DEFINE(ControllerWebhook,
               Field("port", &ControllerWebhook::port, kOmitEmpty),
               Field("host", &ControllerWebhook::host, kOmitEmpty),
               Field("certDir", &ControllerWebhook::cert_dir, kOmitEmpty))

MV_JSON_DEFINE(ControllerManagerConfigurationSpec,
               Field("syncPeriod", &ControllerManagerConfigurationSpec::sync_period, kOmitEmpty),
               Field("leaderElection", &ControllerManagerConfigurationSpec::leader_election, kOmitEmpty),
               Field("cacheNamespace", &ControllerManagerConfigurationSpec::cache_namespace, kOmitEmpty),
               Field("gracefulShutDown", &ControllerManagerConfigurationSpec::graceful_shutdown, kOmitEmpty),
               Field("controller", &ControllerManagerConfigurationSpec::controller, kOmitEmpty),
               Field("metrics", &ControllerManagerConfigurationSpec::metrics),
               Field("health", &ControllerManagerConfigurationSpec::health),
               Field("webhook", &ControllerManagerConfigurationSpec::webhook))

MV_JSON_DEFINE(TZLClientConfig,
               Field("url", &TZLClientConfig::url),
               Field("insecure", &TZLClientConfig::insecure),
               Field("caBundle", &TZLClientConfig::ca_bundle),
               Field("timeout", &TZLClientConfig::timeout),
               Field("tokenExpiration", &TZLClientConfig::token_expiration),
               Field("apiVersion", &TZLClientConfig::api_version),
               Field("excludeAlphaVersion", &TZLClientConfig::exclude_alpha_version))

MV_JSON_DEFINE(TZLConfig,
               Inline(&TZLConfig::client),
               Field("provider", &TZLConfig::provider),
               Field("org", &TZLConfig::org, kOmitEmpty),
               Field("apiToken", &TZLConfig::api_token, kOmitEmpty),
               Field("apiTokenName", &TZLConfig::api_token_name, kOmitEmpty))

MV_JSON_DEFINE(RDEConfig,
               Field("enabled", &RDEConfig::enabled, kOmitEmpty),
               Field("watchIntervals", &RDEConfig::watch_intervals, kOmitEmpty))

MV_JSON_DEFINE(MeteringConfig,
               Field("interval", &MeteringConfig::interval, kOmitZero),
               Field("retentionLimit", &MeteringConfig::retention_limit, kOmitEmpty))

MV_JSON_DEFINE(AlertConfig, Field("interval", &AlertConfig::interval, kOmitZero))
MV_JSON_DEFINE(RecoveryConfig, Field("interval", &RecoveryConfig::interval, kOmitZero))
MV_JSON_DEFINE(NotificationConfig, Field("interval", &NotificationConfig::interval, kOmitZero))

MV_JSON_DEFINE(TelemetryConfig,
               Field("interval", &TelemetryConfig::interval, kOmitZero),
               Field("scAPIURL", &TelemetryConfig::sc_api_url, kOmitEmpty))

MV_JSON_DEFINE(GrafanaConfig,
               Field("namespace", &GrafanaConfig::namespace_, kOmitEmpty),
               Field("folderPath", &GrafanaConfig::folder_path, kOmitEmpty))

MV_JSON_DEFINE(IngressConfig, Field("namespace", &IngressConfig::namespace_, kOmitEmpty))

MV_JSON_DEFINE(PrometheusConfig,
               Field("username", &PrometheusConfig::username, kOmitEmpty),
               Field("password", &PrometheusConfig::password, kOmitEmpty))

MV_JSON_DEFINE(OperatorConfig, MV_JSON_KIND_ROWS(OperatorConfig),
               Inline(&OperatorConfig::manager),
               Field("clusterID", &OperatorConfig::cluster_id),
               Field("infraID", &OperatorConfig::infra_id),
               Field("keepaliveInterval", &OperatorConfig::keepalive_interval, kOmitZero),
               Field("systemNamespace", &OperatorConfig::system_namespace),
               Field("workloadsNamespace", &OperatorConfig::workloads_namespace),
               Field("registryCredsSecret", &OperatorConfig::registry_creds_secret),
               Field("tzl", &OperatorConfig::tzl),
               Field("rde", &OperatorConfig::rde),
               Field("metering", &OperatorConfig::metering),
               Field("alert", &OperatorConfig::alert),
               Field("recovery", &OperatorConfig::recovery),
               Field("notification", &OperatorConfig::notification),
               Field("telemetry", &OperatorConfig::telemetry),
               Field("grafana", &OperatorConfig::grafana),
               Field("ingress", &OperatorConfig::ingress),
               Field("prometheus", &OperatorConfig::prometheus))

meta::Duration RDEConfig::WatchInterval(WatchedKind kind) const {
  // An absent entry and one written as "0s" both come back as zero, so a caller can't tell them
  // apart here. With rde.enabled, ValidateOperatorConfig refuses both, so a zero is then not seen
  // for a loaded configuration.
  auto it = watch_intervals.find(std::string(kind.name));
  return it == watch_intervals.end() ? meta::Duration{} : it->second;
}

// Masks a copy and leaves the object itself with its real secrets. A secret field added to the
// configuration needs its own line here, or it reaches the log as it stands.
OperatorConfig OperatorConfig::Redacted() const {
  OperatorConfig out = *this;
  // An empty secret stays empty, so the log still shows whether one was set at all.
  if (!out.tzl.api_token.empty()) out.tzl.api_token = "******";
  if (!out.prometheus.password.empty()) out.prometheus.password = "******";
  return out;
}

// CheckKind uses this both as the wanted kind and as the source of the parts a document leaves
// out.
meta::GroupVersionKind OperatorConfigGroupVersionKind() { return GroupVersion.WithKind(kOperatorConfigKind); }

namespace {

// controller.cacheSyncTimeout is the one duration of the file written as an
// integer of nanoseconds (the manager configuration's own form); duration
// text there is an easy slip, refused with the number it stands for.
Result<void> CheckCacheSyncTimeout(const nlohmann::json& doc) {
  // Both early returns let the document pass: an absent key is fine, and a controller that is not
  // a mapping is refused later by the decoder. Only text is refused here; a number goes on to the
  // decoder.
  auto controller = doc.find("controller");
  if (controller == doc.end() || !controller->is_object()) return {};
  auto timeout = controller->find("cacheSyncTimeout");
  if (timeout == controller->end() || !timeout->is_string()) return {};
  const std::string text = timeout->get<std::string>();
  std::string msg = "controller.cacheSyncTimeout is an integer of nanoseconds, not duration text: " + com::Quote(text);
  // The hint is added only when the text parses as a duration: "2m" is 120 seconds, so the message
  // ends in "(write 120000000000 for 2m)", while "soon" gets the first part alone.
  if (auto d = ParseDuration(text)) msg += " (write " + std::to_string(d->ns) + " for " + text + ")";
  return Err(msg);
}

// The document's kind, with absent parts taken from OperatorConfig as the
// scheme's decoder does.
Result<void> CheckKind(const nlohmann::json& doc) {
  std::string api_version, kind;
  // Both keys get the same treatment: absent or null leaves the string empty, to be filled in
  // below, and a value of another type is refused, so "kind: 5" reports a number in field kind.
  for (auto [key, out] : {std::pair{"apiVersion", &api_version}, std::pair{"kind", &kind}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Err(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
    }
    *out = it->get<std::string>();
  }
  auto gv = meta::ParseGroupVersion(api_version);
  if (!gv) return Err(gv.error());
  meta::GroupVersionKind got = gv->WithKind(kind);
  const meta::GroupVersionKind want = OperatorConfigGroupVersionKind();
  // The kind and the group with its version are filled in separately, so a document may give
  // either alone. "kind: MVInstance" without apiVersion takes this group and version and is then
  // refused for its kind.
  if (got.kind.empty()) got.kind = want.kind;
  // Both parts must be empty before the defaults apply. "apiVersion: v1" has an empty group but a
  // version, so it is kept as written and refused as version "v1".
  if (got.group.empty() && got.version.empty()) {
    got.group = want.group;
    got.version = want.version;
  }
  if (got != want) {
    return Err("the document is of kind " + com::Quote(got.kind) + " of version " +
               com::Quote(got.GroupVersion().String()) + ", want " + com::Quote(want.kind) + " of version " +
               com::Quote(want.GroupVersion().String()));
  }
  return {};
}

// Collects the keys of a document that its type's field tables do not name,
// as dotted paths ("tzl.orgg", "controller.groupKindConcurrency"), walking the
// document beside the type's description. Values of the wrong shape are left
// to the decoder, which refuses them.
class KeyWalker final : public json::Describer {
 public:
  // The walker keeps a reference to the node and to the result list, so both must outlive it. Each
  // nested walker is a short-lived local that gets the same list, and so all paths end up in one
  // place in the order of the walk.
  KeyWalker(const nlohmann::json& node, std::string path, std::vector<std::string>& unknown)
      : node_(node), path_(std::move(path)), unknown_(unknown) {}

  void Scalar(ScalarKind) override {}
  // An item's path is the array's own with the index added, as in "list[0]", and keys inside the
  // item follow after a dot.
  void Array(json::DescribeFn items) override {
    if (!node_.is_array()) return;
    for (size_t i = 0; i < node_.size(); ++i) {
      KeyWalker item(node_[i], path_ + "[" + std::to_string(i) + "]", unknown_);
      items(item);
    }
  }
  // The keys of a map are data, not settings, so they are never reported; only what lies under
  // them is walked. "MVInstance.pellix.zorvane.com" under controller.groupKindConcurrency is
  // therefore no unknown key, and a misspelt kind under rde.watchIntervals shows up only as a
  // missing entry in ValidateOperatorConfig.
  void Map(json::DescribeFn values) override {
    if (!node_.is_object()) return;
    for (const auto& [key, value] : node_.items()) {
      KeyWalker entry(value, Join(key), unknown_);
      values(entry);
    }
  }
  // Works in two passes: `members` first fills `known` with the type's rows, then each key of the
  // document is looked up there. A known key is walked with its own type's description, which is
  // how the document and the type stay in step.
  void Record(json::DescribeFn members) override {
    if (!node_.is_object()) return;
    Members known;
    members(known);
    for (const auto& [key, value] : node_.items()) {
      auto it = known.types.find(key);
      if (it == known.types.end()) {
        // An unknown key is reported once and not entered, as there is no type to hold its content
        // against: "somethingElse: {a: 1}" gives "somethingElse" alone.
        unknown_.push_back(Join(key));
        continue;
      }
      KeyWalker member(value, Join(key), unknown_);
      it->second(member);
    }
  }
  // Rows go to the Members collector that Record passes along, so the walker itself has nothing to
  // do with them.
  void Member(std::string_view, uint32_t, std::span<const std::string_view>, json::DescribeFn) override {}
  // An optional adds no level to the document, so the same node and path serve for the inner type.
  // A null value then fails the shape test there and yields nothing.
  void Optional(json::DescribeFn inner) override { inner(*this); }
  void FreeForm() override {}
  void EmbeddedObject() override {}

 private:
  // A record's members by JSON key, inlined ones included.
  struct Members final : json::Describer {
    // The less<> comparator lets a row be looked up by any string-like key without building a
    // std::string first.
    std::map<std::string, json::DescribeFn, std::less<>> types;
    void Scalar(ScalarKind) override {}
    void Array(json::DescribeFn) override {}
    void Map(json::DescribeFn) override {}
    void Record(json::DescribeFn) override {}
    void Member(std::string_view name, uint32_t, std::span<const std::string_view>, json::DescribeFn type) override {
      // emplace keeps the first row should two carry the same name.
      types.emplace(std::string(name), type);
    }
    void Optional(json::DescribeFn) override {}
    void FreeForm() override {}
    void EmbeddedObject() override {}
  };

  // The root has an empty path, so a top-level key stands bare ("syncPerod") and a nested one gets
  // a dot ("tzl.orgg").
  std::string Join(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  const nlohmann::json& node_;
  const std::string path_;
  std::vector<std::string>& unknown_;
};

// Tells a setting that is absent from one with a bad value: no duration gives "but is not set", a
// duration is quoted as it prints, so -1m reads "-1m0s". Only callers that can see the absence
// pass nullopt.
Error NotPositive(std::string_view setting, std::optional<meta::Duration> d) {
  if (!d) return Error::New(std::string(setting) + " must be a positive duration, but is not set");
  return Error::New(std::string(setting) + " must be a positive duration, got " + com::Quote(d->String()));
}

}  // namespace

// Stops at the first bad setting, in the order syncPeriod, watch intervals, service periods, so a
// file with several faults shows them one at a time.
Result<void> ValidateOperatorConfig(const OperatorConfig& cfg) {
  const auto& sync = cfg.manager.sync_period;
  if (!sync || sync->ns <= 0) return Err(NotPositive("syncPeriod", sync));
  // With the entity store off, none of the later periods is looked at, metering and telemetry
  // included; a zero or negative value there still loads.
  if (!cfg.rde.enabled) return {};
  // Goes over the list of kinds and not over the map, since only that finds an entry that is
  // missing. Entries under other names are not looked at.
  for (auto kind : kWatchedKinds) {
    auto it = cfg.rde.watch_intervals.find(std::string(kind));
    if (it == cfg.rde.watch_intervals.end()) {
      return Err(NotPositive("rde.watchIntervals[" + com::Quote(kind) + "]", std::nullopt));
    }
    if (it->second.ns <= 0) return Err(NotPositive("rde.watchIntervals[" + com::Quote(kind) + "]", it->second));
  }
  struct Period {
    const char* setting;
    meta::Duration value;
    bool needed;
  };
  // The three provider services are needed only when tzl.provider is set, so a tenant may leave
  // alert.interval at zero.
  const Period periods[] = {
      {"metering.interval", cfg.metering.interval, true},
      {"telemetry.interval", cfg.telemetry.interval, true},
      {"alert.interval", cfg.alert.interval, cfg.tzl.provider},
      {"recovery.interval", cfg.recovery.interval, cfg.tzl.provider},
      {"notification.interval", cfg.notification.interval, cfg.tzl.provider},
  };
  for (const auto& p : periods) {
    // These fields are plain durations, not optionals, so a section left out reads as zero and the
    // message says got "0s", not that it is unset.
    if (p.needed && p.value.ns <= 0) return Err(NotPositive(p.setting, p.value));
  }
  return {};
}

// Returns a configuration only when every step has passed; `unknown_keys` is added to and not
// cleared, so a caller who reuses the list keeps the earlier names.
Result<OperatorConfig> ParseOperatorConfig(std::string_view text, std::vector<std::string>* unknown_keys) {
  auto doc = com::ParseYaml(text);
  if (!doc) return Err(doc.error());
  // Empty text parses to null, which gets its own message ahead of the one for a wrong shape.
  if (doc->is_null()) return Err("the document is empty");
  if (!doc->is_object()) return Err(std::string("the document is a ") + doc->type_name() + ", not a mapping");
  // Comes before every check that can refuse a mapping, so the names reach the caller with the
  // error. For "syncPerod: 10m" the list holds "syncPerod" while the error says that syncPeriod is
  // not set, and the two together explain the mistake.
  if (unknown_keys != nullptr) {
    KeyWalker walker(*doc, "", *unknown_keys);
    json::Describe<OperatorConfig>(walker);
  }
  // Checked ahead of the content, so that a document of another kind is refused for its kind and
  // not for some setting it lacks.
  if (auto r = CheckKind(*doc); !r) return Err(r.error());
  // Has to run before the decoder, which would refuse the text as a wrong type without the hint on
  // what to write.
  if (auto r = CheckCacheSyncTimeout(*doc); !r) return Err(r.error());
  OperatorConfig cfg;
  if (auto r = json::FromValue(*doc, cfg); !r) return Err(r.error());
  if (auto r = ValidateOperatorConfig(cfg); !r) return Err(Wrap(r.error(), "invalid configuration"));
  return cfg;
}

Result<OperatorConfig> LoadOperatorConfig(const std::string& path, std::vector<std::string>* unknown_keys) {
  // The system's reason (no such file, permission denied, a directory) is
  // what the reader needs to mend it.
  auto unreadable = [&path] {
    return Err("could not read config file " + com::Quote(path) + ": " + std::strerror(errno));
  };
  // The file is closed on every way out, by the deleter; a null pointer from a failed fopen is not
  // passed to it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return unreadable();
  std::string text;
  char buf[8192];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    // A full buffer means there may be more, so a file of exactly 8192 bytes takes a second read
    // that returns 0. A short read is either the end or an error, and only ferror tells which.
    if (n == sizeof buf) continue;
    // Needed for a directory: on Linux fopen opens it for reading and the first fread fails.
    // Without this test it would pass for an empty file.
    if (std::ferror(file.get())) return unreadable();
    break;
  }
  auto cfg = ParseOperatorConfig(text, unknown_keys);
  if (!cfg) return Err(Wrap(cfg.error(), "could not decode config file " + com::Quote(path)));
  return cfg;
}

}  // namespace mv::pellix::v1alpha1
