// GenericStatus is how the package-installation controller reports on the
// objects it reconciles (applications, package installs, package
// repositories): the generation it last observed, its conditions, a short
// description and, on failure, a useful error message. It is inlined into
// each status.
//
// Of the conditions the system reads only those with status "True":
// "Reconciling" (a pass is under way), "ReconcileSucceeded" (the last pass
// succeeded) and "ReconcileFailed" (it failed; the message says why). A
// non-empty useful error message reports a failure whatever they say.
//
// JSON: "observedGeneration", "conditions" and "friendlyDescription" are
// always written (no conditions as null, a present empty list as []);
// "usefulErrorMessage", a condition's "reason" and "message" are left out
// when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/json.h"

namespace mv::packaging::plimctrl::v1alpha1 {

using ConditionType = std::string;

inline constexpr std::string_view kReconciling = "Reconciling";
inline constexpr std::string_view kReconcileSucceeded = "ReconcileSucceeded";
inline constexpr std::string_view kReconcileFailed = "ReconcileFailed";

inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

struct Condition {
  ConditionType type;   // always
  std::string status;   // "True", "False" or "Unknown"; always
  std::string reason;   // omit
  std::string message;  // omit; of a failure condition, why
  bool operator==(const Condition&) const = default;
};
MV_JSON_DECLARE(Condition)

struct GenericStatus {
  int64_t observed_generation = 0;                   // always
  std::optional<std::vector<Condition>> conditions;  // always
  std::string friendly_description;                  // always
  std::string useful_error_message;                  // omit; non-empty means failure

  // Whether a condition of `type` with status "True" is among the conditions.
  bool HasTrueCondition(std::string_view type) const;

  bool operator==(const GenericStatus&) const = default;
};
MV_JSON_DECLARE(GenericStatus)

}  // namespace mv::packaging::plimctrl::v1alpha1
