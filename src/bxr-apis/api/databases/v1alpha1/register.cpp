/*
 * Builds the group's scheme builder once and applies it to whatever scheme the caller passes.
 * AddToScheme reaches the builder through GetSchemeBuilder and returns its result unchanged, so a
 * failed registration is the caller's to handle.
 */
#include "bxr-apis/api/databases/v1alpha1/register.h"

#include "bxr-apis/api/databases/v1alpha1/archived_clusters.h"
#include "bxr-apis/api/databases/v1alpha1/backup_location.h"
#include "bxr-apis/api/databases/v1alpha1/database_config.h"
#include "bxr-apis/api/databases/v1alpha1/mysql_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/postgres_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/registered_kinds.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

const common::SchemeBuilder& GetSchemeBuilder() {
  // The lambda runs at the first call, and concurrent first callers wait for it. Reading
  // databaseVersion this late keeps the builder out of static initialisation, as long as no static
  // initialiser calls this function.
  static const common::SchemeBuilder builder = [] {
    common::SchemeBuilder b(databaseVersion);
    // The string is the kind's registered name, and no code here ties it to the class names.
    b.Register<PostgresCluster, PostgresClusterList>("PostgresCluster");
    b.Register<MySQLCluster, MySQLClusterList>("MySQLCluster");
    b.Register<MongoDBCluster, MongoDBClusterList>("MongoDBCluster");
    b.Register<SQLServerCluster, SQLServerClusterList>("SQLServerCluster");
    b.Register<SQLServerDatabase, SQLServerDatabaseList>("SQLServerDatabase");
    b.Register<DatabaseConfig, DatabaseConfigList>("DatabaseConfig");
    b.Register<BackupLocation, BackupLocationList>("BackupLocation");
    b.Register<ArchivedPostgresCluster, ArchivedPostgresClusterList>("ArchivedPostgresCluster");
    b.Register<ArchivedMySQLCluster, ArchivedMySQLClusterList>("ArchivedMySQLCluster");
    return b;
  }();
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::databases::v1alpha1
