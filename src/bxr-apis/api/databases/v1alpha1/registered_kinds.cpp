/*
 * Maps the members of the MongoDB and SQL Server structs to their JSON keys, one definition for
 * each MV_JSON_DECLARE in the header. Field ties a key to a member, Inline puts a nested struct's
 * members at the level of its parent, and kOmitEmpty leaves a key out when its member is empty.
 * Specs and statuses are built from the smaller structs, so a change to one mapping shows in every
 * parent that holds it: SQLServerDatabaseOwner, for instance, appears in both the spec and the
 * status of a database. The keys are the wire format and have to stay as the BXR spells them,
 * whatever the C++ members are called.
 */
#include "bxr-apis/api/databases/v1alpha1/registered_kinds.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Most fields below carry kOmitEmpty; those without it are written even when nothing was set. An
// AdditionalMongoDBSpec with no member set therefore gives {"members":null}, and one with members
// 3 and type "x" gives {"type":"x","members":3}. In the same way a BasedOnDatabase with no name
// still writes "name":"", and a SQLServerDatabaseSpec still writes "placement" with "sqlServer"
// inside it. Adding or removing kOmitEmpty changes what the BXR receives. The two cluster statuses
// inline their common part, so its members stand beside "dependents" and no "common" key appears;
// a common member with that same key would collide with it.
MV_JSON_DEFINE(UnmanagedOpsManager,
               Field("baseURL", &UnmanagedOpsManager::base_url, kOmitEmpty),
               Field("orgID", &UnmanagedOpsManager::org_id, kOmitEmpty),
               Field("credentials", &UnmanagedOpsManager::credentials, kOmitEmpty),
               Field("trustBundle", &UnmanagedOpsManager::trust_bundle, kOmitEmpty))

MV_JSON_DEFINE(OpsManagerSpec, Field("unmanaged", &OpsManagerSpec::unmanaged, kOmitEmpty))

MV_JSON_DEFINE(AdditionalMongoDBSpec,
               Field("type", &AdditionalMongoDBSpec::type, kOmitEmpty),
               Field("opsManager", &AdditionalMongoDBSpec::ops_manager, kOmitEmpty),
               Field("replicaSetHorizonDNSSuffix", &AdditionalMongoDBSpec::replica_set_horizon_dns_suffix, kOmitEmpty),
               Field("members", &AdditionalMongoDBSpec::members),
               Field("adminUsername", &AdditionalMongoDBSpec::admin_username, kOmitEmpty),
               Field("adminPasswordRef", &AdditionalMongoDBSpec::admin_password_ref, kOmitEmpty),
               Field("backupConfig", &AdditionalMongoDBSpec::backup_config, kOmitEmpty),
               Field("tls", &AdditionalMongoDBSpec::tls, kOmitEmpty))

MV_JSON_DEFINE(MongoDBDependents,
               Field("opsManagerCredentialsVersion", &MongoDBDependents::ops_manager_credentials_version, kOmitEmpty))

MV_JSON_DEFINE(MongoDBClusterStatus,
               Inline(&MongoDBClusterStatus::common),
               Field("dependents", &MongoDBClusterStatus::dependents, kOmitEmpty))

MV_JSON_DEFINE(SQLServerConfig,
               Field("collation", &SQLServerConfig::collation, kOmitEmpty),
               Field("mssqlConf", &SQLServerConfig::mssql_conf, kOmitEmpty),
               Field("traceFlags", &SQLServerConfig::trace_flags, kOmitEmpty))

MV_JSON_DEFINE(SQLServerBasedOnParams, Field("cluster", &SQLServerBasedOnParams::cluster, kOmitEmpty))

MV_JSON_DEFINE(SQLServerActiveDirectory,
               Field("domain", &SQLServerActiveDirectory::domain),
               Field("sqlServerAccount", &SQLServerActiveDirectory::sql_server_account, kOmitEmpty),
               Field("keytab", &SQLServerActiveDirectory::keytab, kOmitEmpty),
               Field("writeDNSNames", &SQLServerActiveDirectory::write_dns_names, kOmitEmpty))

MV_JSON_DEFINE(SQLServerAuditing,
               Field("preset", &SQLServerAuditing::preset, kOmitEmpty),
               Field("logRetention", &SQLServerAuditing::log_retention, kOmitEmpty))

MV_JSON_DEFINE(AdditionalSQLServerSpec,
               Field("edition", &AdditionalSQLServerSpec::edition, kOmitEmpty),
               Field("productKey", &AdditionalSQLServerSpec::product_key, kOmitEmpty),
               Field("serverConfig", &AdditionalSQLServerSpec::server_config, kOmitEmpty),
               Field("basedOn", &AdditionalSQLServerSpec::based_on, kOmitEmpty),
               Field("activeDirectory", &AdditionalSQLServerSpec::active_directory, kOmitEmpty),
               Field("backupConfig", &AdditionalSQLServerSpec::backup_config, kOmitEmpty),
               Field("tls", &AdditionalSQLServerSpec::tls, kOmitEmpty),
               Field("auditing", &AdditionalSQLServerSpec::auditing, kOmitEmpty))

MV_JSON_DEFINE(SQLServerClusterStatus, Inline(&SQLServerClusterStatus::common))

MV_JSON_DEFINE(SQLServerDatabaseOwner,
               Field("type", &SQLServerDatabaseOwner::type, kOmitEmpty),
               Field("username", &SQLServerDatabaseOwner::username, kOmitEmpty),
               Field("passwordRef", &SQLServerDatabaseOwner::password_ref, kOmitEmpty))

MV_JSON_DEFINE(SQLServerDatabasePlacement, Field("sqlServer", &SQLServerDatabasePlacement::sql_server))

MV_JSON_DEFINE(BasedOnDatabase,
               Field("name", &BasedOnDatabase::name),
               Field("timestamp", &BasedOnDatabase::timestamp, kOmitEmpty))

MV_JSON_DEFINE(SQLServerDatabaseBasedOn, Field("database", &SQLServerDatabaseBasedOn::database, kOmitEmpty))

MV_JSON_DEFINE(SQLServerDatabaseSpec,
               Field("owners", &SQLServerDatabaseSpec::owners, kOmitEmpty),
               Field("placement", &SQLServerDatabaseSpec::placement),
               Field("backupLocation", &SQLServerDatabaseSpec::backup_location, kOmitEmpty),
               Field("backupConfig", &SQLServerDatabaseSpec::backup_config, kOmitEmpty),
               Field("basedOn", &SQLServerDatabaseSpec::based_on, kOmitEmpty))

MV_JSON_DEFINE(SQLServerDatabaseStatus,
               Field("owners", &SQLServerDatabaseStatus::owners, kOmitEmpty),
               Field("connection", &SQLServerDatabaseStatus::connection, kOmitEmpty),
               Field("conditions", &SQLServerDatabaseStatus::conditions, kOmitEmpty),
               Field("lastSuccessfulBackup", &SQLServerDatabaseStatus::last_successful_backup, kOmitEmpty),
               Field("backupId", &SQLServerDatabaseStatus::backup_id, kOmitEmpty))

}  // namespace mv::bxrapis::api::databases::v1alpha1
