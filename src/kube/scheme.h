// Scheme maps group/version/kinds to the C++ types that hold them and back:
// New(gvk) makes an empty object of a registered kind, ObjectKind(obj) finds
// the kind of a typed object by its C++ type (so type metadata may be empty),
// and the conversions move objects between typed and schemaless form
// through their JSON form.
//
// A kind is registered with a typed factory (AddKnownType<T>) or as
// schemaless (AddUnstructuredKind: New gives an Unstructured with that kind
// set). Registration happens at start-up, before any thread reads the
// scheme; afterwards it is read-only and safe to share without a lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::kube {

class Unstructured;
class UnstructuredList;

class Scheme {
 public:
  using Factory = std::function<std::unique_ptr<RuntimeObject>()>;

  // `name` appears in error texts ("... in scheme \"<name>\""); an empty name
  // leaves that part out.
  explicit Scheme(std::string name = "");
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Registers T under gvk. Registering the same type again is no error; a
  // different type (or a schemaless entry) under a taken gvk is.
  template <class T>
  [[nodiscard]] Result<void> AddKnownType(const meta::GroupVersionKind& gvk) {
    return AddTyped(gvk, typeid(T), [] { return std::unique_ptr<RuntimeObject>(std::make_unique<T>()); });
  }
  // Registers gvk as a schemaless kind: New gives an Unstructured (or an
  // UnstructuredList when the kind ends in "List") with the kind set.
  [[nodiscard]] Result<void> AddUnstructuredKind(const meta::GroupVersionKind& gvk);
  // The platform's meta kinds of a group version (list, get, delete, create,
  // update and patch options, Status, WatchEvent): names only, schemaless.
  [[nodiscard]] Result<void> AddMetaTypes(const meta::GroupVersion& gv);

  bool Recognizes(const meta::GroupVersionKind& gvk) const;
  // The kinds registered under a group version: kind name -> typed or not.
  std::map<std::string, bool> KnownKinds(const meta::GroupVersion& gv) const;
  std::vector<meta::GroupVersionKind> AllKnownKinds() const;

  // An empty object of the kind, owned by the caller. A schemaless one has
  // its apiVersion and kind set; a typed one is the zero value. Unknown kind: `no kind "X" is registered for
  // version "g/v" in scheme "name"`.
  [[nodiscard]] Result<std::unique_ptr<RuntimeObject>> New(const meta::GroupVersionKind& gvk) const;
  // As New, and an error when the kind is not an Object (or not a list).
  [[nodiscard]] Result<std::unique_ptr<Object>> NewObject(const meta::GroupVersionKind& gvk) const;
  [[nodiscard]] Result<std::unique_ptr<ObjectList>> NewList(const meta::GroupVersionKind& gvk) const;

  // The kind of an object: an Unstructured names its own (an empty kind or
  // version is an error); a typed object is looked up by its C++ type,
  // whatever its type metadata holds (the first kind registered for the
  // type). Unregistered type: `no kind is registered for the type T in
  // scheme "name"`.
  [[nodiscard]] Result<meta::GroupVersionKind> ObjectKind(const RuntimeObject& obj) const;
  [[nodiscard]] Result<std::vector<meta::GroupVersionKind>> ObjectKinds(const RuntimeObject& obj) const;
  bool IsUnstructuredKind(const meta::GroupVersionKind& gvk) const;

  // Typed -> schemaless: the object's JSON tree with apiVersion and kind
  // filled from the scheme when the object left them empty.
  [[nodiscard]] Result<Unstructured> ToUnstructured(const Object& obj) const;
  [[nodiscard]] Result<UnstructuredList> ToUnstructuredList(const ObjectList& list) const;
  // Schemaless -> typed, into `out` (whose fields absent from the JSON keep
  // their values, as decoding does). The kinds must agree when `out` is
  // registered.
  [[nodiscard]] Result<void> FromUnstructured(const Unstructured& in, Object& out) const;
  [[nodiscard]] Result<void> FromUnstructuredList(const UnstructuredList& in, ObjectList& out) const;
  // Schemaless -> a new typed object of its kind (an Unstructured copy for a
  // schemaless kind).
  [[nodiscard]] Result<std::unique_ptr<Object>> ConvertToTyped(const Unstructured& in) const;

  // "no kind ... registered" errors carry this payload, so callers can test
  // for them (IsNotRegisteredError).
  struct NotRegistered {
    meta::GroupVersionKind gvk;
    std::string type_name;
  };

  const std::string& name() const { return name_; }

 private:
  struct Entry {
    std::optional<std::type_index> type;  // nullopt: schemaless
    Factory factory;
  };
  Result<void> AddTyped(const meta::GroupVersionKind& gvk, std::type_index type, Factory factory);
  std::string InScheme() const;

  const std::string name_;
  std::map<meta::GroupVersionKind, Entry> kinds_;
  std::map<std::type_index, std::vector<meta::GroupVersionKind>> types_;
};

bool IsNotRegisteredError(const Error& err);

}  // namespace mv::kube
