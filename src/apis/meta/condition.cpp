/*
 * Keeps a list of conditions keyed by type and defines their JSON form. Setting and the status
 * tests go through FindStatusCondition, a linear scan that stops at the first match; removal does
 * its own scan and drops each match. One entry per type holds as long as entries are added through
 * SetStatusCondition.
 */
#include "apis/meta/condition.h"

#include <algorithm>

namespace mv::meta {

namespace {
// Used by the status field's definition below; SetStatusCondition does not compare against this
// list.
const std::string_view kConditionStatuses[] = {kConditionTrue, kConditionFalse, kConditionUnknown};
}  // namespace

MV_JSON_DEFINE(Condition,
               json::Field("type", &Condition::type, json::kRequired),
               json::Field("status", &Condition::status, json::kRequired, kConditionStatuses),
               json::Field("observedGeneration", &Condition::observed_generation, json::kOmitEmpty),
               json::Field("lastTransitionTime", &Condition::last_transition_time),
               json::Field("reason", &Condition::reason, json::kRequired),
               json::Field("message", &Condition::message, json::kRequired))

bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition, Time now) {
  // Points into the vector, so nothing may be inserted or erased while the updates below write
  // through it.
  Condition* existing = FindStatusCondition(conditions, condition.type);
  if (existing == nullptr) {
    Condition added = condition;
    if (added.last_transition_time.IsZero()) added.last_transition_time = now;
    conditions.push_back(std::move(added));
    return true;
  }
  bool changed = false;
  // Compared first and apart from the rest, since only this branch touches the time. A stored
  // "False" at 1000 that is set to "False" at 2000 keeps 1000, and the differing time alone does
  // not count as a change.
  if (existing->status != condition.status) {
    existing->status = condition.status;
    existing->last_transition_time = condition.last_transition_time.IsZero() ? now : condition.last_transition_time;
    changed = true;
  }
  if (existing->reason != condition.reason) {
    existing->reason = condition.reason;
    changed = true;
  }
  if (existing->message != condition.message) {
    existing->message = condition.message;
    changed = true;
  }
  if (existing->observed_generation != condition.observed_generation) {
    existing->observed_generation = condition.observed_generation;
    changed = true;
  }
  return changed;
}

bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition) {
  return SetStatusCondition(conditions, condition, Time::Now());
}

bool RemoveStatusCondition(std::vector<Condition>& conditions, std::string_view type) {
  // The kept entries move forward in their old order; the end iterator comes back when nothing
  // matched.
  auto it = std::remove_if(conditions.begin(), conditions.end(), [&](const Condition& c) { return c.type == type; });
  if (it == conditions.end()) return false;
  conditions.erase(it, conditions.end());
  return true;
}

Condition* FindStatusCondition(std::vector<Condition>& conditions, std::string_view type) {
  for (auto& c : conditions) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

const Condition* FindStatusCondition(const std::vector<Condition>& conditions, std::string_view type) {
  for (const auto& c : conditions) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// An absent type gives false whatever the status asked for, so a false answer does not tell
// "absent" from "another status".
bool IsStatusConditionPresentAndEqual(const std::vector<Condition>& conditions, std::string_view type,
                                      std::string_view status) {
  const Condition* c = FindStatusCondition(conditions, type);
  return c != nullptr && c->status == status;
}

bool IsStatusConditionTrue(const std::vector<Condition>& conditions, std::string_view type) {
  return IsStatusConditionPresentAndEqual(conditions, type, kConditionTrue);
}

bool IsStatusConditionFalse(const std::vector<Condition>& conditions, std::string_view type) {
  return IsStatusConditionPresentAndEqual(conditions, type, kConditionFalse);
}

}  // namespace mv::meta
