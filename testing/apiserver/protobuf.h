// Kubernetes protobuf request bodies ("application/vnd.kubernetes.protobuf"),
// as kubectl's generators send built-in kinds (create namespace, secret,
// configmap, serviceaccount): the "k8s\0" envelope around the typed message,
// decoded into the same JSON object a JSON body gives, with Go's JSON rules
// (empty fields left out, bytes as base64, times as RFC 3339 text).
//
// Only the kinds listed in the decoder are known: another kind is refused with
// 415, so the client can send JSON instead. Fields the decoder does not know
// are skipped, as a protobuf reader does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/error.h"

namespace mv::testing::apiserver {

inline constexpr std::string_view kProtobufMediaType = "application/vnd.kubernetes.protobuf";

// The body as a JSON object with apiVersion and kind. A body that is not a
// well-formed envelope or message is a 400 BadRequest; a kind without a
// decoder is a 415 UnsupportedMediaType. `duplicates` (may be null) collects
// the paths of map keys that appear twice ("data.password"), as the JSON
// reader does for repeated keys.
Result<nlohmann::json> DecodeProtobuf(std::string_view body, std::vector<std::string>* duplicates);

}  // namespace mv::testing::apiserver
