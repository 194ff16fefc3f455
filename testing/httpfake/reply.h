// Reply is what a fake HTTP server of testing/ answers to one request: its
// status, headers and body, given whole or made piece by piece as it is
// sent; Send hands it to cpp-httplib. Shared by the fake servers (the TZL
// platform, the BXR gateway), each of which makes its own error bodies. A
// plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace mv::testing::httpfake {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Of a route's reply (a fault's reply is sent as it is; its wait is
  // Fault::delay): held back this long after the handler ran, the server's
  // state unlocked meanwhile, as a server that did the work but answers late.
  std::chrono::milliseconds delay{0};
  // Of a route's reply: when set, run after `delay` with the state locked
  // again, and its reply sent in place of this one, as a server that holds
  // the request and does the work only then.
  std::function<Reply()> late;
  // When set, the body is `stream_size` bytes made piece by piece by
  // `stream` (offset, length -> those bytes) as they are sent, with their
  // length announced, as a stored file is served; `body` is then not used.
  std::function<std::string(uint64_t offset, size_t length)> stream;
  uint64_t stream_size = 0;

  static Reply JSON(int status, const nlohmann::json& body);
};

// Status, headers and body (streamed when the reply says so) into `res`.
void Send(Reply reply, httplib::Response& res);

}  // namespace mv::testing::httpfake
