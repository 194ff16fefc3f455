// RecordedRequest is one request as a fake HTTP server received it, kept for
// tests to look at; Record takes it from cpp-httplib. Shared by the fake
// servers of testing/ (the TZL platform, the BXR gateway). A plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace mv::testing::httpfake {

struct RecordedRequest {
  std::string method;
  std::string path;   // raw (escaped) path, without the query
  std::string query;  // raw query text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;                // "" when absent; any letter case
  std::optional<std::string> Param(std::string_view name) const;  // decoded query parameter
};

// The request with its headers as sent (not the connection's addresses that
// cpp-httplib adds).
RecordedRequest Record(const httplib::Request& req);

}  // namespace mv::testing::httpfake
