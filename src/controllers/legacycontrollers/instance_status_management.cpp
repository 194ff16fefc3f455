// Management discovery: the driver's console, and links to the consoles that
// the instance's Ingresses publish.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controllers/eventhandler/owner_references.h"
#include "controllers/legacycontrollers/instance_status_json.h"
#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {

namespace {

using nlohmann::json;

// The Secret named by the first TLS entry that lists `host`; nullopt when none does.
std::optional<std::string> TLSSecretFor(const json& spec, const std::string& host) {
  // Hosts are compared as whole strings, so a wildcard entry such as "*.example" does not cover
  // "a.example". A list item that is not a string is passed over.
  for (const json& tls : JSONArray(spec, "tls")) {
    for (const json& h : JSONArray(tls, "hosts")) {
      if (h.is_string() && h.get<std::string>() == host) return Str(tls, "secretName");
    }
  }
  return std::nullopt;
}

// The links of the owned Ingresses, in list order, up to the first owned
// Ingress without rules.
[[nodiscard]] Result<std::vector<pellix::v1alpha1::ManagementStatus>> IngressLinks(
    const Context& ctx, runtime::Client& client, const pellix::v1alpha1::MVInstance& instance) {
  const std::string& ns = instance.metadata.namespace_;
  kube::UnstructuredList ingresses(meta::GroupVersionKind{"networking.k8s.io", "v1", "IngressList"});
  if (auto r = client.List(ctx, ingresses,
                           {.namespace_ = ns, .labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}}});
      !r) {
    return Err(r.error());
  }
  std::vector<pellix::v1alpha1::ManagementStatus> links;
  for (const kube::Unstructured& ingress : ingresses.items) {
    // The created-by label marks objects of other instances too, so ownership decides here. This
    // check comes before the one on rules: a foreign Ingress without rules is skipped and does not
    // end the loop.
    if (!eventhandler::IsControlledBy(ingress, instance)) continue;
    const json& spec = JSONObject(ingress.Content(), "spec");
    const json& rules = JSONArray(spec, "rules");
    if (rules.empty()) break;
    // The link leads to the host of the first rule. Hosts of later rules give no link, and the TLS
    // entry is looked up for this host alone.
    const std::string host = Str(rules[0], "host");
    pellix::v1alpha1::ManagementStatus link;
    if (std::optional<std::string> secret_name = TLSSecretFor(spec, host)) {
      kube::builtin::Secret secret;
      if (auto r = client.Get(ctx, {.namespace_ = ns, .name = *secret_name}, secret); !r) return Err(r.error());
      link.url = "https://" + host;
      link.ca_bundle = BuildCABundleFromSecret(secret);
    } else {
      link.url = "http://" + host;
    }
    const auto& labels = ingress.GetMetadata().labels;
    if (auto it = labels.find(std::string(kComponentLabel)); it != labels.end()) link.component = it->second;
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace

Result<void> DiscoverManagement(const Context& ctx, runtime::Client& client, const maravels::legacy::Solution& driver,
                                pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current) {
  // Both reads that can fail come before the writes to instance.status at the end, so an error
  // leaves the earlier management values in place.
  auto links = IngressLinks(ctx, client, instance);
  if (!links) return Err(links.error());
  auto given = driver.Management(ctx, current);
  if (!given) return Err(given.error());

  pellix::v1alpha1::ManagementStatus management;
  std::vector<pellix::v1alpha1::ManagementStatus> additional;
  if (!given->url.empty()) {
    management.url = given->url;
    management.ca_bundle = given->ca_bundle;
  }
  for (const pellix::v1alpha1::ManagementStatus& link : *links) {
    // Links without a component stay out of the additional list, yet they still count in
    // links->size() for the fallback below.
    if (link.component.empty()) continue;
    // The first Management link fills in when the driver gave no console, and its component is not
    // copied. Once management.url is set, further Management links go to the additional list.
    if (link.component == kManagementComponent && management.url.empty()) {
      management.url = link.url;
      management.ca_bundle = link.ca_bundle;
      continue;
    }
    additional.push_back(link);
  }
  // The sort is stable, so links that share a component keep their list order.
  std::stable_sort(additional.begin(), additional.end(),
                   [](const auto& a, const auto& b) { return a.component < b.component; });
  // A lone Ingress without a component label is taken as the console. With two such links nothing
  // tells which one it is, so management stays empty.
  if (management.url.empty() && links->size() == 1 && links->front().component.empty()) {
    management.url = links->front().url;
    management.ca_bundle = links->front().ca_bundle;
  }
  instance.status.management = std::move(management);
  instance.status.additional_managements = std::move(additional);
  return {};
}

}  // namespace mv::controllers::legacycontrollers
