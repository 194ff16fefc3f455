// MVInfrastructurePolicy: the cluster-wide mirror of one BXR infrastructure
// policy (storage policies, VM classes, high availability), published to
// tenant organisations. The infrastructure tracker writes it; its status is
// rebuilt whole each time the policy is copied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// Every member is written: empty lists and an unset `enabled` as null.
struct MVInfrastructurePolicySpec {
  std::vector<std::string> storage_policies;
  std::optional<bool> enabled;
  bool enable_cross_cluster_ha = false;
  std::vector<std::string> vm_classes;
  std::string description;
  bool operator==(const MVInfrastructurePolicySpec&) const = default;
};
MV_JSON_DECLARE(MVInfrastructurePolicySpec)

// Every member is omitted when empty; cpu and memory are empty for a class
// the BXR does not know.
struct VMClassStatus {
  std::string name;
  std::string cpu;     // quantity text as the BXR states it
  std::string memory;  // quantity text; readers take it as gibibytes
  bool operator==(const VMClassStatus&) const = default;
};
MV_JSON_DECLARE(VMClassStatus)

struct MVInfrastructurePolicyStatus {
  // Omitted when empty; one entry per spec.vmClasses name, in its order.
  std::vector<VMClassStatus> vm_classes;
  bool operator==(const MVInfrastructurePolicyStatus&) const = default;
};
MV_JSON_DECLARE(MVInfrastructurePolicyStatus)

class MVInfrastructurePolicy : public kube::TypedObject<MVInfrastructurePolicy, &MVInfrastructurePolicyGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVInfrastructurePolicySpec spec;
  MVInfrastructurePolicyStatus status;
  bool operator==(const MVInfrastructurePolicy&) const = default;
};
MV_JSON_DECLARE(MVInfrastructurePolicy)

class MVInfrastructurePolicyList
    : public kube::TypedList<MVInfrastructurePolicyList, MVInfrastructurePolicy, &MVInfrastructurePolicyListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVInfrastructurePolicy>> items;  // null until filled
  bool operator==(const MVInfrastructurePolicyList&) const = default;
};
MV_JSON_DECLARE(MVInfrastructurePolicyList)

}  // namespace mv::pellix::v1alpha1
