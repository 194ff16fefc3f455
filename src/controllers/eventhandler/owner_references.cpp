/*
 * Keeps an object's owner list as JSON in one of its annotations. Every change follows the same
 * path: decode the whole list, edit the copy, and write the whole list back. Entries are matched
 * by owner identity (group, kind, name) when they are replaced or removed, whereas IsControlledBy
 * compares UIDs, which tells a recreated owner from its predecessor.
 */
#include "controllers/eventhandler/owner_references.h"

#include <utility>
#include <vector>

#include "apis/meta/group_version.h"
#include "apis/meta/owner_annotation.h"
#include "com/json.h"
#include "kube/scheme.h"

namespace mv::controllers::eventhandler {
namespace {

// A reference whose apiVersion does not parse names nothing.
bool ReferSameObject(const meta::OwnerReference& a, const meta::OwnerReference& b) {
  auto ga = meta::ParseGroupVersion(a.api_version);
  if (!ga) return false;
  auto gb = meta::ParseGroupVersion(b.api_version);
  if (!gb) return false;
  return ga->group == gb->group && a.kind == b.kind && a.name == b.name;
}

// The controller reference inside `refs`, or null.
const meta::OwnerReference* ControllerOf(const std::vector<meta::OwnerReference>& refs) { return meta::ControllerIn(refs); }

// Writes the list as the annotation ("[]" when empty); nothing changes when
// it cannot be encoded.
void SetOwnerReferences(kube::Object& obj, std::vector<meta::OwnerReference> refs) {
  // The optional always holds a value here, so an empty list is encoded as a list that is present,
  // "[]".
  std::optional<std::vector<meta::OwnerReference>> present(std::move(refs));
  auto text = json::Marshal(present);
  if (!text) return;
  obj.GetMetadata().annotations[std::string(kOwnerReferencesAnnotation)] = std::move(*text);
}

// Replaces the first entry that names the same owner, keeping its position, or appends the
// reference. The list is decoded afresh, so an annotation that did not decode is overwritten by a
// list with this one entry.
void UpsertOwnerRef(kube::Object& obj, const meta::OwnerReference& ref) {
  std::vector<meta::OwnerReference> refs = GetOwnerReferences(obj);
  bool replaced = false;
  for (auto& existing : refs) {
    if (ReferSameObject(existing, ref)) {
      // The whole entry is taken over, not just the UID, so the version and flags follow the new
      // reference too.
      existing = ref;
      replaced = true;
      break;
    }
  }
  if (!replaced) refs.push_back(ref);
  SetOwnerReferences(obj, std::move(refs));
}

Result<void> ValidateOwner(const kube::Object& owner, const kube::Object& obj) {
  const std::string& owner_ns = owner.GetNamespace();
  // Checked before the object's namespace is read, which is what lets a cluster-scoped owner own
  // objects in any namespace.
  if (owner_ns.empty()) return {};
  const std::string& obj_ns = obj.GetNamespace();
  if (obj_ns.empty()) {
    return Err("cluster-scoped resource must not have a namespace-scoped owner, owner's namespace " + owner_ns);
  }
  if (obj_ns != owner_ns) {
    return Err("cross-namespace owner references are disallowed, owner's namespace " + owner_ns +
               ", obj's namespace " + obj_ns);
  }
  return {};
}

// The payload carries its own copy of the owner, because the caller's reference points into a list
// that ends with the call. For a cluster-scoped object the text reads "Object /name".
Error NewAlreadyOwnedError(const kube::Object& obj, const meta::OwnerReference& owner) {
  std::string message = "Object " + obj.GetNamespace() + "/" + obj.GetName() + " is already owned by another " +
                        owner.kind + " controller " + owner.name;
  return Error::WithPayload(std::move(message),
                            AlreadyOwned{.namespace_ = obj.GetNamespace(), .name = obj.GetName(), .owner = owner});
}

}  // namespace

bool IsAlreadyOwnedError(const Error& err) { return err.As<AlreadyOwned>() != nullptr; }

std::vector<meta::OwnerReference> GetOwnerReferences(const kube::Object& obj) {
  return meta::AnnotatedOwnerReferences(obj.GetMetadata());
}

Result<void> SetControllerReference(const kube::Object& owner, kube::Object& controlled, const kube::Scheme& scheme) {
  // The owner is a complete typed object by its type here, so the check that
  // it is not metadata alone has nothing to refuse.
  if (auto r = ValidateOwner(owner, controlled); !r) return r;
  // The kind comes from the scheme by the owner's type, so an owner whose own kind fields are
  // blank still gets a full reference.
  auto gvk = scheme.ObjectKind(owner);
  if (!gvk) return Err(gvk.error());
  meta::OwnerReference ref{.api_version = gvk->GroupVersion().String(),
                           .kind = gvk->kind,
                           .name = owner.GetName(),
                           .uid = owner.GetMetadata().uid,
                           .controller = true,
                           .block_owner_deletion = false};
  // Must stay alive through the check below, since the controller found is a pointer into this
  // list.
  const std::vector<meta::OwnerReference> refs = GetOwnerReferences(controlled);
  // The same owner passes, which is how a new UID or version gets recorded. A controller entry
  // whose apiVersion does not parse equals no owner, so it leads to refusal.
  if (const meta::OwnerReference* existing = ControllerOf(refs);
      existing != nullptr && !ReferSameObject(*existing, ref)) {
    return Err(NewAlreadyOwnedError(controlled, *existing));
  }
  UpsertOwnerRef(controlled, ref);
  return {};
}

bool HasNativeController(const kube::Object& obj) {
  // Reads the platform's own list, not the annotation; an entry with no controller flag counts as
  // false.
  for (const meta::OwnerReference& r : obj.GetMetadata().owner_references) {
    if (r.controller.value_or(false)) return true;
  }
  return false;
}

bool IsControlledBy(const kube::Object& obj, const kube::Object& owner) {
  const std::vector<meta::OwnerReference> refs = GetOwnerReferences(obj);
  const meta::OwnerReference* ref = ControllerOf(refs);
  return ref != nullptr && ref->uid == owner.GetMetadata().uid;
}

std::optional<meta::OwnerReference> GetControllerOf(const kube::Object& controllee) {
  const std::vector<meta::OwnerReference> refs = GetOwnerReferences(controllee);
  const meta::OwnerReference* ref = ControllerOf(refs);
  if (ref == nullptr) return std::nullopt;
  // Returned as a copy, since the pointer is valid only as long as the local list.
  return *ref;
}

void RecordController(meta::OwnerReference ref, kube::Object& controlled) {
  // The old controller entry has to go first: the first flagged entry wins, so one left in front
  // would hide the entry appended below.
  RemoveControllerReference(controlled);
  ref.controller = true;
  ref.block_owner_deletion = false;
  UpsertOwnerRef(controlled, ref);
}

void RemoveControllerReference(kube::Object& controllee) {
  // Without this return, an object with no annotations would gain one holding "[]".
  if (controllee.GetMetadata().annotations.empty()) return;
  const std::vector<meta::OwnerReference> refs = GetOwnerReferences(controllee);
  const meta::OwnerReference* controller = ControllerOf(refs);
  std::vector<meta::OwnerReference> kept;
  for (const auto& ref : refs) {
    // Compares by owner rather than by flag, so an unflagged entry for the same owner under
    // another version goes too. Without a controller every entry is kept, though the list is still
    // written back.
    if (controller == nullptr || !ReferSameObject(ref, *controller)) kept.push_back(ref);
  }
  SetOwnerReferences(controllee, std::move(kept));
}

}  // namespace mv::controllers::eventhandler
