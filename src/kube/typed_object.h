// TypedObject and TypedList implement the object model for a plain struct,
// so that a kind's header carries only its members and field table:
//
//   // mvinstance.h
//   extern const meta::GroupVersionKind MVInstanceGVK;
//   class MVInstance : public kube::TypedObject<MVInstance, &MVInstanceGVK> {
//    public:
//     meta::TypeMeta type_meta;    // inline apiVersion/kind
//     meta::ObjectMeta metadata;
//     MVInstanceSpec spec;
//     MVInstanceStatus status;
//     bool operator==(const MVInstance&) const = default;
//   };
//   MV_JSON_DECLARE(MVInstance)
//   class MVInstanceList : public kube::TypedList<MVInstanceList, MVInstance, &MVInstanceListGVK> {
//    public:
//     meta::TypeMeta type_meta;
//     meta::ListMeta metadata;
//     std::optional<std::vector<MVInstance>> items;  // null until filled
//     bool operator==(const MVInstanceList&) const = default;
//   };
//   MV_JSON_DECLARE(MVInstanceList)
//
//   // mvinstance.cpp
//   MV_JSON_DEFINE_KIND(MVInstance)       // type meta, "metadata", "spec", "status"
//   MV_JSON_DEFINE_KIND_LIST(MVInstanceList)  // type meta, "metadata", "items"
//
// A kind of another shape starts its own table with the shared rows:
//   MV_JSON_DEFINE(Secret, MV_JSON_KIND_ROWS(Secret), json::Field("data", &Secret::data, json::kOmitEmpty), ...)
//
// With a fixed kind (the second argument) GroupVersionKind() returns it
// whatever type_meta holds; without one it is parsed from type_meta. Items
// may be std::vector<Item> (empty written as null) or
// std::optional<std::vector<Item>> (absent null, filled-empty []).
// A value copy of the struct is a deep copy; Clone() makes one on the heap.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/object.h"

namespace mv::kube {

namespace detail {
// The error of appending an item of another type to a typed list.
Error WrongItemType(const Object& item, const ObjectList& list);

// Whether a kind has a fixed kind. A trait rather than `p != nullptr`: with
// -fno-delete-null-pointer-checks (the sanitizers) g++ does not take the
// address of an extern object as a constant for that comparison.
template <const meta::GroupVersionKind* P>
struct HasFixedGVK : std::true_type {};
template <>
struct HasFixedGVK<nullptr> : std::false_type {};

template <class T>
bool ReplaceFromJSON(T& self, std::string_view text) {
  T next{};
  if (!json::PullDocument(text, next, /*object_only=*/true)) return false;
  self = std::move(next);
  return true;
}

template <class T>
bool MoveInto(T& self, RuntimeObject& dest) {
  auto* typed = dynamic_cast<T*>(&dest);
  if (typed == nullptr) return false;
  *typed = std::move(self);
  return true;
}
}  // namespace detail

template <class T, const meta::GroupVersionKind* kFixedGVK = nullptr>
class TypedObject : public Object {
 public:
  // ObjectKind
  meta::GroupVersionKind GroupVersionKind() const override {
    if constexpr (detail::HasFixedGVK<kFixedGVK>::value) return *kFixedGVK;
    else return self().type_meta.GroupVersionKind();
  }
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) override { self().type_meta.SetGroupVersionKind(gvk); }

  // RuntimeObject
  void WriteJSON(json::Writer& w) const override { EncodeJSON(w, self()); }
  Result<void> ReadJSON(const json::Node& n) override { return DecodeJSON(n, self()); }
  bool ReplaceFromJSON(std::string_view text) override { return detail::ReplaceFromJSON(self(), text); }
  bool MoveInto(RuntimeObject& dest) override { return detail::MoveInto(self(), dest); }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override { return std::make_unique<T>(self()); }
  void Reset() override { self() = T{}; }

  // Object
  meta::ObjectMeta& GetMetadata() override { return self().metadata; }
  const meta::ObjectMeta& GetMetadata() const override { return self().metadata; }
  std::unique_ptr<Object> Clone() const override { return std::make_unique<T>(self()); }

  // The base holds no data: lets T default its operator==.
  bool operator==(const TypedObject&) const { return true; }

 protected:
  TypedObject() = default;

 private:
  T& self() { return static_cast<T&>(*this); }
  const T& self() const { return static_cast<const T&>(*this); }
};

template <class T, class Item, const meta::GroupVersionKind* kFixedGVK = nullptr>
class TypedList : public ObjectList {
 public:
  // ObjectKind
  meta::GroupVersionKind GroupVersionKind() const override {
    if constexpr (detail::HasFixedGVK<kFixedGVK>::value) return *kFixedGVK;
    else return self().type_meta.GroupVersionKind();
  }
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) override { self().type_meta.SetGroupVersionKind(gvk); }

  // RuntimeObject
  void WriteJSON(json::Writer& w) const override { EncodeJSON(w, self()); }
  Result<void> ReadJSON(const json::Node& n) override { return DecodeJSON(n, self()); }
  bool ReplaceFromJSON(std::string_view text) override { return detail::ReplaceFromJSON(self(), text); }
  bool MoveInto(RuntimeObject& dest) override { return detail::MoveInto(self(), dest); }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override { return std::make_unique<T>(self()); }
  void Reset() override { self() = T{}; }

  // ObjectList
  meta::ListMeta& GetListMeta() override { return self().metadata; }
  const meta::ListMeta& GetListMeta() const override { return self().metadata; }
  size_t Len() const override { return Items().size(); }
  Object& At(size_t index) override { return MutableItems()[index]; }
  const Object& At(size_t index) const override { return Items()[index]; }
  std::unique_ptr<Object> NewItem() const override { return std::make_unique<Item>(); }
  Result<void> Append(const Object& item) override {
    const auto* typed = dynamic_cast<const Item*>(&item);
    if (typed == nullptr) return Err(detail::WrongItemType(item, *this));
    MutableItems().push_back(*typed);
    return {};
  }
  void ClearItems() override { MutableItems().clear(); }
  void Reserve(size_t n) override { MutableItems().reserve(n); }
  bool AppendPageFromJSON(std::string_view text) override {
    T page{};
    if (!json::PullDocument(text, page, /*object_only=*/true)) return false;
    std::vector<Item>& items = MutableItems();
    if (!page.Items().empty()) {
      std::vector<Item>& more = page.MutableItems();
      items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    self().metadata.continue_ = std::move(page.metadata.continue_);
    self().metadata.remaining_item_count.reset();
    return true;
  }
  void TakeItems(std::vector<std::shared_ptr<const Object>>& out) override {
    std::vector<Item>& items = MutableItems();
    out.reserve(out.size() + items.size());
    for (Item& item : items) out.push_back(std::make_shared<const Item>(std::move(item)));
    items.clear();
  }
  std::unique_ptr<ObjectList> Clone() const override { return std::make_unique<T>(self()); }

  // The items; empty while the list is unfilled.
  const std::vector<Item>& Items() const {
    if constexpr (OptionalItems()) {
      static const std::vector<Item> kNone;
      return self().items ? *self().items : kNone;
    } else {
      return self().items;
    }
  }
  // The items for writing; marks an unfilled list as filled.
  std::vector<Item>& MutableItems() {
    if constexpr (OptionalItems()) {
      if (!self().items) self().items.emplace();
      return *self().items;
    } else {
      return self().items;
    }
  }

  bool operator==(const TypedList&) const { return true; }

 protected:
  TypedList() = default;

 private:
  static constexpr bool OptionalItems() {
    return std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().items)>, std::optional<std::vector<Item>>>;
  }
  T& self() { return static_cast<T&>(*this); }
  const T& self() const { return static_cast<const T&>(*this); }
};

}  // namespace mv::kube

// The rows every kind's and list's table starts with: apiVersion and kind
// inline, then "metadata".
#define MV_JSON_KIND_ROWS(Type) ::mv::json::Inline(&Type::type_meta), ::mv::json::Field("metadata", &Type::metadata)

// The table of a kind with a spec and a status, both always written.
#define MV_JSON_DEFINE_KIND(Type) \
  MV_JSON_DEFINE(Type, MV_JSON_KIND_ROWS(Type), ::mv::json::Field("spec", &Type::spec), \
                 ::mv::json::Field("status", &Type::status))

// The table of a list of a kind.
#define MV_JSON_DEFINE_KIND_LIST(Type) MV_JSON_DEFINE(Type, MV_JSON_KIND_ROWS(Type), ::mv::json::Field("items", &Type::items))
