/*
 * Reads the API server's discovery documents into APIGroup and APIResource lists. Both methods
 * fetch through GetJSON, which fails when the request fails or the body is not a JSON object, and
 * then walk the tree leniently: a list that is absent or of another type reads as empty, and
 * entries without a usable name are dropped. Errors therefore come from the path or the fetch, not
 * from odd entries inside a well-formed reply.
 */
#include "kube/client/discovery.h"

#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "kube/client/rest_client.h"

namespace mv::kube::client {
namespace {

using nlohmann::json;

Result<json> GetJSON(RESTClient& rest, const Context& ctx, const std::string& path) {
  auto resp = rest.Do(ctx, {.method = "GET", .path = path});
  if (!resp) return Err(resp.error());
  json doc = json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Err("discovery " + path + ": the reply is not a JSON object");
  return doc;
}

using ::mv::json::Str;

// Elements that are not strings are skipped, so the result can be shorter than the array.
std::vector<std::string> Strings(const json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const Context& ctx) {
  std::vector<APIGroup> groups;
  auto core = GetJSON(rest_, ctx, "/api");
  if (!core) return Err(Wrap(core.error(), "discover the core group"));
  // The core group goes in first under the empty name, and is left out when /api lists no
  // versions.
  if (auto versions = Strings(*core, "versions"); !versions.empty()) groups.push_back({"", std::move(versions)});

  auto list = GetJSON(rest_, ctx, "/apis");
  if (!list) return Err(Wrap(list.error(), "discover the API groups"));
  auto items = list->find("groups");
  if (items == list->end() || !items->is_array()) return groups;
  for (const auto& g : *items) {
    if (!g.is_object()) continue;
    APIGroup group{Str(g, "name"), {}};
    if (group.name.empty()) continue;
    std::string preferred;
    if (auto p = g.find("preferredVersion"); p != g.end() && p->is_object()) preferred = Str(*p, "version");
    // The preferred version is pushed ahead of the list and skipped in the loop below, so it
    // appears once: preferred v2 with versions v1, v2 gives v2, v1. Without one, the server's
    // order stands.
    if (!preferred.empty()) group.versions.push_back(preferred);
    if (auto vs = g.find("versions"); vs != g.end() && vs->is_array()) {
      for (const auto& v : *vs) {
        if (!v.is_object()) continue;
        std::string version = Str(v, "version");
        if (!version.empty() && version != preferred) group.versions.push_back(std::move(version));
      }
    }
    if (!group.versions.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

Result<std::vector<APIResource>> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                                const meta::GroupVersion& gv) {
  auto path = GroupVersionPath(gv);
  if (!path) return Err(path.error());
  auto doc = GetJSON(rest_, ctx, *path);
  if (!doc) return Err(Wrap(doc.error(), "discover " + gv.String()));
  std::vector<APIResource> out;
  auto items = doc->find("resources");
  if (items == doc->end() || !items->is_array()) return out;
  for (const auto& r : *items) {
    if (!r.is_object()) continue;
    APIResource res;
    res.name = Str(r, "name");
    res.singular_name = Str(r, "singularName");
    res.kind = Str(r, "kind");
    if (auto n = r.find("namespaced"); n != r.end() && n->is_boolean()) res.namespaced = n->get<bool>();
    res.verbs = Strings(r, "verbs");
    res.short_names = Strings(r, "shortNames");
    // An entry without a name or a kind is dropped, not reported as an error.
    if (res.name.empty() || res.kind.empty()) continue;
    out.push_back(std::move(res));
  }
  return out;
}

}  // namespace mv::kube::client
