// Validation holds the object checks the server makes on every write: name
// and namespace rules, label syntax, apiVersion/kind against the endpoint, and
// the per-kind rules that a cluster enforces (immutable fields, Secret data,
// RoleBinding roleRef). The checks return Kubernetes status errors (400 for
// a body that is not the right kind of object, 422 Invalid with causes).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/discovery.h"
#include "com/error.h"

namespace mv::testing::apiserver {

bool IsDNS1123Label(std::string_view s);
bool IsDNS1123Subdomain(std::string_view s);
// A label or annotation key: an optional DNS subdomain prefix and "/", then a
// name of up to 63 characters of alphanumerics, '-', '_' and '.'.
bool IsQualifiedName(std::string_view s);
bool IsLabelValue(std::string_view s);

// The message that says why `name` breaks `rule`, or "" when it is valid.
std::string NameProblem(NameRule rule, std::string_view name);

// Checks the body's apiVersion and kind against the endpoint (filling them
// when absent) and that the body is a JSON object.
[[nodiscard]] Result<void> CheckTypeMeta(const ResourceInfo& info, nlohmann::json& obj);

// The decoding a real server does before any other check, for the built-in
// kinds whose maps clients get wrong: Secret data and stringData, ConfigMap
// data and binaryData must be maps of strings (byte strings in base64);
// 400 BadRequest otherwise.
[[nodiscard]] Result<void> CheckDecoding(const ResourceInfo& info, const nlohmann::json& obj);

// The metadata and per-kind rules for a new object (`old` null) or a change
// of `old` into `obj`; 422 Invalid with every cause found.
[[nodiscard]] Result<void> ValidateObject(const ResourceInfo& info, const nlohmann::json& obj, const nlohmann::json* old);

}  // namespace mv::testing::apiserver
