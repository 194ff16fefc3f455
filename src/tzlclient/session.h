// Session is the one authenticated connection to the TZL platform, opened by
// a login of Client (client.h) and shared by every task of the process. It
// holds the access token with its renewal, the negotiated API version and the
// tenant context, and carries out every operation the system needs of the
// platform: defined entities, tasks and behaviors, access grants,
// organisations, users, virtual data centres and the programme id.
//
// Each operation takes a context first (its end aborts the request in flight)
// and returns its result or an error, never both. A request the platform
// refuses fails with its error record (error.h), or with
// "bad status %s, details %s" when the reply body is not one; transport
// failures come back unchanged. Nothing is retried. Before every request the
// session renews an expired token and renegotiates a cleared version; a 401
// reply expires the token of a session that can renew it, a 406 "Invalid API
// version" reply clears a version that is not fixed. The request that got
// such a reply is not repeated.
//
// Every method may be called from any thread. The token and the version each
// have their own read-write lock and the two are never held together; the
// tenant context is set once, before the session is shared. The Client the
// session was opened from must outlive it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/clock.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/http/client.h"
#include "com/http/url.h"
#include "com/json.h"
#include "tzlclient/access.h"
#include "tzlclient/client.h"
#include "tzlclient/entity.h"
#include "tzlclient/error.h"
#include "tzlclient/paging.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {

// The platform's description of a login.
struct SessionRecord {
  std::string ID;                         // "id"
  Reference User;                         // "user"
  Reference Org;                          // "org"
  Reference Site;                         // "site"
  int64_t SessionIdleTimeoutMinutes = 0;  // "sessionIdleTimeoutMinutes" (not used)
};
MV_JSON_DECLARE(SessionRecord)

// An access token with its local lifetime. Ages are read on a monotonic
// clock, so changes of the wall clock do not move them.
class Token {
 public:
  using TimePoint = com::Clock::TimePoint;

  // `ttl` 0: never ages out.
  static Token NewToken(std::string typ, std::string val, Duration ttl, TimePoint created);

  // True once `now` has reached created + ttl; never when ttl is 0.
  bool Expired(TimePoint now) const;
  // "<typ> <val>": the Authorization header.
  std::string Auth() const { return typ_ + " " + val_; }
  const std::string& Value() const { return val_; }
  const std::string& Type() const { return typ_; }

 private:
  std::string typ_;
  std::string val_;
  TimePoint created_{};
  Duration ttl_;
};

// Re-runs the login that opened a session, naming `version` in Accept.
using TokenRefresher = std::function<Result<Token>(const Context& ctx, const std::string& version)>;

// The header of the tenant context every request may carry.
inline constexpr std::string_view kTenantContextHeader = "X-ZORVANE-PELLIX-TENANT-CONTEXT";
// The reply header that carries the programme id.
inline constexpr std::string_view kUXTPIDHeader = "X-ZORVANE-PELLIX-UXTP-ID";

// The text after the last ":" (the whole text when it holds none).
std::string URNToUUID(std::string_view urn);
// The text after the last "/" (the whole text when it holds none).
std::string URLToUUID(std::string_view url);

// Adjusts the headers of one request.
struct HeaderOption {
  enum class Kind { kAccept, kTenantContext };
  Kind kind;
  std::string text;
};
// Accept becomes "<text>;version=<session version>" when the text is not empty.
HeaderOption withAccept(std::string mediaType);
// The tenant-context header becomes the text, unchanged, when it is not empty.
HeaderOption withTenantContext(std::string orgID);

// The contract of a record that carries the platform's entity tag.
template <class T>
concept ETagger = requires(T& t, const T& ct) {
  { ct.ETag() } -> std::convertible_to<std::string>;
  t.SetETag(std::string());
};

// A request body: its JSON text and, for an ETagger, its tag.
struct RequestBody {
  std::string json;
  std::string etag;
};
template <class T>
[[nodiscard]] Result<RequestBody> jsonBody(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return Err(text.error());
  RequestBody b{std::move(*text), {}};
  if constexpr (ETagger<T>) b.etag = v.ETag();
  return b;
}

// The reply handling without the session's reaction: success for 2xx;
// otherwise the platform's error record (its major code defaulting to the
// status) or "bad status %s, details %s" for a body that is not a record.
[[nodiscard]] Result<void> checkReplyStatus(const com::http::Response& resp);

// Checks the status, then decodes a 2xx body into *result when result is
// not null (an empty body then fails).
template <class T>
[[nodiscard]] Result<void> handleJSONResponse(const com::http::Response& resp, T* result) {
  if (auto r = checkReplyStatus(resp); !r) return r;
  if (result == nullptr) return {};
  return json::Unmarshal(resp.body, *result);
}
[[nodiscard]] inline Result<void> handleJSONResponse(const com::http::Response& resp, std::nullptr_t) {
  return checkReplyStatus(resp);
}
// The body bytes of a 2xx reply.
[[nodiscard]] Result<std::string> handleRawResponse(const com::http::Response& resp);

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- Session state (token, version, tenant context, login record).

  // The logged-in user, the organisation of the login ("system" is the
  // provider's) and the platform site; from the login, no request.
  Reference User() const { return sess_.User; }
  Reference Org() const { return sess_.Org; }
  Reference Site() const { return sess_.Site; }
  const std::string& Host() const { return c_.host(); }
  com::http::Transport& HTTPClient() const { return c_.cli(); }

  // Every later request carries `orgID` (id or URN) as tenant context. Not
  // locked: call it before the session is shared.
  void UseTenantContext(std::string orgID) { tenantCtx_ = std::move(orgID); }
  // The tenant context as set; empty when none.
  const std::string& TenantContext() const { return tenantCtx_; }

  std::string APIVersion() const;
  void UseAPIVersion(std::string version);

  // Renews an expired token through the session's login; a failure is logged
  // ("Failed to refresh token") and leaves the old token (or none) in place.
  void RefreshToken(const Context& ctx);
  // Drops the token, so that the next request renews it.
  void ExpireToken();
  // The Authorization text of the current token; "" when there is none.
  std::string AuthToken() const;

  // ---- Defined entities, tasks and behaviors.

  // POST "/cloudapi/1.0.0/entityTypes/<typ>", then one read of the creation
  // task named by the reply's Location; returns the id of the task's owner
  // (the new entity, "PRE_CREATED" until resolved), without waiting for the
  // task to finish.
  [[nodiscard]] Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& typ,
                                                        const DefinedEntity& de);
  // The same in the tenant context of `orgID` (URN or bare id); an empty
  // orgID leaves the session's own context.
  [[nodiscard]] Result<std::string> CreateDefinedEntityWithTenantContext(const Context& ctx, const std::string& typ,
                                                                         const DefinedEntity& de,
                                                                         const std::string& orgID);
  // The same with the query parameters "invokeHooks" and "resolveEntity".
  [[nodiscard]] Result<std::string> CreateDefinedEntityEx(const Context& ctx, const std::string& typ,
                                                          const DefinedEntity& de, bool resolveEntity,
                                                          bool invokeHooks);
  // GET "/cloudapi/1.0.0/entities/<id>"; the entity keeps the reply's ETag.
  [[nodiscard]] Result<DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id);
  // GET ".../entities/<id>/fullContents"; with its ETag.
  [[nodiscard]] Result<DefinedEntity> GetDefinedEntityFullContents(const Context& ctx, const std::string& id);
  // Every page of the entities of a type or interface URN of exactly six
  // ":"-separated parts (else "invalid type or interface format: %s", no
  // request), listed at ".../entities/<kind>s/<vendor>/<name>/<version>"; a
  // major version matches every full version under it. Without ETags.
  [[nodiscard]] Result<std::vector<DefinedEntity>> ListDefinedEntities(const Context& ctx, const std::string& typOrIf,
                                                                       const FilterMap& filters);
  // PUT ".../entities/<de.ID>" with If-Match when `de` carries an ETag (a
  // change since that read gets 412); the stored entity with its new ETag.
  [[nodiscard]] Result<DefinedEntity> UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de);
  // POST ".../entities/<id>/resolve": the entity with its new state
  // ("RESOLVED" or "RESOLUTION_ERROR" with a message) and ETag.
  [[nodiscard]] Result<DefinedEntity> ResolveDefinedEntity(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<void> DeleteDefinedEntity(const Context& ctx, const std::string& id);
  // POST ".../entities/<entityId>/behaviors/<behaviorId>/invocations", then
  // polls the task at once and every `interval` until it ends or `timeout`
  // passes. The finished task's result; nullopt when it has none.
  [[nodiscard]] Result<std::optional<TaskResult>> InvokeDefinedEntityBehavior(const Context& ctx,
                                                                              const std::string& entityId,
                                                                              const std::string& behaviorId,
                                                                              Duration interval, Duration timeout);
  // GET "/api/task/<id after its last ':'>".
  [[nodiscard]] Result<Task> GetTask(const Context& ctx, const std::string& id);

  // ---- Access grants, organisations, users, VDCs, programme id.

  // POST ".../entities/<id>/accessControls" with exactly "grantType",
  // "accessLevelId" and "memberId"; the grant as the platform returns it.
  [[nodiscard]] Result<AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                                     const GrantType& gt,
                                                                     const AccessLevelId& accessId,
                                                                     const std::string& memId);
  // DELETE ".../entities/<id>/accessControls/<aclId>"; only a transport
  // failure is an error, whatever the reply.
  [[nodiscard]] Result<void> DeleteEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                            const std::string& aclId);
  // Every page of ".../entities/<id>/accessControls", no filter.
  [[nodiscard]] Result<std::vector<AccessControl>> GetEntityAccessControlGrants(const Context& ctx,
                                                                                const std::string& id);
  [[nodiscard]] Result<std::vector<tzlclient::Org>> ListOrgs(const Context& ctx, const FilterMap& filters);
  // Every page of "/cloudapi/1.0.0/users" in the tenant context of `orgID`
  // (URN or bare id; empty: the session's own).
  [[nodiscard]] Result<std::vector<tzlclient::User>> ListUsersWithTenantContext(const Context& ctx,
                                                                                const Filters& filter,
                                                                                const std::string& orgID);
  [[nodiscard]] Result<std::vector<OrgVDC>> ListVDCs(const Context& ctx, const FilterMap& filters);
  // The reply header "X-ZORVANE-PELLIX-UXTP-ID" of GET
  // "/cloudapi/1.0.0/sessions/current", "" when absent; only a transport
  // failure is an error.
  [[nodiscard]] Result<std::string> GetUXTPID(const Context& ctx);

 private:
  friend class Client;
  friend struct SessionPeerForTest;  // reaches the pipeline in tests
  Session(const Client& c, SessionRecord sess, std::optional<Token> auth, TokenRefresher refresher);

  // Renegotiates a cleared version (not a fixed one); a failure is logged
  // and leaves the version empty.
  void refreshAPIVersion(const Context& ctx);

  // The request pipeline: renewals, then the headers, then one exchange.
  // `path` is in escaped form (names escaped with PathSegmentEscape).
  [[nodiscard]] Result<com::http::Response> doRequest(const Context& ctx, std::string_view method,
                                                      std::string_view path, const RequestBody* body,
                                                      const com::http::Query* query,
                                                      std::initializer_list<HeaderOption> opts = {});
  // A form-encoded POST with the session's headers.
  [[nodiscard]] Result<com::http::Response> doPostFormURLRequest(const Context& ctx, std::string_view path,
                                                                 const std::string& formURLEncoded);

  // handleJSONResponse, the reply's ETag into an ETagger result, then the
  // session's reaction to 401 and 406.
  template <class T>
  [[nodiscard]] Result<void> handleResponse(const com::http::Response& resp, T* result) {
    Result<void> r = handleJSONResponse(resp, result);
    if constexpr (ETagger<T>) {
      if (r) result->SetETag(resp.headers.Value("ETag"));
    }
    handleResponseError(resp.status, r ? nullptr : &r.error());
    return r;
  }
  [[nodiscard]] Result<void> handleResponse(const com::http::Response& resp, std::nullptr_t) {
    Result<void> r = checkReplyStatus(resp);
    handleResponseError(resp.status, r ? nullptr : &r.error());
    return r;
  }
  [[nodiscard]] Result<std::string> handleRawResponse(const com::http::Response& resp);
  void handleResponseError(int statusCode, const mv::Error* err);

  // Sends `method path` with `body` and decodes the reply into *result.
  template <class T>
  [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method, std::string_view path,
                                  const RequestBody* body, const com::http::Query* query, T* result,
                                  std::initializer_list<HeaderOption> opts = {}) {
    auto resp = doRequest(ctx, method, path, body, query, opts);
    if (!resp) return Err(resp.error());
    return handleResponse(*resp, result);
  }

  [[nodiscard]] Result<void> call(const Context& ctx, std::string_view method, std::string_view path,
                                  const RequestBody* body, const com::http::Query* query, std::nullptr_t,
                                  std::initializer_list<HeaderOption> opts = {}) {
    auto resp = doRequest(ctx, method, path, body, query, opts);
    if (!resp) return Err(resp.error());
    return handleResponse(*resp, nullptr);
  }

  // Every page of `path`, decoded into *result (see paging.h).
  template <class T>
  [[nodiscard]] Result<void> listAllPagesWithTenantContext(const Context& ctx, std::string_view path,
                                                           const Filters& filters, const std::string& orgID,
                                                           std::vector<T>* result) {
    auto raw = listAllRawPages(ctx, path, filters, orgID);
    if (!raw) return Err(raw.error());
    return UnmarshalSlice(*raw, result);
  }
  template <class T>
  [[nodiscard]] Result<void> listAllPages(const Context& ctx, std::string_view path, const Filters& filters,
                                          std::vector<T>* result) {
    return listAllPagesWithTenantContext(ctx, path, filters, "", result);
  }
  [[nodiscard]] Result<std::vector<json::RawJSON>> listAllRawPages(const Context& ctx, std::string_view path,
                                                                   const Filters& filters, const std::string& orgID);

  // Polls task `id` until it ends (see InvokeDefinedEntityBehavior).
  [[nodiscard]] Result<void> waitForTaskSuccess(const Context& ctx, const std::string& id, Duration interval,
                                                Duration timeout);
  // Creation: POST, then the owner of the task named by Location.
  [[nodiscard]] Result<std::string> createEntity(const Context& ctx, const std::string& typ, const DefinedEntity& de,
                                                 const com::http::Query* query,
                                                 std::initializer_list<HeaderOption> opts);

  const Client& c_;            // borrowed; outlives the session
  const SessionRecord sess_;   // from the login, never replaced
  // Empty for a session from Current alone; set while the session is built,
  // read-only once it is handed out.
  TokenRefresher tokenRefresher_;

  mutable std::shared_mutex authLock_;  // guards auth_
  std::optional<Token> auth_;

  mutable std::shared_mutex versionLock_;  // guards version_; never held with authLock_
  std::string version_;

  std::string tenantCtx_;  // written before the session is shared, then read without lock
};

}  // namespace mv::tzlclient
