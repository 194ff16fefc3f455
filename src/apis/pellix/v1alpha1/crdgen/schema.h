// StructuralSchema turns the JSON shape of a typed record (json::Describe, the
// codec's own field tables) into a structural OpenAPI v3 schema, the form a
// CustomResourceDefinition carries:
// - scalars get their type and format (int32/int64, byte, date-time,
//   duration); lists are arrays of their items, string maps objects with
//   additionalProperties, records objects with their properties;
// - members marked json::kRequired are required (an empty value the codec
//   always writes, such as IDRef's id, does not make a member required);
// - members with allowed values get an enum;
// - free-form values (raw JSON, masked secret maps) keep unknown fields and
//   carry no type; a schemaless Kubernetes object is an embedded resource that
//   keeps unknown fields;
// - the root object's metadata is just an object: the server supplies the
//   standard metadata schema.
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "com/json.h"

namespace mv::pellix::v1alpha1::crdgen {

nlohmann::json StructuralSchema(json::DescribeFn root);

template <class T>
nlohmann::json StructuralSchemaOf() {
  return StructuralSchema(&json::Describe<T>);
}

}  // namespace mv::pellix::v1alpha1::crdgen
