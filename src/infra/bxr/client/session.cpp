/*
 * Turns the configured endpoint and credentials into a logged-in gateway session and puts its
 * bearer token on each later request. New checks the endpoint, builds the TLS client and performs
 * the first login. After that doRequest asks GetToken for a token, sends, and on a 401 goes
 * through renewRefusedToken for one repeat; listAllRawPages drives doRequest page by page. The
 * token and its expiry are the only state that changes, and both are read and written under
 * tokenMutex_. Logins go through performRequest, which touches neither the token nor the lock.
 */
#include "infra/bxr/client/session.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/http/pem.h"
#include "com/http/url.h"
#include "com/log/log.h"
#include "com/strconv.h"

namespace mv::infra::bxr::client {

namespace {

namespace http = com::http;

const log::Logger logger = log::Log.WithName("bxrclient");

constexpr std::chrono::seconds kRequestTimeout{300};
// Serves both as the upper bound for a caller's "size" and as the size sent when the caller gives
// none.
constexpr int64_t kMaxPageSize = 64;
// Expiries are compared in nanoseconds; later ones (past 2096) count as then.
constexpr int64_t kLatestExpiry = 4'000'000'000;

// The login body (bxrCredentials): "email" and "password", in this order.
Result<std::string> bxrCredentials(const Config& cfg) {
  json::Writer w;
  w.BeginObject();
  w.Key("email");
  w.String(cfg.User);
  w.Key("password");
  w.String(cfg.Password);
  w.EndObject();
  return std::move(w).Finish();
}

// Cuts at each occurrence of sep and keeps empty pieces, so n separators give n + 1 pieces and an
// empty s gives one empty piece. Callers rely on that count: "a.b" split at "." has two pieces and
// is no token. The pieces are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    out.push_back(s.substr(start, at - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// A JSON object out of one base64url segment of a token; nullopt when it is
// not one. The segment's text never goes into an error.
std::optional<nlohmann::json> SegmentObject(std::string_view segment) {
  // Unpadded base64url is tried first and the padded form second, so a segment that ends in "=" is
  // still read.
  auto raw = com::Base64Decode(segment, com::Base64::kRawURL);
  if (!raw) raw = com::Base64Decode(segment, com::Base64::kURL);
  if (!raw) return std::nullopt;
  auto doc = json::Parse(*raw);
  if (!doc || !doc->value().is_object()) return std::nullopt;
  return std::move(*doc).Take();
}

}  // namespace

MV_JSON_DEFINE(Page,
               json::Field("number", &Page::number, json::kOmitEmpty),
               json::Field("size", &Page::size, json::kOmitEmpty),
               json::Field("totalElements", &Page::totalElements, json::kOmitEmpty),
               json::Field("totalPages", &Page::totalPages, json::kOmitEmpty))

MV_JSON_DEFINE(ListResponse,
               json::Field("content", &ListResponse::content),
               json::Field("page", &ListResponse::page))

Result<Time> getTokenExpiration(std::string_view token) {
  const auto parts = Split(token, ".");
  if (parts.size() != 3) {
    return Err("unable to parse the raw jwt token string: token contains an invalid number of segments");
  }
  auto header = SegmentObject(parts[0]);
  // Only the presence of "alg" is checked; its value plays no part in reading the expiry.
  if (!header || !header->contains("alg")) {
    return Err("unable to parse the raw jwt token string: could not decode the token header");
  }
  auto claims = SegmentObject(parts[1]);
  if (!claims) return Err("unable to get claim from jwt token: could not decode the token claims");
  auto exp = claims->find("exp");
  if (exp == claims->end()) return Err("expiration claim (exp) not found in JWT");
  if (!exp->is_number()) return Err("expiration claim (exp) is not a number");
  const double seconds = std::trunc(exp->get<double>());
  // The bound lies below the int64 limit of about 9.22e18, so neither conversion on the next line
  // can overflow.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9e18) return Err("expiration claim (exp) is out of range");
  // Integers are read directly because a double holds only 53 bits exactly. Other numbers use the
  // truncated value: 1000.9 becomes 1000.
  return Time::FromUnix(exp->is_number_integer() ? exp->get<int64_t>() : static_cast<int64_t>(seconds));
}

Result<void> checkStatus(const http::Response& resp) {
  // Returned unwrapped and ahead of the general case, so that callers can tell a missing object
  // from other failures with Is.
  if (resp.status == 404) return Err(ErrNotFound);
  if (resp.status >= 200 && resp.status < 300) return {};
  return Err("bad status " + std::to_string(resp.status) + " " + resp.Status() + ", details " + resp.body);
}

// ---------------------------------------------------------------------------

BXRSession::BXRSession(Config cfg, std::string scheme, std::string host, std::unique_ptr<http::Client> client,
                       WallClock now)
    : cfg_(std::move(cfg)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      client_(std::move(client)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

Result<std::shared_ptr<BXRSession>> BXRSession::New(const Context& ctx, const Config& cfg, WallClock now) {
  const auto parts = Split(cfg.Endpoint, "://");
  if (parts.size() != 2) return Err("bxr endpoint is invalid, " + cfg.Endpoint);
  // Only RootCA's certificates: without any, nothing is trusted and every
  // connection fails its certificate check.
  http::ClientOptions opts{
      .tls = {.ca_bundle_pem = http::CertificatesFromPEM(cfg.RootCA).pem,
              .trust_system_roots = false,
              .min_version = http::TLSOptions::Version::kTLS12},
      .timeout = kRequestTimeout,
  };
  auto client = http::Client::New(std::move(opts));
  if (!client) return Err(client.error());
  // The constructor is private, so std::make_shared could not reach it. The parts are views into
  // cfg.Endpoint and are copied into strings here.
  std::shared_ptr<BXRSession> s(
      new BXRSession(cfg, std::string(parts[0]), std::string(parts[1]), std::move(*client), std::move(now)));
  if (auto token = s->GetToken(ctx); !token) return Err(token.error());
  return s;
}

bool BXRSession::validLocked() const {
  if (token_.empty() || tokenExpiration_.IsZero()) return false;
  // The clamp keeps the arithmetic inside int64: 4e9 seconds are 4e18 ns, and subtracting a
  // present-day clock of about 1.7e18 ns from either end still fits.
  const int64_t exp_ns = std::clamp(tokenExpiration_.Unix(), -kLatestExpiry, kLatestExpiry) * 1'000'000'000;
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  // With a grace period of 300 s and an expiry at 1000, a clock at 700 leaves 300 and the token is
  // valid; at 701 it leaves 299 and it is not.
  return exp_ns - now_ns >= cfg_.GracePeriod.ns;
}

// Token and verdict are taken under one shared lock, so the verdict belongs to the token returned
// with it. Code that already holds tokenMutex_ must call validLocked instead, since the lock is
// not recursive.
std::pair<std::string, bool> BXRSession::IsValidToken() const {
  std::shared_lock<std::shared_mutex> l(tokenMutex_);
  return {token_, validLocked()};
}

Result<std::string> BXRSession::GetToken(const Context& ctx) {
  if (auto [token, valid] = IsValidToken(); valid) return token;
  // A shared lock cannot be upgraded, so IsValidToken has released its lock before this one is
  // taken. Another caller may log in during that gap, which is why validity is tested again.
  std::unique_lock<std::shared_mutex> l(tokenMutex_);
  if (validLocked()) return token_;  // another caller logged in meanwhile
  if (auto r = refreshToken(ctx); !r) return Err(r.error());
  return token_;
}

Result<std::string> BXRSession::renewRefusedToken(const Context& ctx, const std::string& refused) {
  std::unique_lock<std::shared_mutex> l(tokenMutex_);
  // The clock alone cannot decide here, because the refused token may still look valid. If two
  // callers are refused with token A, the first stores B; the second then finds B, differs from A,
  // and returns it without a login.
  if (token_ != refused && validLocked()) return token_;
  logger.V(1).Info("The BXR gateway refused the token, logging in again");
  if (auto r = refreshToken(ctx); !r) return Err(r.error());
  return token_;
}

// Must not go through doRequest: that calls GetToken, which would lock tokenMutex_ a second time.
// Failures before token_ is assigned leave the previous token and expiry as they were.
Result<void> BXRSession::refreshToken(const Context& ctx) {
  auto body = bxrCredentials(cfg_);
  if (!body) return Err(Wrap(body.error(), "unable to marshal the bxr provided credentials"));
  auto resp = performRequest(ctx, cfg_.Endpoint + "/provider/session", "POST", std::move(*body),
                             {{"Content-Type", "application/json"}});
  if (!resp) return Err(Wrap(resp.error(), "failed to refresh the BXR token"));
  // Only 200 counts, so a 201 fails too. The error carries the status but not the reply's body.
  if (resp->status != 200) {
    return Err("unsuccessful attempt at refreshing token, response status: " + std::to_string(resp->status));
  }
  // "Bearer <token>": the token is the second word.
  const std::string header = resp->headers.Value("Authorization");
  const auto words = Split(header, " ");
  if (header.size() < 2 || words.size() < 2) return Err("authorization token is invalid");
  token_ = std::string(words[1]);
  auto exp = getTokenExpiration(token_);
  if (!exp) {
    // Not valid: the next call logs in again.
    tokenExpiration_ = Time{};
    return Err(Wrap(exp.error(), "failed to get the BXR token expiration"));
  }
  tokenExpiration_ = *exp;
  return {};
}

Result<http::Response> BXRSession::performRequest(const Context& ctx, const std::string& url,
                                                  std::string_view method, std::string body,
                                                  const HeaderMap& headers) {
  // Parsed only to reject a malformed URL early; the request carries the text as given.
  if (auto parsed = http::ParseURL(url); !parsed) {
    return Err(Wrap(parsed.error(), "unable to create http request"));
  }
  http::Request req{.method = std::string(method), .url = url, .body = std::move(body)};
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  auto resp = client_->Do(ctx, req);
  if (!resp) return Err(Wrap(resp.error(), "failed http request"));
  return resp;
}

Result<http::Response> BXRSession::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                             const std::string* body, const Params* params,
                                             const HeaderMap* headers) {
  auto token = GetToken(ctx);
  if (!token) {
    logger.Error(token.error(), "Failed to login BXR");
    return Err(token.error());
  }
  http::Request req{.method = std::string(method), .url = scheme_ + "://" + host_ + http::EscapePath(path)};
  if (params != nullptr) {
    http::Query query;
    for (const auto& [k, v] : *params) query[k] = {v};
    if (std::string q = http::EncodeQuery(query); !q.empty()) req.url += "?" + q;
  }
  if (body != nullptr) req.body = *body;
  auto send = [&](const std::string& bearer) {
    // Runs for each attempt, so the repeat starts from empty headers and carries only the new
    // bearer token, while URL and body are reused.
    req.headers = {};
    req.headers.Set("Authorization", "Bearer " + bearer);
    if (body != nullptr) req.headers.Set("Content-Type", "application/json");
    if (headers != nullptr) {
      for (const auto& [k, v] : *headers) req.headers.Set(k, v);
    }
    return client_->Do(ctx, req);
  };
  auto resp = send(*token);
  // Transport errors return here too and are not retried.
  if (!resp || resp->status != 401) return resp;
  // Revoked before its expiry: one login and one more try.
  auto renewed = renewRefusedToken(ctx, *token);
  if (!renewed) {
    logger.Error(renewed.error(), "Failed to login BXR");
    return Err(renewed.error());
  }
  return send(*renewed);
}

Result<std::vector<json::RawJSON>> BXRSession::listAllRawPages(const Context& ctx, std::string_view path,
                                                               Params& params, const HeaderMap* headers) {
  if (auto it = params.find("size"); it != params.end()) {
    auto size = com::Atoi(it->second);
    if (!size) return Err(size.error());
    // "100" becomes "64", while a smaller number such as "10" keeps its text.
    if (*size > kMaxPageSize) it->second = std::to_string(kMaxPageSize);
  } else {
    params["size"] = std::to_string(kMaxPageSize);
  }
  std::vector<json::RawJSON> items;
  for (int64_t page = 0;; ++page) {
    params["page"] = std::to_string(page);
    auto resp = doRequest(ctx, "GET", path, nullptr, &params, headers);
    if (!resp) return Err(resp.error());
    // A fresh object per page: a reply without "totalPages" reads as 0 instead of keeping the
    // previous page's value.
    ListResponse list;
    if (auto r = handleJSONResponse(*resp, &list); !r) return Err(r.error());
    // With totalPages 3 the loop ends at page 2, since 2 + 1 >= 3. An empty page also ends it, so
    // a total that is too high cannot keep the loop running.
    const bool last = page + 1 >= list.page.totalPages || list.content.empty();
    items.insert(items.end(), std::make_move_iterator(list.content.begin()),
                 std::make_move_iterator(list.content.end()));
    if (last) return items;
  }
}

}  // namespace mv::infra::bxr::client
