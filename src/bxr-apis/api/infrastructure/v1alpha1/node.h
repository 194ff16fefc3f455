// Node: one virtual machine of a database cluster, as a cluster's status
// "nodes" reports it. The operator reads none of its members.
#pragma once

#include <string>
#include <vector>

#include "com/json.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

struct NetworkDevice {
  std::string network_name;  // networkName; left out when empty
  std::string ip_pool;       // ipPool; left out when empty
  bool operator==(const NetworkDevice&) const = default;
};
MV_JSON_DECLARE(NetworkDevice)

struct NodeNetwork {
  std::vector<NetworkDevice> devices;  // left out when empty
  bool operator==(const NodeNetwork&) const = default;
};
MV_JSON_DECLARE(NodeNetwork)

// Every string is left out when empty; "network" is always written.
struct Node {
  std::string vm_role;  // vmRole: a VMRole of the BXR
  std::string vm_name;  // vmName
  std::string vm_moid;  // vmMoid
  std::string server;
  std::string datacenter;
  std::string folder;
  std::string datastore;
  std::string storage_policy_name;  // storagePolicyName
  std::string resource_pool;        // resourcePool
  std::string host;
  NodeNetwork network;
  bool operator==(const Node&) const = default;
};
MV_JSON_DECLARE(Node)

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
