// The decoding of the API server's replies into objects, shared by every
// operation of the client (and measured by the list-decoding benchmark).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"
#include "kube/object.h"

namespace mv::kube::client {

// The reply body as a JSON object; anything else is an error.
[[nodiscard]] Result<nlohmann::json> ParseReply(std::string_view body);

// Fills `obj` from a reply body (straight from the text for a typed kind). The object is reset first, so it holds the
// reply alone; when the body does not parse it is left as it was.
[[nodiscard]] Result<void> DecodeReply(std::string_view body, kube::RuntimeObject& obj);

}  // namespace mv::kube::client
