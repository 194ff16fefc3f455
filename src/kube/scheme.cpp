/*
 * Registration fills two tables: one leads from group/version/kind to a factory, the other from a
 * C++ type to the kinds it was registered under. Schemaless kinds go into the first table alone.
 * New and its narrower forms read the first table; ObjectKinds reads the second, or asks the
 * object itself when it is unstructured. The conversions use these lookups to compare or fill in
 * kinds, then carry the content across as a JSON tree. A kind has to be registered before the
 * lookups and conversions that depend on it.
 */
#include "kube/scheme.h"

#include <cxxabi.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "com/json.h"
#include "com/strconv.h"
#include "kube/unstructured.h"

namespace mv::kube {
namespace {

// Falls back to the raw name when demangling fails, so an error text still names some type. With a
// null buffer argument __cxa_demangle allocates the result with malloc, hence the copy into a
// string and then std::free.
std::string Demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out(text);
  std::free(text);
  return out;
}

// None of these ends in "List" ("ListOptions" merely starts with it), so AddUnstructuredKind gives
// them all an Unstructured factory.
constexpr std::string_view kMetaKinds[] = {"ListOptions",   "GetOptions",   "DeleteOptions", "CreateOptions",
                                           "UpdateOptions", "PatchOptions", "Status",        "WatchEvent"};

}  // namespace

Scheme::Scheme(std::string name) : name_(std::move(name)) {}

// The leading space lets callers append the result directly: a scheme named test gives ` in scheme
// "test"`.
std::string Scheme::InScheme() const {
  if (name_.empty()) return " in scheme";
  return " in scheme " + com::Quote(name_);
}

Result<void> Scheme::AddTyped(const meta::GroupVersionKind& gvk, std::type_index type, Factory factory) {
  if (gvk.version.empty() || gvk.kind.empty()) {
    return Err("version and kind are required to register a type, got " + gvk.String());
  }
  // A repeat of the same type returns here, before types_ is touched, so a kind is listed once per
  // type.
  if (auto it = kinds_.find(gvk); it != kinds_.end()) {
    if (it->second.type == type) return {};
    return Err("double registration of different types for " + gvk.String() + ": old=" +
               (it->second.type ? Demangle(it->second.type->name()) : std::string("unstructured")) +
               ", new=" + Demangle(type.name()) + InScheme());
  }
  kinds_.emplace(gvk, Entry{type, std::move(factory)});
  // Appending keeps registration order, which makes the first kind registered for a type the one
  // ObjectKind reports.
  types_[type].push_back(gvk);
  return {};
}

Result<void> Scheme::AddUnstructuredKind(const meta::GroupVersionKind& gvk) {
  if (gvk.version.empty() || gvk.kind.empty()) {
    return Err("version and kind are required to register a type, got " + gvk.String());
  }
  if (auto it = kinds_.find(gvk); it != kinds_.end()) {
    if (!it->second.type) return {};
    return Err("double registration of different types for " + gvk.String() + ": old=" +
               Demangle(it->second.type->name()) + ", new=unstructured" + InScheme());
  }
  Factory f;
  // The suffix alone decides: "ServiceList" gets an UnstructuredList, "Service" an Unstructured.
  // NewObject and NewList later depend on this choice, since they cast what the factory made.
  if (gvk.kind.ends_with("List")) {
    f = [gvk] { return std::unique_ptr<RuntimeObject>(std::make_unique<UnstructuredList>(gvk)); };
  } else {
    f = [gvk] { return std::unique_ptr<RuntimeObject>(std::make_unique<Unstructured>(gvk)); };
  }
  // No entry goes into types_: all schemaless kinds share the same two C++ types, so a type could
  // not lead back to one kind.
  kinds_.emplace(gvk, Entry{std::nullopt, std::move(f)});
  return {};
}

Result<void> Scheme::AddMetaTypes(const meta::GroupVersion& gv) {
  for (auto kind : kMetaKinds) {
    // Stops at the first clash and keeps what was already added. If Status is already typed, the
    // six option kinds stay registered and WatchEvent is not reached. Calling this twice for one
    // group version succeeds.
    if (auto r = AddUnstructuredKind(gv.WithKind(kind)); !r) return r;
  }
  return {};
}

bool Scheme::Recognizes(const meta::GroupVersionKind& gvk) const { return kinds_.contains(gvk); }

bool Scheme::IsUnstructuredKind(const meta::GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  // False also covers an unregistered kind, so it does not by itself mean the kind is typed.
  return it != kinds_.end() && !it->second.type;
}

std::map<std::string, bool> Scheme::KnownKinds(const meta::GroupVersion& gv) const {
  std::map<std::string, bool> out;
  for (const auto& [gvk, e] : kinds_) {
    if (gvk.group == gv.group && gvk.version == gv.version) out.emplace(gvk.kind, e.type.has_value());
  }
  return out;
}

std::vector<meta::GroupVersionKind> Scheme::AllKnownKinds() const {
  std::vector<meta::GroupVersionKind> out;
  out.reserve(kinds_.size());
  for (const auto& [gvk, e] : kinds_) out.push_back(gvk);
  return out;
}

Result<std::unique_ptr<RuntimeObject>> Scheme::New(const meta::GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) {
    return Err(Error::WithPayload("no kind " + com::Quote(gvk.kind) + " is registered for version " +
                                      com::Quote(gvk.GroupVersion().String()) + InScheme(),
                                  NotRegistered{gvk, ""}));
  }
  return it->second.factory();
}

Result<std::unique_ptr<Object>> Scheme::NewObject(const meta::GroupVersionKind& gvk) const {
  auto obj = New(gvk);
  if (!obj) return Err(obj.error());
  // Ownership moves only after the cast succeeds; on a mismatch `obj` still owns the instance and
  // frees it on return.
  if (auto* o = dynamic_cast<Object*>(obj->get())) {
    obj->release();
    return std::unique_ptr<Object>(o);
  }
  return Err("kind " + gvk.String() + " is not an object with metadata");
}

Result<std::unique_ptr<ObjectList>> Scheme::NewList(const meta::GroupVersionKind& gvk) const {
  auto obj = New(gvk);
  if (!obj) return Err(obj.error());
  if (auto* l = dynamic_cast<ObjectList*>(obj->get())) {
    obj->release();
    return std::unique_ptr<ObjectList>(l);
  }
  return Err("kind " + gvk.String() + " is not a list");
}

Result<std::vector<meta::GroupVersionKind>> Scheme::ObjectKinds(const RuntimeObject& obj) const {
  // Must come before the lookup by type, which has no entry for schemaless kinds. The kind the
  // object names is returned without checking that it is registered.
  if (dynamic_cast<const Unstructured*>(&obj) != nullptr || dynamic_cast<const UnstructuredList*>(&obj) != nullptr) {
    meta::GroupVersionKind gvk = obj.GroupVersionKind();
    if (gvk.kind.empty()) return Err("Object 'Kind' is missing in 'unstructured object has no kind'");
    if (gvk.version.empty()) return Err("Object 'apiVersion' is missing in 'unstructured object has no version'");
    return std::vector<meta::GroupVersionKind>{std::move(gvk)};
  }
  // typeid on a reference gives the dynamic type, and the match is exact: a class derived from a
  // registered one is not found.
  auto it = types_.find(std::type_index(typeid(obj)));
  if (it == types_.end()) {
    std::string type = Demangle(typeid(obj).name());
    return Err(Error::WithPayload("no kind is registered for the type " + type + InScheme(),
                                  NotRegistered{{}, type}));
  }
  return it->second;
}

Result<meta::GroupVersionKind> Scheme::ObjectKind(const RuntimeObject& obj) const {
  auto kinds = ObjectKinds(obj);
  if (!kinds) return Err(kinds.error());
  // A successful result is never empty: the unstructured path returns one kind, and a types_ entry
  // is created together with its first kind.
  return kinds->front();
}

namespace {

// Fills apiVersion/kind of a tree when the object left them empty.
Result<void> FillKind(const Scheme& scheme, const RuntimeObject& obj, nlohmann::json& tree) {
  auto has = [&](const char* key) {
    auto it = tree.find(key);
    return it != tree.end() && it->is_string() && !it->get<std::string>().empty();
  };
  // Both fields are kept or both are replaced. With a kind set but an empty apiVersion, the
  // registered pair overwrites the two, so they cannot come from different sources.
  if (has("apiVersion") && has("kind")) return {};
  auto gvk = scheme.ObjectKind(obj);
  if (!gvk) return Err(gvk.error());
  tree["apiVersion"] = gvk->APIVersion();
  tree["kind"] = gvk->kind;
  return {};
}

// Passes when `in` matches any kind registered for the type of `out`, not just the first.
// Unstructured targets accept every kind, and an unregistered target or an empty input kind passes
// too.
Result<void> CheckKind(const Scheme& scheme, const meta::GroupVersionKind& in, const RuntimeObject& out) {
  if (dynamic_cast<const Unstructured*>(&out) || dynamic_cast<const UnstructuredList*>(&out)) return {};
  auto kinds = scheme.ObjectKinds(out);
  if (!kinds || in.kind.empty()) return {};  // nothing to compare against
  for (const auto& k : *kinds) {
    if (k == in) return {};
  }
  return Err("cannot convert an object of kind " + in.String() + " into one of kind " + kinds->front().String());
}

}  // namespace

Result<Unstructured> Scheme::ToUnstructured(const Object& obj) const {
  // An unstructured input is copied as it stands, without filling in a missing kind.
  if (const auto* u = dynamic_cast<const Unstructured*>(&obj)) return *u;
  auto tree = obj.ToValue();
  if (!tree) return Err(tree.error());
  if (auto r = FillKind(*this, obj, *tree); !r) return Err(r.error());
  return Unstructured::FromTree(std::move(*tree));
}

Result<UnstructuredList> Scheme::ToUnstructuredList(const ObjectList& list) const {
  if (const auto* u = dynamic_cast<const UnstructuredList*>(&list)) return *u;
  auto tree = list.ToValue();
  if (!tree) return Err(tree.error());
  if (auto r = FillKind(*this, list, *tree); !r) return Err(r.error());
  UnstructuredList out;
  if (auto r = out.FromValue(*tree); !r) return Err(r.error());
  return out;
}

Result<void> Scheme::FromUnstructured(const Unstructured& in, Object& out) const {
  if (auto r = CheckKind(*this, in.GroupVersionKind(), out); !r) return r;
  // Decoding alone would leave old values in fields the tree lacks, so `out` is cleared first. A
  // decoding error therefore leaves `out` without its earlier content, while a kind mismatch
  // returns before touching it.
  out.Reset();
  return out.FromValue(in.Content());
}

Result<void> Scheme::FromUnstructuredList(const UnstructuredList& in, ObjectList& out) const {
  if (auto r = CheckKind(*this, in.GroupVersionKind(), out); !r) return r;
  // The tree is built before the reset, so a failure here leaves `out` unchanged.
  auto tree = in.ToValue();
  if (!tree) return Err(tree.error());
  out.Reset();
  return out.FromValue(*tree);
}

Result<std::unique_ptr<Object>> Scheme::ConvertToTyped(const Unstructured& in) const {
  const meta::GroupVersionKind gvk = in.GroupVersionKind();
  // Copies rather than going through the factory, which would give an object with just its kind
  // set.
  if (IsUnstructuredKind(gvk)) return in.Clone();
  auto obj = NewObject(gvk);
  if (!obj) return Err(obj.error());
  if (auto r = (*obj)->FromValue(in.Content()); !r) return Err(r.error());
  return std::move(*obj);
}

// Tests the payload, not the text. A registered kind of the wrong shape, such as NewList on an
// object kind, fails without this payload and gives false.
bool IsNotRegisteredError(const Error& err) { return err.As<Scheme::NotRegistered>() != nullptr; }

}  // namespace mv::kube
