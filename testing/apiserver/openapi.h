// The OpenAPI documents a client reads to validate, explain and patch.
//
// v3: the index at /openapi/v3 and one document per group version. They carry what clients look for: every path's operations tagged
// with x-kubernetes-group-version-kind and a fieldValidation parameter (so
// clients validate on the server), and a component schema per kind with the
// list and merge extensions the server itself merges by.
//
// v2: one document at /openapi/v2 of every served kind, as clients up to
// 1.28 read it (in protobuf) for validation, explain, edit and diff: paths
// whose operations carry x-kubernetes-group-version-kind and the dryRun,
// fieldManager and fieldValidation parameters (clients check those before a
// server-side dry run or field validation), and a definition per kind. A v2
// schema cannot keep unknown fields while naming some, and its clients
// refuse any field a schema does not name, so an object that keeps fields it
// does not name (every built-in kind here: their tables describe only
// merging) is given no type and no properties, a nullable value no type.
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

// The v2 document in its JSON form.
nlohmann::json OpenAPIV2(const Discovery& discovery);

// The media type of the v2 document in protobuf as clients ask for it, and
// the dotted spelling, which is also a valid media type (the reply's).
inline constexpr std::string_view kOpenAPIV2Protobuf = "application/com.github.proto-openapi.spec.v2@v1.0+protobuf";
inline constexpr std::string_view kOpenAPIV2ProtobufOld = "application/com.github.proto-openapi.spec.v2.v1.0+protobuf";

// The v2 document (as OpenAPIV2 gives it) encoded as the OpenAPI v2
// Document protobuf message. Vendor extensions, enum values and defaults go
// as their JSON text, which the message carries as YAML.
std::string OpenAPIV2ToProtobuf(const nlohmann::json& doc);

// "io.k8s.api.core.v1.Pod", or the group reversed ("com.example.v1.Gadget").
std::string OpenAPIDefinitionName(const ResourceInfo& r);
// "api/v1" or "apis/<group>/<version>".
std::string OpenAPIGroupVersionPath(const ResourceInfo& r);

}  // namespace mv::testing::apiserver
