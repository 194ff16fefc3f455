/*
 * Ties the condition and status records to their JSON keys and answers whether a condition
 * currently holds. The field tables decide both the order of the written members and which are
 * dropped when empty.
 */
#include "packaging/plimctrl/v1alpha1/generic_status.h"

namespace mv::packaging::plimctrl::v1alpha1 {

MV_JSON_DEFINE(Condition,
               json::Field("type", &Condition::type),
               json::Field("status", &Condition::status),
               json::Field("reason", &Condition::reason, json::kOmitEmpty),
               json::Field("message", &Condition::message, json::kOmitEmpty))

MV_JSON_DEFINE(GenericStatus,
               json::Field("observedGeneration", &GenericStatus::observed_generation),
               json::Field("conditions", &GenericStatus::conditions),
               json::Field("friendlyDescription", &GenericStatus::friendly_description),
               json::Field("usefulErrorMessage", &GenericStatus::useful_error_message, json::kOmitEmpty))

bool GenericStatus::HasTrueCondition(std::string_view type) const {
  // An absent list has no conditions, and dereferencing it would be undefined.
  if (!conditions) return false;
  for (const auto& c : *conditions) {
    // A "False" entry does not end the search.
    if (c.type == type && c.status == kConditionTrue) return true;
  }
  return false;
}

}  // namespace mv::packaging::plimctrl::v1alpha1
