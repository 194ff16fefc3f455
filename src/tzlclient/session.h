// Session is the one authenticated connection to the TZL platform, opened by
// a login of Client (client.h) and shared by every task of the process. It
// holds the access token with its renewal, the negotiated API version and the
// tenant context, and carries out every operation the system needs of the
// platform: defined entities, tasks and behaviors, access grants,
// organisations, users, virtual data centres and the programme id, and the
// platform's administrative operations (applications, entity interfaces and
// types, the audit trail, roles and rights, media and queries, OAuth and
// OpenID Connect clients, UI plug-ins).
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
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "com/clock.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/http/client.h"
#include "com/http/url.h"
#include "com/json.h"
#include "tzlclient/access.h"
#include "tzlclient/app.h"
#include "tzlclient/client.h"
#include "tzlclient/entity.h"
#include "tzlclient/entity_type.h"
#include "tzlclient/error.h"
#include "tzlclient/event.h"
#include "tzlclient/json_object.h"
#include "tzlclient/media.h"
#include "tzlclient/oauth.h"
#include "tzlclient/paging.h"
#include "tzlclient/reference.h"
#include "tzlclient/rights.h"
#include "tzlclient/ui_plugin.h"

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

// The upload address in a Link header value: the text between its "<" and
// the next ">", or from its start up to the first ">" (or the end) when it
// has no "<"; nullopt when that is empty or the brackets do not pair.
std::optional<std::string> UploadAddressFromLink(std::string_view link);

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

// The platform's wrapping of a list in a request body: {"values": [...]},
// an empty list written as [].
template <class T>
struct ValuesBody {
  const std::vector<T>& values;
};
template <class T>
void EncodeJSON(json::Writer& w, const ValuesBody<T>& b) {
  w.BeginObject();
  w.Key("values");
  w.BeginArray();
  for (const T& v : b.values) json::Encode(w, v);
  w.EndArray();
  w.EndObject();
}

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
  // The time limit of each exchange.
  Duration Timeout() const { return c_.timeout(); }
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
  // POST ".../entities/<entityId>/behaviors/<behaviorId>/invocations": the id
  // of the task it started (its Location).
  [[nodiscard]] Result<std::string> StartDefinedEntityBehavior(const Context& ctx, const std::string& entityId,
                                                               const std::string& behaviorId);
  // StartDefinedEntityBehavior, then polls the task at once and every
  // `interval` until it ends or `timeout` passes. The finished task's result;
  // nullopt when it has none.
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

  // ---- Administrative operations. Each is one request (a listing: every
  // page, 64 records a page) under "/cloudapi/1.0.0" unless its comment
  // names another path; ids go into paths escaped. Lists of references,
  // behaviors and grants are sent as {"values": [...]}.

  // Applications: ".../apps" and ".../apps/<id>".
  [[nodiscard]] Result<App> GetApp(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<App>> ListApps(const Context& ctx, const FilterMap& filters);
  // PUT ".../apps/<app.ID>": the application as stored.
  [[nodiscard]] Result<App> UpdateApp(const Context& ctx, const App& app);
  // The query "force=true" only when `force`; no query otherwise.
  [[nodiscard]] Result<void> DeleteApp(const Context& ctx, const std::string& id, bool force);
  // GET ".../apps/<id>/customValues" asking for "text/yaml": the YAML text
  // unparsed.
  [[nodiscard]] Result<std::string> GetAppCustomValues(const Context& ctx, const std::string& id);

  // Entity interfaces (".../interfaces") and types (".../entityTypes"); a
  // creation returns nothing, the platform naming the new one by URN.
  [[nodiscard]] Result<void> CreateDefinedEntityInterface(const Context& ctx, const DefinedEntityInterface& iface);
  [[nodiscard]] Result<DefinedEntityInterface> GetDefinedEntityInterfaces(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<DefinedEntityInterface>> ListDefinedEntityInterfaces(const Context& ctx,
                                                                                        const FilterMap& filters);
  [[nodiscard]] Result<DefinedEntityInterface> UpdateDefinedEntityInterface(const Context& ctx, const std::string& id,
                                                                            const DefinedEntityInterface& body);
  [[nodiscard]] Result<void> DeleteDefinedEntityInterface(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<void> CreateDefinedEntityType(const Context& ctx, const DefinedEntityType& typ);
  [[nodiscard]] Result<DefinedEntityType> GetDefinedEntityType(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<DefinedEntityType>> ListDefinedEntityTypes(const Context& ctx,
                                                                              const FilterMap& filters);
  [[nodiscard]] Result<DefinedEntityType> UpdateDefinedEntityType(const Context& ctx, const std::string& id,
                                                                  const DefinedEntityType& body);
  [[nodiscard]] Result<void> DeleteDefinedEntityType(const Context& ctx, const std::string& id);
  // Every page of ".../interfaces/<id>/behaviors", no filter.
  [[nodiscard]] Result<std::vector<Behavior>> GetInterfaceBehaviors(const Context& ctx, const std::string& id);
  // PUT ".../interfaces/<id>/behaviors": the platform's answer.
  [[nodiscard]] Result<JSONObject> SetInterfaceBehavior(const Context& ctx, const std::string& id,
                                                        const std::vector<Behavior>& behaviors);
  // PUT ".../entityTypes/<id>/behaviorAccessControls": the platform's answer.
  [[nodiscard]] Result<JSONObject> SetEntityTypeBehaviorACL(const Context& ctx, const std::string& id,
                                                            const std::vector<BehaviorAccessGrant>& behaviorACL);

  // The audit trail (".../auditTrail"), the namespaces and namespace grants
  // of a Kubernetes cluster (".../kubernetesClusters/<id>/namespaces",
  // ".../namespaceAccessControls", no filter), users (".../users") and the
  // groups of a user (".../users/<id>/groups", no filter).
  [[nodiscard]] Result<std::vector<Event>> ListEvents(const Context& ctx, const Filters& filters);
  [[nodiscard]] Result<std::vector<KubernetesNamespace>> ListKubernetesNamespaces(const Context& ctx,
                                                                                  const std::string& id);
  [[nodiscard]] Result<std::vector<AccessControl>> ListAllNamespaceAccessControlGrants(const Context& ctx,
                                                                                       const std::string& id);
  [[nodiscard]] Result<tzlclient::User> CreateUser(const Context& ctx, const tzlclient::User& user);
  [[nodiscard]] Result<void> DeleteUser(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<Reference>> ListUserGroups(const Context& ctx, const std::string& id);

  // Global roles (".../globalRoles").
  [[nodiscard]] Result<GlobalRole> CreateGlobalRole(const Context& ctx, const GlobalRole& role);
  [[nodiscard]] Result<GlobalRole> GetGlobalRole(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<GlobalRole>> ListGlobalRoles(const Context& ctx, const FilterMap& filters);
  [[nodiscard]] Result<GlobalRole> UpdateGlobalRole(const Context& ctx, const std::string& id, const GlobalRole& role);
  [[nodiscard]] Result<void> DeleteGlobalRole(const Context& ctx, const std::string& id);
  // The rights listed at ".../rights" in the role's context: "_context" =
  // `id` is added to *filters (a new map when filters is null), so the
  // caller's map keeps that entry.
  [[nodiscard]] Result<std::vector<Reference>> ListGlobalRoleRights(const Context& ctx, const std::string& id,
                                                                    FilterMap* filters);
  [[nodiscard]] Result<void> UpdateGlobalRoleRights(const Context& ctx, const std::string& id,
                                                    const std::vector<Reference>& rights);
  [[nodiscard]] Result<void> PublishGlobalRoleToAllTenants(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<void> PublishGlobalRoleToTenants(const Context& ctx, const std::string& id,
                                                        const std::vector<Reference>& tenants);
  [[nodiscard]] Result<std::vector<Reference>> ListGlobalRoleTenants(const Context& ctx, const std::string& id,
                                                                     const FilterMap& filters);
  [[nodiscard]] Result<void> UnPublishAllGlobalRoleTenants(const Context& ctx, const std::string& id);

  // Rights (".../rights") and rights bundles (".../rightsBundles").
  [[nodiscard]] Result<std::vector<Right>> ListRights(const Context& ctx, const FilterMap& filters);
  [[nodiscard]] Result<RightsBundle> CreateRightsBundle(const Context& ctx, const RightsBundle& bundle);
  [[nodiscard]] Result<RightsBundle> GetRightsBundle(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<RightsBundle>> ListRightsBundles(const Context& ctx, const FilterMap& filters);
  [[nodiscard]] Result<RightsBundle> UpdateRightsBundle(const Context& ctx, const std::string& id,
                                                        const RightsBundle& bundle);
  [[nodiscard]] Result<void> DeleteRightsBundle(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<Reference>> ListRightsBundleRights(const Context& ctx, const std::string& id,
                                                                      const FilterMap& filters);
  [[nodiscard]] Result<void> UpdateRightsBundleRights(const Context& ctx, const std::string& id,
                                                      const std::vector<Reference>& rights);
  [[nodiscard]] Result<void> PublishRightsBundleToAllTenants(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<void> UnpublishAllRightsBundleTenants(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<std::vector<Reference>> ListRightsBundleTenants(const Context& ctx, const std::string& id,
                                                                       const FilterMap& filters);
  [[nodiscard]] Result<void> PublishRightsBundleToTenants(const Context& ctx, const std::string& id,
                                                          const std::vector<Reference>& tenants);
  // Publishes the bundle again as it is published now: to all tenants when
  // its "publishAll" is set, else to exactly the tenants it lists (nothing
  // when it lists none). The first error ends it.
  [[nodiscard]] Result<void> RepublishRightsBundleToTenants(const Context& ctx, const std::string& id);

  // Roles (".../roles").
  [[nodiscard]] Result<std::vector<Role>> ListRoles(const Context& ctx, const FilterMap& filters);
  [[nodiscard]] Result<Role> CreateRole(const Context& ctx, const Role& role);
  [[nodiscard]] Result<void> UpdateRoleRights(const Context& ctx, const std::string& roleID,
                                              const std::vector<Reference>& rights);
  [[nodiscard]] Result<std::vector<Reference>> ListRoleRights(const Context& ctx, const std::string& id,
                                                              const FilterMap& filters);

  // Legacy media, "/api/media/<id after its last ':'>".
  [[nodiscard]] Result<Media> GetMedia(const Context& ctx, const std::string& id);
  // POST ".../action/enableDownload": the task that makes the files
  // downloadable.
  [[nodiscard]] Result<Task> EnableMediaDownload(const Context& ctx, const std::string& id);
  // Writes the media's file to the file `destination`: downloading is
  // enabled first when the media lists no files (waiting up to 180 s for the
  // task), then the path of the first "download:default" link is fetched
  // from the session's own host (whatever host the link names) and streamed
  // to "<destination>.part", which becomes `destination` once it holds
  // exactly the file's listed size. The listed size bounds what is read (no
  // more is taken, whatever the platform sends), and the exchange may take
  // the client's time limit plus one second per MiB. On failure nothing is
  // left at either path. Fails with "enable media download task failed:
  // ...", "no transfer file found for media <id>", "invalid transfer URL:
  // ...", "unexpected size of media file, expect <n>, actual <m>" (or
  // "actual more than <n>"), the reply's error, or "failed to write media
  // file <destination>: ...".
  [[nodiscard]] Result<void> DownloadMediaFile(const Context& ctx, const std::string& id,
                                               const std::string& destination);
  // One page of GET "/api/query": "pageSize" 128 and "page" 1 unless
  // `params` (sent as query parameters) name them; its records decoded into
  // *result (kNotSliceError when result is null).
  template <class T>
  [[nodiscard]] Result<void> Query(const Context& ctx, const std::map<std::string, std::string>& params,
                                   std::vector<T>* result) {
    auto records = queryRecords(ctx, params);
    if (!records) return Err(records.error());
    return UnmarshalSlice(*records, result);
  }

  // OAuth: "/oauth/provider/..." for the organisation "system" (any letter
  // case), else "/oauth/tenant/<targetOrg>/...".
  [[nodiscard]] Result<OAuthClient> RegisterOAuthClient(const Context& ctx, const std::string& targetOrg,
                                                        const std::string& clientName);
  // Trades the session's access token for a token of the OAuth client (the
  // JWT-bearer grant, form-encoded in the body of a POST to ".../token").
  [[nodiscard]] Result<OAuthToken> GetOAuthToken(const Context& ctx, const std::string& targetOrg,
                                                 const std::string& oAuthClientID);
  // DELETE "/cloudapi/1.0.0/tokens/<ID>".
  [[nodiscard]] Result<void> RevokeOAuthToken(const Context& ctx, const std::string& ID);
  // The relying parties of the OpenID Connect provider
  // (".../openIdProvider/relyingParties") and its configuration
  // ("/oidc/.well-known/openid-configuration").
  [[nodiscard]] Result<std::vector<OIDCRelyingParty>> ListOIDCRelyingParty(const Context& ctx,
                                                                           const FilterMap& filters);
  [[nodiscard]] Result<OIDCRelyingParty> CreateOIDCRelyingParty(const Context& ctx, const OIDCRelyingParty& client);
  [[nodiscard]] Result<void> DeleteOIDCRelyingParty(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<JSONObject> GetOpenIDConfiguration(const Context& ctx);

  // UI plug-ins, "/cloudapi/extensions/ui".
  [[nodiscard]] Result<UIPlugin> GetUIPlugin(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<UIPlugin> CreateUIPlugin(const Context& ctx, const UIPluginMetadata& uiMeta);
  // One request, no paging; a "filter" parameter only when `filters` has
  // entries.
  [[nodiscard]] Result<std::vector<UIPlugin>> ListUIPlugins(const Context& ctx, const FilterMap& filters);
  [[nodiscard]] Result<void> UpdateUIPlugin(const Context& ctx, const std::string& id, const UIPluginMetadata& uiMeta);
  [[nodiscard]] Result<void> DeleteUIPlugin(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<void> PublishUIPluginToAllTenants(const Context& ctx, const std::string& id);
  [[nodiscard]] Result<void> UnpublishUIPluginFromAllTenants(const Context& ctx, const std::string& id);
  // POST ".../<id>/plugin" announcing the archive: the upload address, the
  // text between the first "<" and the next ">" of the reply's Link header
  // (from its start when it has no "<"). A refusal is the platform's error;
  // a 2xx reply without a usable address fails with "failed to get zip
  // transfer link from response header".
  [[nodiscard]] Result<std::string> EnableUIPluginUpload(const Context& ctx, const std::string& id,
                                                         const UIPluginUploadSpec& body);
  // PUTs the archive to `uploadUrl` through the session's HTTP client, with
  // no renewal and none of the session's headers but Content-Type
  // "application/*+json" and, only when the address has the session's own
  // scheme, host and port, the Authorization of its token: the token never
  // goes to another host. A reply outside 2xx is the platform's error.
  [[nodiscard]] Result<void> UploadUIPluginZipFile(const Context& ctx, const std::string& uploadUrl,
                                                   const std::string& zipBytes);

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
  // doRequest's renewals and request, as doRequest builds it.
  [[nodiscard]] com::http::Request newRequest(const Context& ctx, std::string_view method, std::string_view path,
                                              const RequestBody* body, const com::http::Query* query,
                                              std::initializer_list<HeaderOption> opts);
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

  // One JSON exchange: `body` (none for nullptr) out, the decoded reply back.
  template <class T, class B = std::nullptr_t>
  [[nodiscard]] Result<T> exchange(const Context& ctx, std::string_view method, std::string_view path,
                                   const B& body = nullptr, const com::http::Query* query = nullptr,
                                   std::initializer_list<HeaderOption> opts = {}) {
    std::optional<RequestBody> encoded;
    if constexpr (!std::is_same_v<B, std::nullptr_t>) {
      auto b = jsonBody(body);
      if (!b) return Err(b.error());
      encoded = std::move(*b);
    }
    const RequestBody* sent = encoded ? &*encoded : nullptr;
    if constexpr (std::is_void_v<T>) {
      return call(ctx, method, path, sent, query, nullptr, opts);
    } else {
      T out{};
      if (auto r = call(ctx, method, path, sent, query, &out, opts); !r) return Err(r.error());
      return out;
    }
  }
  // Every page of `path` as a list of T.
  template <class T>
  [[nodiscard]] Result<std::vector<T>> listAll(const Context& ctx, std::string_view path, const Filters& filters) {
    std::vector<T> out;
    if (auto r = listAllPages(ctx, path, filters, &out); !r) return Err(r.error());
    return out;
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

  // The records of one page of the query service (see Query).
  [[nodiscard]] Result<std::vector<json::RawJSON>> queryRecords(const Context& ctx,
                                                                const std::map<std::string, std::string>& params);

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
