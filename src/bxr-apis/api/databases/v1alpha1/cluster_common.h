// The parts that every database cluster of the BXR shares: the common spec
// (size, version, placement, policies), the common status (how clients
// connect, conditions, upgrades) and the nested records they and the engine
// parts use. In a cluster's JSON the common spec and the engine's additional
// spec are one "spec" object, and likewise the status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "com/duration.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "bxr-apis/api/common/upgrade.h"
#include "bxr-apis/api/infrastructure/v1alpha1/infrastructure_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/node.h"
#include "com/json.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

// The label whose non-empty value names the namespace in which the BXR
// places a cluster's workloads instead of the cluster's own.
inline constexpr std::string_view kOverrideWorkloadNamespaceLabel = "bxr.zorvane.com/override-workload-namespace";

// The label's value when present and non-empty (unchecked), else the
// object's own namespace.
std::string GetOverrideNamespace(const meta::ObjectMeta& metadata);

// A value given in place or taken from a member of a named object; every
// member left out when empty.
struct ValueRef {
  std::string name;
  std::string field_path;  // fieldPath
  std::string value;
  bool operator==(const ValueRef&) const = default;
};
MV_JSON_DECLARE(ValueRef)

struct BackupSchedule {
  std::string name;
  std::string type;  // a BackupScheduleType of the BXR
  std::string schedule;
  bool operator==(const BackupSchedule&) const = default;
};
MV_JSON_DECLARE(BackupSchedule)

struct BackupConfig {
  int64_t backup_retention_days = 0;  // backupRetentionDays; always written
  std::optional<std::vector<BackupSchedule>> schedules;  // null when unset
  bool operator==(const BackupConfig&) const = default;
};
MV_JSON_DECLARE(BackupConfig)

struct MaintenanceWindowConfig {
  meta::Duration duration;
  std::string start_day;   // startDay: a MaintenanceWindowDay of the BXR
  std::string start_time;  // startTime
  bool operator==(const MaintenanceWindowConfig&) const = default;
};
MV_JSON_DECLARE(MaintenanceWindowConfig)

struct TLSConfig {
  std::string secret_name;  // secretName; left out when empty
  bool operator==(const TLSConfig&) const = default;
};
MV_JSON_DECLARE(TLSConfig)

// The source a new cluster is built from: another cluster, or an archive.
struct BasedOnCluster {
  std::string name;                       // always written
  std::optional<meta::Time> timestamp;    // the point in time to restore; left out when absent
  bool operator==(const BasedOnCluster&) const = default;
};
MV_JSON_DECLARE(BasedOnCluster)

struct DatabaseClusterCommonSpec {
  std::string description;   // left out when empty
  std::string storage_space;  // storageSpace: quantity text; always written
  std::string version;        // always written
  std::vector<std::string> dns_names;  // dnsNames; left out when empty
  std::optional<common::LocalObjectReference> database_config;  // databaseConfig: a DatabaseConfig
  std::optional<MaintenanceWindowConfig> maintenance_window;    // maintenanceWindow
  std::optional<common::LocalObjectReference> backup_location;  // backupLocation: a BackupLocation
  // infrastructurePolicy: an InfrastructurePolicy; written null when unset.
  std::optional<common::LocalObjectReference> infrastructure_policy;
  std::optional<infrastructure::v1alpha1::PlacementResource> placement_selector;  // placementSelector
  std::optional<std::string> storage_policy_name;  // storagePolicyName; written null when unset
  std::optional<common::LocalObjectReference> vm_class;  // vmClass: a VMClass; written null when unset
  std::optional<common::ObjectReference> directory_service;  // directoryService
  bool operator==(const DatabaseClusterCommonSpec&) const = default;
};
MV_JSON_DECLARE(DatabaseClusterCommonSpec)

struct ClusterMemberConnectionInfo {
  std::string cluster_member_id;  // clusterMemberId
  std::string host;
  int32_t port = 0;
  bool operator==(const ClusterMemberConnectionInfo&) const = default;
};
MV_JSON_DECLARE(ClusterMemberConnectionInfo)

// How clients reach a cluster. passwordRef names a Secret in the cluster's
// namespace whose "password" is the default user's password and whose
// "ca.crt" is the server's certificate authority.
struct DatabaseClusterConnection {
  std::string host;      // always written
  int64_t port = 0;      // always written
  std::string username;  // left out when empty
  ValueRef password_ref;  // passwordRef; always written
  std::string dbname;     // always written
  std::vector<ClusterMemberConnectionInfo> cluster_member_connection_details;  // left out when empty
  bool operator==(const DatabaseClusterConnection&) const = default;
};
MV_JSON_DECLARE(DatabaseClusterConnection)

struct DatabaseClusterCommonStatus {
  DatabaseClusterConnection connection;      // always written
  std::vector<meta::Condition> conditions;   // left out when empty
  std::optional<meta::Time> last_successful_backup;  // lastSuccessfulBackup
  std::vector<infrastructure::v1alpha1::Node> nodes;  // left out when empty
  std::string alert_level;  // alertLevel: an AlertLevel; "OK" means no alerts
  // availableUpgrades; written null when unset.
  std::optional<std::vector<common::AvailableUpgrade>> available_upgrades;
  std::optional<common::UpgradeStatus> upgrade_status;  // upgradeStatus
  std::string backup_id;                     // backupId
  std::string tls_secret_resource_version;   // tlsSecretResourceVersion
  std::optional<meta::Time> last_update;     // lastUpdate
  bool operator==(const DatabaseClusterCommonStatus&) const = default;
};
MV_JSON_DECLARE(DatabaseClusterCommonStatus)

// A cluster's spec: the common spec followed by the engine's additional spec,
// both inline in one JSON object.
template <class Additional>
struct ClusterSpec {
  DatabaseClusterCommonSpec common;
  Additional additional;
  bool operator==(const ClusterSpec&) const = default;

  static auto Fields() {
    return std::make_tuple(json::Inline(&ClusterSpec::common), json::Inline(&ClusterSpec::additional));
  }
};
template <class Additional>
void EncodeJSONMembers(json::Writer& w, const ClusterSpec<Additional>& v) {
  json::EncodeFields(w, v, ClusterSpec<Additional>::Fields());
}
template <class Additional>
[[nodiscard]] Result<void> DecodeJSONMembers(const json::Node& n, ClusterSpec<Additional>& v) {
  return json::DecodeFields(n, v, ClusterSpec<Additional>::Fields());
}
template <class Additional>
void DescribeJSONMembers(json::Describer& d, const ClusterSpec<Additional>*) {
  json::DescribeFields(d, ClusterSpec<Additional>::Fields());
}
template <class Additional>
void DescribeJSON(json::Describer& d, const ClusterSpec<Additional>*) {
  d.Record([](json::Describer& m) { DescribeJSONMembers(m, static_cast<const ClusterSpec<Additional>*>(nullptr)); });
}
template <class Additional>
void EncodeJSON(json::Writer& w, const ClusterSpec<Additional>& v) {
  w.BeginObject();
  EncodeJSONMembers(w, v);
  w.EndObject();
}
template <class Additional>
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, ClusterSpec<Additional>& v) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Err(n.TypeError("object"));
  return DecodeJSONMembers(n, v);
}

// The common part of a backup configuration: the configuration itself, or
// the part of an engine's wider one that it holds (see MySQLBackupConfig).
inline BackupConfig* CommonBackupConfig(std::optional<BackupConfig>& c) { return c ? &*c : nullptr; }
inline const BackupConfig* CommonBackupConfig(const std::optional<BackupConfig>& c) { return c ? &*c : nullptr; }

// The frame of the four database-cluster kinds: the spec is a ClusterSpec,
// the status holds the common status as its member `common`. The accessors
// return references into the record itself, so changes made through them
// change the record.
template <class Self, class Additional, class Status>
class DatabaseCluster : public common::TypedResource<Self, ClusterSpec<Additional>, Status> {
 public:
  DatabaseClusterCommonSpec& GetCommonSpec() { return this->spec.common; }
  const DatabaseClusterCommonSpec& GetCommonSpec() const { return this->spec.common; }
  DatabaseClusterCommonStatus& GetCommonStatus() { return this->status.common; }
  const DatabaseClusterCommonStatus& GetCommonStatus() const { return this->status.common; }
  // The common part of the spec's "backupConfig"; nullptr when it has none.
  BackupConfig* GetCommonBackupConfig() { return CommonBackupConfig(this->spec.additional.backup_config); }
  const BackupConfig* GetCommonBackupConfig() const {
    return CommonBackupConfig(this->spec.additional.backup_config);
  }
  std::string GetOverrideNamespace() const { return v1alpha1::GetOverrideNamespace(this->metadata); }
};

}  // namespace mv::bxrapis::api::databases::v1alpha1
