// The three patch formats PATCH requests carry besides apply:
// - JSON merge patch (application/merge-patch+json, RFC 7386);
// - JSON patch (application/json-patch+json, RFC 6902);
// - strategic merge patch (application/strategic-merge-patch+json): merge
//   patch, except that lists the schema keys are merged by their merge key,
//   sets are merged by value, and the directives $patch (replace, delete,
//   merge), $retainKeys, $deleteFromPrimitiveList/<field> and
//   $setElementOrder/<field> are honoured. Lists without a known strategy are
//   replaced, as in a merge patch.
//
// A patch that is not well formed is 400 BadRequest; one that does not apply
// (a failed "test", a missing path) is 422 Invalid. Pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "apiserver/schema.h"
#include "com/error.h"

namespace mv::testing::apiserver {

[[nodiscard]] Result<nlohmann::json> ApplyMergePatch(const nlohmann::json& target, const nlohmann::json& patch);
[[nodiscard]] Result<nlohmann::json> ApplyJSONPatch(const nlohmann::json& target, const nlohmann::json& patch);
[[nodiscard]] Result<nlohmann::json> ApplyStrategicMergePatch(const nlohmann::json& target,
                                                              const nlohmann::json& patch, const Schema* schema);

}  // namespace mv::testing::apiserver
