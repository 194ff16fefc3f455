// Applications, the audit trail, Kubernetes namespaces and user management.
#include "com/http/url.h"
#include "tzlclient/session.h"

namespace mv::tzlclient {

namespace {

using com::http::PathSegmentEscape;

constexpr std::string_view kAPI = "/cloudapi/1.0.0";

// The id is escaped here, so callers hand it over raw; one escaped beforehand would be escaped
// twice. Suffixes such as "/customValues" are appended to the finished path, where their slash
// stays a separator.
std::string AppPath(const std::string& id) { return std::string(kAPI) + "/apps/" + PathSegmentEscape(id); }
std::string ClusterPath(const std::string& id) {
  return std::string(kAPI) + "/kubernetesClusters/" + PathSegmentEscape(id);
}
std::string UserPath(const std::string& id) { return std::string(kAPI) + "/users/" + PathSegmentEscape(id); }

}  // namespace

Result<App> Session::GetApp(const Context& ctx, const std::string& id) { return exchange<App>(ctx, "GET", AppPath(id)); }

Result<std::vector<App>> Session::ListApps(const Context& ctx, const FilterMap& filters) {
  return listAll<App>(ctx, std::string(kAPI) + "/apps", Filters(filters));
}

// The path is built from app.ID and the same object is the body, so the caller must fill in ID.
Result<App> Session::UpdateApp(const Context& ctx, const App& app) {
  return exchange<App>(ctx, "PUT", AppPath(app.ID), app);
}

// Without force the query pointer is null and no parameter is sent, rather than "force=false". The
// query is a named local because its address has to stay valid during the call.
Result<void> Session::DeleteApp(const Context& ctx, const std::string& id, bool force) {
  const com::http::Query query{{"force", {"true"}}};
  return exchange<void>(ctx, "DELETE", AppPath(id), nullptr, force ? &query : nullptr);
}

// The values are YAML text, so this bypasses the typed exchange: it asks for "text/yaml" and
// returns the body through handleRawResponse.
Result<std::string> Session::GetAppCustomValues(const Context& ctx, const std::string& id) {
  auto resp = doRequest(ctx, "GET", AppPath(id) + "/customValues", nullptr, nullptr, {withAccept("text/yaml")});
  if (!resp) return Err(resp.error());
  return handleRawResponse(*resp);
}

Result<std::vector<Event>> Session::ListEvents(const Context& ctx, const Filters& filters) {
  return listAll<Event>(ctx, std::string(kAPI) + "/auditTrail", filters);
}

// The id is the cluster's, not a namespace's.
Result<std::vector<KubernetesNamespace>> Session::ListKubernetesNamespaces(const Context& ctx, const std::string& id) {
  return listAll<KubernetesNamespace>(ctx, ClusterPath(id) + "/namespaces", Filters());
}

Result<std::vector<AccessControl>> Session::ListAllNamespaceAccessControlGrants(const Context& ctx,
                                                                                const std::string& id) {
  return listAll<AccessControl>(ctx, ClusterPath(id) + "/namespaceAccessControls", Filters());
}

// The type is qualified because Session has a method User(), which the plain name would find
// inside the class scope.
Result<tzlclient::User> Session::CreateUser(const Context& ctx, const tzlclient::User& user) {
  return exchange<tzlclient::User>(ctx, "POST", std::string(kAPI) + "/users", user);
}

Result<void> Session::DeleteUser(const Context& ctx, const std::string& id) {
  return exchange<void>(ctx, "DELETE", UserPath(id));
}

Result<std::vector<Reference>> Session::ListUserGroups(const Context& ctx, const std::string& id) {
  return listAll<Reference>(ctx, UserPath(id) + "/groups", Filters());
}

}  // namespace mv::tzlclient
