// OAuth clients and tokens, and the OpenID Connect provider.
#include <mutex>

#include "com/http/url.h"
#include "com/strconv.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

using com::http::PathSegmentEscape;

// Stem for listing, creating and deleting; deletion appends the escaped id.
constexpr std::string_view kRelyingParties = "/cloudapi/1.0.0/openIdProvider/relyingParties";

// "/oauth/provider/<what>" for the provider's organisation, else the
// tenant's "/oauth/tenant/<org>/<what>".
std::string OAuthPath(const std::string& targetOrg, std::string_view what) {
  // Letter case is ignored, so "System" also selects the provider's path. Any other name becomes
  // one escaped segment of the tenant path.
  if (com::EqualFold(targetOrg, "system")) return "/oauth/provider/" + std::string(what);
  return "/oauth/tenant/" + PathSegmentEscape(targetOrg) + "/" + std::string(what);
}

}  // namespace

// The body of a client registration.
struct OAuthRegistration {
  std::string ClientName;  // "client_name"
};
MV_JSON_DECLARE(OAuthRegistration)
MV_JSON_DEFINE(OAuthRegistration, json::Field("client_name", &OAuthRegistration::ClientName))

Result<OAuthClient> Session::RegisterOAuthClient(const Context& ctx, const std::string& targetOrg,
                                                 const std::string& clientName) {
  return exchange<OAuthClient>(ctx, "POST", OAuthPath(targetOrg, "register"), OAuthRegistration{clientName});
}

// Trades the session's own access token for a token of the given client: renew, copy the token,
// post it as the assertion, decode the reply. The result holds credentials.
Result<OAuthToken> Session::GetOAuthToken(const Context& ctx, const std::string& targetOrg,
                                          const std::string& oAuthClientID) {
  // Renewed first, so that the assertion is a live token.
  RefreshToken(ctx);
  std::string assertion;
  {
    // The shared lock covers only the copy, so it is not held while the token request is under
    // way. Without a credential the assertion stays empty and the request is still sent.
    std::shared_lock<std::shared_mutex> l(authLock_);
    if (auth_) assertion = auth_->Value();
  }
  // Each value escaped: a client id or token holding "&", "=" or "+" would
  // otherwise change the form.
  const std::string form = "grant_type=" + com::http::QueryEscape(kJWTBearerGrantType) +
                           "&client_id=" + com::http::QueryEscape(oAuthClientID) +
                           "&assertion=" + com::http::QueryEscape(assertion);
  auto resp = doPostFormURLRequest(ctx, OAuthPath(targetOrg, "token"), form);
  if (!resp) return Err(resp.error());
  OAuthToken token;
  // An error from the post itself has already been returned, so this step deals with a reply that
  // did arrive and fills the token from it.
  if (auto r = handleResponse(*resp, &token); !r) return Err(r.error());
  return token;
}

Result<void> Session::RevokeOAuthToken(const Context& ctx, const std::string& ID) {
  return exchange<void>(ctx, "DELETE", "/cloudapi/1.0.0/tokens/" + PathSegmentEscape(ID));
}

Result<std::vector<OIDCRelyingParty>> Session::ListOIDCRelyingParty(const Context& ctx, const FilterMap& filters) {
  // Collects all pages. An empty map still sends an empty "filter" parameter.
  return listAll<OIDCRelyingParty>(ctx, kRelyingParties, Filters(filters));
}

// Empty members are left out of the body, so a new party can be passed without an ID; use the
// returned record for what the platform assigned.
Result<OIDCRelyingParty> Session::CreateOIDCRelyingParty(const Context& ctx, const OIDCRelyingParty& client) {
  return exchange<OIDCRelyingParty>(ctx, "POST", kRelyingParties, client);
}

Result<void> Session::DeleteOIDCRelyingParty(const Context& ctx, const std::string& id) {
  // The constant is copied into a string first because a string_view cannot be joined to a literal
  // with "+".
  return exchange<void>(ctx, "DELETE", std::string(kRelyingParties) + "/" + PathSegmentEscape(id));
}

// The document is kept as schemaless JSON. A JSON null decodes to an object without a value, so
// check has_value() before reading through a const reference.
Result<JSONObject> Session::GetOpenIDConfiguration(const Context& ctx) {
  return exchange<JSONObject>(ctx, "GET", "/oidc/.well-known/openid-configuration");
}

}  // namespace mv::tzlclient
