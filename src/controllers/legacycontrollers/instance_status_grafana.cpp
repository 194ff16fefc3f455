// Dashboard discovery: the Grafana address published by the ingress
// controller's HTTPProxy, and one link per dashboard ConfigMap the driver
// knows.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/http/url.h"
#include "controllers/errors/errors.h"
#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {

namespace {

using nlohmann::json;

// What status discovery reads of an HTTPProxy (projectcontour.io/v1).
struct HTTPProxyTLS {
  // Looked up in the Grafana namespace; "" when the member is absent.
  std::string secret_name;
};
struct HTTPProxyVirtualHost {
  std::string fqdn;
  // Presence alone selects https, even when the object names no secret.
  std::optional<HTTPProxyTLS> tls;
};
struct HTTPProxyRecord {
  std::optional<HTTPProxyVirtualHost> virtualhost;
  // A route without conditions keeps an empty entry, and a condition without a prefix keeps "".
  // The two differ later: an empty entry is skipped, while "" is joined to the URL.
  std::vector<std::vector<std::string>> route_prefixes;  // per route, the prefixes of its conditions
  bool tcpproxy = false;
};

// A member that is absent or null reads as absent; one of another type than
// `want` makes the whole object undecodable.
enum class Member { kAbsent, kPresent, kBad };
// Writes `out` only for kPresent, so callers start it at nullptr and may test the pointer instead
// of the result. The pointer refers into `obj` and must not outlive it.
Member Look(const json& obj, std::string_view key, json::value_t want, const json*& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Member::kAbsent;
  if (it->type() != want) return Member::kBad;
  out = &*it;
  return Member::kPresent;
}

// A text member into `out` ("" when absent); false when it is of another type.
bool DecodeText(const json& obj, std::string_view key, std::string& out) {
  const json* v = nullptr;
  switch (Look(obj, key, json::value_t::string, v)) {
    case Member::kAbsent: out.clear(); return true;
    case Member::kPresent: out = v->get<std::string>(); return true;
    case Member::kBad: return false;
  }
  return false;
}

// Gives nullopt as soon as one member that is read has the wrong type, so a half-decoded record
// never gets out. For example, a numeric "fqdn" rejects the whole proxy, although its routes may
// be fine.
std::optional<HTTPProxyRecord> DecodeHTTPProxy(const json& item) {
  HTTPProxyRecord rec;
  const json* spec = nullptr;
  switch (Look(item, "spec", json::value_t::object, spec)) {
    // No spec gives an empty record; having no virtual host, it is passed over by FindGrafanaBase
    // just as an undecodable one is.
    case Member::kAbsent: return rec;
    case Member::kBad: return std::nullopt;
    case Member::kPresent: break;
  }
  const json* vhost = nullptr;
  if (Member m = Look(*spec, "virtualhost", json::value_t::object, vhost); m == Member::kBad) {
    return std::nullopt;
  } else if (m == Member::kPresent) {
    HTTPProxyVirtualHost vh;
    if (!DecodeText(*vhost, "fqdn", vh.fqdn)) return std::nullopt;
    const json* tls = nullptr;
    if (Member t = Look(*vhost, "tls", json::value_t::object, tls); t == Member::kBad) {
      return std::nullopt;
    } else if (t == Member::kPresent) {
      // Created before the secret name is read, so that an empty "tls" object still counts as TLS.
      vh.tls.emplace();
      if (!DecodeText(*tls, "secretName", vh.tls->secret_name)) return std::nullopt;
    }
    rec.virtualhost = std::move(vh);
  }
  const json* routes = nullptr;
  if (Look(*spec, "routes", json::value_t::array, routes) == Member::kBad) return std::nullopt;
  // Still null when "routes" is absent or null, which leaves the record without prefixes.
  if (routes != nullptr) {
    for (const json& route : *routes) {
      if (route.is_null()) {
        rec.route_prefixes.emplace_back();
        continue;
      }
      if (!route.is_object()) return std::nullopt;
      std::vector<std::string> prefixes;
      const json* conditions = nullptr;
      if (Look(route, "conditions", json::value_t::array, conditions) == Member::kBad) return std::nullopt;
      if (conditions != nullptr) {
        for (const json& condition : *conditions) {
          if (condition.is_null()) {
            prefixes.emplace_back();
            continue;
          }
          if (!condition.is_object()) return std::nullopt;
          // The new element is filled in place; a condition that matches on something other than a
          // prefix leaves "" there.
          if (!DecodeText(condition, "prefix", prefixes.emplace_back())) return std::nullopt;
        }
      }
      rec.route_prefixes.push_back(std::move(prefixes));
    }
  }
  const json* tcpproxy = nullptr;
  if (Member m = Look(*spec, "tcpproxy", json::value_t::object, tcpproxy); m == Member::kBad) {
    return std::nullopt;
  } else {
    rec.tcpproxy = m == Member::kPresent;
  }
  return rec;
}

// Where Grafana is served, and the certificates to trust for it.
struct GrafanaBase {
  std::string url;
  // Stays empty for plain http, and also when the secret yields no bundle.
  std::vector<uint8_t> ca_bundle;
};

// nullopt: no HTTPProxy publishes a virtual host.
[[nodiscard]] Result<std::optional<GrafanaBase>> FindGrafanaBase(const Context& ctx, runtime::Client& client,
                                                                 const kube::UnstructuredList& proxies,
                                                                 std::string_view grafana_namespace) {
  // The first proxy in list order that decodes and has a virtual host decides the result; later
  // ones are not looked at.
  for (const kube::Unstructured& item : proxies.items) {
    std::optional<HTTPProxyRecord> proxy = DecodeHTTPProxy(item.Content());
    if (!proxy || !proxy->virtualhost) continue;
    const HTTPProxyVirtualHost& vhost = *proxy->virtualhost;
    GrafanaBase base;
    if (vhost.tls) {
      base.url = "https://" + vhost.fqdn;
      kube::builtin::Secret secret;
      // A failed read ends the search with its error; it neither falls back to http nor tries the
      // next proxy.
      if (auto r = client.Get(ctx, {.namespace_ = std::string(grafana_namespace), .name = vhost.tls->secret_name},
                              secret);
          !r) {
        return Err(r.error());
      }
      base.ca_bundle = BuildCABundleFromSecret(secret);
    } else {
      base.url = "http://" + vhost.fqdn;
    }
    if (!proxy->tcpproxy) {
      for (const std::vector<std::string>& prefixes : proxy->route_prefixes) {
        if (prefixes.empty()) continue;
        auto joined = JoinURLPath(base.url, {prefixes.front()});
        if (!joined) return Err(joined.error());
        base.url = std::move(*joined);
        break;
      }
    }
    return std::optional<GrafanaBase>(std::move(base));
  }
  return std::optional<GrafanaBase>();
}

}  // namespace

// Rebuilds the links from scratch and assigns them only at the end, so an error on the way leaves
// the earlier status.grafana in place.
Result<void> DiscoverGrafana(const Context& ctx, runtime::Client& client, const maravels::legacy::Solution& driver,
                             pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current,
                             std::string_view grafana_namespace) {
  const std::string g(grafana_namespace);
  kube::UnstructuredList proxies(meta::GroupVersionKind{"projectcontour.io", "v1", "HTTPProxyList"});
  if (auto r = client.List(ctx, proxies, {.namespace_ = g}); !r) {
    // Leaves status.grafana untouched, whereas a served HTTPProxy kind without a usable proxy
    // clears it below.
    if (errors::IsNoMatchError(r.error())) return {};  // no ingress controller: nothing to say
    return Err(r.error());
  }
  auto base = FindGrafanaBase(ctx, client, proxies, grafana_namespace);
  if (!base) return Err(base.error());
  if (!*base) {
    instance.status.grafana.reset();
    return {};
  }

  auto dashboards = driver.GrafanaDashboards(current);
  if (!dashboards) return Err(dashboards.error());
  std::vector<pellix::v1alpha1::GrafanaDashboard> links;
  // With no dashboards from the driver the ConfigMaps need not be listed, and the empty `links`
  // clears the status below.
  if (!dashboards->empty()) {
    kube::builtin::ConfigMapList config_maps;
    if (auto r = client.List(ctx, config_maps,
                             {.namespace_ = g, .labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}}});
        !r) {
      return Err(r.error());
    }
    for (const kube::builtin::ConfigMap& cm : config_maps.items.value_or(std::vector<kube::builtin::ConfigMap>{})) {
      // Links follow the order of the ConfigMaps, not the driver's. A dashboard without a
      // ConfigMap of its name gets no link, and the break allows one link at most per ConfigMap.
      for (const maravels::core::GrafanaDashboard& dashboard : *dashboards) {
        if (dashboard.name != cm.metadata.name) continue;
        auto path = JoinURLPath((*base)->url, {"d", dashboard.uid, SlugifyTitle(dashboard.title)});
        if (!path) return Err(path.error());
        auto link = SetURLQueryParameter(*path, "var-" + dashboard.instance_label_name, instance.metadata.name);
        if (!link) return Err(link.error());
        links.push_back({.url = std::move(*link)});
        break;
      }
    }
  }
  // The CA bundle is stored only together with links, so without any link it is dropped too.
  if (links.empty()) {
    instance.status.grafana.reset();
  } else {
    instance.status.grafana = pellix::v1alpha1::GrafanaStatus{
        .dashboards = std::move(links),
        .ca_bundle = std::move((*base)->ca_bundle),
    };
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
