/*
 * Picks the namespace for a cluster's workloads and ties the records shared by the database
 * engines to their JSON keys. The smaller records nest inside the common spec and common status,
 * which are in turn placed inline beside an engine's own members: the spec by ClusterSpec, the
 * status by each engine's status record. Their keys therefore share one JSON object with the
 * engine's keys, and a key added here must not repeat one that an engine already uses at the same
 * level.
 */
#include "bxr-apis/api/databases/v1alpha1/cluster_common.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// Returns a copy, so the result outlives the metadata. With namespace "team-a", a label value of
// "db-pool" gives "db-pool", while a missing label or one set to "" gives "team-a". If the
// object's own namespace is empty too, the result is empty.
std::string GetOverrideNamespace(const meta::ObjectMeta& metadata) {
  // The label constant is a string_view, so a std::string key is built for the lookup. Using find
  // leaves the const labels untouched and tells a missing label apart from a present one.
  auto it = metadata.labels.find(std::string(kOverrideWorkloadNamespaceLabel));
  // The end check has to come first, since the iterator may be dereferenced only when the label
  // was found.
  if (it != metadata.labels.end() && !it->second.empty()) return it->second;
  return metadata.namespace_;
}

// Each list pairs a JSON key with the member that holds its value. The key is the format other
// readers see, so a member can be renamed freely but a key cannot. All three members here may be
// dropped, so an unset ValueRef written without kOmitEmpty, such as the connection's passwordRef,
// appears as {}.
MV_JSON_DEFINE(ValueRef,
               Field("name", &ValueRef::name, kOmitEmpty),
               Field("fieldPath", &ValueRef::field_path, kOmitEmpty),
               Field("value", &ValueRef::value, kOmitEmpty))

MV_JSON_DEFINE(BackupSchedule,
               Field("name", &BackupSchedule::name),
               Field("type", &BackupSchedule::type),
               Field("schedule", &BackupSchedule::schedule))

MV_JSON_DEFINE(BackupConfig,
               Field("backupRetentionDays", &BackupConfig::backup_retention_days),
               Field("schedules", &BackupConfig::schedules))

MV_JSON_DEFINE(MaintenanceWindowConfig,
               Field("duration", &MaintenanceWindowConfig::duration),
               Field("startDay", &MaintenanceWindowConfig::start_day),
               Field("startTime", &MaintenanceWindowConfig::start_time))

MV_JSON_DEFINE(TLSConfig, Field("secretName", &TLSConfig::secret_name, kOmitEmpty))

MV_JSON_DEFINE(BasedOnCluster,
               Field("name", &BasedOnCluster::name),
               Field("timestamp", &BasedOnCluster::timestamp, kOmitEmpty))

MV_JSON_DEFINE(DatabaseClusterCommonSpec,
               Field("description", &DatabaseClusterCommonSpec::description, kOmitEmpty),
               Field("storageSpace", &DatabaseClusterCommonSpec::storage_space),
               Field("version", &DatabaseClusterCommonSpec::version),
               Field("dnsNames", &DatabaseClusterCommonSpec::dns_names, kOmitEmpty),
               Field("databaseConfig", &DatabaseClusterCommonSpec::database_config, kOmitEmpty),
               Field("maintenanceWindow", &DatabaseClusterCommonSpec::maintenance_window, kOmitEmpty),
               Field("backupLocation", &DatabaseClusterCommonSpec::backup_location, kOmitEmpty),
               Field("infrastructurePolicy", &DatabaseClusterCommonSpec::infrastructure_policy),
               Field("placementSelector", &DatabaseClusterCommonSpec::placement_selector, kOmitEmpty),
               Field("storagePolicyName", &DatabaseClusterCommonSpec::storage_policy_name),
               Field("vmClass", &DatabaseClusterCommonSpec::vm_class),
               Field("directoryService", &DatabaseClusterCommonSpec::directory_service, kOmitEmpty))

MV_JSON_DEFINE(ClusterMemberConnectionInfo,
               Field("clusterMemberId", &ClusterMemberConnectionInfo::cluster_member_id),
               Field("host", &ClusterMemberConnectionInfo::host),
               Field("port", &ClusterMemberConnectionInfo::port))

MV_JSON_DEFINE(DatabaseClusterConnection,
               Field("host", &DatabaseClusterConnection::host),
               Field("port", &DatabaseClusterConnection::port),
               Field("username", &DatabaseClusterConnection::username, kOmitEmpty),
               Field("passwordRef", &DatabaseClusterConnection::password_ref),
               Field("dbname", &DatabaseClusterConnection::dbname),
               Field("clusterMemberConnectionDetails", &DatabaseClusterConnection::cluster_member_connection_details,
                     kOmitEmpty))

MV_JSON_DEFINE(DatabaseClusterCommonStatus,
               Field("connection", &DatabaseClusterCommonStatus::connection),
               Field("conditions", &DatabaseClusterCommonStatus::conditions, kOmitEmpty),
               Field("lastSuccessfulBackup", &DatabaseClusterCommonStatus::last_successful_backup, kOmitEmpty),
               Field("nodes", &DatabaseClusterCommonStatus::nodes, kOmitEmpty),
               Field("alertLevel", &DatabaseClusterCommonStatus::alert_level, kOmitEmpty),
               Field("availableUpgrades", &DatabaseClusterCommonStatus::available_upgrades),
               Field("upgradeStatus", &DatabaseClusterCommonStatus::upgrade_status, kOmitEmpty),
               Field("backupId", &DatabaseClusterCommonStatus::backup_id, kOmitEmpty),
               Field("tlsSecretResourceVersion", &DatabaseClusterCommonStatus::tls_secret_resource_version,
                     kOmitEmpty),
               Field("lastUpdate", &DatabaseClusterCommonStatus::last_update, kOmitEmpty))

}  // namespace mv::bxrapis::api::databases::v1alpha1
