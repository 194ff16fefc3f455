// The object model every kind implements, typed or schemaless:
//
//   RuntimeObject  anything the scheme knows: its kind, its JSON form, a deep
//                  copy. OperatorConfig is one (it has no object metadata).
//   Object         a stored object: a RuntimeObject with ObjectMeta.
//   ObjectList     a list document: ListMeta and items, each an Object.
//
// The kind accessor (ObjectKind) is the object itself. Most kinds answer
// with what their type metadata holds; kinds with a fixed kind answer with
// that whatever apiVersion/kind say, so objects built in memory without type
// metadata still name their kind. SetGroupVersionKind always writes the type
// metadata, so it changes what the object serialises and, for a fixed kind,
// nothing else.
//
// Typed kinds implement these through kube::TypedObject / kube::TypedList
// (kube/typed_object.h); schemaless ones are kube::Unstructured.
// Objects are not thread-safe; share immutable snapshots across threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/group_version.h"
#include "apis/meta/object_meta.h"
#include "com/error.h"

namespace mv::json {
class Writer;
class Node;
}  // namespace mv::json

namespace mv::kube {

class ObjectKind {
 public:
  // The kind of the object (see the file comment for fixed kinds).
  virtual meta::GroupVersionKind GroupVersionKind() const = 0;
  // Writes apiVersion ("group/version", the version alone for the core
  // group, "" for an empty value) and kind.
  virtual void SetGroupVersionKind(const meta::GroupVersionKind& gvk) = 0;

 protected:
  ObjectKind() = default;
  ObjectKind(const ObjectKind&) = default;
  ObjectKind& operator=(const ObjectKind&) = default;
  ~ObjectKind() = default;
};

class RuntimeObject : public ObjectKind {
 public:
  virtual ~RuntimeObject() = default;

  ObjectKind& GetObjectKind() { return *this; }
  const ObjectKind& GetObjectKind() const { return *this; }

  // The JSON form, written into / read from the codec (com/json.h). Reading
  // follows the codec's rules: unknown keys are ignored, a missing key leaves
  // the member as it was.
  virtual void WriteJSON(json::Writer& w) const = 0;
  [[nodiscard]] virtual Result<void> ReadJSON(const json::Node& n) = 0;

  // Compact JSON text, and its reading.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view text);
  // The JSON tree (exactly what MarshalJSON writes), and its reading.
  [[nodiscard]] virtual Result<nlohmann::json> ToValue() const;
  [[nodiscard]] virtual Result<void> FromValue(const nlohmann::json& value);

  // Replaces the object with what the JSON object `text` holds, read straight
  // from the text into the object's records (no tree). False, and the object
  // as it was, when the kind has no such reading or the text holds anything
  // the tree path could refuse: that path (FromValue) then gives the outcome.
  [[nodiscard]] virtual bool ReplaceFromJSON(std::string_view text);
  // Moves the content into `dest` when it is of the same dynamic type (this
  // object is left valid but unspecified); false otherwise.
  virtual bool MoveInto(RuntimeObject& dest);

  // A deep copy of the same dynamic type, owned by the caller.
  virtual std::unique_ptr<RuntimeObject> DeepCopyObject() const = 0;
  // Back to the zero value of the type (type metadata included).
  virtual void Reset() = 0;

 protected:
  RuntimeObject() = default;
  RuntimeObject(const RuntimeObject&) = default;
  RuntimeObject& operator=(const RuntimeObject&) = default;
};

class Object : public RuntimeObject {
 public:
  virtual meta::ObjectMeta& GetMetadata() = 0;
  virtual const meta::ObjectMeta& GetMetadata() const = 0;
  // A deep copy of the same dynamic type, owned by the caller.
  virtual std::unique_ptr<Object> Clone() const = 0;

  const std::string& GetName() const { return GetMetadata().name; }
  const std::string& GetNamespace() const { return GetMetadata().namespace_; }

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

// An object's annotations, read by the metadata's readers (object_meta.h).
inline std::string Annotation(const Object& obj, std::string_view key) { return meta::Annotation(obj.GetMetadata(), key); }
inline bool HasAnnotation(const Object& obj, std::string_view key) { return meta::HasAnnotation(obj.GetMetadata(), key); }

class ObjectList : public RuntimeObject {
 public:
  virtual meta::ListMeta& GetListMeta() = 0;
  virtual const meta::ListMeta& GetListMeta() const = 0;

  virtual size_t Len() const = 0;
  // Precondition: index < Len(). The reference is valid until the items change.
  virtual Object& At(size_t index) = 0;
  virtual const Object& At(size_t index) const = 0;
  // An empty object of the item type (its kind is for the caller to set).
  virtual std::unique_ptr<Object> NewItem() const = 0;
  // Appends a copy of `item`; an item of another type is an error.
  [[nodiscard]] virtual Result<void> Append(const Object& item) = 0;
  // Leaves the list filled with no items (written as [], not null).
  virtual void ClearItems() = 0;
  // Room for `n` items, so that appending them one by one does not grow the
  // list step by step; a type may ignore it.
  virtual void Reserve(size_t n);
  // A later page of a listing, read straight from its text (as
  // ReplaceFromJSON): appends its items and takes its "continue" token,
  // dropping the remaining count. False when it cannot (the list may then
  // hold part of the page).
  [[nodiscard]] virtual bool AppendPageFromJSON(std::string_view text);
  // Moves the items out, in order, as immutable snapshots appended to `out`,
  // and leaves the list filled with none. This copies each item; a type
  // that can hands over its own instead.
  virtual void TakeItems(std::vector<std::shared_ptr<const Object>>& out);

  // A deep copy of the same dynamic type, owned by the caller.
  virtual std::unique_ptr<ObjectList> Clone() const = 0;

 protected:
  ObjectList() = default;
  ObjectList(const ObjectList&) = default;
  ObjectList& operator=(const ObjectList&) = default;
};

// An immutable snapshot of an object: what caches, queues and event handlers
// share across threads.
using ObjectPtr = std::shared_ptr<const Object>;

// "namespace/name", or the name alone for a cluster-scoped object.
std::string NamespacedName(const Object& obj);

}  // namespace mv::kube
