/*
 * Builds trees of Schema nodes and walks JSON objects along them. The trees come from an OpenAPI
 * document through ParseSchema or from hand-written tables through BuiltinSchema, and they share
 * subtrees, so a finished node must not be changed. PruneUnknownFields and NormalizeValues edit
 * the object in place, while ValidateValues reads it and returns the causes it finds. Normalize
 * before validating: the validator takes 3.0 for a non-integer and reports nulls that normalizing
 * would have removed. SchemaToOpenAPI goes the other way and writes a tree out as a document.
 */
#include "apiserver/schema.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "com/duration.h"
#include "com/time.h"

namespace mv::testing::apiserver {

using nlohmann::json;

// A named property wins over the schema for additional keys. Null means the key is unknown here,
// and a non-null result lives as long as this schema.
const Schema* Schema::Field(std::string_view key) const {
  if (auto it = properties.find(key); it != properties.end()) return it->second.get();
  return additional.get();
}

// Finds the value that identifies a list item under one merge key. A port without a protocol
// yields the default "TCP", which is copied into scratch, so the result may point into either item
// or scratch and must not outlive them. A key present in the item wins even if its value is null;
// null is returned when there is neither value nor default.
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

// Wider than Field: an open or untyped object keeps a key for which Field returns null, so callers
// must handle a kept key without a schema.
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

// With no named properties, Field returns the string schema for any key, so labels and data accept
// arbitrary names but have their values typed.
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
    // A port entry may leave its protocol out, and it must still match an entry that spells out
    // TCP. The loop reads keys before they are moved into the schema below.
    if (k == "protocol") s->list_key_defaults.emplace("protocol", "TCP");
  }
  s->type = Schema::Type::kArray;
  s->list_type = Schema::ListType::kMap;
  s->list_map_keys = std::move(keys);
  // Without an item schema the items are open objects, so their fields survive pruning.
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
  // Ports are identified by both keys together, so 53/TCP and 53/UDP stay separate entries. The
  // one container schema is shared by the three container lists below.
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
  // Since emplace does not overwrite, a "metadata" entry in props would take precedence.
  s->properties.emplace("metadata", ObjectMetaSchema());
  return s;
}

SchemaPtr Conditions() { return MapList({"type"}); }

// Keys are "group/Kind"; the core group is the empty string, hence "/Pod". BuiltinSchema has to
// build its lookup key in the same form.
const std::map<std::string, SchemaPtr, std::less<>>& BuiltinTable() {
  // Built once on first use and never freed, so references to it stay valid even while other
  // statics are destroyed at exit.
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

// A type that is absent, not a string or not known here becomes kAny, which turns type checks off
// instead of failing the parse.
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

// Bounds the recursion of Parse, and with it that of the walkers, which descend only where the
// schema has a child. Depth 64 is still accepted and 65 is refused.
constexpr int kMaxSchemaDepth = 64;

// Converts one schema object and recurses into properties, additionalProperties and items. The
// first error in a subtree ends the whole parse, so no partly built tree gets out.
Result<SchemaPtr> Parse(const json& j, int depth) {
  if (depth > kMaxSchemaDepth) return Err(NewBadRequest("schema nested too deeply"));
  if (!j.is_object()) return Err(NewBadRequest("schema must be an object"));
  auto s = std::make_shared<Schema>();
  s->type = TypeOf(j);
  s->preserve_unknown = j.value("x-kubernetes-preserve-unknown-fields", false);
  s->embedded_resource = j.value("x-kubernetes-embedded-resource", false);
  s->int_or_string = j.value("x-kubernetes-int-or-string", false);
  // The flag replaces the declared type: the validator tests it before looking at the type, and
  // kAny keeps Normalize from converting numbers or dropping nulls here.
  if (s->int_or_string) s->type = Schema::Type::kAny;
  s->map_atomic = j.value("x-kubernetes-map-type", "") == "atomic";
  s->nullable = j.value("nullable", false);
  s->format = j.value("format", "");
  if (auto it = j.find("required"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) s->required.push_back(r.get<std::string>());
    }
  }
  if (auto it = j.find("enum"); it != j.end() && it->is_array()) {
    // Kept as JSON text so that values of mixed types compare as strings: the number 1 is stored
    // as 1 and the string as "1" with its quotes. The validator dumps the value in the same way.
    for (const auto& e : *it) s->enum_values.push_back(e.dump());
  }
  if (auto it = j.find("properties"); it != j.end() && it->is_object()) {
    // Named properties imply an object. Left at kAny, the node would keep unknown keys in Keeps
    // and accept a scalar in validation.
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
      // The value true allows extra keys with an empty schema; false leaves additional null, so it
      // permits none by itself.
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
    // Items of a map list cannot be matched without a key, and SchemaToOpenAPI takes the first
    // element of this list without checking.
    if (s->list_map_keys.empty()) return Err(NewBadRequest("x-kubernetes-list-map-keys must be set for a map list"));
  }
  if (s->embedded_resource || s->preserve_unknown) {
    // Embedded objects always carry standard metadata.
    if (s->embedded_resource) s->properties.insert_or_assign("metadata", ObjectMetaSchema());
  }
  return SchemaPtr(s);
}

// Removes unknown keys depth first and records their paths, such as spec.containers[0].foo. A
// dropped object is listed once, without the fields inside it. Where the schema has no entry but
// Keeps is true, the whole subtree stays untouched.
void Prune(json& obj, const Schema& s, const std::string& path, bool root, std::vector<std::string>& dropped) {
  if (obj.is_object()) {
    // An object where the schema wants a scalar or an array is left whole, for validation to
    // report as a type error.
    if (s.type != Schema::Type::kObject && s.type != Schema::Type::kAny) return;
    const bool resource = root || s.embedded_resource;
    for (auto it = obj.begin(); it != obj.end();) {
      const std::string& key = it.key();
      // Built before the erase below, which invalidates the reference to the key.
      std::string sub_path = path.empty() ? key : path + "." + key;
      // Type metadata survives on the root and on embedded resources even when their schema does
      // not name it.
      if (resource && (key == "apiVersion" || key == "kind")) {
        ++it;
        continue;
      }
      const Schema* field = s.Field(key);
      if (field == nullptr && !s.Keeps(key)) {
        dropped.push_back(std::move(sub_path));
        // The iterator returned by erase is already at the next key, so this branch must not
        // advance it again.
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

// Rewrites values in place to what validation expects, leaving alone those it cannot convert.
void Normalize(json& v, const Schema& s) {
  if (v.is_number_float() && s.type == Schema::Type::kInteger) {
    const double d = v.get<double>();
    // Turns 3.0 into 3, while 3.5 stays a float and fails validation later. The bound lies just
    // under the int64 maximum of about 9.223e18, since casting a double outside the range is
    // undefined.
    if (d == std::trunc(d) && std::abs(d) < 9.2e18) v = static_cast<int64_t>(d);
    return;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      const Schema* field = s.Field(it.key());
      if (field == nullptr) {
        ++it;
        continue;
      }
      // A null in a field that is not nullable counts as absent, so a required field set to null
      // is then reported as missing. Untyped fields keep their nulls.
      if (it->is_null() && !field->nullable && field->type != Schema::Type::kAny) {
        it = v.erase(it);
        continue;
      }
      Normalize(it.value(), *field);
      ++it;
    }
  } else if (v.is_array() && s.items) {
    // Null elements stay, because removing them would shift the indexes of the others; a typed,
    // non-nullable item schema then makes them type errors.
    for (auto& e : v) Normalize(e, *s.items);
  }
}

// The JSON type of a value as the server's messages name it.
const char* ValueType(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Has to come before is_number, which is true for integers too.
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Checks the shape without decoding: length a multiple of four, standard alphabet, and padding at
// the end. The empty string passes and so does "aA==", while "aA" fails on its length.
bool IsStdBase64(const std::string& t) {
  if (t.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Passing a negative char to isalnum is undefined, so bytes from 0x80 up need the cast.
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '=') {
      // Padding may stand in the last two places only: in "a=bc" the sign is at index 1, and 1 + 2
      // < 4 refuses it. "ab=c" gets past this test but fails on the c that follows padding.
      if (++pad > 2 || i + 2 < t.size()) return false;
    } else if (pad > 0 || !(std::isalnum(c) || c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

// Whether `v` has the format `format` (formats the server does not know pass).
bool HasFormat(const json& v, const std::string& format) {
  // A format applies just to the JSON type it belongs to; a number with format "byte" passes here,
  // and the type check deals with it.
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (format == "byte") return IsStdBase64(t);
    if (format == "date-time") return static_cast<bool>(ParseRFC3339(t));
    if (format == "duration") return static_cast<bool>(ParseDuration(t));
    return true;
  }
  if (v.is_number_integer() && format == "int32") {
    // The library stores large non-negative integers as unsigned, and reading one as int64_t could
    // wrap it to a negative number that seems in range.
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
    const int64_t i = v.get<int64_t>();
    return i >= INT32_MIN && i <= INT32_MAX;
  }
  // A signed value fits int64 by its storage type, so just unsigned ones can be too large, from
  // 9223372036854775808 on.
  if (v.is_number_unsigned() && format == "int64") return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return true;
}

// Appends causes to the caller's vector and carries on after a failure, so one pass reports
// problems in separate fields together. The vector is held by reference and must outlive the
// validator.
class Validator {
 public:
  explicit Validator(std::vector<StatusCause>& out) : out_(out) {}

  void Value(const json& v, const Schema& s, const std::string& path, bool resource) {
    // Null is settled before the type switch, where it would fail each typed case even for a
    // nullable field.
    if (v.is_null()) {
      if (!s.nullable && s.type != Schema::Type::kAny) TypeError(path, v, TypeName(s.type));
      return;
    }
    // Returns early, so format and enum are not checked for these values.
    if (s.int_or_string) {
      if (!v.is_string() && !v.is_number_integer()) TypeError(path, v, "integer-or-string");
      return;
    }
    bool typed = true;
    switch (s.type) {
      case Schema::Type::kAny:
        break;
      case Schema::Type::kObject:
        typed = v.is_object();
        break;
      case Schema::Type::kArray:
        typed = v.is_array();
        break;
      case Schema::Type::kString:
        typed = v.is_string();
        break;
      case Schema::Type::kInteger:
        typed = v.is_number_integer();
        break;
      case Schema::Type::kNumber:
        typed = v.is_number();
        break;
      case Schema::Type::kBoolean:
        typed = v.is_boolean();
        break;
    }
    // Stops at the first type mismatch, since the later checks and the descent assume the right
    // shape.
    if (!typed) {
      TypeError(path, v, TypeName(s.type));
      return;
    }
    if (!s.format.empty() && !HasFormat(v, s.format)) {
      // The tail of the message is a quoted string even for numbers: 3000000000 as int32 appears
      // plain after "Invalid value" and as "3000000000" at the end. There is no return here, so
      // the enum check still runs.
      std::string shown = v.is_string() ? v.get<std::string>() : v.dump();
      Add("FieldValueInvalid", path, "Invalid value: " + v.dump() + ": " + path + " in body must be of type " + s.format +
                                         ": " + json(shown).dump());
    }
    if (!s.enum_values.empty() &&
        std::find(s.enum_values.begin(), s.enum_values.end(), v.dump()) == s.enum_values.end()) {
      std::string allowed;
      for (const auto& e : s.enum_values) allowed += (allowed.empty() ? "" : ", ") + e;
      Add("FieldValueNotSupported", path, "Unsupported value: " + v.dump() + ": supported values: " + allowed);
    }
    if (v.is_object()) Object(v, s, path, resource || s.embedded_resource);
    if (v.is_array() && s.items) {
      // Items are not resources by position; an item schema marked as an embedded resource sets
      // the flag again one level down.
      for (size_t i = 0; i < v.size(); ++i) Value(v[i], *s.items, path + "[" + std::to_string(i) + "]", false);
    }
  }

 private:
  void Object(const json& v, const Schema& s, const std::string& path, bool resource) {
    // At the root the path is empty, and this avoids a leading dot: "spec", not ".spec".
    auto sub = [&](const std::string& key) { return path.empty() ? key : path + "." + key; };
    for (const auto& r : s.required) {
      // Tests presence alone; a null value is judged when its own field is visited.
      if (!v.contains(r)) Add("FieldValueRequired", sub(r), "Required value");
    }
    // Only embedded resources get this check; the root passes resource as true but is not tested
    // for these two fields here.
    if (s.embedded_resource) {
      for (const char* k : {"apiVersion", "kind"}) {
        auto it = v.find(k);
        if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
          Add("FieldValueRequired", sub(k), "Required value: must not be empty");
        }
      }
    }
    for (const auto& [key, child] : v.items()) {
      // Type metadata and object metadata have checks of their own.
      if (resource && (key == "apiVersion" || key == "kind" || key == "metadata")) continue;
      // Keys without a schema are passed over silently, as reporting unknown fields is the work of
      // Prune.
      if (const Schema* field = s.Field(key)) Value(child, *field, sub(key), false);
    }
  }

  // Names the type found, not the value, so a string in spec.replicas gives: Invalid value:
  // "string": spec.replicas in body must be of type integer: "string".
  void TypeError(const std::string& path, const json& v, const char* want) {
    const std::string got = json(ValueType(v)).dump();
    Add("FieldValueTypeInvalid", path,
        "Invalid value: " + got + ": " + path + " in body must be of type " + want + ": " + got);
  }

  void Add(const char* reason, const std::string& path, std::string message) {
    out_.push_back({reason, std::move(message), path});
  }

  std::vector<StatusCause>& out_;
};

}  // namespace

void NormalizeValues(json& obj, const Schema& schema) { Normalize(obj, schema); }

std::vector<StatusCause> ValidateValues(const json& obj, const Schema& schema) {
  std::vector<StatusCause> out;
  Validator(out).Value(obj, schema, "", true);
  return out;
}

SchemaPtr ObjectMetaSchema() {
  // One instance is shared by the trees that need it. MakeObjectMeta must not call this function,
  // because re-entering the initialization of a static is undefined.
  static const SchemaPtr meta = MakeObjectMeta();
  return meta;
}

Result<SchemaPtr> ParseSchema(const json& openapi) {
  auto parsed = Parse(openapi, 0);
  if (!parsed) return parsed;
  // The copy gives a root that can be changed; its children remain shared with the parsed tree.
  auto s = std::make_shared<Schema>(**parsed);
  // The root is an object whatever type the document gives, and its metadata schema is replaced by
  // the standard one.
  s->type = Schema::Type::kObject;
  s->properties.insert_or_assign("metadata", ObjectMetaSchema());
  return SchemaPtr(s);
}

// An empty kind asks for the metadata schema alone. A kind missing from the table gets an open
// object where just the metadata is described, so its own lists carry no merge keys.
SchemaPtr BuiltinSchema(std::string_view group, std::string_view kind) {
  if (kind.empty()) return ObjectMetaSchema();
  std::string key = std::string(group) + "/" + std::string(kind);
  const auto& table = BuiltinTable();
  if (auto it = table.find(key); it != table.end()) return it->second;
  static const SchemaPtr open = WithMeta({});
  return open;
}

// Mirrors what Parse reads, recursing through the children. Defaults for list keys are not written
// out, so they are lost if the result is parsed again.
json SchemaToOpenAPI(const Schema& s) {
  json out = json::object();
  if (const char* t = TypeName(s.type); *t != '\0') out["type"] = t;
  if (s.preserve_unknown) out["x-kubernetes-preserve-unknown-fields"] = true;
  if (s.embedded_resource) out["x-kubernetes-embedded-resource"] = true;
  if (s.int_or_string) out["x-kubernetes-int-or-string"] = true;
  if (s.map_atomic) out["x-kubernetes-map-type"] = "atomic";
  if (s.nullable) out["nullable"] = true;
  if (!s.format.empty()) out["format"] = s.format;
  if (!s.required.empty()) out["required"] = s.required;
  if (!s.enum_values.empty()) {
    json e = json::array();
    // Enum values are held as JSON text and must be parsed back, or a string would be quoted
    // twice.
    for (const auto& v : s.enum_values) e.push_back(json::parse(v));
    out["enum"] = std::move(e);
  }
  if (!s.properties.empty()) {
    json props = json::object();
    for (const auto& [k, v] : s.properties) props[k] = SchemaToOpenAPI(*v);
    out["properties"] = std::move(props);
  }
  if (s.additional) out["additionalProperties"] = SchemaToOpenAPI(*s.additional);
  if (s.type == Schema::Type::kArray) {
    // An array gets an items entry even when none is known, as an empty schema.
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
        // The patch merge key holds a single name, so a list keyed by containerPort and protocol
        // announces just containerPort. This needs a non-empty key list, which Parse enforces and
        // the built-in tables provide.
        out["x-kubernetes-patch-merge-key"] = s.list_map_keys.front();
        break;
    }
  }
  return out;
}

std::vector<std::string> PruneUnknownFields(json& obj, const Schema& schema) {
  std::vector<std::string> dropped;
  // Passing true for root keeps the object's own apiVersion and kind from being dropped.
  Prune(obj, schema, "", true, dropped);
  return dropped;
}

}  // namespace mv::testing::apiserver
