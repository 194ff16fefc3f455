// Access grants, organisations, users, virtual data centres and the
// programme id.
#include "com/http/url.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

// The id is escaped as a single path segment, so a "/" or "?" inside it cannot change which
// resource is addressed. Creating, listing and deleting grants share this path.
std::string GrantsPath(const std::string& id) {
  return "/cloudapi/1.0.0/entities/" + com::http::PathSegmentEscape(id) + "/accessControls";
}

}  // namespace

// Posts the three given fields and returns the record decoded from the reply, which also carries
// what the platform filled in, such as the grant's id.
Result<AccessControl> Session::CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                              const GrantType& gt, const AccessLevelId& accessId,
                                                              const std::string& memId) {
  AccessControl grant;
  grant.GrantType = gt;
  grant.AccessLevelID = accessId;
  grant.MemberID = memId;
  auto body = jsonBody(grant);
  // A body that cannot be encoded ends the call before any request is sent.
  if (!body) return Err(body.error());
  AccessControl created;
  if (auto r = call(ctx, "POST", GrantsPath(id), &*body, nullptr, &created); !r) return Err(r.error());
  return created;
}

// Fails only when no reply arrives. The status is not looked at, so an unknown grant or a 500 also
// gives success; a caller who must know that the grant is gone has to list the grants.
Result<void> Session::DeleteEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                     const std::string& aclId) {
  auto resp = doRequest(ctx, "DELETE", GrantsPath(id) + "/" + com::http::PathSegmentEscape(aclId), nullptr, nullptr);
  if (!resp) return Err(resp.error());
  return {};
}

Result<std::vector<AccessControl>> Session::GetEntityAccessControlGrants(const Context& ctx, const std::string& id) {
  std::vector<AccessControl> out;
  // Filters() sends no "filter" parameter, whereas an empty map would send an empty one.
  if (auto r = listAllPages(ctx, GrantsPath(id), Filters(), &out); !r) return Err(r.error());
  return out;
}

Result<std::vector<tzlclient::Org>> Session::ListOrgs(const Context& ctx, const FilterMap& filters) {
  std::vector<tzlclient::Org> out;
  if (auto r = listAllPages(ctx, "/cloudapi/1.0.0/orgs", Filters(filters), &out); !r) return Err(r.error());
  return out;
}

// Takes Filters rather than a map, so a caller can also pass ready filter text. An empty orgID
// keeps the session's own tenant context.
Result<std::vector<tzlclient::User>> Session::ListUsersWithTenantContext(const Context& ctx, const Filters& filter,
                                                                         const std::string& orgID) {
  std::vector<tzlclient::User> out;
  if (auto r = listAllPagesWithTenantContext(ctx, "/cloudapi/1.0.0/users", filter, orgID, &out); !r) {
    return Err(r.error());
  }
  return out;
}

Result<std::vector<OrgVDC>> Session::ListVDCs(const Context& ctx, const FilterMap& filters) {
  std::vector<OrgVDC> out;
  if (auto r = listAllPages(ctx, "/cloudapi/1.0.0/vdcs", Filters(filters), &out); !r) return Err(r.error());
  return out;
}

Result<std::string> Session::GetUXTPID(const Context& ctx) {
  auto resp = doRequest(ctx, "GET", "/cloudapi/1.0.0/sessions/current", nullptr, nullptr);
  if (!resp) return Err(resp.error());
  // The id is read from a reply header whatever the status, so a refusal without that header
  // yields an empty string and not an error.
  return resp->headers.Value(kUXTPIDHeader);
}

}  // namespace mv::tzlclient
