/*
 * Builds a Client from a Config and opens sessions through it. New sets up TLS, wraps the HTTP
 * client in the tracing transport, asks the platform for its versions and settles apiVersion_,
 * which the first request of a login then names. Login reads its token from the reply headers;
 * LoginOAuth trades a refresh token for an access token and hands that to Current, which opens the
 * session. Both keep their request in a lambda that runs once at login and again as the session's
 * TokenRefresher. Those lambdas hold the Client's this pointer, so the Client must outlive its
 * sessions.
 */
#include "tzlclient/client.h"

#include <mutex>

#include "com/base64.h"
#include "com/http/pem.h"
#include "com/http/url.h"
#include "com/strconv.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

std::mutex g_logger_mu;  // guards g_logger
log::Logger g_logger;    // discards until SetLogger

// The API version travels in the Accept header: "37.2" gives "application/json;version=37.2".
std::string AcceptJSON(const std::string& version) { return "application/json;version=" + version; }

}  // namespace

// The token endpoint's reply.
struct TokenReply {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;  // not used: the lifetime is always the client's
};
MV_JSON_DECLARE(TokenReply)
MV_JSON_DEFINE(TokenReply,
               json::Field("access_token", &TokenReply::access_token),
               json::Field("token_type", &TokenReply::token_type),
               json::Field("expires_in", &TokenReply::expires_in))

void SetLogger(log::Logger logger) {
  std::lock_guard<std::mutex> l(g_logger_mu);
  g_logger = std::move(logger);
}

// Returns a copy, so callers log without holding the lock. A copy taken earlier, like the one New
// keeps while it runs, is not changed by a later SetLogger.
log::Logger PackageLogger() {
  std::lock_guard<std::mutex> l(g_logger_mu);
  return g_logger;
}

// Members are destroyed in reverse order of declaration, so cli_ goes before the raw_ it wraps.
Client::~Client() = default;

std::string Client::Address(std::string_view path) const { return scheme_ + "://" + host_ + std::string(path); }

// Takes scheme, host and transport instead of a Client because New calls it before a version is
// chosen; for the same reason its Accept header names none.
Result<SupportedVersions> getAPIVersions(const Context& ctx, const std::string& scheme, const std::string& host,
                                         com::http::Transport& client) {
  com::http::Request req{.method = "GET", .url = scheme + "://" + host + "/api/versions"};
  req.headers.Set("Accept", "application/*+json");
  auto resp = client.RoundTrip(ctx, req);
  if (!resp) return Err(resp.error());
  SupportedVersions versions;
  if (auto r = handleJSONResponse(*resp, &versions); !r) return Err(r.error());
  versions.Sort();
  return versions;
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  const log::Logger logger = PackageLogger();
  com::http::ClientOptions opts;
  // A negative Timeout also falls back to the default.
  const Duration timeout = cfg.Timeout.ns > 0 ? cfg.Timeout : kDefaultTimeout;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout.chrono());
  // Insecure is tested first, so a CA bundle given with it is not even parsed and cannot make New
  // fail.
  if (cfg.Insecure) {
    opts.tls.insecure_skip_verify = true;
  } else if (!cfg.CABundle.empty()) {
    // Checked here because the system roots are switched off below: a bundle without a certificate
    // would leave nothing to verify the platform against.
    if (com::http::CertificatesFromPEM(cfg.CABundle).count == 0) {
      return Err("invalid certificate in tzl cert chain");
    }
    opts.tls.ca_bundle_pem = cfg.CABundle;
    opts.tls.trust_system_roots = false;
  }
  auto raw = com::http::Client::New(std::move(opts));
  if (!raw) return Err(raw.error());

  auto url = com::http::ParseURL(cfg.URL);
  if (!url) return Err(url.error());
  if (cfg.Insecure) {
    logger.Info("Insecure connection to the TZL platform: its TLS certificate is not verified", "host", url->host);
  }

  // The constructor is private and New is a friend, so make_unique could not call it.
  std::unique_ptr<Client> c(new Client());
  c->raw_ = std::move(*raw);
  // The tracing transport is built on *raw_, so raw_ must be set first. Both live on the heap, and
  // their addresses hold when the Client pointer is moved to the caller.
  c->cli_ = std::make_unique<TracingTransport>(*c->raw_);
  c->scheme_ = url->scheme;
  c->host_ = url->host;
  c->fixedAPIVersion_ = !cfg.APIVersion.empty();
  c->excludeAlphaVersion_ = cfg.ExcludeAlphaVersion;
  c->tokenExpiration_ = cfg.TokenExpiration;
  c->timeout_ = timeout;

  // Needs scheme_, host_ and cli_ from above. On an error c is dropped, so no Client without a
  // version leaves New.
  auto versions = getAPIVersions(Context::Background(), c->scheme_, c->host_, *c->cli_);
  if (!versions) return Err(versions.error());
  if (c->fixedAPIVersion_) {
    // The comparison uses the String() form, so an offered "38.0.0-alpha-5" matches a configured
    // "38.0.0-alpha". The check for an empty Version keeps an absent alpha from counting as
    // listed. ExcludeAlphaVersion plays no part here: it limits the automatic choice, not a fixed
    // version.
    bool listed = versions->AlphaVersion.String() == cfg.APIVersion && !versions->AlphaVersion.Version.empty();
    for (const auto& v : versions->Versions) listed = listed || v.String() == cfg.APIVersion;
    if (!listed) return Err("not supported API version " + cfg.APIVersion);
    c->apiVersion_ = cfg.APIVersion;
  } else {
    auto latest = versions->Latest(!cfg.ExcludeAlphaVersion);
    if (!latest) return Err("the TZL platform lists no API version");
    c->apiVersion_ = latest->String();
  }
  logger.Info("use API version", "version", c->apiVersion_, "fixed", c->fixedAPIVersion_);
  return c;
}

// ---------------------------------------------------------------------------
// Logins. Their requests go straight through the traced HTTP client: no
// renewals before them, only the headers named here.

Result<std::unique_ptr<Session>> Client::Login(const Context& ctx, const std::string& name, const std::string& pass,
                                               const std::string& org) const {
  std::string path = "/cloudapi/1.0.0/sessions";
  // Only the path depends on this test; the credentials below keep the organisation as the caller
  // spelled it.
  if (com::EqualFold(org, "system")) path += "/provider";
  const std::string url = Address(path);
  const std::string basic = "Basic " + com::Base64Encode(name + "@" + org + ":" + pass);

  struct Reply {
    SessionRecord record;
    Token token;
  };
  // Copies url and basic because the refresher made from this lambda runs after Login has
  // returned. The version is a parameter, so a renewal can name another one than the first login
  // did.
  auto login = [this, url, basic](const Context& c, const std::string& version) -> Result<Reply> {
    com::http::Request req{.method = "POST", .url = url};
    req.headers.Set("Accept", AcceptJSON(version));
    req.headers.Set("Authorization", basic);
    auto resp = cli().RoundTrip(c, req);
    if (!resp) return Err(resp.error());
    // An empty token fills the member until the reply has been accepted.
    Reply out{{}, Token::NewToken({}, {}, {}, {})};
    // Runs before the headers are read, so a refused login returns its error and no token is made
    // from that reply.
    if (auto r = handleJSONResponse(*resp, &out.record); !r) return Err(r.error());
    out.token = Token::NewToken(resp->headers.Value("X-ZORVANE-PELLIX-TOKEN-TYPE"),
                                resp->headers.Value("X-ZORVANE-PELLIX-ACCESS-TOKEN"), tokenExpiration_,
                                clock().Now());
    return out;
  };

  auto first = login(ctx, apiVersion_);
  if (!first) return Err(first.error());
  // A renewal repeats the whole login but keeps just the token; the new session record is dropped,
  // and the session is not handed another user or organisation.
  TokenRefresher refresher = [login](const Context& c, const std::string& version) -> Result<Token> {
    auto r = login(c, version);
    if (!r) return Err(r.error());
    return std::move(r->token);
  };
  return std::unique_ptr<Session>(
      new Session(*this, std::move(first->record), std::move(first->token), std::move(refresher)));
}

Result<std::unique_ptr<Session>> Client::LoginOAuth(const Context& ctx, const std::string& refreshToken,
                                                    const std::string& org) const {
  const std::string path = com::EqualFold(org, "system")
                               ? std::string("/oauth/provider/token")
                               : "/oauth/tenant/" + com::http::PathSegmentEscape(org) + "/token";
  const std::string url = Address(path);
  const std::string form =
      com::http::EncodeQuery({{"grant_type", {"refresh_token"}}, {"refresh_token", {refreshToken}}});

  // Returns the undecorated reply because its two uses differ: the first login passes the bare
  // access_token to Current, a renewal builds a Token from it.
  auto grant = [this, url, form](const Context& c, const std::string& version) -> Result<TokenReply> {
    com::http::Request req{.method = "POST", .url = url, .body = form};
    req.headers.Set("Accept", AcceptJSON(version));
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    auto resp = cli().RoundTrip(c, req);
    if (!resp) return Err(resp.error());
    TokenReply reply;
    if (auto r = handleJSONResponse(*resp, &reply); !r) return Err(r.error());
    return reply;
  };

  auto reply = grant(ctx, apiVersion_);
  if (!reply) return Err(reply.error());
  // A second request, since the grant's reply carries tokens but no session record.
  auto sess = Current(ctx, reply->access_token);
  if (!sess) return Err(sess.error());
  // Set before the session is handed out, read-only afterwards.
  (*sess)->tokenRefresher_ =
      [this, grant](const Context& c, const std::string& version) -> Result<Token> {
    // Sends the same refresh token again and does not call Current, so the session's record is
    // left as it was.
    auto r = grant(c, version);
    if (!r) return Err(r.error());
    return Token::NewToken(r->token_type, r->access_token, tokenExpiration_, clock().Now());
  };
  return sess;
}

Result<std::unique_ptr<Session>> Client::Current(const Context& ctx, const std::string& token) const {
  com::http::Request req{.method = "GET", .url = Address("/cloudapi/1.0.0/sessions/current")};
  req.headers.Set("Accept", AcceptJSON(apiVersion_));
  req.headers.Set("Authorization", "Bearer " + token);
  auto resp = cli().RoundTrip(ctx, req);
  if (!resp) return Err(resp.error());
  SessionRecord record;
  if (auto r = handleJSONResponse(*resp, &record); !r) return Err(r.error());
  // The token's age counts from now, not from when the platform issued it. The empty refresher
  // marks a session that cannot renew; LoginOAuth replaces it afterwards.
  return std::unique_ptr<Session>(new Session(*this, std::move(record),
                                              Token::NewToken("Bearer", token, tokenExpiration_, clock().Now()),
                                              TokenRefresher{}));
}

}  // namespace mv::tzlclient
