// The gateway operations of BXRSession: thin layers over doRequest and
// handleJSONResponse (or ListAllPages). Each name put into a path is escaped
// as one path segment, so that no name can reach another resource.
#include <string>

#include "bxr-apis/api/infrastructure/v1alpha1/register.h"
#include "com/http/url.h"
#include "infra/bxr/client/session.h"

namespace mv::infra::bxr::client {

namespace {

namespace http = com::http;
namespace infra = bxrapis::api::infrastructure::v1alpha1;

// Sent as Accept when recipients are updated and alerts are listed; reading the recipients asks
// for plain JSON instead.
constexpr std::string_view kKVL = "application/vnd.zorvane.kvl-v1+json";

// The three names are escaped, but `what` goes in as it stands, so pass a fixed string. Names "n",
// "MYSQL", "shop" with "alerts" give
// "/provider/namespaces/n/bexarhubs/MYSQL/clusters/shop/alerts".
std::string ClusterPath(const std::string& ns, const std::string& dbType, const std::string& clusterName,
                        std::string_view what) {
  return "/provider/namespaces/" + http::PathSegmentEscape(ns) + "/bexarhubs/" + http::PathSegmentEscape(dbType) +
         "/clusters/" + http::PathSegmentEscape(clusterName) + "/" + std::string(what);
}

// Gives the path of the collection, as Create needs it. Get and Update append "/" and the policy's
// name, which they must escape themselves.
std::string PoliciesPath(const std::string& ns) {
  return "/apis/" + std::string(infra::kGroup) + "/" + std::string(infra::kVersion) + "/namespaces/" +
         http::PathSegmentEscape(ns) + "/" + std::string(infra::kBexarHubPolicyResource);
}

// Called before the body is built, so that it carries the kind and API version whatever the caller
// filled in. It writes into the caller's record, and the change stays when the request fails.
void SetPolicyKind(infra::BexarHubPolicy& policy) {
  policy.SetGroupVersionKind(infra::version.WithKind(infra::kBexarHubPolicyKind));
}

}  // namespace

Result<std::vector<std::string>> BXRSession::GetDBClusterAdditionalEmailRecipients(const Context& ctx,
                                                                                  const std::string& ns,
                                                                                  const std::string& dbType,
                                                                                  const std::string& clusterName) {
  const HeaderMap headers = {{"Accept", "application/json, text/plain, */*"}};
  auto resp = doRequest(ctx, "GET", ClusterPath(ns, dbType, clusterName, "additional-email-recipients"), nullptr,
                        nullptr, &headers);
  if (!resp) return Err(resp.error());
  std::vector<std::string> emails;
  // doRequest delivers a status such as 404 as a response, not an error (CheckSMTPSettings relies
  // on that), so a bad status turns into an error here.
  if (auto r = handleJSONResponse(*resp, &emails); !r) return Err(r.error());
  return emails;
}

Result<void> BXRSession::UpdateDBClusterAdditionalEmailRecipients(
    const Context& ctx, const std::string& ns, const std::string& dbType, const std::string& clusterName,
    const std::optional<std::vector<std::string>>& emails) {
  const HeaderMap headers = {{"Accept", std::string(kKVL)}};
  // An unset `emails` is sent as "null" and an empty list as "[]", so the two stay distinct for
  // the gateway.
  auto resp = doJSONRequest(ctx, "PUT", ClusterPath(ns, dbType, clusterName, "additional-email-recipients"), emails,
                            &headers);
  if (!resp) return Err(resp.error());
  // Without a target, the caller learns of success or the error but gets no content.
  return handleJSONResponse(*resp, nullptr);
}

Result<std::vector<Alert>> BXRSession::GetDBClusterAlerts(const Context& ctx, const std::string& ns,
                                                          const std::string& dbType, const std::string& clusterName,
                                                          const std::vector<std::string>& alertLevels) {
  std::string levels;
  // Joins the levels in the order given, with a comma once something is there: {"CRITICAL",
  // "WARNING"} becomes "CRITICAL,WARNING".
  for (const auto& level : alertLevels) levels += (levels.empty() ? "" : ",") + level;
  // No levels means WARNING and CRITICAL, so alerts of other levels must be asked for by name. The
  // page number is left to ListAllPages; with 64 to a page, 70 alerts take two requests.
  Params params = {{"sort", "updatedTimestamp,DESC"},
                   {"alert-levels", levels.empty() ? "WARNING,CRITICAL" : levels},
                   {"size", "64"}};
  const HeaderMap headers = {{"Accept", std::string(kKVL)}};
  std::vector<Alert> alerts;
  // On failure the error is returned alone, and alerts collected so far are dropped.
  if (auto r = ListAllPages(ctx, ClusterPath(ns, dbType, clusterName, "alerts"), params, &headers, &alerts); !r) {
    return Err(r.error());
  }
  return alerts;
}

Result<infra::BexarHubPolicy> BXRSession::GetBexarHubPolicy(const Context& ctx, const std::string& ns,
                                                            const std::string& name) {
  auto resp = doRequest(ctx, "GET", PoliciesPath(ns) + "/" + http::PathSegmentEscape(name), nullptr, nullptr, nullptr);
  if (!resp) return Err(resp.error());
  infra::BexarHubPolicy policy;
  if (auto r = handleJSONResponse(*resp, &policy); !r) return Err(r.error());
  return policy;
}

Result<infra::BexarHubPolicy> BXRSession::CreateBexarHubPolicy(const Context& ctx, infra::BexarHubPolicy& policy) {
  SetPolicyKind(policy);
  // The namespace comes from the policy's own metadata; the name travels in the body.
  auto resp = doJSONRequest(ctx, "POST", PoliciesPath(policy.metadata.namespace_), policy, nullptr);
  if (!resp) return Err(resp.error());
  // The gateway's answer goes into a separate record. The caller's policy does not receive the
  // resource version, so continue with the returned one.
  infra::BexarHubPolicy created;
  if (auto r = handleJSONResponse(*resp, &created); !r) return Err(r.error());
  return created;
}

Result<infra::BexarHubPolicy> BXRSession::UpdateBexarHubPolicy(const Context& ctx, infra::BexarHubPolicy& policy) {
  SetPolicyKind(policy);
  auto resp = doJSONRequest(ctx, "PUT",
                            PoliciesPath(policy.metadata.namespace_) + "/" +
                                http::PathSegmentEscape(policy.metadata.name),
                            policy, nullptr);
  if (!resp) return Err(resp.error());
  infra::BexarHubPolicy stored;
  if (auto r = handleJSONResponse(*resp, &stored); !r) return Err(r.error());
  return stored;
}

Result<bool> BXRSession::CheckSMTPSettings(const Context& ctx) {
  const HeaderMap headers = {{"Accept", "text/plain, */*"}};
  auto resp = doRequest(ctx, "HEAD", "/provider/smtp-settings", nullptr, nullptr, &headers);
  if (!resp) return Err(resp.error());
  // The status alone is the answer, as a HEAD response has no body: 204 is yes, 404 is no.
  // Anything else, 200 included, is an error, so "no" is not confused with a failed check.
  if (resp->status == 204) return true;
  if (resp->status == 404) return false;
  return Err("unknown response status code " + std::to_string(resp->status));
}

}  // namespace mv::infra::bxr::client
