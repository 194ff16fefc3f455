// ArchivedPostgresCluster and ArchivedMySQLCluster: what the BXR keeps of a
// deleted cluster until "expiresAt": the saved spec, the last backup and the
// engine's version. The archived-cluster controller reads and updates them
// as schemaless objects; the records carry GetOverrideNamespace.
#pragma once

#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/time.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "bxr-apis/api/common/upgrade.h"
#include "bxr-apis/api/databases/v1alpha1/cluster_common.h"
#include "bxr-apis/api/databases/v1alpha1/mysql_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/postgres_cluster.h"
#include "com/json.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

struct ArchivedClusterSpec {
  meta::Time expires_at;  // expiresAt; written null when zero
  bool operator==(const ArchivedClusterSpec&) const = default;
};
MV_JSON_DECLARE(ArchivedClusterSpec)

// The saved cluster spec, the backup id, the upgrade status and the database
// name are always written, the conditions when there are any.
struct ArchivedPostgresClusterStatus {
  PostgresClusterSpec postgres_cluster_spec;  // postgresClusterSpec
  std::string backup_id;                      // backupId
  common::UpgradeVersionStatus upgrade_status;  // upgradeStatus
  std::string database_name;                    // databaseName
  std::vector<meta::Condition> conditions;
  bool operator==(const ArchivedPostgresClusterStatus&) const = default;
};
MV_JSON_DECLARE(ArchivedPostgresClusterStatus)

struct ArchivedMySQLClusterStatus {
  MySQLClusterSpec mysql_cluster_spec;  // mysqlClusterSpec
  std::string backup_id;                // backupId
  common::UpgradeVersionStatus upgrade_status;  // upgradeStatus
  std::string database_name;                    // databaseName
  std::vector<meta::Condition> conditions;
  bool operator==(const ArchivedMySQLClusterStatus&) const = default;
};
MV_JSON_DECLARE(ArchivedMySQLClusterStatus)

class ArchivedPostgresCluster final
    : public common::TypedResource<ArchivedPostgresCluster, ArchivedClusterSpec, ArchivedPostgresClusterStatus> {
 public:
  std::string GetOverrideNamespace() const { return v1alpha1::GetOverrideNamespace(metadata); }
};
class ArchivedPostgresClusterList final
    : public common::TypedResourceList<ArchivedPostgresClusterList, ArchivedPostgresCluster> {};

class ArchivedMySQLCluster final
    : public common::TypedResource<ArchivedMySQLCluster, ArchivedClusterSpec, ArchivedMySQLClusterStatus> {
 public:
  std::string GetOverrideNamespace() const { return v1alpha1::GetOverrideNamespace(metadata); }
};
class ArchivedMySQLClusterList final
    : public common::TypedResourceList<ArchivedMySQLClusterList, ArchivedMySQLCluster> {};

}  // namespace mv::bxrapis::api::databases::v1alpha1
