// RESTClient sends the API server's requests: it joins the server address
// with an escaped path and a query, adds the credentials (re-reading a
// rotated token file), throttles with the config's QPS and burst, and turns
// every reply outside 2xx into a status error (errors.h). Paths are built with
// ResourcePath, which refuses names and namespaces that are not one path
// segment.
//
//   auto rc = RESTClient::New(config);
//   auto path = ResourcePath({"", "v1"}, "configmaps", true, "default", "app", "");
//   auto resp = (*rc)->Do(ctx, {.method = "GET", .path = *path});
//
// Every method may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"
#include "com/http/client.h"
#include "com/http/url.h"
#include "kube/client/rate_limiter.h"
#include "kube/client/rest_config.h"

namespace mv::kube::client {

struct RESTRequest {
  std::string method = "GET";
  std::string path;  // escaped, from "/" (ResourcePath)
  com::http::Query query;
  std::string body;
  std::string content_type;  // "" with a body: application/json
};

// Checks a name or namespace before it goes into a path: not empty, not "."
// or "..", no "/" and no "%" ("invalid resource name \"a/b\": may not contain '/'").
[[nodiscard]] Result<void> ValidatePathSegmentName(std::string_view what, std::string_view name);

// "/api/<version>" for the core group, "/apis/<group>/<version>" otherwise.
[[nodiscard]] Result<std::string> GroupVersionPath(const meta::GroupVersion& gv);

// "/api/v1" for the core group, "/apis/<group>/<version>" otherwise, then
// "/namespaces/<ns>" when the resource is namespaced and `ns` is set, the
// resource, the name and the subresource when set. Names and namespaces are
// validated and escaped.
[[nodiscard]] Result<std::string> ResourcePath(const meta::GroupVersion& gv, std::string_view resource,
                                               bool namespaced, std::string_view ns, std::string_view name,
                                               std::string_view subresource);

// The bearer token of a config: the file's content when a file is named,
// re-read whenever the file changes (rotation), else the fixed token. When
// the file cannot be read the last token read (or the fixed one) serves.
class TokenSource {
 public:
  TokenSource(std::string token, std::string file) : file_(std::move(file)), token_(std::move(token)) {}

  // "" when the config has no bearer credentials. An error only when a file
  // is named, cannot be read, and no token is at hand.
  [[nodiscard]] Result<std::string> Token();

 private:
  const std::string file_;  // constant after construction

  std::mutex mu_;  // guards the fields below
  std::string token_;
  // Identity of the file content read last.
  struct Stamp {
    int64_t inode = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> read_;
  bool warned_ = false;
};

class RESTClient {
 public:
  // Validates the config (a host that does not parse, TLS material that does
  // not load) and prepares the HTTP client; no request is made.
  [[nodiscard]] static Result<std::unique_ptr<RESTClient>> New(const RESTConfig& config);
  ~RESTClient();

  // Sends the request and reads the whole reply; a status error for a reply
  // outside 2xx.
  [[nodiscard]] Result<com::http::Response> Do(const Context& ctx, const RESTRequest& req);

  // Sends the request without the config's time limit and hands the body of
  // a 2xx reply to `on_chunk` as it arrives (see com::http::Client::Stream);
  // a status error for a reply outside 2xx.
  [[nodiscard]] Result<void> Stream(const Context& ctx, const RESTRequest& req, const com::http::ChunkFunc& on_chunk);

  // "https://host:port" and any path prefix, without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  // Largest body an event or reply may have.
  size_t max_body_bytes() const { return max_body_bytes_; }

 private:
  RESTClient() = default;
  Result<com::http::Request> Build(const Context& ctx, const RESTRequest& req);

  // Constant after construction.
  std::string base_url_;
  std::string user_agent_;
  size_t max_body_bytes_ = 0;
  std::unique_ptr<com::http::Client> http_;  // does its own locking
  std::unique_ptr<TokenBucket> throttle_;    // null: no throttling; does its own locking
  std::unique_ptr<TokenSource> token_;       // does its own locking
};

}  // namespace mv::kube::client
