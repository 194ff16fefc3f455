// Conditions of an instance derived from the phase an engine reports. The
// drivers return them without observed generation or transition time; the
// instance controller stamps them when it merges them into the instance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/condition.h"

namespace mv::maravels::legacy {

inline constexpr std::string_view kConditionReady = "Ready";
inline constexpr std::string_view kConditionReconcileSucceeded = "ReconcileSucceeded";

// A condition without generation or time.
meta::Condition NewCondition(std::string_view type, std::string_view status, std::string_view reason,
                             std::string_view message);

// How one engine names its phases.
struct PhaseRule {
  std::string_view running;             // the one phase that means available (exact, case matters)
  std::string_view available_reason;    // reason of "Ready" "True"
  std::string_view unavailable_reason;  // reason of "Ready" "False"
  std::string_view message_prefix = "Current phase: ";
};

// "Ready": "True" with the available reason when `phase` is the rule's
// running phase, otherwise "False" with the unavailable reason; the message is
// the prefix and the phase, followed, when not available and `detail` is not
// empty, by ", " and `detail`.
meta::Condition ReadyFromPhase(const PhaseRule& rule, std::string_view phase, std::string_view detail = {});

// "Ready" from the engine object's status.phase with status.message as the
// detail; none while it reports no phase.
std::vector<meta::Condition> ReadyFromStatusPhase(const PhaseRule& rule, const nlohmann::json& obj);

}  // namespace mv::maravels::legacy
