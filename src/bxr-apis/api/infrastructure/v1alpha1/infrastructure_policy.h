// InfrastructurePolicy: where the BXR may place database clusters and which
// storage policies, virtual-machine classes and address ranges they may use.
// Addressed by name alone. The infrastructure tracker mirrors the spec's
// description, enabled, enableCrossClusterHA, storage policies and classes
// into the operator's own infrastructure policies; it reads no status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

// Where a cluster is placed; a database cluster's spec names one as its
// "placementSelector".
struct PlacementResource {
  std::string datacenter;     // always written
  std::string cluster;        // always written
  std::string resource_pool;  // resourcePool; left out when empty
  bool operator==(const PlacementResource&) const = default;
};
MV_JSON_DECLARE(PlacementResource)

struct Placement {
  PlacementResource resource;  // inline
  std::string folder;          // left out when empty
  std::optional<std::vector<std::string>> port_groups;  // portGroups; null when unset
  bool operator==(const Placement&) const = default;
};
MV_JSON_DECLARE(Placement)

struct IPRangePortGroup {
  std::string datacenter;  // always written
  std::string name;        // left out when empty
  std::string moid;        // left out when empty
  bool operator==(const IPRangePortGroup&) const = default;
};
MV_JSON_DECLARE(IPRangePortGroup)

struct IPRange {
  std::string pool_name;  // poolName
  std::optional<std::vector<IPRangePortGroup>> port_groups;  // portGroups; null when unset
  bool operator==(const IPRange&) const = default;
};
MV_JSON_DECLARE(IPRange)

// The lists are written always, null when unset.
struct InfrastructurePolicySpec {
  std::string description;                   // left out when empty
  std::optional<bool> enabled;               // null when unset
  bool enable_cross_cluster_ha = false;      // enableCrossClusterHA; always written
  std::optional<std::vector<Placement>> placements;
  std::optional<std::vector<std::string>> storage_policies;  // storagePolicies
  std::optional<std::vector<common::LocalObjectReference>> vm_classes;  // vmClasses: VMClass names
  std::optional<std::vector<IPRange>> ip_ranges;                        // ipRanges
  bool operator==(const InfrastructurePolicySpec&) const = default;
};
MV_JSON_DECLARE(InfrastructurePolicySpec)

// An inventory object of the virtualisation platform.
struct Resource {
  std::string inventory_path;  // inventoryPath
  std::string moid;
  bool operator==(const Resource&) const = default;
};
MV_JSON_DECLARE(Resource)

struct IPRangePortGroupStatus {
  Resource datacenter;
  std::string name;  // left out when empty
  std::string moid;  // left out when empty
  bool operator==(const IPRangePortGroupStatus&) const = default;
};
MV_JSON_DECLARE(IPRangePortGroupStatus)

struct IPRangeStatus {
  std::string pool_name;  // poolName
  std::optional<std::vector<IPRangePortGroupStatus>> port_groups;  // portGroups; null when unset
  bool operator==(const IPRangeStatus&) const = default;
};
MV_JSON_DECLARE(IPRangeStatus)

struct PlacementStatus {
  Resource cluster;
  Resource datacenter;
  Resource folder;
  std::optional<std::vector<Resource>> port_groups;  // portGroups; null when unset
  Resource resource_pool;                            // resourcePool
  bool operator==(const PlacementStatus&) const = default;
};
MV_JSON_DECLARE(PlacementStatus)

// Both lists are left out when empty.
struct InfrastructurePolicyResources {
  std::vector<IPRangeStatus> ip_ranges;     // ipRanges
  std::vector<PlacementStatus> placements;
  bool operator==(const InfrastructurePolicyResources&) const = default;
};
MV_JSON_DECLARE(InfrastructurePolicyResources)

struct InfrastructurePolicyStatus {
  std::vector<meta::Condition> conditions;  // left out when empty
  std::string alert_level;                  // alertLevel; left out when empty
  InfrastructurePolicyResources resources;  // always written
  bool operator==(const InfrastructurePolicyStatus&) const = default;
};
MV_JSON_DECLARE(InfrastructurePolicyStatus)

class InfrastructurePolicy final
    : public common::TypedResource<InfrastructurePolicy, InfrastructurePolicySpec, InfrastructurePolicyStatus> {};
class InfrastructurePolicyList final
    : public common::TypedResourceList<InfrastructurePolicyList, InfrastructurePolicy> {};

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
