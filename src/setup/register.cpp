/*
 * Looks up the entity that registers a cluster and brings it to a usable state, or creates it.
 * SyncMVCluster searches by the cluster id annotation and then takes one of two paths: an existing
 * entity is resolved if pending and shared if the grant is missing, and a new one is created,
 * resolved, shared and followed by a request to restart. Since each run starts from the listing,
 * one that stopped after creating the entity is picked up by the next.
 */
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/group_version.h"
#include "com/time.h"
#include "rde/adapter/steps.h"
#include "setup/setup.h"
#include "tzlclient/access.h"
#include "tzlclient/paging.h"

namespace mv::setup {

namespace {

namespace v1alpha1 = pellix::v1alpha1;

// All three must agree: the kind of grant, the organisation and the exact level. A grant of
// another level does not count, and a read-only one is then added beside it.
bool GrantsRead(const tzlclient::AccessControl& g, const std::string& org) {
  return g.GrantType == tzlclient::kMembershipAccessControlGrant && g.MemberID == org &&
         g.AccessLevelID == tzlclient::kAccessLevelReadOnly;
}

Result<void> ShareReadOnly(const Context& ctx, rde::client::Client& entities, const std::string& id,
                           const std::string& org) {
  auto made = entities.CreateEntityAccessControlGrant(ctx, id, std::string(tzlclient::kMembershipAccessControlGrant),
                                                      std::string(tzlclient::kAccessLevelReadOnly), org);
  if (!made) return Err(Wrap(made.error(), "failed to share readonly to org for MVCluster"));
  return {};
}

}  // namespace

Result<void> SyncMVCluster(const Context& ctx, const std::string& cluster_id, const std::string& cluster_name,
                           rde::client::Client& entities, const std::string& tenant_org_id) {
  auto listed = entities.ListDefinedEntities(
      ctx, std::string(kMVClusterListType),
      {{"entity.metadata.annotations." + std::string(rde::adapter::kAnnotationClusterID), cluster_id}});
  if (!listed) return Err(Wrap(listed.error(), "failed to list entities"));
  // Checked before anything is changed, since nothing here tells which of several entities is the
  // right one.
  if (listed->size() > 1) return Err("found more than one mvcluster entity");

  if (listed->size() == 1) {
    const rde::client::DefinedEntity& e = listed->front();
    if (e.EntityState == tzlclient::kEntityStatePreCreated) {
      auto resolved = entities.ResolveDefinedEntity(ctx, e.ID);
      if (!resolved) return Err(Wrap(resolved.error(), "failed to resolve entity"));
      // Resolving can succeed as a call and still leave the entity in the error state, so the
      // returned state is checked too.
      if (resolved->EntityState == tzlclient::kEntityStateResolutionError) return Err("mvcluster entity resolved error");
    } else if (e.EntityState == tzlclient::kEntityStateResolutionError) {
      return Err("mvcluster entity resolved error");
    }
    // Without a tenant organisation there is nobody to share with, and the grants are not even
    // read.
    if (tenant_org_id.empty()) return {};
    auto grants = entities.GetEntityAccessControlGrants(ctx, e.ID);
    if (!grants) return Err(Wrap(grants.error(), "failed to query entity access control list"));
    for (const auto& g : *grants) {
      if (GrantsRead(g, tenant_org_id)) return {};
    }
    return ShareReadOnly(ctx, entities, e.ID, tenant_org_id);
  }

  nlohmann::json content = {
      {"apiVersion", v1alpha1::GroupVersion.group + "/" + v1alpha1::GroupVersion.version},
      {"kind", v1alpha1::MVClusterGVK.kind},
      {"metadata",
       {{"name", cluster_name},
        {"creationTimestamp", Time::Now().RFC3339()},
        {"annotations",
         {{std::string(rde::adapter::kAnnotationClusterID), cluster_id},
          {std::string(rde::adapter::kAnnotationClusterName), cluster_name}}}}}};
  rde::client::DefinedEntity de;
  de.Name = cluster_name;
  de.Entity = tzlclient::JSONObject(std::move(content));
  auto created = rde::client::CreateAndResolveDefinedEntity(ctx, entities, std::string(kMVClusterType), de);
  if (!created) return Err(Wrap(created.error(), "failed to create MVCluster entity"));
  if (!tenant_org_id.empty()) {
    // On failure the plain error is returned without the restart payload; the entity exists by
    // then, and a later run adds the grant.
    if (auto r = ShareReadOnly(ctx, entities, created->ID, tenant_org_id); !r) return r;
  }
  // Success on this path is reported as an error too. The RestartRequested payload lets the caller
  // tell it from a failure.
  return Err(Error::WithPayload("restart to ensure created MVCluster entity: " + cluster_name + " (" + created->ID + ")",
                                RestartRequested{}));
}

}  // namespace mv::setup
