/*
 * Cuts template text into YAML documents, decodes each one alone and sorts it by kind into a
 * cluster role, a package name or dashboards. Because a document that does not decode is dropped
 * by itself, one broken by its template actions leaves its neighbours readable. A later matching
 * role or package install overwrites the earlier one, while dashboards add up.
 */
#include "maravels/core/provisioning_template.h"

#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "com/yaml.h"
#include "kube/unstructured.h"

namespace mv::maravels::core {

MV_JSON_DEFINE(GrafanaDashboard,
               json::Field("name", &GrafanaDashboard::name),
               json::Field("description", &GrafanaDashboard::description),
               json::Field("uid", &GrafanaDashboard::uid),
               json::Field("title", &GrafanaDashboard::title),
               json::Field("version", &GrafanaDashboard::version))

namespace {

// A template document as the schemaless decoder takes it: an object with a
// text apiVersion and kind. Anything else is passed over.
std::optional<nlohmann::json> DecodeDocument(std::string_view piece) {
  auto tree = com::ParseYaml(piece);
  if (!tree || !tree->is_object()) return std::nullopt;
  auto api_version = tree->find("apiVersion");
  auto kind = tree->find("kind");
  if (api_version == tree->end() || !api_version->is_string() || api_version->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  if (kind == tree->end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::move(*tree);
}

// Whether metadata.labels holds `key`; labels that are not a map of texts
// count as none.
bool HasLabel(const nlohmann::json& obj, std::string_view key) {
  // The result may be an error or hold no map, so both are ruled out before the lookup. Only the
  // key counts: a label with an empty value marks the object too.
  auto labels = kube::NestedStringMap(obj, {"metadata", "labels"});
  return labels && *labels && (*labels)->contains(std::string(key));
}

void AddDashboards(const nlohmann::json& obj, std::vector<GrafanaDashboard>& out) {
  auto name = kube::NestedString(obj, {"metadata", "name"});
  auto data = kube::NestedMap(obj, {"data"});
  if (!data || !*data) return;
  for (const auto& [key, value] : (*data)->items()) {
    if (!value.is_string()) continue;
    GrafanaDashboard d;
    // One value of the wrong type drops the whole dashboard: {"uid": "b", "version": "7"} adds
    // nothing, since version is a number.
    if (!json::Unmarshal(value.get_ref<const std::string&>(), d)) continue;
    // Set after the decoding, which would otherwise leave the JSON's own name in place.
    d.name = name && *name ? **name : std::string();
    out.push_back(std::move(d));
  }
}

}  // namespace

ProvisioningTemplate ParseProvisioningTemplate(std::string_view text) {
  ProvisioningTemplate out;
  for (std::string_view piece : com::SplitYamlDocuments(text)) {
    auto obj = DecodeDocument(piece);
    if (!obj) continue;
    // DecodeDocument has already made sure that kind is a text, so get_ref cannot throw here.
    const std::string& kind = (*obj)["kind"].get_ref<const std::string&>();
    if (kind == "ClusterRole") {
      if (!HasLabel(*obj, kAggregateToControllerManagerLabel)) continue;
      // Conversion errors are passed over: whatever decoded is the role.
      kube::builtin::ClusterRole role;
      (void)json::FromValue(*obj, role);
      // The role is replaced whole, so no rule of an earlier role survives.
      out.cluster_role = std::move(role);
    } else if (kind == "PackageInstall") {
      auto ref = kube::NestedString(*obj, {"spec", "packageRef", "refName"});
      out.package_ref_name = ref && *ref ? **ref : std::string();
    } else if (kind == "ConfigMap") {
      if (HasLabel(*obj, kGrafanaDashboardLabel)) AddDashboards(*obj, out.dashboards);
    }
  }
  return out;
}

}  // namespace mv::maravels::core
