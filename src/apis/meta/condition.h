// Condition is the standard status condition record, and the helpers that
// keep a list of them: one entry per type; lastTransitionTime moves only when
// the status changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/time.h"
#include "com/json.h"

namespace mv::meta {

inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

struct Condition {
  std::string type;                 // always written
  std::string status;               // "True", "False" or "Unknown"; always written
  int64_t observed_generation = 0;  // observedGeneration, left out when 0
  Time last_transition_time;        // lastTransitionTime, null when unset
  std::string reason;               // always written
  std::string message;              // always written

  bool operator==(const Condition&) const = default;
};
MV_JSON_DECLARE(Condition)

// Adds `condition` or updates the entry of its type. A new entry, or a
// status change, takes the condition's lastTransitionTime, or `now` when it
// has none; otherwise the entry keeps its time. Reason, message and
// observedGeneration are copied. Returns whether anything changed.
bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition, Time now);
bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition);  // now = Time::Now()

// Removes the entry of `type`; returns whether there was one.
bool RemoveStatusCondition(std::vector<Condition>& conditions, std::string_view type);

// The entry of `type`, or nullptr. The pointer is valid until the list changes.
Condition* FindStatusCondition(std::vector<Condition>& conditions, std::string_view type);
const Condition* FindStatusCondition(const std::vector<Condition>& conditions, std::string_view type);

bool IsStatusConditionTrue(const std::vector<Condition>& conditions, std::string_view type);
bool IsStatusConditionFalse(const std::vector<Condition>& conditions, std::string_view type);
bool IsStatusConditionPresentAndEqual(const std::vector<Condition>& conditions, std::string_view type,
                                      std::string_view status);

}  // namespace mv::meta
