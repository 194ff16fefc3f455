// PostgresCluster: a PostgreSQL cluster of the BXR, the main kind of the
// maravel type "BXR Postgres". The operator reads and writes clusters as
// schemaless objects (a record drops the members it does not know); the
// record serves the accessors, the archives' saved spec and the tests.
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

struct ReplicationSlot {
  std::string user;         // left out when empty
  std::string slot_name;    // slotName
  std::string description;  // left out when empty
  bool operator==(const ReplicationSlot&) const = default;
};
MV_JSON_DECLARE(ReplicationSlot)

struct BasedOnReplicationSlot {
  std::string slot_name;  // slotName
  std::string hostname;
  int64_t port = 0;  // left out when 0
  common::LocalObjectReference credentials;
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle; left out when absent
  bool operator==(const BasedOnReplicationSlot&) const = default;
};
MV_JSON_DECLARE(BasedOnReplicationSlot)

struct BasedOnContinuousRecovery {
  bool enabled = false;  // left out when false
  BasedOnReplicationSlot replication_slot;  // replicationSlot
  bool operator==(const BasedOnContinuousRecovery&) const = default;
};
MV_JSON_DECLARE(BasedOnContinuousRecovery)

// Both members left out when absent.
struct PostgresBasedOnParams {
  std::optional<BasedOnCluster> cluster;
  std::optional<BasedOnContinuousRecovery> continuous_recovery;  // continuousRecovery
  bool operator==(const PostgresBasedOnParams&) const = default;
};
MV_JSON_DECLARE(PostgresBasedOnParams)

// The members of TLSConfig inline, then "clientTrustBundle".
struct PostgresTLSConfig {
  TLSConfig tls;  // inline
  std::optional<common::LocalObjectReference> client_trust_bundle;  // clientTrustBundle; left out when absent
  bool operator==(const PostgresTLSConfig&) const = default;
};
MV_JSON_DECLARE(PostgresTLSConfig)

struct AdditionalPostgresSpec {
  std::optional<int64_t> replicas;               // written null when unset
  common::Quantity requested_shared_memory_size;  // requestedSharedMemorySize; "0" when zero
  std::string database_name;                     // databaseName; left out when empty
  std::string admin_username;                    // adminUsername; left out when empty
  std::optional<ValueRef> admin_password_ref;    // adminPasswordRef; left out when absent
  std::optional<common::LocalObjectReference> hba_ref;  // hbaRef: the host-based access rules
  std::vector<ReplicationSlot> replication_slots;       // replicationSlots; left out when empty
  std::optional<PostgresBasedOnParams> based_on;        // basedOn
  std::optional<BackupConfig> backup_config;            // backupConfig
  bool block_database_connections = false;              // blockDatabaseConnections; left out when false
  std::optional<PostgresTLSConfig> tls;
  bool operator==(const AdditionalPostgresSpec&) const = default;
};
MV_JSON_DECLARE(AdditionalPostgresSpec)

using PostgresClusterSpec = ClusterSpec<AdditionalPostgresSpec>;

struct RequestedReplicationSlot {
  std::string slot_name;           // slotName
  std::string client_hostname;     // clientHostname; left out when empty
  std::string credentials_ref;     // credentialsRef: the name of a Secret
  std::string replication_status;  // replicationStatus; left out when empty
  bool operator==(const RequestedReplicationSlot&) const = default;
};
MV_JSON_DECLARE(RequestedReplicationSlot)

// The common status inline, then the Postgres members (left out when empty).
struct PostgresClusterStatus {
  DatabaseClusterCommonStatus common;
  std::vector<RequestedReplicationSlot> requested_replication_slots;  // requestedReplicationSlots
  std::string client_trust_bundle_resource_version;                  // clientTrustBundleResourceVersion
  std::string postgres_system_id;                                    // postgresSystemID
  bool operator==(const PostgresClusterStatus&) const = default;
};
MV_JSON_DECLARE(PostgresClusterStatus)

class PostgresCluster final : public DatabaseCluster<PostgresCluster, AdditionalPostgresSpec, PostgresClusterStatus> {
 public:
  AdditionalPostgresSpec& GetAdditionalPostgresSpec() { return spec.additional; }
  const AdditionalPostgresSpec& GetAdditionalPostgresSpec() const { return spec.additional; }
};
class PostgresClusterList final : public common::TypedResourceList<PostgresClusterList, PostgresCluster> {};

}  // namespace mv::bxrapis::api::databases::v1alpha1
