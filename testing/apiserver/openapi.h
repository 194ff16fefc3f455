// OpenAPI v3 documents: the index at /openapi/v3 and one document per group
// version. They carry what clients look for: every path's operations tagged
// with x-kubernetes-group-version-kind and a fieldValidation parameter (so
// clients validate on the server), and a component schema per kind with the
// list and merge extensions the server itself merges by.
//
// Built from the current discovery table on each call; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/discovery.h"

namespace mv::testing::apiserver {

// {"paths": {"api/v1": {"serverRelativeURL": "/openapi/v3/api/v1?hash=..."}, ...}}
nlohmann::json OpenAPIIndex(const Discovery& discovery);

// `path` is "api/v1" or "apis/<group>/<version>"; nullopt when not served.
std::optional<nlohmann::json> OpenAPIDocument(const Discovery& discovery, std::string_view path);

}  // namespace mv::testing::apiserver
