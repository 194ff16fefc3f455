/*
 * Maps the metadata records to JSON and looks up single annotations. Each table pairs a key with a
 * member pointer, and encoding follows table order, so moving an entry changes the bytes written.
 * ObjectMeta's creationTimestamp carries kOmitEmpty but still appears as null while unset, because
 * it is a plain Time; deletionTimestamp is an optional and disappears instead. The two lookups at
 * the end read the decoded annotations map and never change it.
 */
#include "apis/meta/object_meta.h"

namespace mv::meta {

using json::Field;
using json::kOmitEmpty;

// The first four keys have no omit option, so an empty uid is still written as "". The two flags
// are optionals: unset leaves the key out, while an explicit false is written, so
// "blockOwnerDeletion":false survives a round trip.
MV_JSON_DEFINE(OwnerReference,
               Field("apiVersion", &OwnerReference::api_version),
               Field("kind", &OwnerReference::kind),
               Field("name", &OwnerReference::name),
               Field("uid", &OwnerReference::uid),
               Field("controller", &OwnerReference::controller, kOmitEmpty),
               Field("blockOwnerDeletion", &OwnerReference::block_owner_deletion, kOmitEmpty))

MV_JSON_DEFINE(ManagedFieldsEntry,
               Field("manager", &ManagedFieldsEntry::manager, kOmitEmpty),
               Field("operation", &ManagedFieldsEntry::operation, kOmitEmpty),
               Field("apiVersion", &ManagedFieldsEntry::api_version, kOmitEmpty),
               Field("time", &ManagedFieldsEntry::time, kOmitEmpty),
               Field("fieldsType", &ManagedFieldsEntry::fields_type, kOmitEmpty),
               Field("fieldsV1", &ManagedFieldsEntry::fields_v1, kOmitEmpty),
               Field("subresource", &ManagedFieldsEntry::subresource, kOmitEmpty))

MV_JSON_DEFINE(ObjectMeta,
               Field("name", &ObjectMeta::name, kOmitEmpty),
               Field("generateName", &ObjectMeta::generate_name, kOmitEmpty),
               Field("namespace", &ObjectMeta::namespace_, kOmitEmpty),
               Field("selfLink", &ObjectMeta::self_link, kOmitEmpty),
               Field("uid", &ObjectMeta::uid, kOmitEmpty),
               Field("resourceVersion", &ObjectMeta::resource_version, kOmitEmpty),
               Field("generation", &ObjectMeta::generation, kOmitEmpty),
               Field("creationTimestamp", &ObjectMeta::creation_timestamp, kOmitEmpty),
               Field("deletionTimestamp", &ObjectMeta::deletion_timestamp, kOmitEmpty),
               Field("deletionGracePeriodSeconds", &ObjectMeta::deletion_grace_period_seconds, kOmitEmpty),
               Field("labels", &ObjectMeta::labels, kOmitEmpty),
               Field("annotations", &ObjectMeta::annotations, kOmitEmpty),
               Field("ownerReferences", &ObjectMeta::owner_references, kOmitEmpty),
               Field("finalizers", &ObjectMeta::finalizers, kOmitEmpty),
               Field("managedFields", &ObjectMeta::managed_fields, kOmitEmpty))

MV_JSON_DEFINE(ListMeta,
               Field("selfLink", &ListMeta::self_link, kOmitEmpty),
               Field("resourceVersion", &ListMeta::resource_version, kOmitEmpty),
               Field("continue", &ListMeta::continue_, kOmitEmpty),
               Field("remainingItemCount", &ListMeta::remaining_item_count, kOmitEmpty))

std::string Annotation(const ObjectMeta& md, std::string_view key) {
  // The map compares with the default std::less, which cannot look up a string_view, hence the
  // temporary string.
  auto it = md.annotations.find(std::string(key));
  // Returns a copy, so the result outlives md. An absent key and a key holding "" both give "".
  return it == md.annotations.end() ? std::string() : it->second;
}

// Tells apart what Annotation cannot: for {"a":""} this is true for "a" and false for "b".
bool HasAnnotation(const ObjectMeta& md, std::string_view key) { return md.annotations.contains(std::string(key)); }

}  // namespace mv::meta
