/*
 * Maps the infrastructure policy's spec and status to JSON. The two sides use similar keys with
 * different shapes: in a spec placement "cluster" and "datacenter" are strings, while in the
 * status each is a Resource object with an inventory path and a moid. That is why port groups,
 * ranges and placements each have a separate status struct and mapping, and a key added on one
 * side does not appear on the other.
 */
#include "bxr-apis/api/infrastructure/v1alpha1/infrastructure_policy.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Placement inlines this struct, so its keys sit beside "portGroups": datacenter "d" and cluster
// "c" alone give {"datacenter":"d","cluster":"c","portGroups":null}, without "resourcePool" or
// "folder". In the spec, "enabled" has three states (null, true, false), while
// "enableCrossClusterHA" has two and is written even when false. In the status, "resources" has no
// kOmitEmpty but both of its lists do, so a status with nothing set gives {"resources":{}}.
MV_JSON_DEFINE(PlacementResource,
               Field("datacenter", &PlacementResource::datacenter),
               Field("cluster", &PlacementResource::cluster),
               Field("resourcePool", &PlacementResource::resource_pool, kOmitEmpty))

MV_JSON_DEFINE(Placement,
               Inline(&Placement::resource),
               Field("folder", &Placement::folder, kOmitEmpty),
               Field("portGroups", &Placement::port_groups))

MV_JSON_DEFINE(IPRangePortGroup,
               Field("datacenter", &IPRangePortGroup::datacenter),
               Field("name", &IPRangePortGroup::name, kOmitEmpty),
               Field("moid", &IPRangePortGroup::moid, kOmitEmpty))

MV_JSON_DEFINE(IPRange,
               Field("poolName", &IPRange::pool_name),
               Field("portGroups", &IPRange::port_groups))

MV_JSON_DEFINE(InfrastructurePolicySpec,
               Field("description", &InfrastructurePolicySpec::description, kOmitEmpty),
               Field("enabled", &InfrastructurePolicySpec::enabled),
               Field("enableCrossClusterHA", &InfrastructurePolicySpec::enable_cross_cluster_ha),
               Field("placements", &InfrastructurePolicySpec::placements),
               Field("storagePolicies", &InfrastructurePolicySpec::storage_policies),
               Field("vmClasses", &InfrastructurePolicySpec::vm_classes),
               Field("ipRanges", &InfrastructurePolicySpec::ip_ranges))

MV_JSON_DEFINE(Resource,
               Field("inventoryPath", &Resource::inventory_path),
               Field("moid", &Resource::moid))

MV_JSON_DEFINE(IPRangePortGroupStatus,
               Field("datacenter", &IPRangePortGroupStatus::datacenter),
               Field("name", &IPRangePortGroupStatus::name, kOmitEmpty),
               Field("moid", &IPRangePortGroupStatus::moid, kOmitEmpty))

MV_JSON_DEFINE(IPRangeStatus,
               Field("poolName", &IPRangeStatus::pool_name),
               Field("portGroups", &IPRangeStatus::port_groups))

MV_JSON_DEFINE(PlacementStatus,
               Field("cluster", &PlacementStatus::cluster),
               Field("datacenter", &PlacementStatus::datacenter),
               Field("folder", &PlacementStatus::folder),
               Field("portGroups", &PlacementStatus::port_groups),
               Field("resourcePool", &PlacementStatus::resource_pool))

MV_JSON_DEFINE(InfrastructurePolicyResources,
               Field("ipRanges", &InfrastructurePolicyResources::ip_ranges, kOmitEmpty),
               Field("placements", &InfrastructurePolicyResources::placements, kOmitEmpty))

MV_JSON_DEFINE(InfrastructurePolicyStatus,
               Field("conditions", &InfrastructurePolicyStatus::conditions, kOmitEmpty),
               Field("alertLevel", &InfrastructurePolicyStatus::alert_level, kOmitEmpty),
               Field("resources", &InfrastructurePolicyStatus::resources))

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
