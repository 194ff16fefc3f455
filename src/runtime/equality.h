// Semantic equality of objects and values, as controllers use it to decide
// whether a write is needed: two values are equal when their JSON forms are,
// except that an absent member, null, an empty list and an empty map count
// as the same (a nil slice equals an empty one), and texts that are both
// RFC 3339 times compare by the instant they name ("...T10:00:00Z" equals
// "...T12:00:00+02:00").
//
//   if (SemanticDeepEqual(old_status, instance.status)) return {};   // nothing to write
//
// Free functions; they touch no shared state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "kube/object.h"

namespace mv::runtime {

bool SemanticEqualJSON(const nlohmann::json& a, const nlohmann::json& b);

// Objects through their JSON trees; an object that cannot be encoded counts
// as different.
bool SemanticDeepEqual(const kube::RuntimeObject& a, const kube::RuntimeObject& b);

}  // namespace mv::runtime
