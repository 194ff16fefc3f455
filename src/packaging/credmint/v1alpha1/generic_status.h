// GenericStatus is how the secret-export controller reports on its objects:
// the generation it last observed, its conditions and a short description.
// The kinds of both secret groups inline it into their status. Condition
// "type" and "status" are the controller's texts.
//
// JSON: "observedGeneration", "conditions" (null when absent, [] when
// present and empty) and "friendlyDescription" are always written; a
// condition's "reason" and "message" are left out when empty.
//
// LocalObjectReference names an object in the same namespace; its "name" is
// left out when empty, so an empty one is written as {}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com/json.h"

namespace mv::packaging::credmint::v1alpha1 {

using ConditionType = std::string;

struct Condition {
  ConditionType type;   // always
  std::string status;   // "True", "False" or "Unknown"; always
  std::string reason;   // omit
  std::string message;  // omit
  bool operator==(const Condition&) const = default;
};
MV_JSON_DECLARE(Condition)

struct GenericStatus {
  int64_t observed_generation = 0;                   // always
  std::optional<std::vector<Condition>> conditions;  // always
  std::string friendly_description;                  // always
  bool operator==(const GenericStatus&) const = default;
};
MV_JSON_DECLARE(GenericStatus)

struct LocalObjectReference {
  std::string name;  // omit
  bool operator==(const LocalObjectReference&) const = default;
};
MV_JSON_DECLARE(LocalObjectReference)

}  // namespace mv::packaging::credmint::v1alpha1
