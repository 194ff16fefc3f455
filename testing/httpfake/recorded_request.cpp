/*
 * Copies a cpp-httplib request into a plain value and looks up headers and query parameters in it.
 * Record splits the raw target at its first '?' and decodes nothing, so Param decodes each key and
 * value when asked.
 */
#include "httpfake/recorded_request.h"

#include <httplib.h>

#include "com/http/url.h"
#include "com/strconv.h"

namespace mv::testing::httpfake {

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (com::EqualFold(k, name)) return v;
  }
  return "";
}

std::optional<std::string> RecordedRequest::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const size_t eq = pair.find('=');
    auto key = com::http::QueryUnescape(pair.substr(0, eq));
    // The first match wins: for "a=1&a=2", Param("a") gives "1". A key that cannot be decoded is
    // passed over; a matching key with no '=' or an undecodable value gives "", not nullopt.
    if (key && *key == name) {
      auto value = com::http::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      return value ? *value : std::string();
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  const size_t q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  return rec;
}

}  // namespace mv::testing::httpfake
