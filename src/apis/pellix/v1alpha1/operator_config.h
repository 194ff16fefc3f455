// OperatorConfig is the operator's configuration file: one YAML or JSON
// document read once at start-up. It carries the controller manager's own
// settings (inline, ControllerManagerConfigurationSpec) and the operator's:
// the cluster's identity, namespaces, the TZL platform connection, the
// entity store, the periodic services, dashboards, ingress and metrics
// credentials. Kind "OperatorConfig" of GroupVersion, no list, no fixed
// kind. A plain value: a copy is a deep copy.
//
// LoadOperatorConfig reads a file: absent apiVersion and kind are taken as
// this kind; another group, version or kind is refused; keys match exactly
// (case included) and unknown keys are ignored (the caller may ask for them,
// to warn); absent keys keep their zero
// values. The periods the enabled features tick on must be positive (see
// ValidateOperatorConfig): a configuration that leaves one zero or negative
// is refused with an error naming the setting.
//
// apiToken and the Prometheus password are secrets: log the configuration
// only through Redacted().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

inline constexpr std::string_view kOperatorConfigKind = "OperatorConfig";

// The kinds that the entity store polls, each on its rde.watchIntervals entry.
inline constexpr std::string_view kWatchedKinds[] = {
    "MVInstance",        "MVProvisioning", "MVConfig",  "MVOrgConfig",           "MVBackupLocation",
    "MVBackupSchedule",  "MVBackup",       "MVRestore", "MVInfrastructurePolicy", "MVStorageLocation",
    "MVLogBundle",       "MVArchivedCluster", "MVMetricsTarget"};

constexpr bool IsWatchedKind(std::string_view kind) {
  for (auto k : kWatchedKinds) {
    if (k == kind) return true;
  }
  return false;
}

namespace detail {
void NotAWatchedKind();  // never defined: reached only in a constant expression, which it fails
}  // namespace detail

// A kind of kWatchedKinds, checked where it is written: a misspelt kind does
// not compile, instead of reading a zero interval.
struct WatchedKind {
  consteval WatchedKind(const char* kind) : name(kind) {  // NOLINT(google-explicit-constructor)
    if (!IsWatchedKind(name)) detail::NotAWatchedKind();
  }
  std::string_view name;
};

// --- Manager settings ------------------------------------------------------

struct LeaderElectionConfiguration {
  std::optional<bool> leader_elect;  // leaderElect, null when unset
  meta::Duration lease_duration;     // leaseDuration
  meta::Duration renew_deadline;     // renewDeadline
  meta::Duration retry_period;       // retryPeriod
  std::string resource_lock;         // resourceLock
  std::string resource_name;         // resourceName
  std::string resource_namespace;    // resourceNamespace
  bool operator==(const LeaderElectionConfiguration&) const = default;
};
MV_JSON_DECLARE(LeaderElectionConfiguration)

struct ControllerConfigurationSpec {
  // "Kind.group" -> number of workers.
  std::map<std::string, int32_t> group_kind_concurrency;  // groupKindConcurrency
  // cacheSyncTimeout: a plain integer of nanoseconds, not duration text.
  std::optional<int64_t> cache_sync_timeout_ns;
  bool operator==(const ControllerConfigurationSpec&) const = default;
};
MV_JSON_DECLARE(ControllerConfigurationSpec)

struct ControllerMetrics {
  std::string bind_address;  // bindAddress
  bool operator==(const ControllerMetrics&) const = default;
};
MV_JSON_DECLARE(ControllerMetrics)

struct ControllerHealth {
  std::string health_probe_bind_address;  // healthProbeBindAddress
  std::string readiness_endpoint_name;    // readinessEndpointName
  std::string liveness_endpoint_name;     // livenessEndpointName
  bool operator==(const ControllerHealth&) const = default;
};
MV_JSON_DECLARE(ControllerHealth)

struct ControllerWebhook {
  std::optional<int32_t> port;
  std::string host;
  std::string cert_dir;  // certDir
  bool operator==(const ControllerWebhook&) const = default;
};
MV_JSON_DECLARE(ControllerWebhook)

// The controller manager's configuration format; every key optional.
struct ControllerManagerConfigurationSpec {
  std::optional<meta::Duration> sync_period;                    // syncPeriod
  std::optional<LeaderElectionConfiguration> leader_election;   // leaderElection
  std::string cache_namespace;                                  // cacheNamespace
  std::optional<meta::Duration> graceful_shutdown;              // gracefulShutDown
  std::optional<ControllerConfigurationSpec> controller;
  ControllerMetrics metrics;
  ControllerHealth health;
  ControllerWebhook webhook;
  bool operator==(const ControllerManagerConfigurationSpec&) const = default;
};
MV_JSON_DECLARE(ControllerManagerConfigurationSpec)

// --- Operator settings -----------------------------------------------------

// Connection settings of the TZL REST client.
struct TZLClientConfig {
  std::string url;
  bool insecure = false;            // do not verify the platform's certificate
  std::vector<uint8_t> ca_bundle;   // caBundle: PEM to trust when not insecure
  meta::Duration timeout;           // per request
  meta::Duration token_expiration;  // tokenExpiration
  std::string api_version;          // apiVersion; empty: negotiate the newest
  bool exclude_alpha_version = false;  // excludeAlphaVersion
  bool operator==(const TZLClientConfig&) const = default;
};
MV_JSON_DECLARE(TZLClientConfig)

struct TZLConfig {
  TZLClientConfig client;       // inline
  bool provider = false;        // true: provider role; false: tenant role
  std::string org;              // omitted
  std::string api_token;        // apiToken, omitted; a secret
  std::string api_token_name;   // apiTokenName, omitted
  bool operator==(const TZLConfig&) const = default;
};
MV_JSON_DECLARE(TZLConfig)

struct RDEConfig {
  bool enabled = false;                                  // omitted
  std::map<std::string, meta::Duration> watch_intervals;  // watchIntervals, omitted

  // The entry of `kind`; zero when the file has none (the entity store off).
  meta::Duration WatchInterval(WatchedKind kind) const;
  bool operator==(const RDEConfig&) const = default;
};
MV_JSON_DECLARE(RDEConfig)

struct MeteringConfig {
  meta::Duration interval;      // omitted when zero
  int64_t retention_limit = 0;  // retentionLimit, omitted
  bool operator==(const MeteringConfig&) const = default;
};
MV_JSON_DECLARE(MeteringConfig)

struct AlertConfig {
  meta::Duration interval;  // omitted when zero
  bool operator==(const AlertConfig&) const = default;
};
MV_JSON_DECLARE(AlertConfig)

struct RecoveryConfig {
  meta::Duration interval;  // omitted when zero
  bool operator==(const RecoveryConfig&) const = default;
};
MV_JSON_DECLARE(RecoveryConfig)

struct NotificationConfig {
  meta::Duration interval;  // omitted when zero
  bool operator==(const NotificationConfig&) const = default;
};
MV_JSON_DECLARE(NotificationConfig)

struct TelemetryConfig {
  meta::Duration interval;  // omitted when zero
  std::string sc_api_url;   // scAPIURL, omitted
  bool operator==(const TelemetryConfig&) const = default;
};
MV_JSON_DECLARE(TelemetryConfig)

struct GrafanaConfig {
  std::string namespace_;   // namespace, omitted
  std::string folder_path;  // folderPath, omitted
  bool operator==(const GrafanaConfig&) const = default;
};
MV_JSON_DECLARE(GrafanaConfig)

struct IngressConfig {
  std::string namespace_;  // namespace, omitted; empty: no address lookup
  bool operator==(const IngressConfig&) const = default;
};
MV_JSON_DECLARE(IngressConfig)

struct PrometheusConfig {
  std::string username;  // omitted
  std::string password;  // omitted; a secret
  bool operator==(const PrometheusConfig&) const = default;
};
MV_JSON_DECLARE(PrometheusConfig)

class OperatorConfig : public kube::TypedObject<OperatorConfig> {
 public:
  meta::TypeMeta type_meta;                    // inline
  meta::ObjectMeta metadata;                   // not read
  ControllerManagerConfigurationSpec manager;  // inline
  std::string cluster_id;                      // clusterID; start-up defaults it
  std::string infra_id;                        // infraID
  meta::Duration keepalive_interval;           // keepaliveInterval, omitted when zero
  std::string system_namespace;                // systemNamespace
  std::string workloads_namespace;             // workloadsNamespace
  std::string registry_creds_secret;           // registryCredsSecret
  TZLConfig tzl;
  RDEConfig rde;
  MeteringConfig metering;
  AlertConfig alert;
  RecoveryConfig recovery;
  NotificationConfig notification;
  TelemetryConfig telemetry;
  GrafanaConfig grafana;
  IngressConfig ingress;
  PrometheusConfig prometheus;

  // The inline manager settings, for merging into the manager's options
  // (options already set there win).
  [[nodiscard]] Result<ControllerManagerConfigurationSpec> Complete() const { return manager; }
  // A copy with the secrets masked, for logging.
  OperatorConfig Redacted() const;

  bool operator==(const OperatorConfig&) const = default;
};
MV_JSON_DECLARE(OperatorConfig)

// The kind of OperatorConfig.
meta::GroupVersionKind OperatorConfigGroupVersionKind();

// Decodes a YAML or JSON document (checks its kind, then the periods). With
// `unknown_keys`, the keys the document holds that no setting has are added
// to it as dotted paths ("syncPerod", "tzl.orgg"), also when the document is
// then refused: they are ignored, and a refusal may be their consequence.
[[nodiscard]] Result<OperatorConfig> ParseOperatorConfig(std::string_view text,
                                                         std::vector<std::string>* unknown_keys = nullptr);
// Reads and decodes the file at `path`; errors name the file, and one that
// cannot be read the system's reason ("No such file or directory").
[[nodiscard]] Result<OperatorConfig> LoadOperatorConfig(const std::string& path,
                                                        std::vector<std::string>* unknown_keys = nullptr);
// The periods the enabled features tick on must be positive:
// - syncPeriod, always (the caches' resync period);
// - with rde.enabled, the rde.watchIntervals entry of every kind in
//   kWatchedKinds (the entity store's polling periods) and metering.interval
//   and telemetry.interval;
// - with rde.enabled in the provider role (tzl.provider), also
//   alert.interval, recovery.interval and notification.interval.
[[nodiscard]] Result<void> ValidateOperatorConfig(const OperatorConfig& cfg);

}  // namespace mv::pellix::v1alpha1
