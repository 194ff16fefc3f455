/*
 * Ties the MySQL parts of a cluster's spec and status to their JSON keys. ClusterSpec places the
 * additional spec inline beside the common spec, and the status places the common status inline
 * itself, so neither may reuse a common key. The backup configuration embeds the shared one in the
 * same way, which lets CommonBackupConfig hand out the shared part while the JSON stays flat.
 */
#include "bxr-apis/api/databases/v1alpha1/mysql_cluster.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Whether a field carries kOmitEmpty decides how an unset value looks. A backup configuration with
// 7 retention days and nothing else encodes as {"backupRetentionDays":7,"schedules":null}: the
// unset schedules stay visible, the unset uploadChunkSize vanishes. Likewise a false
// syncUsersFromSource is written out but a false supportAsynchReplicas is not, and a cluster
// without replication still shows both replication states as null.
MV_JSON_DEFINE(ClusterConnectionParams,
               Field("endpoints", &ClusterConnectionParams::endpoints),
               Field("credentials", &ClusterConnectionParams::credentials),
               Field("trustBundle", &ClusterConnectionParams::trust_bundle, kOmitEmpty))

MV_JSON_DEFINE(BasedOnReplicationSource,
               Field("clusterConnectionParams", &BasedOnReplicationSource::cluster_connection_params),
               Field("syncUsersFromSource", &BasedOnReplicationSource::sync_users_from_source))

MV_JSON_DEFINE(MySQLBasedOnParams,
               Field("cluster", &MySQLBasedOnParams::cluster, kOmitEmpty),
               Field("replicationSource", &MySQLBasedOnParams::replication_source, kOmitEmpty))

MV_JSON_DEFINE(MySQLBackupConfig,
               Inline(&MySQLBackupConfig::common),
               Field("uploadChunkSize", &MySQLBackupConfig::upload_chunk_size, kOmitEmpty))

MV_JSON_DEFINE(AdditionalMySQLSpec,
               Field("members", &AdditionalMySQLSpec::members),
               Field("basedOn", &AdditionalMySQLSpec::based_on, kOmitEmpty),
               Field("tls", &AdditionalMySQLSpec::tls, kOmitEmpty),
               Field("adminUsername", &AdditionalMySQLSpec::admin_username, kOmitEmpty),
               Field("adminPasswordRef", &AdditionalMySQLSpec::admin_password_ref, kOmitEmpty),
               Field("databaseName", &AdditionalMySQLSpec::database_name, kOmitEmpty),
               Field("backupConfig", &AdditionalMySQLSpec::backup_config, kOmitEmpty),
               Field("supportAsynchReplicas", &AdditionalMySQLSpec::support_asynch_replicas, kOmitEmpty))

MV_JSON_DEFINE(MySQLOutgoingReplicaStatus,
               Field("hostname", &MySQLOutgoingReplicaStatus::hostname),
               Field("replicaUUID", &MySQLOutgoingReplicaStatus::replica_uuid))

MV_JSON_DEFINE(MySQLOutgoingReplicationStatus,
               Field("connectedReplicas", &MySQLOutgoingReplicationStatus::connected_replicas),
               Field("credentialsRef", &MySQLOutgoingReplicationStatus::credentials_ref))

MV_JSON_DEFINE(MySQLIncomingReplicationStatus,
               Field("sourceEndpoint", &MySQLIncomingReplicationStatus::source_endpoint),
               Field("replicaIOState", &MySQLIncomingReplicationStatus::replica_io_state))

MV_JSON_DEFINE(MySQLClusterStatus,
               Inline(&MySQLClusterStatus::common),
               Field("outgoingReplicationStatus", &MySQLClusterStatus::outgoing_replication_status),
               Field("incomingReplicationStatus", &MySQLClusterStatus::incoming_replication_status))

}  // namespace mv::bxrapis::api::databases::v1alpha1
