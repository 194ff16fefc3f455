// Unstructured is an object of any kind held as its JSON tree (object keys
// sorted, integers and doubles kept apart), for kinds the operator has no
// type for: engines' resources, built-in kinds it only passes through.
// UnstructuredList is a list document of such objects.
//
// The document is the truth. Read from text in the compact form the tree
// codec writes (sorted keys, no whitespace: what servers and this codec
// emit), an object holds that text rather than a tree (a tree costs about a
// hundred bytes per value; bench/apicache measures the held bytes) and builds
// the tree only when a caller asks for it (Content(), MutableContent(), the
// nested helpers), keeping it until the object changes. Copies of such an
// object copy the text, not a tree. Any other input is held as a tree.
//
// GetMetadata() gives a typed view of "metadata", decoded (from the text or
// the tree) once after each change of the document rather than on every
// read (handlers, predicates and the cache read metadata several times per
// event; bench/unstructured measures what that saves). Changes made through
// the view are written back into the tree before the document is next read,
// touching only the members that changed, so unknown metadata keys, an
// absent creationTimestamp or an empty "labels": {} stay as they were.
//
// Lifetimes: a reference from a const accessor (Content(), GetMetadata()
// const) stays valid and current until the next non-const call on the
// object. One from MutableContent() or the mutable GetMetadata() is for
// editing now: edits through it are seen only until the next call on the
// object of another accessor (const ones included), since that call may sync
// the other side. Moving or assigning an object invalidates them all.
//
// Thread-safety: as a value type. Const calls may run concurrently with each
// other (building the tree, bringing the view or the tree up to date happens
// under an internal lock); a non-const call needs the object to itself.
//
// Nested helpers address a member by its path of keys ({"spec", "replicas"})
// and tell "absent" (nullopt) from "of another type" (an error:
// ".spec.x accessor error: 5 is of the type int64, expected string").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/object.h"

namespace mv::kube {

class Unstructured final : public Object {
 public:
  // An empty object ({}).
  Unstructured();
  // An empty object of the kind.
  explicit Unstructured(const meta::GroupVersionKind& gvk);
  ~Unstructured() override;
  Unstructured(const Unstructured& other);
  Unstructured(Unstructured&& other) noexcept;
  Unstructured& operator=(const Unstructured& other);
  Unstructured& operator=(Unstructured&& other) noexcept;

  // From a JSON object tree / text; anything but an object is an error.
  [[nodiscard]] static Result<Unstructured> FromTree(nlohmann::json tree);
  [[nodiscard]] static Result<Unstructured> Parse(std::string_view text);

  // The whole tree (an object), with the view's changes written back. Valid
  // until the next non-const call.
  const nlohmann::json& Content() const;
  // The tree for editing; the view is decoded again at its next read. Edit
  // through it before the next call of another accessor.
  nlohmann::json& MutableContent();
  // Replaces the tree; anything but an object is an error.
  [[nodiscard]] Result<void> SetContent(nlohmann::json tree);

  // apiVersion and kind as texts ("" when absent or not a string).
  std::string GetAPIVersion() const;
  std::string GetKind() const;
  void SetAPIVersion(std::string_view api_version);
  void SetKind(std::string_view kind);

  // ObjectKind: read from apiVersion and kind.
  meta::GroupVersionKind GroupVersionKind() const override;
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) override;
  // RuntimeObject. Reading replaces the whole tree.
  void WriteJSON(json::Writer& w) const override;
  Result<void> ReadJSON(const json::Node& n) override;
  // Takes the text itself when it is the compact form the tree writes (the
  // form servers and this codec emit); false for any other text.
  bool ReplaceFromJSON(std::string_view text) override;
  bool MoveInto(RuntimeObject& dest) override;
  Result<nlohmann::json> ToValue() const override;
  Result<void> FromValue(const nlohmann::json& value) override;
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override;
  void Reset() override;
  // Object. The view of "metadata" (members of another type read as zero
  // values). The mutable one is written back before the tree is next read;
  // edit through it before the next call of another accessor. The const one
  // is valid until the next non-const call.
  meta::ObjectMeta& GetMetadata() override;
  const meta::ObjectMeta& GetMetadata() const override;
  std::unique_ptr<Object> Clone() const override;

  // Equal trees.
  bool operator==(const Unstructured& other) const;

  // Whether the object is held as its text / has its tree built.
  bool HoldsTextForTest() const;
  bool HoldsTreeForTest() const;

 private:
  friend class UnstructuredList;
  void SetTypeMeta(std::string_view api_version, std::string_view kind);

  struct State;
  std::unique_ptr<State> s_;  // never null
};

// The codec's form of an Unstructured member (a schemaless object inside a
// typed record): the tree itself. A non-object value is an error.
void EncodeJSON(json::Writer& w, const Unstructured& u);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, Unstructured& u);
void DescribeJSON(json::Describer& d, const Unstructured*);

class UnstructuredList final : public ObjectList {
 public:
  UnstructuredList();
  explicit UnstructuredList(const meta::GroupVersionKind& gvk);
  ~UnstructuredList() override;
  UnstructuredList(const UnstructuredList& other);
  UnstructuredList(UnstructuredList&& other) noexcept;
  UnstructuredList& operator=(const UnstructuredList& other);
  UnstructuredList& operator=(UnstructuredList&& other) noexcept;

  // The list-level members (apiVersion, kind, metadata, ...), without items;
  // lifetimes as Unstructured's, with GetListMeta() for GetMetadata().
  const nlohmann::json& Content() const;
  nlohmann::json& MutableContent();

  std::vector<Unstructured> items;

  // ObjectKind
  meta::GroupVersionKind GroupVersionKind() const override;
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) override;
  // RuntimeObject. Written with sorted keys and "items" always an array.
  // Reading gives items without apiVersion and kind those of the list, its
  // kind without the "List" suffix, as list replies leave them out.
  void WriteJSON(json::Writer& w) const override;
  Result<void> ReadJSON(const json::Node& n) override;
  // Items in the compact form the tree writes are held as their texts.
  bool ReplaceFromJSON(std::string_view text) override;
  bool MoveInto(RuntimeObject& dest) override;
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override;
  void Reset() override;
  // ObjectList
  meta::ListMeta& GetListMeta() override;
  const meta::ListMeta& GetListMeta() const override;
  size_t Len() const override { return items.size(); }
  Object& At(size_t index) override { return items[index]; }
  const Object& At(size_t index) const override { return items[index]; }
  std::unique_ptr<Object> NewItem() const override;
  Result<void> Append(const Object& item) override;
  void ClearItems() override { items.clear(); }
  void Reserve(size_t n) override { items.reserve(n); }
  bool AppendPageFromJSON(std::string_view text) override;
  // Hands the items over by moving them.
  void TakeItems(std::vector<std::shared_ptr<const Object>>& out) override;
  std::unique_ptr<ObjectList> Clone() const override;

  bool operator==(const UnstructuredList& other) const;

 private:
  struct State;
  std::unique_ptr<State> s_;  // never null
};

// A path of member names, from {"spec", "x"} or a vector.
class FieldPath {
 public:
  FieldPath(std::initializer_list<std::string_view> fields) : fields_(fields.begin(), fields.end()) {}
  FieldPath(const std::vector<std::string>& fields) : fields_(fields.begin(), fields.end()) {}
  FieldPath(const std::vector<std::string_view>& fields) : fields_(fields) {}
  const std::vector<std::string_view>& fields() const { return fields_; }
  // ".spec.x"
  std::string String() const;

 private:
  std::vector<std::string_view> fields_;
};

// Getters: nullopt when the member (or a map on its way) is absent; an error
// when a member on the way is not a map or the member has another type. A
// null member counts as present and of type <nil>. Map and slice getters
// return copies.
[[nodiscard]] Result<const nlohmann::json*> NestedFieldNoCopy(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<nlohmann::json>> NestedFieldCopy(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<std::string>> NestedString(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<bool>> NestedBool(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<int64_t>> NestedInt64(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<double>> NestedFloat64(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<nlohmann::json>> NestedMap(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<nlohmann::json>> NestedSlice(const nlohmann::json& obj, const FieldPath& path);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> NestedStringSlice(const nlohmann::json& obj,
                                                                              const FieldPath& path);
[[nodiscard]] Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const nlohmann::json& obj,
                                                                                      const FieldPath& path);

// Setters create the maps on the way; a member on the way that is not a map
// is an error ("value cannot be set because .spec is not a map[string]interface{}").
[[nodiscard]] Result<void> SetNestedField(nlohmann::json& obj, const nlohmann::json& value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedString(nlohmann::json& obj, std::string_view value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedBool(nlohmann::json& obj, bool value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedInt64(nlohmann::json& obj, int64_t value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedStringSlice(nlohmann::json& obj, const std::vector<std::string>& value,
                                                const FieldPath& path);
[[nodiscard]] Result<void> SetNestedStringMap(nlohmann::json& obj, const std::map<std::string, std::string>& value,
                                              const FieldPath& path);
// Removes the member; nothing happens when it or a map on the way is absent
// (or not a map).
void RemoveNestedField(nlohmann::json& obj, const FieldPath& path);

// The same on an Unstructured's tree.
[[nodiscard]] Result<std::optional<std::string>> NestedString(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<bool>> NestedBool(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<int64_t>> NestedInt64(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<double>> NestedFloat64(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<nlohmann::json>> NestedMap(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<nlohmann::json>> NestedSlice(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<nlohmann::json>> NestedFieldCopy(const Unstructured& u, const FieldPath& path);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> NestedStringSlice(const Unstructured& u,
                                                                              const FieldPath& path);
[[nodiscard]] Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const Unstructured& u,
                                                                                      const FieldPath& path);
[[nodiscard]] Result<void> SetNestedField(Unstructured& u, const nlohmann::json& value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedString(Unstructured& u, std::string_view value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedBool(Unstructured& u, bool value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedInt64(Unstructured& u, int64_t value, const FieldPath& path);
[[nodiscard]] Result<void> SetNestedStringSlice(Unstructured& u, const std::vector<std::string>& value,
                                                const FieldPath& path);
[[nodiscard]] Result<void> SetNestedStringMap(Unstructured& u, const std::map<std::string, std::string>& value,
                                              const FieldPath& path);
void RemoveNestedField(Unstructured& u, const FieldPath& path);

}  // namespace mv::kube
