/*
 * Turns a path, query and body into an authenticated HTTP request and maps the reply to a result
 * or a status error. The path functions check each segment raw, then escape it. New settles every
 * default once, so later calls only read the client's own fields. Do and Stream both go through
 * Build, which waits for the throttle and then asks the token source for the current credentials;
 * they differ in the time limit and in how the body is delivered.
 */
#include "kube/client/rest_client.h"

#include <sys/stat.h>

#include <utility>

#include "com/log/log.h"
#include "kube/client/errors.h"
#include "kube/client/files.h"

namespace mv::kube::client {
namespace {

const log::Logger& RestClientLogger() {
  static const log::Logger logger = log::Log.WithName("kubeclient");
  return logger;
}

// Not the resource manager's field manager ("maravels-operator"): a server
// names the manager of a write that names none by the user agent, and the
// operator's own updates must not pass for fields its applies own.
constexpr std::string_view kDefaultUserAgent = "maravels-controller";

bool IsSuccess(int status) { return status >= 200 && status < 300; }

void AppendSegment(std::string& path, std::string_view segment) {
  path += '/';
  path += com::http::PathSegmentEscape(segment);
}

}  // namespace

// Runs on the raw text, before escaping. Dots need their own check because percent-escaping leaves
// them as they are, and a "." or ".." segment has a special meaning in a URL path.
Result<void> ValidatePathSegmentName(std::string_view what, std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return Err("invalid " + std::string(what) + " \"" + std::string(name) + "\": " + std::string(why));
  };
  if (name.empty()) return Err(std::string(what) + " may not be empty");
  if (name == "." || name == "..") return invalid("may not be '.' or '..'");
  if (name.find('/') != std::string_view::npos) return invalid("may not contain '/'");
  if (name.find('%') != std::string_view::npos) return invalid("may not contain '%'");
  return {};
}

Result<std::string> GroupVersionPath(const meta::GroupVersion& gv) {
  if (gv.version.empty()) return Err("resource path: the version is empty");
  if (auto r = ValidatePathSegmentName("version", gv.version); !r) return Err(r.error());
  std::string path;
  if (gv.group.empty()) {
    path = "/api";
  } else {
    if (auto r = ValidatePathSegmentName("group", gv.group); !r) return Err(r.error());
    path = "/apis";
    AppendSegment(path, gv.group);
  }
  AppendSegment(path, gv.version);
  return path;
}

// Group "", version "v1", resource "configmaps", namespace "default" and name "app" give
// /api/v1/namespaces/default/configmaps/app. An empty `ns` on a namespaced resource drops the
// namespace part, which addresses all namespaces; for a resource that is not namespaced `ns` is
// ignored without an error.
Result<std::string> ResourcePath(const meta::GroupVersion& gv, std::string_view resource, bool namespaced,
                                 std::string_view ns, std::string_view name, std::string_view subresource) {
  auto base = GroupVersionPath(gv);
  if (!base) return Err(base.error());
  if (auto r = ValidatePathSegmentName("resource", resource); !r) return Err(r.error());
  std::string path = std::move(*base);
  if (namespaced && !ns.empty()) {
    if (auto r = ValidatePathSegmentName("namespace", ns); !r) return Err(r.error());
    path += "/namespaces";
    AppendSegment(path, ns);
  }
  AppendSegment(path, resource);
  if (!name.empty()) {
    if (auto r = ValidatePathSegmentName("resource name", name); !r) return Err(r.error());
    AppendSegment(path, name);
  }
  if (!subresource.empty()) {
    // Without a name the subresource would land in the name's position and address a different
    // object.
    if (name.empty()) return Err("resource path: a subresource needs a name");
    if (auto r = ValidatePathSegmentName("subresource", subresource); !r) return Err(r.error());
    AppendSegment(path, subresource);
  }
  return path;
}

// Holds mu_ across the stat and the read, so concurrent requests wait for one re-read instead of
// each doing their own. An unchanged file costs one stat per request.
Result<std::string> TokenSource::Token() {
  std::lock_guard l(mu_);
  if (file_.empty()) return token_;
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    // Taken before the read: if the file is replaced in between, the stored stamp is the older one
    // and the next call reads again. The inode notices a file swapped by rename, size and mtime
    // one rewritten in place.
    Stamp now{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    // read_ has no value until a read succeeds, so a fixed token given along with the file is not
    // mistaken for the file's content.
    if (read_ == now) return token_;
    auto text = ReadConfigFile(file_, 1 << 20);
    if (text) {
      token_ = TrimSpace(*text);
      read_ = now;
      warned_ = false;
      return token_;
    }
  }
  if (!token_.empty()) {
    // One log line per run of failures; a successful read re-arms it.
    if (!warned_) {
      RestClientLogger().Info("Cannot read the token file, using the last token", "path", file_);
      warned_ = true;
    }
    return token_;
  }
  // Reached with no token to fall back on. The read mainly supplies the error to report; a token
  // it does find is returned without being stored, so the next call starts over.
  auto text = ReadConfigFile(file_, 1 << 20);
  if (!text) return Err(Wrap(text.error(), "read bearer token file"));
  return TrimSpace(*text);
}

// Nothing is handed out until all checks pass; an error leaves no half-built client.
Result<std::unique_ptr<RESTClient>> RESTClient::New(const RESTConfig& config) {
  if (config.host.empty()) return Err("rest config: host is empty");
  std::string host = config.host;
  if (host.find("://") == std::string::npos) {
    const bool tls = !config.tls.ca_data.empty() || !config.tls.cert_data.empty() || config.tls.insecure;
    host = (tls ? "https://" : "http://") + host;
  }
  auto url = com::http::ParseURL(host);
  if (!url) return Err(Wrap(url.error(), "rest config: host"));
  if (url->scheme != "http" && url->scheme != "https") {
    return Err("rest config: host \"" + config.host + "\": the scheme must be http or https");
  }
  // Build appends the request path and its own "?" to the base URL, so a query here would end up
  // in the middle.
  if (!url->query.empty()) return Err("rest config: host \"" + config.host + "\" may not have a query");
  if (config.tls.insecure && !config.tls.ca_data.empty()) {
    return Err("rest config: specifying a root certificates file with the insecure flag is not allowed");
  }

  std::unique_ptr<RESTClient> rc(new RESTClient());
  rc->base_url_ = url->scheme + "://" + url->host + url->path;
  while (!rc->base_url_.empty() && rc->base_url_.back() == '/') rc->base_url_.pop_back();
  rc->user_agent_ = config.user_agent.empty() ? std::string(kDefaultUserAgent) : config.user_agent;

  com::http::ClientOptions opts;
  opts.tls.ca_bundle_pem = config.tls.ca_data;
  // A CA of the config is the whole trust, as with the usual clients.
  opts.tls.trust_system_roots = config.tls.ca_data.empty();
  opts.tls.client_cert_pem = config.tls.cert_data;
  opts.tls.client_key_pem = config.tls.key_data;
  opts.tls.insecure_skip_verify = config.tls.insecure;
  opts.timeout = config.timeout;
  opts.max_body_bytes = config.max_body_bytes;
  auto http = com::http::Client::New(std::move(opts));
  if (!http) return Err(Wrap(http.error(), "rest config"));
  rc->http_ = std::move(*http);
  // The options above pass 0 on for the HTTP client to interpret; this copy is resolved so that
  // max_body_bytes() reports the actual limit.
  rc->max_body_bytes_ = config.max_body_bytes == 0 ? 64 * 1024 * 1024 : config.max_body_bytes;
  if (config.tls.insecure) {
    RestClientLogger().Info("Warning: the API server's certificate is not verified (insecure-skip-tls-verify)", "host",
                  rc->base_url_);
  }

  // A negative qps leaves throttle_ null, which Build takes as no throttling.
  if (config.qps >= 0) {
    const double qps = config.qps == 0 ? kDefaultQPS : config.qps;
    const int burst = config.burst <= 0 ? kDefaultBurst : config.burst;
    rc->throttle_ = std::make_unique<TokenBucket>(qps, burst);
  }
  rc->token_ = std::make_unique<TokenSource>(config.bearer_token, config.bearer_token_file);
  return rc;
}

RESTClient::~RESTClient() = default;

// The path is checked before the throttle, so a malformed request uses up no token of the bucket.
// The bearer token is fetched after the wait, so a request held back for long still carries the
// current one.
Result<com::http::Request> RESTClient::Build(const Context& ctx, const RESTRequest& req) {
  if (req.path.empty() || req.path.front() != '/') return Err("request path must start with '/'");
  if (throttle_) {
    if (auto r = throttle_->Wait(ctx); !r) return Err(Wrap(r.error(), "client rate limiter Wait returned an error"));
  }
  com::http::Request out;
  out.method = req.method;
  out.url = base_url_ + req.path;
  if (std::string q = com::http::EncodeQuery(req.query); !q.empty()) out.url += "?" + q;
  out.headers.Set("Accept", "application/json");
  out.headers.Set("User-Agent", user_agent_);
  auto token = token_->Token();
  if (!token) return Err(token.error());
  if (!token->empty()) out.headers.Set("Authorization", "Bearer " + *token);
  // The writing methods get a Content-Type even with an empty body; others, such as DELETE, only
  // when they have one.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.headers.Set("Content-Type", req.content_type.empty() ? "application/json" : req.content_type);
    out.body = req.body;
  }
  return out;
}

Result<com::http::Response> RESTClient::Do(const Context& ctx, const RESTRequest& req) {
  auto hreq = Build(ctx, req);
  if (!hreq) return Err(hreq.error());
  auto resp = http_->Do(ctx, *hreq);
  if (!resp) return Err(resp.error());
  if (!IsSuccess(resp->status)) {
    return Err(ErrorFromResponse(resp->status, resp->body, resp->headers.Value("Retry-After")));
  }
  return resp;
}

Result<void> RESTClient::Stream(const Context& ctx, const RESTRequest& req, const com::http::ChunkFunc& on_chunk) {
  auto hreq = Build(ctx, req);
  if (!hreq) return Err(hreq.error());
  // A watch stays open indefinitely, so the client-wide limit must not cut it off; ctx is what
  // ends it.
  hreq->timeout = std::chrono::milliseconds(0);
  auto resp = http_->Stream(ctx, *hreq, on_chunk);
  if (!resp) return Err(resp.error());
  if (!IsSuccess(resp->status)) {
    return Err(ErrorFromResponse(resp->status, resp->body, resp->headers.Value("Retry-After")));
  }
  return {};
}

}  // namespace mv::kube::client
