// The fake platform's fault routes ("/fake/faults/...", testing/tzl
// fault_routes.cpp) as the end-to-end tests call them: over HTTP, as a
// person trying the operator by hand against a local run would.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "com/http/client.h"

namespace mv::testing::e2e {

// POSTs `body` to `path` of the fake platform at `base_url`; the reply's
// status, 0 when the request failed.
inline int PostFault(const std::string& base_url, const std::string& path, const nlohmann::json& body) {
  auto client = com::http::Client::New({});
  if (!client) return 0;
  com::http::Request req{.method = "POST", .url = base_url + path, .body = body.dump()};
  req.headers.Set("Content-Type", "application/json");
  auto reply = (*client)->Do(Context::Background(), req);
  return reply ? reply->status : 0;
}

}  // namespace mv::testing::e2e
