// Discovery is the server's table of served resources: the built-in kinds,
// pod metrics, and every version of every established CustomResourceDefinition.
// It answers the lookups the HTTP layer and the store make (by resource or by
// kind) and renders the discovery documents: the legacy APIVersions,
// APIGroupList, APIGroup and APIResourceList replies and the aggregated
// APIGroupDiscoveryList (apidiscovery.k8s.io/v2).
//
// Thread-safe: lookups take a shared lock; ApplyCRD/RemoveCRD swap entries
// under the exclusive lock, so a CRD write is visible to the next request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/schema.h"
#include "apiserver/table.h"
#include "com/error.h"

namespace mv::testing::apiserver {

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
};

// How a resource's names are validated.
enum class NameRule { kSubdomain, kLabel, kPathSegment };

struct ResourceInfo {
  std::string group;
  std::string version;
  std::string resource;  // plural
  std::string singular;
  std::string kind;
  std::string list_kind;
  bool namespaced = true;
  bool has_status = false;      // a status subresource is served
  bool has_generation = false;  // metadata.generation is kept
  bool read_only = false;       // get/list only (pod metrics)
  bool custom = false;          // served from a CustomResourceDefinition
  std::string storage_version;  // the version objects are stored at
  NameRule name_rule = NameRule::kSubdomain;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  std::vector<PrinterColumn> printer_columns;  // a definition's, for the Table form; empty: Name and Age
  SchemaPtr schema;  // never null

  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  // "pods" or "deployments.apps", as status messages name resources.
  std::string QualifiedResource() const { return group.empty() ? resource : resource + "." + group; }
  // The key objects of this resource are stored under, across versions.
  std::string StoreKey() const { return group + "/" + resource; }
  std::vector<std::string> Verbs() const;
};

using ResourceInfoPtr = std::shared_ptr<const ResourceInfo>;

class Discovery {
 public:
  Discovery();

  ResourceInfoPtr Lookup(std::string_view group, std::string_view version, std::string_view resource) const;
  ResourceInfoPtr LookupKind(std::string_view group, std::string_view version, std::string_view kind) const;
  // Any served version of group/resource (the storage one first).
  ResourceInfoPtr LookupAnyVersion(std::string_view group, std::string_view resource) const;
  // Every served resource, one entry per version.
  std::vector<ResourceInfoPtr> All() const;
  // The served versions of a group, preferred first; empty when unknown.
  std::vector<std::string> GroupVersions(std::string_view group) const;

  // Serves (or re-serves) the versions a CustomResourceDefinition declares.
  // The definition must already be valid (see ValidateCRD).
  [[nodiscard]] Result<void> ApplyCRD(const nlohmann::json& crd);
  // Stops serving the definition's resource.
  void RemoveCRD(const nlohmann::json& crd);

  nlohmann::json ApiVersions(const std::string& server_address) const;  // /api
  nlohmann::json ApiGroupList() const;                                  // /apis
  std::optional<nlohmann::json> ApiGroup(std::string_view group) const;  // /apis/<group>
  std::optional<nlohmann::json> ResourceList(std::string_view group, std::string_view version) const;
  // Aggregated discovery: the core group (/api) or every other group (/apis).
  nlohmann::json AggregatedDiscovery(bool core) const;

 private:
  struct GroupEntry {
    std::vector<std::string> versions;  // preferred first
    std::vector<ResourceInfoPtr> resources;
  };
  void AddLocked(ResourceInfoPtr info);
  std::vector<std::string> GroupOrderLocked() const;

  mutable std::shared_mutex mu_;  // guards the fields below
  std::map<std::string, GroupEntry> groups_;
  std::vector<std::string> group_order_;  // built-ins in registration order, then CRD groups
};

// Checks a CustomResourceDefinition the way the server does before serving
// it: names, group, scope, versions (exactly one storage version) and the
// schemas; returns 422 Invalid with the causes.
[[nodiscard]] Result<void> ValidateCRD(const nlohmann::json& crd);

}  // namespace mv::testing::apiserver
