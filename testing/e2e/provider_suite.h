// What the end-to-end tests of the operator with the entity store share: the
// cluster's registration as a first start leaves it on the platform, the
// sample configuration's edits for the provider role and a reader of texts
// in the platform's entities.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tzl/state.h"

namespace mv::testing::e2e {

using ConfigEdits = std::vector<std::pair<std::string, std::string>>;

// Adds the resolved MVCluster entity whose metadata is `metadata` to `org`
// and returns its id.
inline std::string AddResolvedMVCluster(tzl::State &s, const std::string &org, nlohmann::json metadata) {
  const std::string id = s.AddEntity("urn:pellix:type:zorvane:mvCluster:0.1.2", "mvcluster",
                                     {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                      {"kind", "MVCluster"},
                                      {"metadata", std::move(metadata)}},
                                     org);
  s.entities.at(id).state = "RESOLVED";
  return id;
}

// Adds the resolved MVCluster entity of `cluster_id` to `org`, so that the
// operator starts as it does after its first registration.
inline void AddRegisteredCluster(tzl::State &s, const std::string &org,
                                 const std::string &cluster_id) {
  AddResolvedMVCluster(s, org, {{"name", "mvcluster"}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster_id}}}});
}

// The tenant role's start: the cluster's own entity (whose virtual data
// centre metering reads) and its registration, named, dated and owned by
// `owner` as a first start of the operator leaves it.
inline void AddRegisteredTenantCluster(tzl::State& s, const std::string& org, const std::string& owner,
                                       const std::string& cluster_id) {
  s.AddClusterEntity(cluster_id, cluster_id, org);
  const std::string id = AddResolvedMVCluster(
      s, org,
      {{"name", "mvcluster"},
       {"creationTimestamp", "2026-01-01T00:00:00Z"},
       {"annotations", {{"tzl-mv-meta/cluster-id", cluster_id}, {"tzl-mv-meta/cluster-name", "mvcluster"}}}});
  s.entities.at(id).owner_id = owner;
}

// The sample configuration's edits for the provider role with the entity
// store at `tzl_url`; a non-empty `infra_id` fixes the infrastructure id.
// `more` follows.
inline ConfigEdits ProviderEdits(const std::string &cluster_id,
                                 const std::string &tzl_url,
                                 const std::string &infra_id,
                                 ConfigEdits more) {
  ConfigEdits edits = {{"clusterID: \"\"", "clusterID: " + cluster_id}};
  if (!infra_id.empty())
    edits.push_back({"infraID: \"\"", "infraID: " + infra_id});
  edits.push_back({"provider: false", "provider: true"});
  edits.push_back({"url: https://127.0.0.1:8443", "url: " + tzl_url});
  edits.push_back({"  enabled: false", "  enabled: true"});
  for (auto &e : more)
    edits.push_back(std::move(e));
  return edits;
}

// The text at `path`; "" when any step is missing or of another type.
inline std::string Text(const nlohmann::json &j,
                        std::initializer_list<const char *> path) {
  const nlohmann::json *cur = &j;
  for (const char *key : path) {
    if (!cur->is_object() || !cur->contains(key))
      return "";
    cur = &(*cur)[key];
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

} // namespace mv::testing::e2e
