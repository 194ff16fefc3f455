/*
 * Ties the PostgreSQL parts of a cluster's spec and status to their JSON keys. The additional spec
 * shares one object with the common spec through ClusterSpec, and the status places the common
 * status inline, so new keys must differ from the common ones. A cluster built from another source
 * describes it under "basedOn", where continuous recovery nests the replication slot it reads
 * from, while slots offered to others are listed in the spec and reported back in the status.
 */
#include "bxr-apis/api/databases/v1alpha1/postgres_cluster.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// An unset replicas is written as null, which keeps it distinct from an explicit 0, whereas a port
// of 0 is dropped and so cannot be told from an unset one. The TLS record is inline: a secret
// "pg-tls" without a client bundle gives {"secretName":"pg-tls"}, not a second nested "tls".
// Credentials differ in shape as well: a source slot holds a reference object, but a requested
// slot's credentialsRef is a plain string, so the two cannot be exchanged.
MV_JSON_DEFINE(ReplicationSlot,
               Field("user", &ReplicationSlot::user, kOmitEmpty),
               Field("slotName", &ReplicationSlot::slot_name),
               Field("description", &ReplicationSlot::description, kOmitEmpty))

MV_JSON_DEFINE(BasedOnReplicationSlot,
               Field("slotName", &BasedOnReplicationSlot::slot_name),
               Field("hostname", &BasedOnReplicationSlot::hostname),
               Field("port", &BasedOnReplicationSlot::port, kOmitEmpty),
               Field("credentials", &BasedOnReplicationSlot::credentials),
               Field("trustBundle", &BasedOnReplicationSlot::trust_bundle, kOmitEmpty))

MV_JSON_DEFINE(BasedOnContinuousRecovery,
               Field("enabled", &BasedOnContinuousRecovery::enabled, kOmitEmpty),
               Field("replicationSlot", &BasedOnContinuousRecovery::replication_slot))

MV_JSON_DEFINE(PostgresBasedOnParams,
               Field("cluster", &PostgresBasedOnParams::cluster, kOmitEmpty),
               Field("continuousRecovery", &PostgresBasedOnParams::continuous_recovery, kOmitEmpty))

MV_JSON_DEFINE(PostgresTLSConfig,
               Inline(&PostgresTLSConfig::tls),
               Field("clientTrustBundle", &PostgresTLSConfig::client_trust_bundle, kOmitEmpty))

MV_JSON_DEFINE(AdditionalPostgresSpec,
               Field("replicas", &AdditionalPostgresSpec::replicas),
               Field("requestedSharedMemorySize", &AdditionalPostgresSpec::requested_shared_memory_size),
               Field("databaseName", &AdditionalPostgresSpec::database_name, kOmitEmpty),
               Field("adminUsername", &AdditionalPostgresSpec::admin_username, kOmitEmpty),
               Field("adminPasswordRef", &AdditionalPostgresSpec::admin_password_ref, kOmitEmpty),
               Field("hbaRef", &AdditionalPostgresSpec::hba_ref, kOmitEmpty),
               Field("replicationSlots", &AdditionalPostgresSpec::replication_slots, kOmitEmpty),
               Field("basedOn", &AdditionalPostgresSpec::based_on, kOmitEmpty),
               Field("backupConfig", &AdditionalPostgresSpec::backup_config, kOmitEmpty),
               Field("blockDatabaseConnections", &AdditionalPostgresSpec::block_database_connections, kOmitEmpty),
               Field("tls", &AdditionalPostgresSpec::tls, kOmitEmpty))

MV_JSON_DEFINE(RequestedReplicationSlot,
               Field("slotName", &RequestedReplicationSlot::slot_name),
               Field("clientHostname", &RequestedReplicationSlot::client_hostname, kOmitEmpty),
               Field("credentialsRef", &RequestedReplicationSlot::credentials_ref),
               Field("replicationStatus", &RequestedReplicationSlot::replication_status, kOmitEmpty))

MV_JSON_DEFINE(PostgresClusterStatus,
               Inline(&PostgresClusterStatus::common),
               Field("requestedReplicationSlots", &PostgresClusterStatus::requested_replication_slots, kOmitEmpty),
               Field("clientTrustBundleResourceVersion", &PostgresClusterStatus::client_trust_bundle_resource_version,
                     kOmitEmpty),
               Field("postgresSystemID", &PostgresClusterStatus::postgres_system_id, kOmitEmpty))

}  // namespace mv::bxrapis::api::databases::v1alpha1
