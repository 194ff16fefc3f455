/*
 * Ties node records to their JSON keys, innermost first: a device, the record that lists devices,
 * then the machine. Only the network field lacks kOmitEmpty, so a default Node encodes as
 * {"network":{}}: the empty device list is dropped, but the record around it stays.
 */
#include "bxr-apis/api/infrastructure/v1alpha1/node.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The quoted string is the wire name, so renaming a C++ member leaves the JSON unchanged.
MV_JSON_DEFINE(NetworkDevice,
               Field("networkName", &NetworkDevice::network_name, kOmitEmpty),
               Field("ipPool", &NetworkDevice::ip_pool, kOmitEmpty))

MV_JSON_DEFINE(NodeNetwork, Field("devices", &NodeNetwork::devices, kOmitEmpty))

MV_JSON_DEFINE(Node,
               Field("vmRole", &Node::vm_role, kOmitEmpty),
               Field("vmName", &Node::vm_name, kOmitEmpty),
               Field("vmMoid", &Node::vm_moid, kOmitEmpty),
               Field("server", &Node::server, kOmitEmpty),
               Field("datacenter", &Node::datacenter, kOmitEmpty),
               Field("folder", &Node::folder, kOmitEmpty),
               Field("datastore", &Node::datastore, kOmitEmpty),
               Field("storagePolicyName", &Node::storage_policy_name, kOmitEmpty),
               Field("resourcePool", &Node::resource_pool, kOmitEmpty),
               Field("host", &Node::host, kOmitEmpty),
               Field("network", &Node::network))

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
