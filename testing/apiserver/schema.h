// Schema is the structural part of an OpenAPI v3 schema that the server's
// merge, apply, pruning and validation logic needs: object properties, map
// values, list items, how a list merges (atomic, a set of scalars, or a map
// keyed by some of its items' fields), and the value checks of custom
// resources (type, required members, enum, the formats int32, int64, byte,
// date-time and duration, nullable). Built-in kinds get hand-written schemas
// that describe only what merging needs and keep every field they do not
// name; custom resources get theirs from the CustomResourceDefinition.
//
// A Schema is immutable once built; share it freely between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"

namespace mv::testing::apiserver {

struct Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

struct Schema {
  enum class Type { kAny, kObject, kArray, kString, kInteger, kNumber, kBoolean };
  enum class ListType { kAtomic, kSet, kMap };

  Type type = Type::kAny;
  std::map<std::string, SchemaPtr, std::less<>> properties;
  SchemaPtr additional;  // schema of a map's values (additionalProperties)
  SchemaPtr items;       // schema of a list's items
  ListType list_type = ListType::kAtomic;
  std::vector<std::string> list_map_keys;  // kMap only
  // Values the server defaults a missing key field to ("protocol": "TCP"),
  // so that an item naming only the other keys still finds its match.
  std::map<std::string, std::string, std::less<>> list_key_defaults;
  bool map_atomic = false;                 // x-kubernetes-map-type: atomic
  bool preserve_unknown = false;           // keep fields no property names
  bool embedded_resource = false;          // apiVersion/kind/metadata allowed
  bool int_or_string = false;
  bool nullable = false;
  std::vector<std::string> required;
  std::vector<std::string> enum_values;  // each value as compact JSON text
  std::string format;

  // The schema of `key` inside this object: its property, else the map value
  // schema; nullptr when the key is unknown here.
  const Schema* Field(std::string_view key) const;
  // The key field `key` of a keyed-list item: the item's own value, else the
  // schema's default for it; nullptr when neither exists.
  const nlohmann::json* KeyValue(const nlohmann::json& item, const std::string& key, nlohmann::json& scratch) const;
  // True when an object field `key` not described here is kept.
  bool Keeps(std::string_view key) const;
};

// Parses an openAPIV3Schema (of a CustomResourceDefinition version). The
// schema's metadata part is replaced by the standard object metadata schema.
[[nodiscard]] Result<SchemaPtr> ParseSchema(const nlohmann::json& openapi);

// The schema of a built-in kind, or of the object metadata when `kind` is
// empty; never null (an open schema for kinds without a table).
SchemaPtr BuiltinSchema(std::string_view group, std::string_view kind);

// The standard metadata schema (finalizers a set, ownerReferences keyed by uid).
SchemaPtr ObjectMetaSchema();

// An OpenAPI v3 rendering of `schema`, with list extensions and strategic
// merge hints, for the /openapi/v3 documents.
nlohmann::json SchemaToOpenAPI(const Schema& schema);

// Drops from `obj` the fields the schema does not keep and returns their
// paths ("spec.foo"); apiVersion, kind and metadata at the root (and in
// embedded resources) are always kept.
std::vector<std::string> PruneUnknownFields(nlohmann::json& obj, const Schema& schema);

// What the server does to a custom resource before it validates it: members
// that are null where the schema does not allow null are dropped, and an
// integral number written as a float (1.0) becomes an integer where the
// schema asks for one.
void NormalizeValues(nlohmann::json& obj, const Schema& schema);

// The schema's value checks on a custom resource, one cause per fault with
// the field path and the server's wording ("spec.replicas: Invalid value:
// \"string\": spec.replicas in body must be of type integer: \"string\"",
// "spec.name: Required value", "Unsupported value"). apiVersion, kind and
// metadata at the root are left to the object checks.
std::vector<StatusCause> ValidateValues(const nlohmann::json& obj, const Schema& schema);

}  // namespace mv::testing::apiserver
