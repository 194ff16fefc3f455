/*
 * Turns the discovery table into a Swagger 2.0 JSON document, and encodes such a document as
 * protobuf bytes. OpenAPIV2 walks the resources, building path items from V2Operation and
 * definitions from each resource's schema, which ToV2Schema first cuts down to what v2 can
 * express. OpenAPIV2ToProtobuf rebuilds that JSON from the inside out: each message function
 * returns a ProtoWriter whose finished bytes the caller nests under a field number. The two halves
 * meet only in the JSON's member names, so a new member reaches protobuf clients only if the
 * second half reads it.
 */
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "apiserver/openapi.h"
#include "apiserver/schema.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// What a v2 client can take of a v3 schema (see the header).
void ToV2Schema(json& s) {
  if (!s.is_object()) return;
  // Runs ahead of the walk below, so properties dropped here are not visited. Only these four
  // members go; a description, the extensions and items stay.
  if (s.value("x-kubernetes-preserve-unknown-fields", false) || s.value("x-kubernetes-embedded-resource", false)) {
    for (const char* k : {"type", "properties", "additionalProperties", "required"}) s.erase(k);
  }
  if (s.value("nullable", false)) s.erase("type");
  // Swagger 2.0 has no nullable keyword, so the member goes even when false, but only after the
  // line above has read it.
  s.erase("nullable");
  if (auto p = s.find("properties"); p != s.end()) {
    for (auto& [name, sub] : p->items()) ToV2Schema(sub);
  }
  if (auto a = s.find("additionalProperties"); a != s.end()) ToV2Schema(*a);
  if (auto i = s.find("items"); i != s.end()) ToV2Schema(*i);
}

// Builds one operation; write adds three string parameters and patch adds the boolean force on
// top, so PATCH passes both as true. A read gets no parameters member at all.
json V2Operation(const ResourceInfo& r, const char* action, bool write, bool patch) {
  json op = {{"x-kubernetes-action", action},
             {"x-kubernetes-group-version-kind", {{"group", r.group}, {"version", r.version}, {"kind", r.kind}}}};
  json params = json::array();
  auto query = [&](const char* name) {
    params.push_back({{"name", name}, {"in", "query"}, {"type", "string"}, {"uniqueItems", true}});
  };
  if (write) {
    query("dryRun");
    query("fieldManager");
    query("fieldValidation");
  }
  if (patch) params.push_back({{"name", "force"}, {"in", "query"}, {"type", "boolean"}, {"uniqueItems", true}});
  if (!params.empty()) op["parameters"] = std::move(params);
  return op;
}

// The protobuf wire form: varints, and length-delimited strings and
// messages. Proto3 leaves default values out, so empty ones are skipped.
class ProtoWriter {
 public:
  // Skipping the empty string lets callers pass a missing member's value as "" and get no field
  // for it.
  ProtoWriter& String(int field, std::string_view s) {
    if (s.empty()) return *this;
    Key(field, 2);
    Varint(s.size());
    out_.append(s);
    return *this;
  }
  ProtoWriter& Bool(int field, bool b) {
    if (!b) return *this;
    Key(field, 0);
    Varint(1);
    return *this;
  }
  // Written even when empty: an empty message present differs from an
  // absent one (an object with no properties, a path with no operation).
  ProtoWriter& Sub(int field, const ProtoWriter& m) {
    // The length comes before the bytes, so m must be complete by now; its bytes are copied, and
    // later writes to m do not reach this message.
    Key(field, 2);
    Varint(m.out_.size());
    out_.append(m.out_);
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  // The tag of a field: field 19 with wire type 2 gives 19 * 8 + 2 = 154, which Varint writes as
  // 0x9a 0x01.
  void Key(int field, int wire) { Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire)); }
  // Seven bits to a byte, lowest first, with the top bit set on all but the last byte: 300 goes
  // out as 0xac 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// Any { yaml = 2 }: a value as its JSON text, which is YAML too.
ProtoWriter AnyOf(const json& v) { return ProtoWriter().String(2, v.dump()); }

// NamedAny { name = 1, value = 2 } for each "x-" member of `obj`.
void VendorExtensions(ProtoWriter& m, int field, const json& obj) {
  for (const auto& [k, v] : obj.items()) {
    if (k.starts_with("x-")) m.Sub(field, ProtoWriter().String(1, k).Sub(2, AnyOf(v)));
  }
}

void Strings(ProtoWriter& m, int field, const json& list) {
  if (!list.is_array()) return;
  for (const auto& s : list) {
    if (s.is_string()) m.String(field, s.get<std::string>());
  }
}

// Recurses through additionalProperties, items and properties. A value that is not an object gives
// an empty message, since value() would throw on it.
ProtoWriter SchemaMessage(const json& s) {
  ProtoWriter m;
  if (!s.is_object()) return m;
  m.String(1, s.value("$ref", ""));
  m.String(2, s.value("format", ""));
  m.String(4, s.value("description", ""));
  // Looked up with find because null, false and 0 are defaults too. As JSON text the string "5"
  // keeps its quotes and stays apart from the number 5.
  if (auto d = s.find("default"); d != s.end()) m.Sub(5, AnyOf(*d));
  Strings(m, 19, s.value("required", json::array()));
  if (auto e = s.find("enum"); e != s.end() && e->is_array()) {
    for (const auto& v : *e) m.Sub(20, AnyOf(v));
  }
  // AdditionalPropertiesItem { schema = 1 | boolean = 2 }
  if (auto a = s.find("additionalProperties"); a != s.end()) {
    ProtoWriter item;
    if (a->is_boolean()) {
      item.Bool(2, a->get<bool>());
    } else {
      item.Sub(1, SchemaMessage(*a));
    }
    m.Sub(21, item);
  }
  // TypeItem { repeated value = 1 }
  if (auto t = s.find("type"); t != s.end() && t->is_string()) m.Sub(22, ProtoWriter().String(1, t->get<std::string>()));
  // ItemsItem { repeated schema = 1 }
  if (auto i = s.find("items"); i != s.end()) m.Sub(23, ProtoWriter().Sub(1, SchemaMessage(*i)));
  // Properties { repeated NamedSchema additional_properties = 1 }
  if (auto p = s.find("properties"); p != s.end() && p->is_object()) {
    ProtoWriter props;
    for (const auto& [name, sub] : p->items()) props.Sub(1, ProtoWriter().String(1, name).Sub(2, SchemaMessage(sub)));
    m.Sub(25, props);
  }
  VendorExtensions(m, 31, s);
  return m;
}

// ParametersItem { parameter = 1 } > Parameter { non_body_parameter = 2 } >
// NonBodyParameter { query_parameter_sub_schema = 3 }: the query
// parameters, the only kind the document holds.
ProtoWriter QueryParameter(const json& p) {
  ProtoWriter query;
  query.Bool(1, p.value("required", false))
      .String(2, p.value("in", ""))
      .String(3, p.value("description", ""))
      .String(4, p.value("name", ""))
      .String(6, p.value("type", ""));
  // Wraps the innermost message three times; each Sub puts its own tag and length ahead of the
  // bytes so far.
  return ProtoWriter().Sub(1, ProtoWriter().Sub(2, ProtoWriter().Sub(3, query)));
}

ProtoWriter OperationMessage(const json& op) {
  ProtoWriter m;
  m.String(2, op.value("summary", "")).String(3, op.value("description", "")).String(5, op.value("operationId", ""));
  for (const auto& p : op.value("parameters", json::array())) {
    if (p.value("in", "") == "query") m.Sub(8, QueryParameter(p));
  }
  VendorExtensions(m, 13, op);
  return m;
}

ProtoWriter PathItemMessage(const json& item) {
  ProtoWriter m;
  static constexpr std::pair<const char*, int> kMethods[] = {{"get", 2},     {"put", 3},  {"post", 4}, {"delete", 5},
                                                            {"options", 6}, {"head", 7}, {"patch", 8}};
  for (const auto& [method, field] : kMethods) {
    if (auto op = item.find(method); op != item.end()) m.Sub(field, OperationMessage(*op));
  }
  VendorExtensions(m, 10, item);
  return m;
}

}  // namespace

// Gives each resource a collection path and an item path, plus a status path when it has that
// subresource. Definitions are keyed by name, so if two resources share a name the later schema
// stands.
json OpenAPIV2(const Discovery& discovery) {
  json paths = json::object();
  json definitions = json::object();
  for (const auto& r : discovery.All()) {
    const std::string base =
        "/" + OpenAPIGroupVersionPath(*r) + (r->namespaced ? "/namespaces/{namespace}/" : "/") + r->resource;
    const bool writable = !r->read_only;
    json collection = {{"get", V2Operation(*r, "list", false, false)}};
    json item = {{"get", V2Operation(*r, "get", false, false)}};
    if (writable) {
      collection["post"] = V2Operation(*r, "post", true, false);
      item["put"] = V2Operation(*r, "put", true, false);
      item["patch"] = V2Operation(*r, "patch", true, true);
      item["delete"] = V2Operation(*r, "delete", true, false);
    }
    paths[base] = std::move(collection);
    paths[base + "/{name}"] = std::move(item);
    if (r->has_status) {
      paths[base + "/{name}/status"] = {{"get", V2Operation(*r, "get", false, false)},
                                        {"put", V2Operation(*r, "put", true, false)},
                                        {"patch", V2Operation(*r, "patch", true, true)}};
    }
    json schema = SchemaToOpenAPI(*r->schema);
    ToV2Schema(schema);
    // A v2 client checks the whole object against the schema, apiVersion
    // and kind included, which a definition's own schema need not name.
    if (schema.contains("properties")) {
      // Reached only when ToV2Schema left properties in place: adding these two to a stripped
      // schema would make it name just two fields, and clients would refuse the rest.
      for (const char* k : {"apiVersion", "kind"}) {
        if (!schema["properties"].contains(k)) schema["properties"][k] = {{"type", "string"}};
      }
    }
    // The outermost braces make this a list of one object, whereas an operation carries the same
    // extension as a bare object.
    schema["x-kubernetes-group-version-kind"] = {{{"group", r->group}, {"version", r->version}, {"kind", r->kind}}};
    definitions[OpenAPIDefinitionName(*r)] = std::move(schema);
  }
  return {{"swagger", "2.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
          {"paths", std::move(paths)},
          {"definitions", std::move(definitions)}};
}

// Document { swagger = 1, info = 2, paths = 8, definitions = 9 };
// Info { title = 1, version = 2 }; Paths { repeated NamedPathItem path = 2 };
// Definitions { repeated NamedSchema additional_properties = 1 }.
std::string OpenAPIV2ToProtobuf(const json& doc) {
  ProtoWriter m;
  m.String(1, doc.value("swagger", ""));
  const json info = doc.value("info", json::object());
  m.Sub(2, ProtoWriter().String(1, info.value("title", "")).String(2, info.value("version", "")));
  // items() keeps a reference to its object, so the empty object used for a missing member must be
  // a named value that outlives both loops.
  const json no_members = json::object();
  ProtoWriter paths;
  for (const auto& [path, item] : doc.contains("paths") ? doc["paths"].items() : no_members.items()) {
    paths.Sub(2, ProtoWriter().String(1, path).Sub(2, PathItemMessage(item)));
  }
  m.Sub(8, paths);
  ProtoWriter definitions;
  for (const auto& [name, schema] : doc.contains("definitions") ? doc["definitions"].items() : no_members.items()) {
    definitions.Sub(1, ProtoWriter().String(1, name).Sub(2, SchemaMessage(schema)));
  }
  m.Sub(9, definitions);
  return m.bytes();
}

}  // namespace mv::testing::apiserver
