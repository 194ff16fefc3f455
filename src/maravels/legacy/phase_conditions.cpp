/*
 * Turns the phase an engine reports into at most one "Ready" condition. ReadyFromStatusPhase reads
 * the object, ReadyFromPhase compares the phase with the rule, and NewCondition copies the views
 * into strings the condition owns.
 */
#include "maravels/legacy/phase_conditions.h"

#include <nlohmann/json.hpp>

#include "maravels/legacy/fields.h"

namespace mv::maravels::legacy {

meta::Condition NewCondition(std::string_view type, std::string_view status, std::string_view reason,
                             std::string_view message) {
  meta::Condition c;
  c.type = std::string(type);
  c.status = std::string(status);
  c.reason = std::string(reason);
  c.message = std::string(message);
  return c;
}

meta::Condition ReadyFromPhase(const PhaseRule& rule, std::string_view phase, std::string_view detail) {
  std::string message = std::string(rule.message_prefix) + std::string(phase);
  // The detail is left out here: "Running" gives "Current phase: Running", while "Failed" with
  // detail "disk full" gives "Current phase: Failed, disk full".
  if (phase == rule.running) return NewCondition(kConditionReady, meta::kConditionTrue, rule.available_reason, message);
  if (!detail.empty()) message += ", " + std::string(detail);
  return NewCondition(kConditionReady, meta::kConditionFalse, rule.unavailable_reason, message);
}

std::vector<meta::Condition> ReadyFromStatusPhase(const PhaseRule& rule, const nlohmann::json& obj) {
  const std::string phase = StringOrEmpty(obj, {"status", "phase"});
  // Without a phase nothing is claimed, neither "True" nor "False".
  if (phase.empty()) return {};
  return {ReadyFromPhase(rule, phase, StringOrEmpty(obj, {"status", "message"}))};
}

}  // namespace mv::maravels::legacy
