/*
 * Decides whether the configured cluster entity describes the cluster the operator runs in, by
 * looking for a certificate fingerprint common to both sides. The service's fingerprints are
 * gathered once, then the entity's endpoints are dialled in list order until one matches. Failing
 * to obtain either side ends the check with that error, while one unusable endpoint costs just
 * itself.
 */
#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "setup/fingerprint.h"
#include "setup/setup.h"

namespace mv::setup {

namespace {

// The endpoint list of a cluster entity's content, or the reason there is none.
Result<const nlohmann::json*> APIEndpoints(const nlohmann::json& content) {
  static const nlohmann::json::json_pointer kPath("/status/captzl/clusterApiStatus/apiEndpoints");
  const bool found = content.is_object() && content.contains(kPath);
  std::string problem = "<nil>";
  if (found) {
    const nlohmann::json& list = content[kPath];
    // The pointer leads into content, so the caller must keep that value alive while it uses the
    // list.
    if (list.is_array() && !list.empty()) return &list;
    // An empty list leaves the problem at "<nil>" and reads "found true"; a missing path reads
    // "found false".
    if (!list.is_array()) problem = "apiEndpoints is not a list";
  }
  return Err(std::string("couldn't find apiEndpoints status in CAPTZLCluster, found ") + (found ? "true" : "false") +
             ", error: " + problem + ", apiEndpoints 0");
}

}  // namespace

Result<void> Preflight(const Context& ctx, runtime::Client& reader, const pellix::v1alpha1::OperatorConfig& config,
                       rde::client::Client& entities, const PreflightOptions& opts) {
  const log::Logger logger = log::Log.WithName("setup");
  const std::string& id = config.cluster_id;
  if (!std::string_view(id).starts_with(kCAPTZLClusterPrefix)) {
    logger.Info("Not a CAPTZLCluster, skip preflight check", "id", id);
    return {};
  }
  auto service = KubernetesServiceFingerprints(ctx, reader, opts.ca_file, opts.dial_timeout);
  if (!service) return Err(service.error());
  auto cluster = entities.GetDefinedEntity(ctx, id);
  if (!cluster) return Err(cluster.error());
  // Named and kept to the end of the function, because endpoints points into it.
  const nlohmann::json content = cluster->Entity.has_value() ? cluster->Entity.value() : nlohmann::json();
  auto endpoints = APIEndpoints(content);
  if (!endpoints) return Err(endpoints.error());

  for (const nlohmann::json& ep : **endpoints) {
    if (!ep.is_object() || !ep.contains("host") || !ep["host"].is_string() || !ep.contains("port") ||
        !ep["port"].is_number()) {
      continue;
    }
    const std::string host = ep["host"].get<std::string>();
    // Going through double accepts 6443 and 6443.0 alike; a port written as text was passed over
    // above.
    const int port = static_cast<int>(ep["port"].get<double>());
    auto fp = ServerFingerprint(host, port, opts.ca_file, opts.dial_timeout);
    if (!fp) {
      // A later endpoint may still be the one this cluster serves.
      logger.Error(fp.error(), "Failed to get certificate of cluster API endpoint", "host", host, "port", port);
      continue;
    }
    // One match is enough, and the remaining endpoints are not dialled. An empty service set
    // matches nothing, so the check then fails.
    if (service->contains(*fp)) {
      logger.Info("Preflight check passed");
      return {};
    }
    logger.Info("Fingerprint of cluster API endpoint and Kubernetes Service are not match", "fingerprint", *fp);
  }
  return Err("no matched API endpoint found for the cluster");
}

}  // namespace mv::setup
