#include "apiserver/schema.h"

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {

using nlohmann::json;

const Schema* Schema::Field(std::string_view key) const {
  if (auto it = properties.find(key); it != properties.end()) return it->second.get();
  return additional.get();
}

const json* Schema::KeyValue(const json& item, const std::string& key, json& scratch) const {
  if (item.is_object()) {
    if (auto it = item.find(key); it != item.end()) return &*it;
  }
  if (auto d = list_key_defaults.find(key); d != list_key_defaults.end()) {
    scratch = d->second;
    return &scratch;
  }
  return nullptr;
}

bool Schema::Keeps(std::string_view key) const {
  return preserve_unknown || type == Type::kAny || additional != nullptr || properties.contains(key);
}

namespace {

// Builders for the hand-written tables below. Objects built with Open() keep
// fields they do not name, since the tables describe only merge semantics.
std::shared_ptr<Schema> Open(std::initializer_list<std::pair<const char*, SchemaPtr>> props = {}) {
  auto s = std::make_shared<Schema>();
  s->type = Schema::Type::kObject;
  s->preserve_unknown = true;
  for (const auto& [k, v] : props) s->properties.emplace(k, v);
  return s;
}

SchemaPtr StringMap() {
  auto s = std::make_shared<Schema>();
  s->type = Schema::Type::kObject;
  auto str = std::make_shared<Schema>();
  str->type = Schema::Type::kString;
  s->additional = str;
  return s;
}

SchemaPtr Scalar(Schema::Type t) {
  auto s = std::make_shared<Schema>();
  s->type = t;
  return s;
}

SchemaPtr MapList(std::vector<std::string> keys, SchemaPtr items = nullptr) {
  auto s = std::make_shared<Schema>();
  for (const auto& k : keys) {
    if (k == "protocol") s->list_key_defaults.emplace("protocol", "TCP");
  }
  s->type = Schema::Type::kArray;
  s->list_type = Schema::ListType::kMap;
  s->list_map_keys = std::move(keys);
  s->items = items ? items : Open();
  return s;
}

SchemaPtr SetList() {
  auto s = std::make_shared<Schema>();
  s->type = Schema::Type::kArray;
  s->list_type = Schema::ListType::kSet;
  s->items = Scalar(Schema::Type::kString);
  return s;
}

SchemaPtr AtomicList() {
  auto s = std::make_shared<Schema>();
  s->type = Schema::Type::kArray;
  s->items = Open();
  return s;
}

SchemaPtr MakeObjectMeta() {
  return Open({{"labels", StringMap()},
               {"annotations", StringMap()},
               {"finalizers", SetList()},
               {"ownerReferences", MapList({"uid"})},
               {"managedFields", AtomicList()}});
}

SchemaPtr PodSpec() {
  auto container = Open({{"ports", MapList({"containerPort", "protocol"})},
                         {"env", MapList({"name"})},
                         {"volumeMounts", MapList({"mountPath"})},
                         {"volumeDevices", MapList({"devicePath"})}});
  return Open({{"containers", MapList({"name"}, container)},
               {"initContainers", MapList({"name"}, container)},
               {"ephemeralContainers", MapList({"name"}, container)},
               {"volumes", MapList({"name"})},
               {"imagePullSecrets", MapList({"name"})},
               {"hostAliases", MapList({"ip"})}});
}

SchemaPtr WithMeta(std::initializer_list<std::pair<const char*, SchemaPtr>> props) {
  auto s = Open(props);
  s->properties.emplace("metadata", ObjectMetaSchema());
  return s;
}

SchemaPtr Conditions() { return MapList({"type"}); }

const std::map<std::string, SchemaPtr, std::less<>>& BuiltinTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, SchemaPtr, std::less<>>();
    auto template_spec = Open({{"metadata", ObjectMetaSchema()}, {"spec", PodSpec()}});
    (*t)["/Pod"] = WithMeta({{"spec", PodSpec()}, {"status", Open({{"conditions", Conditions()}})}});
    (*t)["/Service"] = WithMeta({{"spec", Open({{"ports", MapList({"port", "protocol"})},
                                                {"selector", StringMap()}})}});
    (*t)["/ConfigMap"] = WithMeta({{"data", StringMap()}, {"binaryData", StringMap()}});
    (*t)["/Secret"] = WithMeta({{"data", StringMap()}, {"stringData", StringMap()}});
    (*t)["/Namespace"] = WithMeta({{"status", Open({{"conditions", Conditions()}})}});
    (*t)["apps/Deployment"] = WithMeta(
        {{"spec", Open({{"template", template_spec}})}, {"status", Open({{"conditions", Conditions()}})}});
    (*t)["policy/PodDisruptionBudget"] = WithMeta({{"status", Open({{"conditions", Conditions()}})}});
    (*t)["apiextensions.k8s.io/CustomResourceDefinition"] =
        WithMeta({{"status", Open({{"conditions", Conditions()}})}});
    return t;
  }();
  return *table;
}

Schema::Type TypeOf(const json& s) {
  auto it = s.find("type");
  if (it == s.end() || !it->is_string()) return Schema::Type::kAny;
  const auto& t = it->get_ref<const std::string&>();
  if (t == "object") return Schema::Type::kObject;
  if (t == "array") return Schema::Type::kArray;
  if (t == "string") return Schema::Type::kString;
  if (t == "integer") return Schema::Type::kInteger;
  if (t == "number") return Schema::Type::kNumber;
  if (t == "boolean") return Schema::Type::kBoolean;
  return Schema::Type::kAny;
}

constexpr int kMaxSchemaDepth = 64;

Result<SchemaPtr> Parse(const json& j, int depth) {
  if (depth > kMaxSchemaDepth) return Err(NewBadRequest("schema nested too deeply"));
  if (!j.is_object()) return Err(NewBadRequest("schema must be an object"));
  auto s = std::make_shared<Schema>();
  s->type = TypeOf(j);
  s->preserve_unknown = j.value("x-kubernetes-preserve-unknown-fields", false);
  s->embedded_resource = j.value("x-kubernetes-embedded-resource", false);
  s->int_or_string = j.value("x-kubernetes-int-or-string", false);
  if (s->int_or_string) s->type = Schema::Type::kAny;
  s->map_atomic = j.value("x-kubernetes-map-type", "") == "atomic";
  if (auto it = j.find("properties"); it != j.end() && it->is_object()) {
    if (s->type == Schema::Type::kAny) s->type = Schema::Type::kObject;
    for (const auto& [k, v] : it->items()) {
      auto sub = Parse(v, depth + 1);
      if (!sub) return Err(sub.error());
      s->properties.emplace(k, *sub);
    }
  }
  if (auto it = j.find("additionalProperties"); it != j.end()) {
    if (it->is_object()) {
      auto sub = Parse(*it, depth + 1);
      if (!sub) return Err(sub.error());
      s->additional = *sub;
    } else if (it->is_boolean() && it->get<bool>()) {
      s->additional = std::make_shared<Schema>();
    }
  }
  if (auto it = j.find("items"); it != j.end() && it->is_object()) {
    auto sub = Parse(*it, depth + 1);
    if (!sub) return Err(sub.error());
    s->items = *sub;
  }
  const std::string list_type = j.value("x-kubernetes-list-type", "");
  if (list_type == "set") s->list_type = Schema::ListType::kSet;
  if (list_type == "map") {
    s->list_type = Schema::ListType::kMap;
    if (auto it = j.find("x-kubernetes-list-map-keys"); it != j.end() && it->is_array()) {
      for (const auto& k : *it) {
        if (k.is_string()) s->list_map_keys.push_back(k.get<std::string>());
      }
    }
    if (s->list_map_keys.empty()) return Err(NewBadRequest("x-kubernetes-list-map-keys must be set for a map list"));
  }
  if (s->embedded_resource || s->preserve_unknown) {
    // Embedded objects always carry standard metadata.
    if (s->embedded_resource) s->properties.insert_or_assign("metadata", ObjectMetaSchema());
  }
  return SchemaPtr(s);
}

void Prune(json& obj, const Schema& s, const std::string& path, bool root, std::vector<std::string>& dropped) {
  if (obj.is_object()) {
    if (s.type != Schema::Type::kObject && s.type != Schema::Type::kAny) return;
    const bool resource = root || s.embedded_resource;
    for (auto it = obj.begin(); it != obj.end();) {
      const std::string& key = it.key();
      std::string sub_path = path.empty() ? key : path + "." + key;
      if (resource && (key == "apiVersion" || key == "kind")) {
        ++it;
        continue;
      }
      const Schema* field = s.Field(key);
      if (field == nullptr && !s.Keeps(key)) {
        dropped.push_back(std::move(sub_path));
        it = obj.erase(it);
        continue;
      }
      if (field != nullptr) Prune(it.value(), *field, sub_path, false, dropped);
      ++it;
    }
  } else if (obj.is_array() && s.items) {
    for (size_t i = 0; i < obj.size(); ++i) {
      Prune(obj[i], *s.items, path + "[" + std::to_string(i) + "]", false, dropped);
    }
  }
}

const char* TypeName(Schema::Type t) {
  switch (t) {
    case Schema::Type::kObject: return "object";
    case Schema::Type::kArray: return "array";
    case Schema::Type::kString: return "string";
    case Schema::Type::kInteger: return "integer";
    case Schema::Type::kNumber: return "number";
    case Schema::Type::kBoolean: return "boolean";
    case Schema::Type::kAny: return "";
  }
  return "";
}

}  // namespace

SchemaPtr ObjectMetaSchema() {
  static const SchemaPtr meta = MakeObjectMeta();
  return meta;
}

Result<SchemaPtr> ParseSchema(const json& openapi) {
  auto parsed = Parse(openapi, 0);
  if (!parsed) return parsed;
  auto s = std::make_shared<Schema>(**parsed);
  s->type = Schema::Type::kObject;
  s->properties.insert_or_assign("metadata", ObjectMetaSchema());
  return SchemaPtr(s);
}

SchemaPtr BuiltinSchema(std::string_view group, std::string_view kind) {
  if (kind.empty()) return ObjectMetaSchema();
  std::string key = std::string(group) + "/" + std::string(kind);
  const auto& table = BuiltinTable();
  if (auto it = table.find(key); it != table.end()) return it->second;
  static const SchemaPtr open = WithMeta({});
  return open;
}

json SchemaToOpenAPI(const Schema& s) {
  json out = json::object();
  if (const char* t = TypeName(s.type); *t != '\0') out["type"] = t;
  if (s.preserve_unknown) out["x-kubernetes-preserve-unknown-fields"] = true;
  if (s.embedded_resource) out["x-kubernetes-embedded-resource"] = true;
  if (s.int_or_string) out["x-kubernetes-int-or-string"] = true;
  if (s.map_atomic) out["x-kubernetes-map-type"] = "atomic";
  if (!s.properties.empty()) {
    json props = json::object();
    for (const auto& [k, v] : s.properties) props[k] = SchemaToOpenAPI(*v);
    out["properties"] = std::move(props);
  }
  if (s.additional) out["additionalProperties"] = SchemaToOpenAPI(*s.additional);
  if (s.type == Schema::Type::kArray) {
    out["items"] = s.items ? SchemaToOpenAPI(*s.items) : json::object();
    switch (s.list_type) {
      case Schema::ListType::kAtomic:
        out["x-kubernetes-list-type"] = "atomic";
        break;
      case Schema::ListType::kSet:
        out["x-kubernetes-list-type"] = "set";
        out["x-kubernetes-patch-strategy"] = "merge";
        break;
      case Schema::ListType::kMap:
        out["x-kubernetes-list-type"] = "map";
        out["x-kubernetes-list-map-keys"] = s.list_map_keys;
        out["x-kubernetes-patch-strategy"] = "merge";
        out["x-kubernetes-patch-merge-key"] = s.list_map_keys.front();
        break;
    }
  }
  return out;
}

std::vector<std::string> PruneUnknownFields(json& obj, const Schema& schema) {
  std::vector<std::string> dropped;
  Prune(obj, schema, "", true, dropped);
  return dropped;
}

}  // namespace mv::testing::apiserver
