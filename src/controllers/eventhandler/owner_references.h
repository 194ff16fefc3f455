// The operator records the owner of an object it created in the object's
// annotation "tzl-mv-meta/owner-references" (a JSON array of owner
// references) rather than in metadata.ownerReferences, so the platform's
// garbage collector never acts on these links: removing owned objects is the
// controllers' own work.
//
//   if (auto r = SetControllerReference(instance, engine_obj, scheme); !r) return r;  // in memory
//   ... apply engine_obj ...
//   if (!IsControlledBy(stored, instance)) { /* foreign owner: refuse */ }
//
// The controller reference of an object is the first entry whose
// "controller" is true; later entries are never consulted. Two references
// name the same owner when the API groups of their apiVersions, their kinds
// and their names are equal (the version, UID and flags are not compared); a
// reference whose apiVersion has more than one "/" names nothing.
//
// Every function works on the caller's in-memory object and writes nothing to
// the cluster; the caller applies or updates it afterwards. Annotation text
// that does not decode counts as an empty list. No locks: the object belongs
// to the calling worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apis/meta/object_meta.h"
#include "apis/meta/owner_annotation.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::kube {
class Scheme;
}

namespace mv::controllers::eventhandler {

inline constexpr std::string_view kOwnerReferencesAnnotation = meta::kAnnotationOwnerReferences;

// The payload of the already-owned error: the object (namespace and name) and
// the controller reference it already has.
struct AlreadyOwned {
  std::string namespace_;
  std::string name;
  meta::OwnerReference owner;
};
// True when the error is, or wraps, the already-owned error.
bool IsAlreadyOwnedError(const Error& err);

// Records `owner` as the controller of `controlled`: {apiVersion and kind of
// the owner as the scheme resolves them, name, uid, controller true,
// blockOwnerDeletion false}, replacing the entry that names the same owner
// (so a recreated owner's new UID is taken over) or appended. Fails, leaving
// `controlled` unchanged:
// - a namespaced owner and a cluster-scoped `controlled`: "cluster-scoped
//   resource must not have a namespace-scoped owner, owner's namespace %s";
// - a namespaced owner and `controlled` in another namespace: "cross-namespace
//   owner references are disallowed, owner's namespace %s, obj's namespace %s";
// - the scheme does not know the owner's kind (its error, unchanged);
// - `controlled` already has a controller reference to another owner: the
//   already-owned error, "Object %s/%s is already owned by another %s
//   controller %s".
// A cluster-scoped owner may own anything.
[[nodiscard]] Result<void> SetControllerReference(const kube::Object& owner, kube::Object& controlled,
                                                  const kube::Scheme& scheme);

// True when obj has a controller reference whose UID is the owner's UID
// (byte for byte); false without one.
bool IsControlledBy(const kube::Object& obj, const kube::Object& owner);

// True when the object's own metadata.ownerReferences hold a controller
// entry: it belongs to someone else's garbage collection.
bool HasNativeController(const kube::Object& obj);

// A copy of the controller reference, or nullopt.
std::optional<meta::OwnerReference> GetControllerOf(const kube::Object& controllee);

// Drops every entry naming the same owner as the controller reference (none
// when there is no controller reference) and writes the rest back, "[]" when
// nothing remains. An object without any annotations is left as it is.
void RemoveControllerReference(kube::Object& controllee);

// Records `ref` (made the controller) as the controller of `controlled`,
// in place of any other controller reference and without the namespace
// checks of SetControllerReference: for an owner that steers shared objects
// of another namespace, whose record says which owner steers them now.
void RecordController(meta::OwnerReference ref, kube::Object& controlled);

// The references of the annotation, in order; empty when the annotation is
// absent. Undecodable text gives whatever decoded before the fault (nothing
// for text that is not JSON).
std::vector<meta::OwnerReference> GetOwnerReferences(const kube::Object& obj);

}  // namespace mv::controllers::eventhandler
