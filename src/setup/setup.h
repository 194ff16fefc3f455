// What ties the operator to the platform's cluster entities when the entity
// store is on: the preflight (start-up, tenant role) checks that a cluster
// of the platform's cluster provider is the cluster the operator runs in;
// the cluster-entity clean-up and the cluster registration run once each as
// tasks of the manager.
//
//   if (auto r = setup::Preflight(ctx, reader, config, entities); !r) ...   // "check preflight"
//   mgr.Add(RunnableFunc([&](const Context& c) { return setup::SyncMVCluster(c, id, name, entities, org); }));
//
// None keeps state between calls; each may run beside the others.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "apis/pellix/v1alpha1/operator_config.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "rde/client/client.h"

namespace mv::runtime {
class Client;
}

namespace mv::setup {

// Ids of the cluster provider's cluster entities begin so.
inline constexpr std::string_view kCAPTZLClusterPrefix = "urn:pellix:entity:zorvane:captzlCluster";
// The cluster's CA bundle as a pod's service account sees it.
inline constexpr std::string_view kServiceAccountCAFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
// The label of the operator's own installation manifests.
inline constexpr std::string_view kInstallationManifestLabel = "tzl-mv/installation-manifest";
inline constexpr std::string_view kMVClusterListType = "urn:pellix:type:zorvane:mvCluster:0.1";
inline constexpr std::string_view kMVClusterType = "urn:pellix:type:zorvane:mvCluster:0.1.2";

struct PreflightOptions {
  std::string ca_file = std::string(kServiceAccountCAFile);  // the roots the certificates are verified against
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);  // connect and handshake, per address
};

// For a clusterID of a cluster entity: the certificate of one of the
// entity's API endpoints ("status.captzl.clusterApiStatus.apiEndpoints")
// must be one the cluster's Kubernetes service presents. Every endpoint is
// tried (the unreachable ones logged); none matching fails with "no matched
// API endpoint found for the cluster". Any other clusterID passes.
[[nodiscard]] Result<void> Preflight(const Context& ctx, runtime::Client& reader,
                                     const pellix::v1alpha1::OperatorConfig& config, rde::client::Client& entities,
                                     const PreflightOptions& opts = {});

// For a clusterID of a cluster entity: removes the manifests labelled
// "tzl-mv/installation-manifest" from its "spec.yamlSet" (others, malformed
// ones included, stay in order), written under the read's ETag; a 412 is
// retried after `pause`, ten tries in all.
[[nodiscard]] Result<void> ConfigCAPTZLCluster(const Context& ctx, const pellix::v1alpha1::OperatorConfig& config,
                                               rde::client::Client& entities,
                                               Duration pause = Duration::Seconds(3));

// The payload of SyncMVCluster's request for a restart: the stop it causes
// is one the operator asks for, no failure.
struct RestartRequested {};

// Makes sure exactly one MVCluster entity registers the cluster (resolving
// a pending one) and that `tenant_org_id`, when given, may read it. After
// creating the entity it fails with "restart to ensure created MVCluster
// entity: <name> (<id>)", so that the process starts again with it in
// place; two entities fail with "found more than one mvcluster entity".
[[nodiscard]] Result<void> SyncMVCluster(const Context& ctx, const std::string& cluster_id,
                                         const std::string& cluster_name, rde::client::Client& entities,
                                         const std::string& tenant_org_id);

}  // namespace mv::setup
