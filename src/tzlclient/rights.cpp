// Global roles, rights, rights bundles and roles, and their publication to
// tenants.
#include "com/http/url.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

using com::http::PathSegmentEscape;

// Maps the role, right and bundle operations of Session onto REST calls under four collection
// paths. Single-object calls go through exchange, whose template argument names the type decoded
// from the reply, with void where no result is wanted; list calls go through listAll and return
// one vector. RightsPath builds the path for a given id. The methods keep no state here, and apart
// from RepublishRightsBundleToTenants, which chains several of them, each makes a single exchange
// or listAll call.
constexpr std::string_view kGlobalRoles = "/cloudapi/1.0.0/globalRoles";
constexpr std::string_view kRights = "/cloudapi/1.0.0/rights";
constexpr std::string_view kBundles = "/cloudapi/1.0.0/rightsBundles";
constexpr std::string_view kRoles = "/cloudapi/1.0.0/roles";

// The id is escaped as one path segment, while rest is appended as it stands and must therefore
// bring its own slash. With kRoles, "a/b" and "/rights" the result is
// "/cloudapi/1.0.0/roles/a%2Fb/rights". Escaping rest as well would destroy its slashes.
std::string RightsPath(std::string_view base, const std::string& id, std::string_view rest = "") {
  return std::string(base) + "/" + PathSegmentEscape(id) + std::string(rest);
}

}  // namespace

// ---- Global roles

Result<GlobalRole> Session::CreateGlobalRole(const Context& ctx, const GlobalRole& role) {
  // Returns the role as decoded from the reply, not the argument, so values set by the platform
  // are read from the result.
  return exchange<GlobalRole>(ctx, "POST", kGlobalRoles, role);
}

Result<GlobalRole> Session::GetGlobalRole(const Context& ctx, const std::string& id) {
  return exchange<GlobalRole>(ctx, "GET", RightsPath(kGlobalRoles, id));
}

Result<std::vector<GlobalRole>> Session::ListGlobalRoles(const Context& ctx, const FilterMap& filters) {
  return listAll<GlobalRole>(ctx, kGlobalRoles, Filters(filters));
}

Result<GlobalRole> Session::UpdateGlobalRole(const Context& ctx, const std::string& id, const GlobalRole& role) {
  // The id argument alone picks the role to update; an id inside the body plays no part in
  // building the path.
  return exchange<GlobalRole>(ctx, "PUT", RightsPath(kGlobalRoles, id), role);
}

Result<void> Session::DeleteGlobalRole(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "DELETE", RightsPath(kGlobalRoles, id));
}

// The rights of a global role are read from the general rights collection, narrowed by a
// "_context" filter, and not from a path below the role.
Result<std::vector<Reference>> Session::ListGlobalRoleRights(const Context& ctx, const std::string& id,
                                                             FilterMap* filters) {
  FilterMap own;
  // A null pointer means no filters, and the local map then takes its place.
  FilterMap& in = filters != nullptr ? *filters : own;
  // Writes into the caller's map when one was given: it holds "_context" after the call, and a
  // former value under that key is replaced. Reusing the map for another role is fine, since the
  // id is set again each time.
  in["_context"] = id;
  return listAll<Reference>(ctx, kRights, Filters(in));
}

Result<void> Session::UpdateGlobalRoleRights(const Context& ctx, const std::string& id,
                                             const std::vector<Reference>& rights) {
  // Writing uses the path below the role, unlike the listing above. The references travel inside a
  // ValuesBody and not as a bare array.
  return exchange<void>(ctx, "PUT", RightsPath(kGlobalRoles, id, "/rights"), ValuesBody<Reference>{rights});
}

Result<void> Session::PublishGlobalRoleToAllTenants(const Context& ctx, const std::string& id) {
  // A POST without a body: the path alone says what to do, so no tenant list is needed.
  return exchange<void>(ctx, "POST", RightsPath(kGlobalRoles, id, "/tenants/publishAll"));
}

Result<void> Session::PublishGlobalRoleToTenants(const Context& ctx, const std::string& id,
                                                 const std::vector<Reference>& tenants) {
  // The same "/tenants" path that ListGlobalRoleTenants reads, here written with an explicit list
  // of tenants.
  return exchange<void>(ctx, "PUT", RightsPath(kGlobalRoles, id, "/tenants"), ValuesBody<Reference>{tenants});
}

Result<std::vector<Reference>> Session::ListGlobalRoleTenants(const Context& ctx, const std::string& id,
                                                              const FilterMap& filters) {
  return listAll<Reference>(ctx, RightsPath(kGlobalRoles, id, "/tenants"), Filters(filters));
}

Result<void> Session::UnPublishAllGlobalRoleTenants(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "POST", RightsPath(kGlobalRoles, id, "/tenants/unpublishAll"));
}

// ---- Rights and rights bundles

Result<std::vector<Right>> Session::ListRights(const Context& ctx, const FilterMap& filters) {
  // Asks the same collection as ListGlobalRoleRights, but without adding "_context", and decodes
  // full Right records instead of references.
  return listAll<Right>(ctx, kRights, Filters(filters));
}

Result<RightsBundle> Session::CreateRightsBundle(const Context& ctx, const RightsBundle& bundle) {
  return exchange<RightsBundle>(ctx, "POST", kBundles, bundle);
}

Result<RightsBundle> Session::GetRightsBundle(const Context& ctx, const std::string& id) {
  return exchange<RightsBundle>(ctx, "GET", RightsPath(kBundles, id));
}

Result<std::vector<RightsBundle>> Session::ListRightsBundles(const Context& ctx, const FilterMap& filters) {
  return listAll<RightsBundle>(ctx, kBundles, Filters(filters));
}

Result<RightsBundle> Session::UpdateRightsBundle(const Context& ctx, const std::string& id,
                                                 const RightsBundle& bundle) {
  return exchange<RightsBundle>(ctx, "PUT", RightsPath(kBundles, id), bundle);
}

Result<void> Session::DeleteRightsBundle(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "DELETE", RightsPath(kBundles, id));
}

Result<std::vector<Reference>> Session::ListRightsBundleRights(const Context& ctx, const std::string& id,
                                                               const FilterMap& filters) {
  // Bundles have a rights path of their own, so the filters go through unchanged and can be a
  // const reference, in contrast to ListGlobalRoleRights.
  return listAll<Reference>(ctx, RightsPath(kBundles, id, "/rights"), Filters(filters));
}

Result<void> Session::UpdateRightsBundleRights(const Context& ctx, const std::string& id,
                                               const std::vector<Reference>& rights) {
  return exchange<void>(ctx, "PUT", RightsPath(kBundles, id, "/rights"), ValuesBody<Reference>{rights});
}

Result<void> Session::PublishRightsBundleToAllTenants(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "POST", RightsPath(kBundles, id, "/tenants/publishAll"));
}

Result<void> Session::UnpublishAllRightsBundleTenants(const Context& ctx, const std::string& id) {
  // Counterpart of publishAll, also a POST without a body.
  return exchange<void>(ctx, "POST", RightsPath(kBundles, id, "/tenants/unpublishAll"));
}

Result<std::vector<Reference>> Session::ListRightsBundleTenants(const Context& ctx, const std::string& id,
                                                                const FilterMap& filters) {
  return listAll<Reference>(ctx, RightsPath(kBundles, id, "/tenants"), Filters(filters));
}

Result<void> Session::PublishRightsBundleToTenants(const Context& ctx, const std::string& id,
                                                   const std::vector<Reference>& tenants) {
  return exchange<void>(ctx, "PUT", RightsPath(kBundles, id, "/tenants"), ValuesBody<Reference>{tenants});
}

// Repeats the publication a bundle already has. A bundle with PublishAll set takes two requests,
// the read and the publishAll. Otherwise its tenants are listed and the same list is sent back, so
// a bundle published to two tenants ends with a PUT of those two references.
Result<void> Session::RepublishRightsBundleToTenants(const Context& ctx, const std::string& id) {
  auto bundle = GetRightsBundle(ctx, id);
  // The error is wrapped again because the two Result types differ. Nothing has been published at
  // this point.
  if (!bundle) return Err(bundle.error());
  // Checked before the tenants are listed, since publishing to all needs no list.
  if (bundle->PublishAll) return PublishRightsBundleToAllTenants(ctx, id);
  auto tenants = ListRightsBundleTenants(ctx, id, FilterMap{});
  if (!tenants) return Err(tenants.error());
  // A bundle published to nobody counts as success, and no PUT with an empty list is sent.
  if (tenants->empty()) return {};
  return PublishRightsBundleToTenants(ctx, id, *tenants);
}

// ---- Roles

Result<std::vector<Role>> Session::ListRoles(const Context& ctx, const FilterMap& filters) {
  return listAll<Role>(ctx, kRoles, Filters(filters));
}

Result<Role> Session::CreateRole(const Context& ctx, const Role& role) {
  return exchange<Role>(ctx, "POST", kRoles, role);
}

Result<void> Session::UpdateRoleRights(const Context& ctx, const std::string& roleID,
                                       const std::vector<Reference>& rights) {
  // Unlike CreateRole, this sends only the references, so the role's other fields are not part of
  // the request.
  return exchange<void>(ctx, "PUT", RightsPath(kRoles, roleID, "/rights"), ValuesBody<Reference>{rights});
}

Result<std::vector<Reference>> Session::ListRoleRights(const Context& ctx, const std::string& id,
                                                       const FilterMap& filters) {
  // Reads the path that UpdateRoleRights writes, and both use Reference, so a list obtained here
  // can be edited and passed back.
  return listAll<Reference>(ctx, RightsPath(kRoles, id, "/rights"), Filters(filters));
}

}  // namespace mv::tzlclient
