/*
 * Defines the JSON form of the archived cluster kind from the inside out: the spec, the records
 * nested in the status, the status itself, then the object and its list. The kind macros take only
 * a class name, while every nested record spells out its keys. A member added to one of those
 * records needs a Field entry here to reach the JSON.
 */
#include "apis/pellix/v1alpha1/archived_cluster.h"

namespace mv::pellix::v1alpha1 {

// Of this file's records only the spec has keys without kOmitEmpty, so expiresAt shows up as null
// while unset. In the upgrade history isMajorUpgrade is a plain bool: false is dropped, and a
// reader cannot tell it from a missing key.
MV_JSON_DEFINE(MVArchivedClusterSpec,
               json::Field("solutionType", &MVArchivedClusterSpec::solution_type, json::kRequired),
               json::Field("expiresAt", &MVArchivedClusterSpec::expires_at))

MV_JSON_DEFINE(DatabaseConfigSpec,
               json::Field("params", &DatabaseConfigSpec::params, json::kOmitEmpty))

MV_JSON_DEFINE(UpgradeHistoryEvent,
               json::Field("fromVersion", &UpgradeHistoryEvent::from_version, json::kOmitEmpty),
               json::Field("toVersion", &UpgradeHistoryEvent::to_version, json::kOmitEmpty),
               json::Field("start", &UpgradeHistoryEvent::start, json::kOmitEmpty),
               json::Field("complete", &UpgradeHistoryEvent::complete, json::kOmitEmpty),
               json::Field("status", &UpgradeHistoryEvent::status, json::kOmitEmpty),
               json::Field("isMajorUpgrade", &UpgradeHistoryEvent::is_major_upgrade, json::kOmitEmpty),
               json::Field("message", &UpgradeHistoryEvent::message, json::kOmitEmpty))

MV_JSON_DEFINE(UpgradeVersionStatus,
               json::Field("currentVersion", &UpgradeVersionStatus::current_version, json::kOmitEmpty),
               json::Field("history", &UpgradeVersionStatus::history, json::kOmitEmpty))

MV_JSON_DEFINE(MVArchivedClusterStatus,
               json::Field("databaseConfig", &MVArchivedClusterStatus::database_config, json::kOmitEmpty),
               json::Field("clusterSpec", &MVArchivedClusterStatus::cluster_spec, json::kOmitEmpty),
               json::Field("backupID", &MVArchivedClusterStatus::backup_id, json::kOmitEmpty),
               json::Field("upgradeStatus", &MVArchivedClusterStatus::upgrade_status, json::kOmitEmpty),
               json::Field("databaseName", &MVArchivedClusterStatus::database_name, json::kOmitEmpty),
               json::Field("conditions", &MVArchivedClusterStatus::conditions, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVArchivedCluster)

MV_JSON_DEFINE_KIND_LIST(MVArchivedClusterList)

}  // namespace mv::pellix::v1alpha1
