/*
 * Describes the served resources as OpenAPI v3: one document per group and version, plus an index
 * that points to them. Both are built from Discovery on each call, and nothing is cached. The
 * index generates every document it lists and puts a hash of the text into its URL, so the URL
 * changes with the content. Operations refer to schemas by definition name, so both sides take
 * that name from OpenAPIDefinitionName.
 */
#include "apiserver/openapi.h"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "apiserver/schema.h"

namespace mv::testing::apiserver {

using nlohmann::json;

// The core group has a fixed prefix that includes v1. For other groups the loop takes the part
// after the last dot and shortens the rest: stable.example.com with version v1 and kind CronTab
// gives com.example.stable.v1.CronTab.
std::string OpenAPIDefinitionName(const ResourceInfo& r) {
  if (r.group.empty()) return "io.k8s.api.core.v1." + r.kind;
  // Reverse the group's domain, as Kubernetes names its definitions.
  std::string reversed;
  std::string_view g = r.group;
  while (!g.empty()) {
    size_t dot = g.rfind('.');
    std::string_view part = dot == std::string_view::npos ? g : g.substr(dot + 1);
    if (!reversed.empty()) reversed += ".";
    reversed += part;
    g = dot == std::string_view::npos ? std::string_view() : g.substr(0, dot);
  }
  return reversed + "." + r.version + "." + r.kind;
}

// Gives api/v1 for the core group and apis/apps/v1 for apps, with no leading slash.
// OpenAPIDocument compares its path argument with this exact form.
std::string OpenAPIGroupVersionPath(const ResourceInfo& r) {
  return r.group.empty() ? "api/" + r.version : "apis/" + r.group + "/" + r.version;
}

namespace {

json Parameter(const char* name) {
  return {{"name", name}, {"in", "query"}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
}

// The write flag only decides whether the three write parameters are listed; the list stays an
// empty array otherwise.
json Operation(const ResourceInfo& r, const char* action, bool write) {
  json op = {{"x-kubernetes-action", action},
             {"x-kubernetes-group-version-kind", {{"group", r.group}, {"version", r.version}, {"kind", r.kind}}},
             {"responses",
              {{"200",
                {{"description", "OK"},
                 {"content",
                  {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + OpenAPIDefinitionName(r)}}}}}}}}}}}};
  json params = json::array();
  if (write) {
    params.push_back(Parameter("dryRun"));
    params.push_back(Parameter("fieldManager"));
    params.push_back(Parameter("fieldValidation"));
  }
  op["parameters"] = std::move(params);
  return op;
}

// Serves to notice changed documents. Unsigned multiplication wraps modulo 2^64, and reading bytes
// as unsigned char keeps those above 127 from being sign-extended.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

// Returns nullopt when no resource lives under path, so a caller can tell an unknown group version
// from an empty document.
std::optional<json> OpenAPIDocument(const Discovery& discovery, std::string_view path) {
  json paths = json::object();
  json schemas = json::object();
  bool any = false;
  for (const auto& r : discovery.All()) {
    if (OpenAPIGroupVersionPath(*r) != path) continue;
    any = true;
    // A namespaced resource gives /apis/apps/v1/namespaces/{namespace}/deployments, a
    // cluster-scoped one /api/v1/nodes. The braces are literal OpenAPI path parameters.
    const std::string base = "/" + OpenAPIGroupVersionPath(*r) + (r->namespaced ? "/namespaces/{namespace}/" : "/") + r->resource;
    const bool writable = !r->read_only;
    json collection = {{"get", Operation(*r, "list", false)}};
    json item = {{"get", Operation(*r, "get", false)}};
    if (writable) {
      collection["post"] = Operation(*r, "post", true);
      item["put"] = Operation(*r, "put", true);
      item["patch"] = Operation(*r, "patch", true);
      item["delete"] = Operation(*r, "delete", false);
    }
    paths[base] = std::move(collection);
    paths[base + "/{name}"] = std::move(item);
    if (r->has_status) {
      paths[base + "/{name}/status"] = {{"get", Operation(*r, "get", false)},
                                        {"put", Operation(*r, "put", true)},
                                        {"patch", Operation(*r, "patch", true)}};
    }
    json schema = SchemaToOpenAPI(*r->schema);
    // The extra pair of braces makes this a list holding one object, whereas Operation writes the
    // same extension as a plain object.
    schema["x-kubernetes-group-version-kind"] = {{{"group", r->group}, {"version", r->version}, {"kind", r->kind}}};
    schemas[OpenAPIDefinitionName(*r)] = std::move(schema);
  }
  if (!any) return std::nullopt;
  return json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
              {"paths", std::move(paths)},
              {"components", {{"schemas", std::move(schemas)}}}};
}

json OpenAPIIndex(const Discovery& discovery) {
  json paths = json::object();
  for (const auto& r : discovery.All()) {
    const std::string p = OpenAPIGroupVersionPath(*r);
    // Resources of one group version share a document, so it is built and hashed only for the
    // first of them.
    if (paths.contains(p)) continue;
    auto doc = OpenAPIDocument(discovery, p);
    if (!doc) continue;
    char hash[20];
    // JSON objects dump with sorted keys, so equal content gives an equal hash. The 16 hex digits
    // and the terminator fit the buffer, and the cast matches the type that %llX expects.
    std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(Fnv1a(doc->dump())));
    paths[p] = {{"serverRelativeURL", "/openapi/v3/" + p + "?hash=" + hash}};
  }
  return {{"paths", std::move(paths)}};
}

}  // namespace mv::testing::apiserver
