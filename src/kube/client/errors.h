// The decoding of the API server's failures into status errors: a failed
// reply, and the Status document a watch's ERROR event carries. The errors
// every client reports (no-match, immutable field) are in client/errors.h.
//
//   if (reply.status >= 300) return Err(ErrorFromResponse(reply.status, reply.body));
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"

namespace mv::kube::client {

// The status error of a failed reply (a status code outside 2xx). A body that
// holds a Status object gives that status (its code filled from the reply
// when absent); any other body gives the status the code implies, with the
// API machinery's generic message and, for a 5xx, the start of the body.
// A Retry-After of whole seconds goes into the details.
Error ErrorFromResponse(int code, std::string_view body, std::string_view retry_after = "");

// A status error decoded from a Status object (as watch ERROR events carry);
// `fallback_code` fills an absent code. A value that is not a Status gives
// an internal error naming what arrived.
Error ErrorFromStatus(const nlohmann::json& status, int fallback_code);

}  // namespace mv::kube::client
