/*
 * Lays out the JSON of the archived Postgres and MySQL clusters, which share one spec record and
 * differ in the key and type of the saved cluster spec. Their "upgradeStatus" is an
 * UpgradeVersionStatus, so it carries the version and history but no "running" flag.
 */
#include "bxr-apis/api/databases/v1alpha1/archived_clusters.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// Without kOmitEmpty the key stays in the document even when no expiry is set.
MV_JSON_DEFINE(ArchivedClusterSpec, Field("expiresAt", &ArchivedClusterSpec::expires_at))

MV_JSON_DEFINE(ArchivedPostgresClusterStatus,
               Field("postgresClusterSpec", &ArchivedPostgresClusterStatus::postgres_cluster_spec),
               Field("backupId", &ArchivedPostgresClusterStatus::backup_id),
               Field("upgradeStatus", &ArchivedPostgresClusterStatus::upgrade_status),
               Field("databaseName", &ArchivedPostgresClusterStatus::database_name),
               Field("conditions", &ArchivedPostgresClusterStatus::conditions, kOmitEmpty))

MV_JSON_DEFINE(ArchivedMySQLClusterStatus,
               Field("mysqlClusterSpec", &ArchivedMySQLClusterStatus::mysql_cluster_spec),
               Field("backupId", &ArchivedMySQLClusterStatus::backup_id),
               Field("upgradeStatus", &ArchivedMySQLClusterStatus::upgrade_status),
               Field("databaseName", &ArchivedMySQLClusterStatus::database_name),
               Field("conditions", &ArchivedMySQLClusterStatus::conditions, kOmitEmpty))

}  // namespace mv::bxrapis::api::databases::v1alpha1
