// VMClass: a size of virtual machine that an infrastructure policy allows,
// addressed by name alone. The infrastructure tracker copies its name and its
// CPU and memory requests into the operator's mirrored policies.
#pragma once

#include <string>

#include "bxr-apis/api/common/status.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

// Quantity texts as the BXR writes them; each left out when empty.
struct ResourceDescription {
  std::string cpu;
  std::string memory;
  bool operator==(const ResourceDescription&) const = default;
};
MV_JSON_DECLARE(ResourceDescription)

struct VMClassSpec {
  ResourceDescription requests;  // always written
  bool operator==(const VMClassSpec&) const = default;
};
MV_JSON_DECLARE(VMClassSpec)

class VMClass final : public common::TypedResource<VMClass, VMClassSpec, common::ConditionsStatus> {};
class VMClassList final : public common::TypedResourceList<VMClassList, VMClass> {};

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
