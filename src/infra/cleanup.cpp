// The syncer's last step with the entity store: entities left behind by an
// earlier BXR installation, or by clusters that no longer have the BXR.
#include <memory>
#include <optional>
#include <vector>

#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "infra/infrastructure.h"
#include "rde/adapter/steps.h"
#include "rde/client/client.h"
#include "tzlclient/entity.h"

namespace mv::infra {

namespace v1alpha1 = pellix::v1alpha1;
using rde::client::DefinedEntity;

// One kind whose entities carry an infrastructure id.
struct ScopedKind {
  const meta::GroupVersionKind* gvk;
  std::string type;             // listed by the major version
  std::string list_name;        // "mvInfrastructurePolicy", in the list failure
  std::string convert_name;     // "MVInfrastructurePolicy", in the conversion failure
  std::string found_name;       // "mvinfrapolicy", in the other messages
  std::function<std::unique_ptr<kube::Object>()> make;
};

namespace {

const std::vector<ScopedKind>& ScopedKinds() {
  static const std::vector<ScopedKind> kinds = {
      {&v1alpha1::MVInfrastructurePolicyGVK, "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1",
       "mvInfrastructurePolicy", "MVInfrastructurePolicy", "mvinfrapolicy",
       [] { return std::make_unique<v1alpha1::MVInfrastructurePolicy>(); }},
      {&v1alpha1::MVStorageLocationGVK, "urn:pellix:type:zorvane:mvStorageLocation:0.1", "mvStorageLocation",
       "MVStorageLocation", "mvStorageLocation", [] { return std::make_unique<v1alpha1::MVStorageLocation>(); }},
      {&v1alpha1::MVOrgConfigGVK, "urn:pellix:type:zorvane:mvOrgConfig:0.1", "mvOrgConfig", "mvOrgConfig",
       "mvOrgConfig", [] { return std::make_unique<v1alpha1::MVOrgConfig>(); }},
  };
  return kinds;
}

constexpr std::string_view kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1";

// The entity's content as a typed object; null when it does not convert,
// logged once per content: every pass lists it again.
std::unique_ptr<kube::Object> Convert(const DefinedEntity& e, std::unique_ptr<kube::Object> obj,
                                      rde::client::BadEntities& bad, const std::string& message) {
  Result<void> r = e.Entity.has_value() ? obj->FromValue(e.Entity.value()) : Err("entity has no content");
  if (!r) {
    bad.Bad(e, r.error(), message);
    return nullptr;
  }
  bad.Good(e);
  return obj;
}

Error ListError(const meta::GroupVersionKind& gvk, const Error& err, const std::string& what) {
  return Wrap(rde::adapter::FromTZLError(gvk.GroupKind(), "", "", err), what);
}

tzlclient::FilterMap ClusterScope(const std::string& cluster_id) {
  return {{"entity.metadata.annotations." + std::string(rde::adapter::kAnnotationClusterID), cluster_id}};
}

tzlclient::FilterMap Resolved(tzlclient::FilterMap more = {}) {
  more["entityState"] = std::string(tzlclient::kEntityStateResolved);
  return more;
}

// Deletes one stale entity; a failure is logged and left to the next pass.
void DeleteStale(const Context& ctx, rde::client::Client& session, const log::Logger& logger,
                 const std::string& what, const DefinedEntity& e, const std::string& name, std::string_view key,
                 const std::string& value) {
  logger.Info("Found stale " + what + " RDE", "name", name, "id", e.ID, key, value);
  if (auto r = session.DeleteDefinedEntity(ctx, e.ID); !r) {
    logger.Error(r.error(), "Failed to delete stale " + what + " RDE", "name", name, "id", e.ID, key, value);
    return;
  }
  logger.Info("Deleted stale " + what + " RDE", "name", name, "id", e.ID, key, value);
}

const std::string kConvertProvisioning = "Failed to convert entity to MVProvisioning object";

}  // namespace

// Only entities this cluster stamped, and only for another installation: an
// entity without an infrastructure id (the tenant role's) or of another
// provider cluster on a shared platform is never touched.
Result<void> Infrastructure::cleanupScopedKind(const Context& ctx, rde::client::Client& session,
                                               const ScopedKind& k, const std::string& id) {
  auto listed = session.ListDefinedEntities(ctx, k.type, Resolved(ClusterScope(cluster_id_)));
  if (!listed) return Err(ListError(*k.gvk, listed.error(), "failed to list " + k.list_name + " entities"));
  for (const DefinedEntity& e : *listed) {
    auto obj = Convert(e, k.make(), bad_, "Failed to convert entity to " + k.convert_name + " object");
    if (!obj) continue;
    const std::string infra_id = Annotation(*obj, rde::adapter::kAnnotationInfraID);
    if (infra_id.empty() || infra_id == id || Annotation(*obj, rde::adapter::kAnnotationClusterID) != cluster_id_) {
      continue;
    }
    DeleteStale(ctx, session, logger_, k.found_name, e, obj->GetName(), "infraID", infra_id);
  }
  return {};
}

// Only this cluster's: a hub of another cluster may be out of this session's
// sight, or not resolved yet, and neither means that cluster has no BXR.
Result<std::optional<bool>> Infrastructure::hasBXR(const Context& ctx, rde::client::Client& session) {
  tzlclient::FilterMap filters = ClusterScope(cluster_id_);
  filters["entity.spec.solutionType"] = std::string(kBexarHubType);
  auto hubs = session.ListDefinedEntities(ctx, std::string(kProvisioningType), filters);
  if (!hubs) {
    return Err(ListError(v1alpha1::MVProvisioningGVK, hubs.error(), "failed to list bxr mvProvisioning entities"));
  }
  std::vector<std::string> clusters;
  for (const DefinedEntity& e : *hubs) {
    auto obj = Convert(e, std::make_unique<v1alpha1::MVProvisioning>(), bad_, kConvertProvisioning);
    if (!obj) return std::optional<bool>();
    clusters.push_back(Annotation(*obj, rde::adapter::kAnnotationClusterID));
  }
  logger_.V(1).Info("Got existing cluster ids from provider bxr mvProvisioning RDE", "ids", clusters);
  return std::optional<bool>(!hubs->empty());
}

// The platform takes "*" as a wildcard: "BXR*" selects "BXR MySQL" and "BXR
// Postgres".
Result<void> Infrastructure::cleanupDatabaseProvisionings(const Context& ctx, rde::client::Client& session) {
  auto has = hasBXR(ctx, session);
  if (!has) return Err(has.error());
  if (!has->has_value()) {
    logger_.Info("A Bexar Hub provisioning RDE cannot be read, no mvProvisioning RDE is deleted in this pass");
    return {};
  }
  if (**has) return {};
  tzlclient::FilterMap filters = Resolved(ClusterScope(cluster_id_));
  filters["entity.spec.solutionType"] = "BXR*";
  auto dbs = session.ListDefinedEntities(ctx, std::string(kProvisioningType), filters);
  if (!dbs) return Err(ListError(v1alpha1::MVProvisioningGVK, dbs.error(), "failed to list mvProvisioning entities"));
  for (const DefinedEntity& e : *dbs) {
    auto obj = Convert(e, std::make_unique<v1alpha1::MVProvisioning>(), bad_, kConvertProvisioning);
    if (!obj) continue;
    // What the filter chose, checked on the content itself: an entity whose
    // cluster cannot be named is never this cluster's to delete.
    const std::string cluster = Annotation(*obj, rde::adapter::kAnnotationClusterID);
    if (cluster != cluster_id_) continue;
    DeleteStale(ctx, session, logger_, "mvProvisioning", e, obj->GetName(), "clusterID", cluster);
  }
  return {};
}

Result<void> Infrastructure::cleanupStaleRDEs(const Context& ctx, rde::client::Client& session) {
  const std::string id = ID();
  if (id.empty()) return {};
  // Without a cluster id nothing can be told to be this cluster's.
  if (!cluster_id_.empty()) {
    for (const ScopedKind& k : ScopedKinds()) {
      if (auto r = cleanupScopedKind(ctx, session, k, id); !r) return r;
    }
  }
  if (cluster_id_.empty()) return {};
  return cleanupDatabaseProvisionings(ctx, session);
}

}  // namespace mv::infra
