// Session state and the request pipeline: token and version renewal, the
// headers of every request, the reply handling and the page walk.
#include "tzlclient/session.h"

#include <mutex>

#include "com/http/url.h"
#include "com/strconv.h"

namespace mv::tzlclient {

// ---------------------------------------------------------------------------
// Tokens

Token Token::NewToken(std::string typ, std::string val, Duration ttl, TimePoint created) {
  Token t;
  t.typ_ = std::move(typ);
  t.val_ = std::move(val);
  t.ttl_ = ttl;
  t.created_ = created;
  return t;
}

// Age is measured from `created_`, and the limit itself counts as expired: with a ttl of 60 s, a
// token is still good at 59 s and expired at exactly 60 s. A negative ttl is treated like 0.
bool Token::Expired(TimePoint now) const {
  if (ttl_.ns <= 0) return false;
  return now >= created_ + std::chrono::duration_cast<com::Clock::Duration>(ttl_.chrono());
}

// ---------------------------------------------------------------------------
// Package helpers

std::string URNToUUID(std::string_view urn) {
  // A bare id has no ":" and comes back unchanged, so callers may pass either form and applying
  // this twice does no harm. "urn:x:org:42" gives "42"; a text ending in ":" gives "".
  const size_t pos = urn.rfind(':');
  return std::string(pos == std::string_view::npos ? urn : urn.substr(pos + 1));
}

std::string URLToUUID(std::string_view url) {
  // "/api/task/42" gives "42", while a trailing slash, as in "/api/task/42/", gives an empty
  // string.
  const size_t pos = url.rfind('/');
  return std::string(pos == std::string_view::npos ? url : url.substr(pos + 1));
}

HeaderOption withAccept(std::string mediaType) { return {HeaderOption::Kind::kAccept, std::move(mediaType)}; }
HeaderOption withTenantContext(std::string orgID) {
  return {HeaderOption::Kind::kTenantContext, std::move(orgID)};
}

Result<void> checkReplyStatus(const com::http::Response& resp) {
  if (resp.status >= 200 && resp.status <= 299) return {};
  Error record;
  // An empty body is not an error in itself: the record stays blank and gets its code from the
  // status below, so a bare 404 becomes a platform error with major code 404. Redirects (3xx) also
  // end up here as failures.
  if (!resp.body.empty()) {
    if (auto r = json::Unmarshal(resp.body, record); !r) {
      return Err("bad status " + resp.Status() + ", details " + resp.body);
    }
  }
  if (record.MajorErrorCode == 0) record.MajorErrorCode = resp.status;
  return Err(ToError(std::move(record)));
}

Result<std::string> handleRawResponse(const com::http::Response& resp) {
  if (auto r = checkReplyStatus(resp); !r) return Err(r.error());
  return resp.body;
}

// ---------------------------------------------------------------------------
// Session state

Session::Session(const Client& c, SessionRecord sess, std::optional<Token> auth, TokenRefresher refresher)
    : c_(c), sess_(std::move(sess)), tokenRefresher_(std::move(refresher)), auth_(std::move(auth)),
      version_(c.apiVersion()) {}

std::string Session::APIVersion() const {
  // The text is copied out under the lock, because a reference could be read while another thread
  // replaces the version.
  std::shared_lock<std::shared_mutex> l(versionLock_);
  return version_;
}

void Session::UseAPIVersion(std::string version) {
  std::unique_lock<std::shared_mutex> l(versionLock_);
  version_ = std::move(version);
}

void Session::refreshAPIVersion(const Context& ctx) {
  if (c_.fixedAPIVersion()) return;
  // Held across the request: concurrent callers wait for one renegotiation.
  std::unique_lock<std::shared_mutex> l(versionLock_);
  // Checked only once the lock is held, so callers that waited for another thread's renegotiation
  // find its version here and send nothing.
  if (!version_.empty()) return;
  const log::Logger logger = PackageLogger();
  auto versions = getAPIVersions(ctx, c_.scheme(), c_.host(), c_.cli());
  // The caller is not told of a failure: its request still goes out, with an empty version in
  // Accept, and the next request tries again because `version_` is still empty.
  if (!versions) {
    logger.Error(versions.error(), "Failed to refresh API version");
    return;
  }
  auto latest = versions->Latest(!c_.excludeAlphaVersion());
  if (!latest) {
    logger.Error(mv::Error::New("the TZL platform lists no API version"), "Failed to refresh API version");
    return;
  }
  version_ = latest->String();
  logger.Info("API version refreshed", "version", version_);
}

void Session::RefreshToken(const Context& ctx) {
  if (!tokenRefresher_) return;
  const std::string version = APIVersion();  // released before the token lock is taken
  // Held across the renewal: requests pass the check one at a time, so a
  // burst on an expired token makes one renewal, not one each.
  std::unique_lock<std::shared_mutex> l(authLock_);
  // A missing token counts as expired, which is how ExpireToken forces a renewal. Threads that
  // waited for the lock see the new token here and return.
  if (auth_ && !auth_->Expired(c_.clock().Now())) return;
  // The refresher runs with `authLock_` held exclusively and the lock is not recursive, so it must
  // not call this session's token methods or send requests through its pipeline.
  auto token = tokenRefresher_(ctx, version);
  if (!token) {
    PackageLogger().Error(token.error(), "Failed to refresh token");
    return;
  }
  auth_ = std::move(*token);
  PackageLogger().V(1).Info("Token expired and refreshed");
}

void Session::ExpireToken() {
  std::unique_lock<std::shared_mutex> l(authLock_);
  // Removing the token, rather than ageing it, also works for one with ttl 0, which Expired would
  // never report.
  auth_.reset();
}

std::string Session::AuthToken() const {
  std::shared_lock<std::shared_mutex> l(authLock_);
  return auth_ ? auth_->Auth() : std::string();
}

// ---------------------------------------------------------------------------
// Request pipeline

Result<com::http::Response> Session::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                               const RequestBody* body, const com::http::Query* query,
                                               std::initializer_list<HeaderOption> opts) {
  return c_.cli().RoundTrip(ctx, newRequest(ctx, method, path, body, query, opts));
}

com::http::Request Session::newRequest(const Context& ctx, std::string_view method, std::string_view path,
                                       const RequestBody* body, const com::http::Query* query,
                                       std::initializer_list<HeaderOption> opts) {
  // The version comes first because RefreshToken hands it to the login it runs again.
  refreshAPIVersion(ctx);
  RefreshToken(ctx);

  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  std::string url = c_.Address(com::http::EscapePath(p));
  if (query != nullptr) {
    // A query that encodes to nothing adds no "?" to the address.
    if (std::string q = com::http::EncodeQuery(*query); !q.empty()) url += "?" + q;
  }
  com::http::Request req{.method = std::string(method), .url = std::move(url)};
  if (body != nullptr) req.body = body->json;
  auto& h = req.headers;

  // Only PUT is made conditional; a tag carried by the body of any other method is not sent.
  if (method == "PUT" && body != nullptr && !body->etag.empty()) h.Set("If-Match", body->etag);
  // One copy serves every Accept value of this request, even if another thread changes the
  // session's version meanwhile.
  const std::string version = APIVersion();
  h.Set("Accept", "application/*+json;version=" + version + ",application/json;version=" + version);
  {
    std::shared_lock<std::shared_mutex> l(authLock_);
    if (auth_) h.Set("Authorization", auth_->Auth());
  }
  if (!tenantCtx_.empty()) h.Set(kTenantContextHeader, URNToUUID(tenantCtx_));
  if (body != nullptr) h.Set("Content-Type", "application/json");
  h.Set("User-Agent", "tzl-go-client");

  // Options are applied after the defaults so that they replace them: withAccept("text/yaml")
  // leaves "text/yaml;version=" plus the version as the whole Accept. When two options have the
  // same kind, the last wins, and an empty text keeps the default.
  std::string accept, tenant;
  for (const auto& o : opts) {
    (o.kind == HeaderOption::Kind::kAccept ? accept : tenant) = o.text;
  }
  if (!accept.empty()) h.Set("Accept", accept + ";version=" + version);
  if (!tenant.empty()) h.Set(kTenantContextHeader, tenant);
  return req;
}

// Builds its own headers instead of going through newRequest, so a header added there must be
// added here too. The path is passed to Address as given, without a leading "/" being added.
Result<com::http::Response> Session::doPostFormURLRequest(const Context& ctx, std::string_view path,
                                                          const std::string& formURLEncoded) {
  refreshAPIVersion(ctx);
  RefreshToken(ctx);
  com::http::Request req{.method = "POST", .url = c_.Address(path), .body = formURLEncoded};
  const std::string version = APIVersion();
  req.headers.Set("Accept", "application/*+json;version=" + version + ",application/json;version=" + version);
  {
    std::shared_lock<std::shared_mutex> l(authLock_);
    if (auth_) req.headers.Set("Authorization", auth_->Auth());
  }
  if (!tenantCtx_.empty()) req.headers.Set(kTenantContextHeader, URNToUUID(tenantCtx_));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  return c_.cli().RoundTrip(ctx, req);
}

Result<std::string> Session::handleRawResponse(const com::http::Response& resp) {
  // The qualified name picks the free function; unqualified, the call would find this member and
  // recurse.
  auto body = tzlclient::handleRawResponse(resp);
  handleResponseError(resp.status, body ? nullptr : &body.error());
  return body;
}

void Session::handleResponseError(int statusCode, const mv::Error* err) {
  // Without a refresher the token is kept, since nothing could replace it.
  if (statusCode == 401 && tokenRefresher_) {
    ExpireToken();
    return;
  }
  if (statusCode == 406 && !c_.fixedAPIVersion() && err != nullptr) {
    const Error* record = AsPlatformError(*err);
    // A 406 can have other causes, so the version is dropped only when the platform's message
    // blames it. The next request then finds it empty and renegotiates.
    if (record != nullptr && record->Message.find("Invalid API version") != std::string::npos) {
      std::unique_lock<std::shared_mutex> l(versionLock_);
      version_.clear();
    }
  }
}

// ---------------------------------------------------------------------------
// Paging

Result<std::vector<json::RawJSON>> Session::listAllRawPages(const Context& ctx, std::string_view path,
                                                            const Filters& filters, const std::string& orgID) {
  com::http::Query query{{"pageSize", {"64"}}, {"page", {"1"}}};
  if (auto f = filters.Param()) query["filter"] = {*f};
  const HeaderOption tenant = withTenantContext(orgID.empty() ? std::string() : URNToUUID(orgID));
  std::vector<json::RawJSON> values;
  for (int64_t page = 1;; ++page) {
    query["page"] = {std::to_string(page)};
    // Each page is a full request of its own, so the token or version may be renewed between
    // pages. An error on a later page discards the pages already read.
    auto resp = orgID.empty() ? doRequest(ctx, "GET", path, nullptr, &query)
                              : doRequest(ctx, "GET", path, nullptr, &query, {tenant});
    if (!resp) return Err(resp.error());
    Page p;
    if (auto r = handleResponse(*resp, &p); !r) return Err(r.error());
    const bool empty = p.Values.empty();
    for (auto& v : p.Values) values.push_back(std::move(v));
    // The page count is read afresh from each reply: 130 records make pages of 64, 64 and 2, and
    // the walk ends at page 3. An empty page ends it too, so a count that is too high cannot keep
    // it running.
    if (page >= p.PageCount || empty) return values;
  }
}

}  // namespace mv::tzlclient
