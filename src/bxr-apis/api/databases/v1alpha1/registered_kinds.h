// The database kinds that the operator only registers and never reads or
// writes: MongoDBCluster, SQLServerCluster (both database clusters with the
// common spec and status and the accessors) and SQLServerDatabase. Their
// members are carried as the BXR writes them; every engine member is left
// out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/time.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "bxr-apis/api/databases/v1alpha1/cluster_common.h"
#include "com/duration.h"
#include "com/json.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

// --- MongoDBCluster ----------------------------------------------------------

// An Ops Manager that the BXR does not run.
struct UnmanagedOpsManager {
  // A plain string has no unset state, so a missing key and an empty value look the same after
  // reading, and both are left out on writing.
  std::string base_url;  // baseURL
  std::string org_id;    // orgID
  std::optional<common::LocalObjectReference> credentials;
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle
  // The defaulted comparison takes in every member, so a new member counts at once. Its JSON does
  // not follow by itself: without a Field in registered_kinds.cpp the member would be compared but
  // never carried.
  bool operator==(const UnmanagedOpsManager&) const = default;
};
MV_JSON_DECLARE(UnmanagedOpsManager)

struct OpsManagerSpec {
  // The optional tells an absent block from a present one whose members are all empty; the two
  // compare unequal.
  std::optional<UnmanagedOpsManager> unmanaged;
  bool operator==(const OpsManagerSpec&) const = default;
};
MV_JSON_DECLARE(OpsManagerSpec)

struct AdditionalMongoDBSpec {
  // Kept as text, not as an enumeration, so a value this code does not know is still carried
  // unchanged.
  std::string type;
  std::optional<OpsManagerSpec> ops_manager;        // opsManager
  std::string replica_set_horizon_dns_suffix;       // replicaSetHorizonDNSSuffix
  // The optional keeps an unset count apart from 0: unset gives "members":null, while 0 gives
  // "members":0. A plain integer would turn the first into the second.
  std::optional<int64_t> members;                   // written null when unset
  std::string admin_username;                       // adminUsername
  std::optional<ValueRef> admin_password_ref;       // adminPasswordRef
  // The same BackupConfig type serves SQLServerCluster and SQLServerDatabase, so a change to it
  // reaches all three specs.
  std::optional<BackupConfig> backup_config;        // backupConfig
  std::optional<TLSConfig> tls;
  bool operator==(const AdditionalMongoDBSpec&) const = default;
};
MV_JSON_DECLARE(AdditionalMongoDBSpec)

using MongoDBClusterSpec = ClusterSpec<AdditionalMongoDBSpec>;

// Holds the version as text, which is compared here for equality only and has no order; an empty
// string stands for no version and is left out.
struct MongoDBDependents {
  std::string ops_manager_credentials_version;  // opsManagerCredentialsVersion
  bool operator==(const MongoDBDependents&) const = default;
};
MV_JSON_DECLARE(MongoDBDependents)

struct MongoDBClusterStatus {
  // Nested in C++ but flat in JSON: code reads status.common, while the document shows these
  // members directly under the status, next to "dependents".
  DatabaseClusterCommonStatus common;  // inline
  std::optional<MongoDBDependents> dependents;
  bool operator==(const MongoDBClusterStatus&) const = default;
};
MV_JSON_DECLARE(MongoDBClusterStatus)

class MongoDBCluster final : public DatabaseCluster<MongoDBCluster, AdditionalMongoDBSpec, MongoDBClusterStatus> {
 public:
  // Returns a reference into this object's own spec, so edits through it change the cluster
  // directly, and it must not outlive the cluster. A const cluster gets the read-only overload.
  AdditionalMongoDBSpec& GetAdditionalMongoDBSpec() { return spec.additional; }
  const AdditionalMongoDBSpec& GetAdditionalMongoDBSpec() const { return spec.additional; }
};
// The list passes its own type and its item type to the base and adds nothing. Register takes the
// two classes as a pair, item first, list second.
class MongoDBClusterList final : public common::TypedResourceList<MongoDBClusterList, MongoDBCluster> {};

// --- SQLServerCluster --------------------------------------------------------

struct SQLServerConfig {
  std::string collation;
  // A map holds each key once and iterates in key order, so the order in which the settings
  // arrived is lost and does not affect comparison.
  std::map<std::string, std::string> mssql_conf;  // mssqlConf
  // Order does count here: {1, 2} and {2, 1} compare unequal although they hold the same flags.
  std::vector<int64_t> trace_flags;               // traceFlags
  bool operator==(const SQLServerConfig&) const = default;
};
MV_JSON_DECLARE(SQLServerConfig)

struct SQLServerBasedOnParams {
  std::optional<BasedOnCluster> cluster;
  bool operator==(const SQLServerBasedOnParams&) const = default;
};
MV_JSON_DECLARE(SQLServerBasedOnParams)

struct SQLServerActiveDirectory {
  // A plain value, since a directory block has no form without a domain. A cluster that has no
  // directory leaves the whole active_directory optional unset instead.
  common::NamespacedObjectReference domain;  // an ActiveDirectoryDomain; always written
  std::optional<common::LocalObjectReference> sql_server_account;  // sqlServerAccount: its credentials
  std::optional<common::LocalObjectReference> keytab;
  // The initialiser matters: without it a default-built struct would hold an indeterminate value,
  // and the comparison below would read it.
  bool write_dns_names = false;  // writeDNSNames
  bool operator==(const SQLServerActiveDirectory&) const = default;
};
MV_JSON_DECLARE(SQLServerActiveDirectory)

struct SQLServerAuditing {
  std::string preset;
  // An unset retention and a retention of zero are different values and compare unequal.
  std::optional<meta::Duration> log_retention;  // logRetention
  bool operator==(const SQLServerAuditing&) const = default;
};
MV_JSON_DECLARE(SQLServerAuditing)

struct AdditionalSQLServerSpec {
  std::string edition;
  std::optional<ValueRef> product_key;                      // productKey
  std::optional<SQLServerConfig> server_config;             // serverConfig
  std::optional<SQLServerBasedOnParams> based_on;           // basedOn
  std::optional<SQLServerActiveDirectory> active_directory;  // activeDirectory
  std::optional<BackupConfig> backup_config;                // backupConfig
  std::optional<TLSConfig> tls;
  std::optional<SQLServerAuditing> auditing;
  bool operator==(const AdditionalSQLServerSpec&) const = default;
};
MV_JSON_DECLARE(AdditionalSQLServerSpec)

using SQLServerClusterSpec = ClusterSpec<AdditionalSQLServerSpec>;

// A type of its own around the common status, so it can gain members without touching the other
// clusters' statuses. Being inlined, the wrapper leaves no trace in the JSON.
struct SQLServerClusterStatus {
  DatabaseClusterCommonStatus common;  // inline; the whole status
  bool operator==(const SQLServerClusterStatus&) const = default;
};
MV_JSON_DECLARE(SQLServerClusterStatus)

class SQLServerCluster final
    : public DatabaseCluster<SQLServerCluster, AdditionalSQLServerSpec, SQLServerClusterStatus> {
 public:
  // The accessor is spelled SqlServer, while the types use SQLServer. Like the MongoDB one, it
  // gives direct access to the spec's engine part, not a copy.
  AdditionalSQLServerSpec& GetAdditionalSqlServerSpec() { return spec.additional; }
  const AdditionalSQLServerSpec& GetAdditionalSqlServerSpec() const { return spec.additional; }
};
class SQLServerClusterList final : public common::TypedResourceList<SQLServerClusterList, SQLServerCluster> {};

// --- SQLServerDatabase -------------------------------------------------------

struct SQLServerDatabaseOwner {
  // One owner type serves both the spec and the status, so the two lists can be compared directly,
  // with their order taken into account.
  std::string type;
  std::string username;
  std::optional<ValueRef> password_ref;  // passwordRef
  bool operator==(const SQLServerDatabaseOwner&) const = default;
};
MV_JSON_DECLARE(SQLServerDatabaseOwner)

struct SQLServerDatabasePlacement {
  common::NamespacedObjectReference sql_server;  // sqlServer: the SQLServerCluster; always written
  bool operator==(const SQLServerDatabasePlacement&) const = default;
};
MV_JSON_DECLARE(SQLServerDatabasePlacement)

struct BasedOnDatabase {
  // Written even when empty, unlike the timestamp, which is left out when unset.
  std::string name;
  std::optional<meta::Time> timestamp;
  bool operator==(const BasedOnDatabase&) const = default;
};
MV_JSON_DECLARE(BasedOnDatabase)

struct SQLServerDatabaseBasedOn {
  std::optional<BasedOnDatabase> database;
  bool operator==(const SQLServerDatabaseBasedOn&) const = default;
};
MV_JSON_DECLARE(SQLServerDatabaseBasedOn)

struct SQLServerDatabaseSpec {
  // A vector cannot tell an absent list from an empty one; both read as no owners, and the key is
  // left out on writing.
  std::vector<SQLServerDatabaseOwner> owners;
  // Not optional, so even a default-built spec carries a placement object with its server
  // reference.
  SQLServerDatabasePlacement placement;  // always written
  std::optional<common::LocalObjectReference> backup_location;  // backupLocation
  std::optional<BackupConfig> backup_config;                    // backupConfig
  std::optional<SQLServerDatabaseBasedOn> based_on;             // basedOn
  bool operator==(const SQLServerDatabaseSpec&) const = default;
};
MV_JSON_DECLARE(SQLServerDatabaseSpec)

struct SQLServerDatabaseStatus {
  std::vector<SQLServerDatabaseOwner> owners;
  std::optional<DatabaseClusterConnection> connection;
  // SQLServerDatabase derives from TypedResource, not from DatabaseCluster, and its status embeds
  // no common cluster status, so the conditions are listed here directly.
  std::vector<meta::Condition> conditions;
  std::optional<meta::Time> last_successful_backup;  // lastSuccessfulBackup
  std::string backup_id;                             // backupId
  bool operator==(const SQLServerDatabaseStatus&) const = default;
};
MV_JSON_DECLARE(SQLServerDatabaseStatus)

class SQLServerDatabase final
    : public common::TypedResource<SQLServerDatabase, SQLServerDatabaseSpec, SQLServerDatabaseStatus> {};
class SQLServerDatabaseList final : public common::TypedResourceList<SQLServerDatabaseList, SQLServerDatabase> {};

}  // namespace mv::bxrapis::api::databases::v1alpha1
