// BXRSession is the operator's session with the BXR's REST gateway: it logs
// in with a user name and a password, keeps the bearer token of the login
// with the token's expiry (its "exp" claim), logs in again once less than the
// grace period is left, and sends JSON requests with the token. The gateway
// operations (e-mail recipients, alerts, data-service policies, mail-server
// settings) are its methods (operations.cpp); the process-wide session built
// from the install values is utils/ (GetBXRSessionByCOInfo).
//
//   auto sess = BXRSession::New(ctx, {.User = u, .Password = p, .Endpoint = "https://bxr:443",
//                                     .RootCA = pem, .GracePeriod = Duration::Seconds(300)});
//   if (!sess) return Err(sess.error());
//   auto alerts = (*sess)->GetDBClusterAlerts(ctx, ns, "MYSQL", "shop", {});
//
// Trust: the gateway's certificate must chain to RootCA; nothing else is
// trusted (not the system's roots) and there is no insecure mode. Only TLS
// 1.2 or newer is spoken; every exchange has a 300-second limit.
//
// Tokens: a token is used while at least the grace period is left before its
// expiry. A token whose expiry cannot be read is kept but not taken as valid,
// so the next call logs in again. A request that the gateway refuses with 401
// (a token revoked by a restart or a credential rotation) logs in again once
// and is repeated once; a second 401 is the caller's. Otherwise nothing is
// retried. Neither the password nor the token ever reaches a log line or an
// error text.
//
// Every method may be called from any thread. The token and its expiry are
// guarded by a read-write lock; a login holds it for writing, so at most one
// login per session runs at a time and requests wait for it. The settings
// (Cfg), the scheme, the host and the HTTP client never change after New.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bxr-apis/api/infrastructure/v1alpha1/bexar_hub_policy.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/http/client.h"
#include "com/json.h"
#include "com/time.h"
#include "infra/bxr/client/alert.h"

namespace mv::infra::bxr::client {

// A 404 of the gateway: the object does not exist. Recognised by identity
// (Is), also through wrapping.
inline const Error ErrNotFound = Error::New("not found");

// The settings of one session.
struct Config {
  std::string User;      // login name, sent as "email"
  std::string Password;  // never logged
  std::string Endpoint;  // scheme "://" authority, e.g. "https://bxr.example:443"
  std::string RootCA;    // PEM certificates: the only roots the gateway's certificate may chain to
  Duration GracePeriod;  // a token is renewed once less than this is left before its expiry

  bool operator==(const Config&) const = default;
};

// The position of one page of a paged list; members left out when zero.
struct Page {
  int64_t number = 0;
  int64_t size = 0;
  int64_t totalElements = 0;
  int64_t totalPages = 0;
};
MV_JSON_DECLARE(Page)

// One page of a paged list: its items undecoded, and where it stands.
struct ListResponse {
  std::vector<json::RawJSON> content;
  Page page;
};
MV_JSON_DECLARE(ListResponse)

// Query parameters (one value per key) and extra request headers.
using Params = std::map<std::string, std::string>;
using HeaderMap = std::map<std::string, std::string>;

// The expiry of a token: its "exp" claim, seconds since 1970 (a fraction is
// cut off). The signature is not checked. Errors name what is wrong, never
// the token.
[[nodiscard]] Result<Time> getTokenExpiration(std::string_view token);

// Reads a reply: 404 is ErrNotFound; a 2xx body is decoded into *result when
// result is not null (an empty body then fails with the decoder's error);
// any other status is "bad status <code> <status line>, details <body>".
template <class T>
[[nodiscard]] Result<void> handleJSONResponse(const com::http::Response& resp, T* result);
[[nodiscard]] Result<void> handleJSONResponse(const com::http::Response& resp, std::nullptr_t);

// Decodes each value into a new element of a list (com/json.h).
using json::UnmarshalSlice;

class BXRSession {
 public:
  // The wall clock that token expiries are compared with.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Builds the session and logs in. Fails with "bxr endpoint is invalid, <endpoint>"
  // unless the endpoint is one scheme, "://" and the rest, and with the
  // login's error. `now` replaces the system clock (tests).
  [[nodiscard]] static Result<std::shared_ptr<BXRSession>> New(const Context& ctx, const Config& cfg,
                                                              WallClock now = {});

  BXRSession(const BXRSession&) = delete;
  BXRSession& operator=(const BXRSession&) = delete;

  // A token valid for at least the grace period, logging in first when the
  // current one is not.
  [[nodiscard]] Result<std::string> GetToken(const Context& ctx);
  // The current token, and whether it is valid for at least the grace period
  // (exactly the grace period left still is).
  std::pair<std::string, bool> IsValidToken() const;
  // The settings the session was built from.
  const Config& Cfg() const { return cfg_; }

  // Every page of the list at `path` (pages from 0; "size" at most 64, 64
  // when absent, a "size" that is not a decimal number fails before any
  // request; `params` is changed in place), decoded into *result once all
  // are read. The list ends with the page whose number plus one reaches
  // "totalPages" (absent: the first), or with an empty page.
  template <class T>
  [[nodiscard]] Result<void> ListAllPages(const Context& ctx, std::string_view path, Params& params,
                                          const HeaderMap* headers, std::vector<T>* result) {
    auto raw = listAllRawPages(ctx, path, params, headers);
    if (!raw) return Err(raw.error());
    return UnmarshalSlice(*raw, result);
  }

  // ---- Gateway operations (operations.cpp). `ns` is the cluster's namespace
  // on the gateway (the gateway prefix followed by the instance's namespace),
  // `dbType` "MYSQL" or "POSTGRES", `clusterName` the cluster's name.

  // GET ".../additional-email-recipients": the addresses.
  [[nodiscard]] Result<std::vector<std::string>> GetDBClusterAdditionalEmailRecipients(const Context& ctx,
                                                                                      const std::string& ns,
                                                                                      const std::string& dbType,
                                                                                      const std::string& clusterName);
  // PUT the same path with the addresses (nullopt is sent as null).
  [[nodiscard]] Result<void> UpdateDBClusterAdditionalEmailRecipients(
      const Context& ctx, const std::string& ns, const std::string& dbType, const std::string& clusterName,
      const std::optional<std::vector<std::string>>& emails);
  // Every page of ".../alerts", newest first, of the given levels
  // ("WARNING,CRITICAL" when none are given).
  [[nodiscard]] Result<std::vector<Alert>> GetDBClusterAlerts(const Context& ctx, const std::string& ns,
                                                              const std::string& dbType,
                                                              const std::string& clusterName,
                                                              const std::vector<std::string>& alertLevels);
  [[nodiscard]] Result<bxrapis::api::infrastructure::v1alpha1::BexarHubPolicy> GetBexarHubPolicy(
      const Context& ctx, const std::string& ns, const std::string& name);
  // Set the policy's kind and apiVersion first (in the caller's record, also
  // when the request then fails) and return the gateway's answer as a new
  // record; the caller's record is not refreshed from it.
  [[nodiscard]] Result<bxrapis::api::infrastructure::v1alpha1::BexarHubPolicy> CreateBexarHubPolicy(
      const Context& ctx, bxrapis::api::infrastructure::v1alpha1::BexarHubPolicy& policy);
  [[nodiscard]] Result<bxrapis::api::infrastructure::v1alpha1::BexarHubPolicy> UpdateBexarHubPolicy(
      const Context& ctx, bxrapis::api::infrastructure::v1alpha1::BexarHubPolicy& policy);
  // HEAD "/provider/smtp-settings": 204 true, 404 false, any other status the
  // error "unknown response status code <code>".
  [[nodiscard]] Result<bool> CheckSMTPSettings(const Context& ctx);

 private:
  BXRSession(Config cfg, std::string scheme, std::string host, std::unique_ptr<com::http::Client> client,
             WallClock now);

  // Sends one authenticated request: `path` unescaped (it is escaped as a
  // URL path here), `body` the JSON text or none, `params` the query (keys
  // sorted) or none, `headers` set after Authorization and Content-Type.
  [[nodiscard]] Result<com::http::Response> doRequest(const Context& ctx, std::string_view method,
                                                      std::string_view path, const std::string* body,
                                                      const Params* params, const HeaderMap* headers);
  template <class B>
  [[nodiscard]] Result<com::http::Response> doJSONRequest(const Context& ctx, std::string_view method,
                                                          std::string_view path, const B& body,
                                                          const HeaderMap* headers) {
    auto text = json::Marshal(body);
    if (!text) return Err(text.error());
    return doRequest(ctx, method, path, &*text, nullptr, headers);
  }
  [[nodiscard]] Result<std::vector<json::RawJSON>> listAllRawPages(const Context& ctx, std::string_view path,
                                                                   Params& params, const HeaderMap* headers);

  // Logs in; called with tokenMutex_ held for writing.
  [[nodiscard]] Result<void> refreshToken(const Context& ctx);
  // Logs in again after the gateway refused `refused`, unless another caller
  // has replaced it meanwhile; the token to repeat the request with.
  [[nodiscard]] Result<std::string> renewRefusedToken(const Context& ctx, const std::string& refused);
  // One request without a token (the login).
  [[nodiscard]] Result<com::http::Response> performRequest(const Context& ctx, const std::string& url,
                                                           std::string_view method, std::string body,
                                                           const HeaderMap& headers);
  bool validLocked() const;  // tokenMutex_ held

  const Config cfg_;
  const std::string scheme_;
  const std::string host_;
  const std::unique_ptr<com::http::Client> client_;
  const WallClock now_;

  mutable std::shared_mutex tokenMutex_;  // guards token_ and tokenExpiration_
  std::string token_;
  Time tokenExpiration_;  // zero until a login, and after a token without a readable expiry
};

// ---------------------------------------------------------------------------

[[nodiscard]] Result<void> checkStatus(const com::http::Response& resp);

template <class T>
Result<void> handleJSONResponse(const com::http::Response& resp, T* result) {
  if (auto r = checkStatus(resp); !r) return r;
  if (result == nullptr) return {};
  return json::Unmarshal(resp.body, *result);
}

inline Result<void> handleJSONResponse(const com::http::Response& resp, std::nullptr_t) { return checkStatus(resp); }

}  // namespace mv::infra::bxr::client
