// The standard metadata records: ObjectMeta of every stored object, its
// OwnerReference and ManagedFieldsEntry elements, and ListMeta of list
// documents. Keys and omission follow the platform: every member but
// creationTimestamp is left out when empty; creationTimestamp is always
// written, as null while unset. Plain values: a copy is a deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/time.h"
#include "com/json.h"

namespace mv::meta {

// Names an owner of the object; the garbage collector deletes the object
// once every owner is gone.
struct OwnerReference {
  std::string api_version;  // apiVersion, always written
  std::string kind;         // always written
  std::string name;         // always written
  std::string uid;          // always written
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;  // blockOwnerDeletion

  bool operator==(const OwnerReference&) const = default;
};
MV_JSON_DECLARE(OwnerReference)

// One field manager's claim on the object, kept by server-side apply.
struct ManagedFieldsEntry {
  std::string manager;
  std::string operation;    // "Apply" or "Update"
  std::string api_version;  // apiVersion
  std::optional<Time> time;
  std::string fields_type;  // fieldsType, "FieldsV1"
  json::RawJSON fields_v1;  // fieldsV1, the field set as a JSON document
  std::string subresource;

  bool operator==(const ManagedFieldsEntry&) const = default;
};
MV_JSON_DECLARE(ManagedFieldsEntry)

inline constexpr std::string_view kManagedFieldsOperationApply = "Apply";
inline constexpr std::string_view kManagedFieldsOperationUpdate = "Update";

struct ObjectMeta {
  std::string name;
  std::string generate_name;     // generateName
  std::string namespace_;        // namespace
  std::string self_link;         // selfLink
  std::string uid;
  std::string resource_version;  // resourceVersion
  int64_t generation = 0;
  Time creation_timestamp;                   // creationTimestamp: null when unset
  std::optional<Time> deletion_timestamp;    // deletionTimestamp: set once deletion began
  std::optional<int64_t> deletion_grace_period_seconds;  // deletionGracePeriodSeconds
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> owner_references;  // ownerReferences
  std::vector<std::string> finalizers;
  std::vector<ManagedFieldsEntry> managed_fields;  // managedFields

  bool operator==(const ObjectMeta&) const = default;
};
MV_JSON_DECLARE(ObjectMeta)

// The one annotation reader: the value of annotation `key`, empty when there
// is none, and whether there is one at all (for keys whose presence counts,
// whatever the value). kube/object.h reads an object's by these.
std::string Annotation(const ObjectMeta& md, std::string_view key);
bool HasAnnotation(const ObjectMeta& md, std::string_view key);

struct ListMeta {
  std::string self_link;         // selfLink
  std::string resource_version;  // resourceVersion
  std::string continue_;         // continue: the token for the next page
  std::optional<int64_t> remaining_item_count;  // remainingItemCount

  bool operator==(const ListMeta&) const = default;
};
MV_JSON_DECLARE(ListMeta)

}  // namespace mv::meta
