// MySQLCluster: a MySQL cluster of the BXR, the main kind of the maravel type
// "BXR MySQL". Like PostgresCluster, read and written by the operator as a
// schemaless object; the record serves the accessors and the archives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bxr-apis/api/common/quantity.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "bxr-apis/api/databases/v1alpha1/cluster_common.h"
#include "com/json.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

struct ClusterConnectionParams {
  std::optional<std::vector<std::string>> endpoints;  // null when unset
  common::LocalObjectReference credentials;
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle; left out when absent
  bool operator==(const ClusterConnectionParams&) const = default;
};
MV_JSON_DECLARE(ClusterConnectionParams)

struct BasedOnReplicationSource {
  ClusterConnectionParams cluster_connection_params;  // clusterConnectionParams
  bool sync_users_from_source = false;                // syncUsersFromSource; always written
  bool operator==(const BasedOnReplicationSource&) const = default;
};
MV_JSON_DECLARE(BasedOnReplicationSource)

// Both members left out when absent.
struct MySQLBasedOnParams {
  std::optional<BasedOnCluster> cluster;
  std::optional<BasedOnReplicationSource> replication_source;  // replicationSource
  bool operator==(const MySQLBasedOnParams&) const = default;
};
MV_JSON_DECLARE(MySQLBasedOnParams)

// The members of BackupConfig inline, then "uploadChunkSize".
struct MySQLBackupConfig {
  BackupConfig common;
  std::optional<common::Quantity> upload_chunk_size;  // uploadChunkSize; left out when absent
  bool operator==(const MySQLBackupConfig&) const = default;
};
MV_JSON_DECLARE(MySQLBackupConfig)

// The retention days and schedules, without the upload chunk size.
inline BackupConfig* CommonBackupConfig(std::optional<MySQLBackupConfig>& c) { return c ? &c->common : nullptr; }
inline const BackupConfig* CommonBackupConfig(const std::optional<MySQLBackupConfig>& c) {
  return c ? &c->common : nullptr;
}

struct AdditionalMySQLSpec {
  std::optional<int64_t> members;  // written null when unset
  std::optional<MySQLBasedOnParams> based_on;  // basedOn; left out when absent
  std::optional<TLSConfig> tls;
  std::string admin_username;                  // adminUsername; left out when empty
  std::optional<ValueRef> admin_password_ref;  // adminPasswordRef
  std::string database_name;                   // databaseName; left out when empty
  std::optional<MySQLBackupConfig> backup_config;  // backupConfig
  bool support_asynch_replicas = false;            // supportAsynchReplicas; left out when false
  bool operator==(const AdditionalMySQLSpec&) const = default;
};
MV_JSON_DECLARE(AdditionalMySQLSpec)

using MySQLClusterSpec = ClusterSpec<AdditionalMySQLSpec>;

struct MySQLOutgoingReplicaStatus {
  std::string hostname;
  std::string replica_uuid;  // replicaUUID
  bool operator==(const MySQLOutgoingReplicaStatus&) const = default;
};
MV_JSON_DECLARE(MySQLOutgoingReplicaStatus)

struct MySQLOutgoingReplicationStatus {
  std::optional<std::vector<MySQLOutgoingReplicaStatus>> connected_replicas;  // connectedReplicas; null when unset
  common::LocalObjectReference credentials_ref;                               // credentialsRef
  bool operator==(const MySQLOutgoingReplicationStatus&) const = default;
};
MV_JSON_DECLARE(MySQLOutgoingReplicationStatus)

struct MySQLIncomingReplicationStatus {
  std::string source_endpoint;                  // sourceEndpoint
  std::optional<std::string> replica_io_state;  // replicaIOState; null when unset
  bool operator==(const MySQLIncomingReplicationStatus&) const = default;
};
MV_JSON_DECLARE(MySQLIncomingReplicationStatus)

// The common status inline, then the replication states (null when unset).
struct MySQLClusterStatus {
  DatabaseClusterCommonStatus common;
  std::optional<MySQLOutgoingReplicationStatus> outgoing_replication_status;  // outgoingReplicationStatus
  std::optional<MySQLIncomingReplicationStatus> incoming_replication_status;  // incomingReplicationStatus
  bool operator==(const MySQLClusterStatus&) const = default;
};
MV_JSON_DECLARE(MySQLClusterStatus)

class MySQLCluster final : public DatabaseCluster<MySQLCluster, AdditionalMySQLSpec, MySQLClusterStatus> {
 public:
  AdditionalMySQLSpec& GetAdditionalMySQLSpec() { return spec.additional; }
  const AdditionalMySQLSpec& GetAdditionalMySQLSpec() const { return spec.additional; }
};
class MySQLClusterList final : public common::TypedResourceList<MySQLClusterList, MySQLCluster> {};

}  // namespace mv::bxrapis::api::databases::v1alpha1
