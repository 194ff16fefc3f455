// TypedResource and TypedResourceList give a BXR kind and its list the platform's
// object model and their JSON form from the kind's spec and status records
// alone:
//
//   class VMClass final : public common::TypedResource<VMClass, VMClassSpec, common::ConditionsStatus> {};
//   class VMClassList final : public common::TypedResourceList<VMClassList, VMClass> {};
//
// A kind writes its type metadata inline ("apiVersion", "kind", left out when
// empty), then "metadata", "spec" and "status", the last two always (as
// objects, even when every member is unset). A list writes its type metadata,
// "metadata" and "items", null until the list is filled. Neither has a fixed
// kind: the group/version/kind is what the type metadata holds, filled by the
// client from the scheme or set by the caller.
//
// A kind without a spec or without a status names None in its place; the
// member is then not written and not read.
//
// A value copy is a deep copy (every member is a value); DeepCopyObject and
// Clone make one on the heap. Not thread-safe: share copies, not objects.
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::bxrapis::api::common {

// The spec or status of a kind that has none.
struct None {
  bool operator==(const None&) const = default;
};

template <class Self, class Spec, class Status>
class TypedResource : public kube::TypedObject<Self> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  Spec spec;
  Status status;

  meta::ObjectMeta& GetObjectMeta() { return metadata; }
  const meta::ObjectMeta& GetObjectMeta() const { return metadata; }
  meta::TypeMeta& GetTypeMeta() { return type_meta; }
  const meta::TypeMeta& GetTypeMeta() const { return type_meta; }

  bool operator==(const TypedResource&) const = default;

  static auto Fields() {
    auto head = std::make_tuple(MV_JSON_KIND_ROWS(TypedResource));
    if constexpr (std::is_same_v<Spec, None>) {
      return std::tuple_cat(head, std::make_tuple(json::Field("status", &TypedResource::status)));
    } else if constexpr (std::is_same_v<Status, None>) {
      return std::tuple_cat(head, std::make_tuple(json::Field("spec", &TypedResource::spec)));
    } else {
      return std::tuple_cat(head, std::make_tuple(json::Field("spec", &TypedResource::spec),
                                                  json::Field("status", &TypedResource::status)));
    }
  }
};

template <class Self, class Item>
class TypedResourceList : public kube::TypedList<Self, Item> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Item>> items;  // null until filled

  bool operator==(const TypedResourceList&) const = default;

  static auto Fields() {
    return std::make_tuple(MV_JSON_KIND_ROWS(TypedResourceList), json::Field("items", &TypedResourceList::items));
  }
};

// The JSON functions, found by argument-dependent lookup through the base.
template <class Self, class Spec, class Status>
void EncodeJSON(json::Writer& w, const TypedResource<Self, Spec, Status>& v) {
  w.BeginObject();
  json::EncodeFields(w, v, TypedResource<Self, Spec, Status>::Fields());
  w.EndObject();
}
template <class Self, class Spec, class Status>
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, TypedResource<Self, Spec, Status>& v) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Err(n.TypeError("object"));
  return json::DecodeFields(n, v, TypedResource<Self, Spec, Status>::Fields());
}
template <class Self, class Item>
void EncodeJSON(json::Writer& w, const TypedResourceList<Self, Item>& v) {
  w.BeginObject();
  json::EncodeFields(w, v, TypedResourceList<Self, Item>::Fields());
  w.EndObject();
}
template <class Self, class Item>
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, TypedResourceList<Self, Item>& v) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Err(n.TypeError("object"));
  return json::DecodeFields(n, v, TypedResourceList<Self, Item>::Fields());
}

// Their shapes, for schema generators (json::Describe).
template <class Self, class Spec, class Status>
void DescribeJSON(json::Describer& d, const TypedResource<Self, Spec, Status>*) {
  d.Record([](json::Describer& m) { json::DescribeFields(m, TypedResource<Self, Spec, Status>::Fields()); });
}
template <class Self, class Item>
void DescribeJSON(json::Describer& d, const TypedResourceList<Self, Item>*) {
  d.Record([](json::Describer& m) { json::DescribeFields(m, TypedResourceList<Self, Item>::Fields()); });
}

}  // namespace mv::bxrapis::api::common
