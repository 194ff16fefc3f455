// A Fault, injected by a test into a fake HTTP server of testing/, hits the
// next `times` requests whose method and raw path match: each waits, loses
// the tokens issued so far, or meets an answer other than the server's own. Shared by the fake servers (the TZL platform, the BXR
// gateway). A plain value; TakeFault is for the server, under its lock.
//
//   fake.InjectFault(Fault::ServerError(503).On("GET", "/cloudapi/1.0.0/orgs").Times(2));
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "httpfake/recorded_request.h"
#include "httpfake/reply.h"

namespace mv::testing::httpfake {

struct Fault {
  std::string method;       // "" matches every method
  std::string path_prefix;  // raw path prefix; "" matches every path
  int times = 1;            // -1: every matching request
  std::chrono::milliseconds delay{0};  // waited before the request is handled
  // Every token issued so far is refused from this request on, as after a
  // restart of the server or a rotation of the credentials: the request that
  // meets it, and every later one with an older token, gets 401.
  bool expire_tokens = false;
  // Not 0: answered with the server's own error of this status ("injected
  // server error"), in place of the server.
  int server_error = 0;
  std::optional<Reply> reply;  // answers in place of the server

  static Fault ServerError(int status = 503);
  static Fault NonJSON(int status = 502);  // an HTML body
  static Fault ExpireTokens();
  static Fault Slow(std::chrono::milliseconds delay);
  Fault& On(std::string method_, std::string path_prefix_);
  Fault& Times(int n);

  bool Matches(const RecordedRequest& rec) const;
};

// The first of `faults` that matches `rec`, taken off when this was its last
// hit; nullopt when none matches.
std::optional<Fault> TakeFault(std::deque<Fault>& faults, const RecordedRequest& rec);

}  // namespace mv::testing::httpfake
