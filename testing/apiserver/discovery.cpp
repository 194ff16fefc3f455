/*
 * Keeps the table of served resources, grouped by API group, and renders it as the discovery
 * documents clients ask for. The constructor loads the built-in kinds, ApplyCRD and RemoveCRD
 * change the custom ones, and the lookup and document methods read the result. One shared mutex
 * guards the group map and the separate list of group names: readers take it shared, writers
 * exclusively, and the helpers ending in Locked expect the caller to hold it. Entries are shared
 * pointers, so one returned by a lookup outlives its removal from the table.
 */
#include "apiserver/discovery.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "com/strconv.h"

namespace mv::testing::apiserver {

using nlohmann::json;

// A read-only resource offers neither writes nor watch.
std::vector<std::string> ResourceInfo::Verbs() const {
  if (read_only) return {"get", "list"};
  return {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};
}

namespace {

// One row of the built-in table. The rows are initialised by position, so reordering these fields
// silently changes the meaning of neighbouring values of the same type.
struct Builtin {
  const char* group;
  const char* version;
  const char* resource;
  const char* singular;
  const char* kind;
  bool namespaced;
  bool has_status;
  bool has_generation;
  NameRule rule;
  std::vector<std::string> short_names;
};

// Built on first use and then shared. The three flags in a row are namespaced, has_status and
// has_generation: namespaces has false, true, false, so it is cluster-wide, has a status and
// counts no generation.
const std::vector<Builtin>& Builtins() {
  static const std::vector<Builtin> b = {
      {"", "v1", "namespaces", "namespace", "Namespace", false, true, false, NameRule::kLabel, {"ns"}},
      {"", "v1", "configmaps", "configmap", "ConfigMap", true, false, false, NameRule::kSubdomain, {"cm"}},
      {"", "v1", "endpoints", "endpoints", "Endpoints", true, false, false, NameRule::kSubdomain, {"ep"}},
      {"", "v1", "events", "event", "Event", true, false, false, NameRule::kSubdomain, {"ev"}},
      {"", "v1", "pods", "pod", "Pod", true, true, false, NameRule::kSubdomain, {"po"}},
      {"", "v1", "secrets", "secret", "Secret", true, false, false, NameRule::kSubdomain, {}},
      {"", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, false, false, NameRule::kSubdomain,
       {"sa"}},
      {"", "v1", "services", "service", "Service", true, true, false, NameRule::kLabel, {"svc"}},
      {"apiextensions.k8s.io", "v1", "customresourcedefinitions", "customresourcedefinition",
       "CustomResourceDefinition", false, true, true, NameRule::kSubdomain, {"crd", "crds"}},
      {"apps", "v1", "deployments", "deployment", "Deployment", true, true, true, NameRule::kSubdomain, {"deploy"}},
      {"coordination.k8s.io", "v1", "leases", "lease", "Lease", true, false, false, NameRule::kSubdomain, {}},
      {"networking.k8s.io", "v1", "ingresses", "ingress", "Ingress", true, true, true, NameRule::kSubdomain, {"ing"}},
      {"policy", "v1", "poddisruptionbudgets", "poddisruptionbudget", "PodDisruptionBudget", true, true, true,
       NameRule::kSubdomain, {"pdb"}},
      {"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "clusterrolebinding", "ClusterRoleBinding", false,
       false, false, NameRule::kPathSegment, {}},
      {"rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false, false, false,
       NameRule::kPathSegment, {}},
      {"rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true, false, false,
       NameRule::kPathSegment, {}},
      {"rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true, false, false, NameRule::kPathSegment, {}},
  };
  return b;
}

// Kubernetes version order: GA before beta before alpha, higher numbers
// first; anything else sorts last, by name.
struct VersionKey {
  int track = 3;  // 0 GA, 1 beta, 2 alpha, 3 other
  int major = 0;
  int minor = 0;
  std::string text;
};

// Reads "v1" as track 0, major 1, and "v2beta3" as track 1, major 2, minor 3. Anything that fits
// neither shape, including "v1beta" without a final number, keeps track 3 and is compared by its
// text.
VersionKey ParseVersion(const std::string& v) {
  VersionKey k;
  k.text = v;
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return k;
  size_t i = 1;
  int major = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && major < 100000) major = major * 10 + (v[i++] - '0');
  if (i == v.size()) return {0, major, 0, v};
  std::string rest = v.substr(i);
  int track = rest.rfind("beta", 0) == 0 ? 1 : rest.rfind("alpha", 0) == 0 ? 2 : 3;
  if (track == 3) return k;
  // Skips the length of "beta" or "alpha" to reach the final number.
  size_t j = track == 1 ? 4 : 5;
  if (j >= rest.size()) return k;
  int minor = 0;
  for (; j < rest.size(); ++j) {
    // The bound is tested before multiplying, which keeps the number well inside an int; an
    // overlong one makes the whole version sort as "other".
    if (!std::isdigit(static_cast<unsigned char>(rest[j])) || minor > 100000) return k;
    minor = minor * 10 + (rest[j] - '0');
  }
  return {track, major, minor, v};
}

// Sorts the preferred version to the front, for example v2, v1, v1beta2, v1beta1, v1alpha1, then
// unparsed names. Two versions that differ only in leading zeros are equivalent.
bool VersionBefore(const std::string& a, const std::string& b) {
  VersionKey ka = ParseVersion(a), kb = ParseVersion(b);
  if (ka.track != kb.track) return ka.track < kb.track;
  if (ka.track == 3) return ka.text < kb.text;
  if (ka.major != kb.major) return ka.major > kb.major;
  return ka.minor > kb.minor;
}

json ResourceJSON(const ResourceInfo& r) {
  json j = {{"name", r.resource},     {"singularName", r.singular}, {"namespaced", r.namespaced},
            {"kind", r.kind},         {"verbs", r.Verbs()}};
  if (!r.short_names.empty()) j["shortNames"] = r.short_names;
  if (!r.categories.empty()) j["categories"] = r.categories;
  return j;
}

// Accepts lowercase letters, digits and inner hyphens, so "1a" passes while "-a" and "A" do not.
// The casts to unsigned char matter because the character functions are undefined for negative
// values.
bool IsDNSLabel(std::string_view s, size_t max = 63) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return s.front() != '-' && s.back() != '-';
}

// Checks each piece between dots as a label. An empty piece fails that check, which rules out
// "a..b" as well as leading and trailing dots.
bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (!IsDNSLabel(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

using ::mv::json::Str;

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped.
std::vector<std::string> StrList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Discovery::Discovery() {
  // Not needed against other threads during construction, but it upholds the rule that AddLocked
  // runs with the mutex held.
  std::unique_lock lock(mu_);
  for (const auto& b : Builtins()) {
    auto info = std::make_shared<ResourceInfo>();
    info->group = b.group;
    info->version = b.version;
    info->storage_version = b.version;
    info->resource = b.resource;
    info->singular = b.singular;
    info->kind = b.kind;
    info->list_kind = std::string(b.kind) + "List";
    info->namespaced = b.namespaced;
    info->has_status = b.has_status;
    info->has_generation = b.has_generation;
    info->name_rule = b.rule;
    info->short_names = b.short_names;
    info->schema = BuiltinSchema(b.group, b.kind);
    AddLocked(info);
  }
  // This resource is also called pods, like the core one; the two do not clash because lookups
  // start from the group.
  auto metrics = std::make_shared<ResourceInfo>();
  metrics->group = "metrics.k8s.io";
  metrics->version = metrics->storage_version = "v1beta1";
  metrics->resource = "pods";
  metrics->singular = "";
  metrics->kind = "PodMetrics";
  metrics->list_kind = "PodMetricsList";
  metrics->read_only = true;
  metrics->schema = BuiltinSchema("metrics.k8s.io", "PodMetrics");
  AddLocked(metrics);
}

// Inserts an entry or replaces the one with the same version and resource, so adding twice leaves
// no duplicate. Versions stay unique and in preference order, and resources stay sorted by name.
// The caller must hold the mutex exclusively.
void Discovery::AddLocked(ResourceInfoPtr info) {
  auto& g = groups_[info->group];
  // The map is not in charge of the listing order: this list remembers groups in the order they
  // were first added.
  if (std::find(group_order_.begin(), group_order_.end(), info->group) == group_order_.end()) {
    group_order_.push_back(info->group);
  }
  std::erase_if(g.resources, [&](const ResourceInfoPtr& r) {
    return r->version == info->version && r->resource == info->resource;
  });
  if (std::find(g.versions.begin(), g.versions.end(), info->version) == g.versions.end()) {
    g.versions.push_back(info->version);
    std::sort(g.versions.begin(), g.versions.end(), VersionBefore);
  }
  g.resources.push_back(std::move(info));
  std::sort(g.resources.begin(), g.resources.end(),
            [](const ResourceInfoPtr& a, const ResourceInfoPtr& b) { return a->resource < b->resource; });
}

// Needs an exact match on all three parts and returns null otherwise.
ResourceInfoPtr Discovery::Lookup(std::string_view group, std::string_view version, std::string_view resource) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(group));
  if (it == groups_.end()) return nullptr;
  for (const auto& r : it->second.resources) {
    if (r->version == version && r->resource == resource) return r;
  }
  return nullptr;
}

ResourceInfoPtr Discovery::LookupKind(std::string_view group, std::string_view version, std::string_view kind) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(group));
  if (it == groups_.end()) return nullptr;
  for (const auto& r : it->second.resources) {
    if (r->version == version && r->kind == kind) return r;
  }
  return nullptr;
}

// Prefers the entry for the storage version. If that version is not served it has no entry, and
// the first other served version found is returned instead.
ResourceInfoPtr Discovery::LookupAnyVersion(std::string_view group, std::string_view resource) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(group));
  if (it == groups_.end()) return nullptr;
  ResourceInfoPtr any;
  for (const auto& r : it->second.resources) {
    if (r->resource != resource) continue;
    if (r->version == r->storage_version) return r;
    if (!any) any = r;
  }
  return any;
}

// The result is a snapshot: later changes to the table neither alter the vector nor invalidate its
// pointers.
std::vector<ResourceInfoPtr> Discovery::All() const {
  std::shared_lock lock(mu_);
  std::vector<ResourceInfoPtr> out;
  for (const auto& name : group_order_) {
    auto it = groups_.find(name);
    if (it == groups_.end()) continue;
    out.insert(out.end(), it->second.resources.begin(), it->second.resources.end());
  }
  return out;
}

std::vector<std::string> Discovery::GroupVersions(std::string_view group) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(group));
  return it == groups_.end() ? std::vector<std::string>{} : it->second.versions;
}

// Leaves out groups without resources, which can exist after ApplyCRD registers a definition with
// no served version. Callers can use at() on the names because each was just found in the map,
// provided they still hold the lock.
std::vector<std::string> Discovery::GroupOrderLocked() const {
  std::vector<std::string> out;
  for (const auto& g : group_order_) {
    if (auto it = groups_.find(g); it != groups_.end() && !it->second.resources.empty()) out.push_back(g);
  }
  return out;
}

// Gathers the problems it finds into one error, so a client sees them together. Only a spec that
// is not an object ends the check early, since nothing further could be read from it.
Result<void> ValidateCRD(const json& crd) {
  std::vector<StatusCause> causes;
  auto invalid = [&](std::string field, std::string msg) {
    causes.push_back({"FieldValueInvalid", std::move(msg), std::move(field)});
  };
  const std::string name = crd.is_object() ? Str(crd.value("metadata", json::object()), "name") : "";
  const json spec = crd.is_object() ? crd.value("spec", json::object()) : json::object();
  if (!spec.is_object()) {
    invalid("spec", "Required value");
    return Err(NewInvalid("CustomResourceDefinition.apiextensions.k8s.io", name, std::move(causes)));
  }
  const std::string group = Str(spec, "group");
  const json names = spec.value("names", json::object());
  const std::string plural = names.is_object() ? Str(names, "plural") : "";
  const std::string kind = names.is_object() ? Str(names, "kind") : "";
  // A dot is required on top of the subdomain syntax: "example.com" passes, "example" does not.
  if (group.empty() || !IsDNSSubdomain(group) || group.find('.') == std::string::npos) {
    invalid("spec.group", "Invalid value: \"" + group + "\": should be a domain with at least one dot");
  }
  if (!IsDNSLabel(plural)) invalid("spec.names.plural", "Invalid value: \"" + plural + "\": a lowercase RFC 1123 label");
  if (std::string singular = names.is_object() ? Str(names, "singular") : ""; !singular.empty() && !IsDNSLabel(singular)) {
    invalid("spec.names.singular", "Invalid value: \"" + singular + "\": a lowercase RFC 1123 label");
  }
  if (kind.empty()) invalid("spec.names.kind", "Required value");
  // The object name is derived from the spec: plural "widgets" in group "example.com" must be
  // named "widgets.example.com".
  if (name != plural + "." + group) {
    invalid("metadata.name", "Invalid value: \"" + name + "\": must be spec.names.plural+\".\"+spec.group");
  }
  const std::string scope = Str(spec, "scope");
  if (scope != "Namespaced" && scope != "Cluster") {
    invalid("spec.scope", "Unsupported value: \"" + scope + "\": supported values: \"Cluster\", \"Namespaced\"");
  }
  auto versions = spec.find("versions");
  if (versions == spec.end() || !versions->is_array() || versions->empty()) {
    invalid("spec.versions", "Invalid value: null: must have exactly one version marked as storage version");
  } else {
    int storage = 0;
    std::set<std::string> seen;
    for (size_t i = 0; i < versions->size(); ++i) {
      const json& v = (*versions)[i];
      const std::string field = "spec.versions[" + std::to_string(i) + "]";
      if (!v.is_object()) {
        invalid(field, "must be an object");
        continue;
      }
      const std::string vname = Str(v, "name");
      if (!IsDNSLabel(vname)) invalid(field + ".name", "Invalid value: \"" + vname + "\": a DNS-1035 label");
      // The set insertion fails for a name already seen, so the second and later uses are
      // reported, each under its own index.
      if (!seen.insert(vname).second) invalid(field + ".name", "Duplicate value: \"" + vname + "\"");
      if (v.value("storage", false)) ++storage;
      if (auto s = v.find("schema"); s != v.end() && s->is_object()) {
        if (auto o = s->find("openAPIV3Schema"); o != s->end()) {
          // Parsing here reports a bad schema as a cause under its field path, before ApplyCRD
          // starts building entries.
          if (auto parsed = ParseSchema(*o); !parsed) {
            invalid(field + ".schema.openAPIV3Schema", parsed.error().Message());
          }
        }
      }
    }
    // Zero storage versions is as wrong as two; a non-object element was already reported and adds
    // nothing to the count.
    if (storage != 1) invalid("spec.versions", "Invalid value: must have exactly one version marked as storage version");
  }
  if (!causes.empty()) return Err(NewInvalid("CustomResourceDefinition.apiextensions.k8s.io", name, std::move(causes)));
  return {};
}

// Prepares the new entries without the lock and swaps them in at the end. A validation or schema
// error returns before the swap, so the previously served definition remains in place.
Result<void> Discovery::ApplyCRD(const json& crd) {
  if (auto v = ValidateCRD(crd); !v) return v;
  const json& spec = crd["spec"];
  const json names = spec["names"];
  std::vector<ResourceInfoPtr> infos;
  std::string storage;
  for (const auto& v : spec["versions"]) {
    // Found in a separate pass over the versions because the storage version may be an unserved
    // one, which the next loop skips, or come after versions that need its name.
    if (v.value("storage", false)) storage = v.value("name", "");
  }
  for (const auto& v : spec["versions"]) {
    // A version counts as served unless it says otherwise; unserved ones get no entry, so lookups
    // do not find them.
    if (!v.value("served", true)) continue;
    auto info = std::make_shared<ResourceInfo>();
    info->group = spec.value("group", "");
    info->version = v.value("name", "");
    info->storage_version = storage;
    info->resource = names.value("plural", "");
    info->kind = names.value("kind", "");
    info->singular = Str(names, "singular");
    // Names left out are derived from the kind: Widget gives "widget" and "WidgetList".
    if (info->singular.empty()) info->singular = com::ToLower(info->kind);
    info->list_kind = Str(names, "listKind");
    if (info->list_kind.empty()) info->list_kind = info->kind + "List";
    info->namespaced = spec.value("scope", "") == "Namespaced";
    info->custom = true;
    info->has_generation = true;
    info->short_names = StrList(names, "shortNames");
    info->categories = StrList(names, "categories");
    info->printer_columns = PrinterColumnsOf(v);
    if (auto sub = v.find("subresources"); sub != v.end() && sub->is_object()) info->has_status = sub->contains("status");
    // This generic schema stays in force when the version brings none of its own.
    info->schema = BuiltinSchema("", "Unknown");
    if (auto s = v.find("schema"); s != v.end() && s->is_object() && s->contains("openAPIV3Schema")) {
      auto parsed = ParseSchema((*s)["openAPIV3Schema"]);
      if (!parsed) return Err(parsed.error());
      info->schema = *parsed;
    }
    infos.push_back(std::move(info));
  }
  // Removal and insertion happen under one exclusive lock, so no reader can catch the resource
  // half replaced. The slower schema parsing is already done by now.
  std::unique_lock lock(mu_);
  // A changed definition replaces every version it served before.
  const std::string group = spec.value("group", "");
  const std::string plural = names.value("plural", "");
  if (auto it = groups_.find(group); it != groups_.end()) {
    std::erase_if(it->second.resources, [&](const ResourceInfoPtr& r) { return r->resource == plural; });
    // Drops versions that no remaining resource uses. If widgets had v1 and v1beta1 and gadgets
    // has v1, removing widgets drops only v1beta1; AddLocked then restores whichever versions the
    // new definition serves.
    std::erase_if(it->second.versions, [&](const std::string& ver) {
      return std::none_of(it->second.resources.begin(), it->second.resources.end(),
                          [&](const ResourceInfoPtr& r) { return r->version == ver; });
    });
  }
  for (auto& info : infos) AddLocked(std::move(info));
  return {};
}

// Does nothing for a malformed definition or an unknown group. Only entries marked custom are
// removed, so a definition cannot take a built-in resource with it.
void Discovery::RemoveCRD(const json& crd) {
  if (!crd.is_object() || !crd.contains("spec") || !crd["spec"].is_object()) return;
  const json& spec = crd["spec"];
  const std::string group = Str(spec, "group");
  const std::string plural = spec.contains("names") && spec["names"].is_object() ? Str(spec["names"], "plural") : "";
  std::unique_lock lock(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  std::erase_if(it->second.resources, [&](const ResourceInfoPtr& r) { return r->custom && r->resource == plural; });
  std::erase_if(it->second.versions, [&](const std::string& ver) {
    return std::none_of(it->second.resources.begin(), it->second.resources.end(),
                        [&](const ResourceInfoPtr& r) { return r->version == ver; });
  });
  // The map entry and the name in the order list have to go together. The group name is a local
  // copy, so it is still usable after the map entry is gone.
  if (it->second.resources.empty()) {
    groups_.erase(it);
    std::erase(group_order_, group);
  }
}

json Discovery::ApiVersions(const std::string& server_address) const {
  return {{"kind", "APIVersions"},
          {"versions", {"v1"}},
          {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}};
}

namespace {

// The first version becomes the preferred one, which relies on the list already being sorted by
// VersionBefore. For apps this gives "apps/v1".
json GroupJSON(const std::string& name, const std::vector<std::string>& versions) {
  json vs = json::array();
  for (const auto& v : versions) vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
  return {{"name", name}, {"versions", vs}, {"preferredVersion", vs.empty() ? json::object() : vs.front()}};
}

}  // namespace

json Discovery::ApiGroupList() const {
  std::shared_lock lock(mu_);
  json groups = json::array();
  for (const auto& g : GroupOrderLocked()) {
    // The core group has an empty name and cannot form a "group/version" string, so it is left out
    // here; ApiVersions announces its v1 instead.
    if (g.empty()) continue;
    groups.push_back(GroupJSON(g, groups_.at(g).versions));
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

// Gives nothing for the core group, an unknown group or one without resources.
std::optional<json> Discovery::ApiGroup(std::string_view group) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(group));
  if (group.empty() || it == groups_.end() || it->second.resources.empty()) return std::nullopt;
  json j = GroupJSON(it->first, it->second.versions);
  j["kind"] = "APIGroup";
  j["apiVersion"] = "v1";
  return j;
}

std::optional<json> Discovery::ResourceList(std::string_view group, std::string_view version) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(group));
  if (it == groups_.end()) return std::nullopt;
  json resources = json::array();
  for (const auto& r : it->second.resources) {
    if (r->version != version) continue;
    resources.push_back(ResourceJSON(*r));
    // A status subresource is listed as a separate entry, such as "deployments/status", right
    // after its parent and with a shorter verb list.
    if (r->has_status) {
      resources.push_back({{"name", r->resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", r->namespaced},
                           {"kind", r->kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  // An unknown version of a known group ends up here, since no resource matched it.
  if (resources.empty()) return std::nullopt;
  // The core group has no prefix, giving "v1" where a named group gives "apps/v1".
  std::string gv = group.empty() ? std::string(version) : std::string(group) + "/" + std::string(version);
  return json{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", resources}};
}

// Puts groups, versions and resources into a single document. With core set only the unnamed group
// is included, otherwise only the named ones, so the two results never overlap.
json Discovery::AggregatedDiscovery(bool core) const {
  std::shared_lock lock(mu_);
  json items = json::array();
  for (const auto& g : GroupOrderLocked()) {
    if (g.empty() != core) continue;
    const GroupEntry& entry = groups_.at(g);
    json versions = json::array();
    // Walks the sorted version list rather than the resources, so versions appear in order of
    // preference and resources by name within each.
    for (const auto& v : entry.versions) {
      json resources = json::array();
      for (const auto& r : entry.resources) {
        if (r->version != v) continue;
        json kind = {{"group", r->group}, {"version", r->version}, {"kind", r->kind}};
        json res = {{"resource", r->resource},
                    {"responseKind", kind},
                    {"scope", r->namespaced ? "Namespaced" : "Cluster"},
                    {"singularResource", r->singular},
                    {"verbs", r->Verbs()}};
        if (!r->short_names.empty()) res["shortNames"] = r->short_names;
        if (!r->categories.empty()) res["categories"] = r->categories;
        if (r->has_status) {
          // Unlike in ResourceList, status is nested inside its parent resource here and repeats
          // the parent's response kind.
          res["subresources"] = {{{"subresource", "status"}, {"responseKind", kind}, {"verbs", {"get", "patch", "update"}}}};
        }
        resources.push_back(std::move(res));
      }
      versions.push_back({{"version", v}, {"resources", resources}, {"freshness", "Current"}});
    }
    items.push_back({{"metadata", {{"name", g}}}, {"versions", versions}});
  }
  return {{"kind", "APIGroupDiscoveryList"},
          {"apiVersion", "apidiscovery.k8s.io/v2"},
          {"metadata", json::object()},
          {"items", items}};
}

}  // namespace mv::testing::apiserver
