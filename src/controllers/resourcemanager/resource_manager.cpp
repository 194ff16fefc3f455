#include "controllers/resourcemanager/resource_manager.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/strconv.h"
#include "com/timer.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"

namespace mv::controllers::resourcemanager {
namespace {

using eventhandler::IsControlledBy;

std::string Subject(std::string_view kind, std::string_view ns, std::string_view name) {
  std::string out(kind);
  out += "/";
  if (!ns.empty()) {
    out += ns;
    out += "/";
  }
  out += name;
  return out;
}

resourcemanager::ChangeSetEntry MakeEntry(const meta::GroupVersionKind& gvk, const std::string& ns,
                                          const std::string& name, std::string_view action) {
  return {.object_metadata = {.namespace_ = ns, .name = name, .group_kind = gvk.GroupKind()},
          .group_version = gvk.GroupVersion().String(),
          .subject = Subject(gvk.kind, ns, name),
          .action = std::string(action)};
}

// "<subject> <what>, error: <inner>", keeping inner as the cause so that its
// kind stays testable.
Error Failed(std::string_view subject, std::string_view what, const Error& inner) {
  return Error::WithCause(std::string(subject) + " " + std::string(what) + ", error: " + inner.Message(), inner);
}

// The failure of a dry-run apply, in the words callers and users know.
Error DryRunError(const kube::Unstructured& object, std::string_view subject, const Error& err) {
  if (IsNotFound(err)) return Failed(subject, "namespace not specified", err);
  const KubeStatus* status = AsStatus(err);
  std::string reason = status != nullptr ? status->reason : std::string();
  if (object.GetKind() == "Secret") {
    // The server's text may quote secret data, so only its gist is told; the
    // cause stays attached (not in the text) so the error keeps its kind.
    const std::string gist = err.Message().find("immutable") != std::string::npos
                                 ? "secret is immutable"
                                 : "data values must be of type string";
    return Error::WithCause(std::string(subject) + " " + com::ToLower(reason) + ", error: " + gist, err);
  }
  if (status != nullptr && status->details) {
    for (const auto& cause : status->details->causes) {
      if (cause.type == "FieldManagerConflict") {
        reason = "FieldManagerConflict";
        break;
      }
    }
  }
  std::string what = "dry-run failed";
  if (!reason.empty()) what += ", reason: " + reason;
  return Failed(subject, what, err);
}

// The dry-run result is compared with the stored object without the members
// that every write moves or that server-side apply keeps for itself:
// metadata.managedFields, metadata.resourceVersion, metadata.generation and
// the timestamps metadata.creationTimestamp and metadata.deletionTimestamp.
// Everything else (spec, data, labels, annotations, status) must be equal
// for the apply to be skipped as "unchanged".
nlohmann::json Comparable(const nlohmann::json& obj) {
  nlohmann::json out = obj;
  auto md = out.find("metadata");
  if (md != out.end() && md->is_object()) {
    for (const char* key : {"managedFields", "resourceVersion", "generation", "creationTimestamp", "deletionTimestamp"}) {
      md->erase(key);
    }
  }
  return out;
}

bool HasDrifted(const kube::Unstructured& stored, const kube::Unstructured& dry_run) {
  return Comparable(stored.Content()) != Comparable(dry_run.Content());
}

// The stored object as far as an apply without status can change it.
size_t StoredHash(const kube::Unstructured& stored) {
  nlohmann::json out = Comparable(stored.Content());
  out.erase("status");
  return std::hash<std::string>{}(out.dump());
}

// The content to apply as far as the server takes it: a creation timestamp
// in it is ignored (the server keeps its own).
size_t ContentHash(const kube::Unstructured& object) {
  const nlohmann::json& content = object.Content();
  auto md = content.find("metadata");
  if (md == content.end() || !md->is_object() || !md->contains("creationTimestamp")) {
    return std::hash<std::string>{}(content.dump());
  }
  nlohmann::json out = content;
  out["metadata"].erase("creationTimestamp");
  return std::hash<std::string>{}(out.dump());
}

}  // namespace

std::string ResourceManager::Applied::Key(const kube::Unstructured& object) {
  return object.GetAPIVersion() + "/" + object.GetKind() + "/" + object.GetNamespace() + "/" + object.GetName();
}

bool ResourceManager::Applied::Unchanged(const std::string& key, const kube::Unstructured& object,
                                         const kube::Unstructured& stored) const {
  // An object that sets a status of its own is compared by the server.
  if (object.Content().contains("status")) return false;
  Entry entry;
  {
    std::lock_guard l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  return entry.content == ContentHash(object) && entry.stored == StoredHash(stored);
}

void ResourceManager::Applied::Remember(const std::string& key, const kube::Unstructured& object,
                                        const kube::Unstructured& stored) {
  const Entry entry{.content = ContentHash(object), .stored = StoredHash(stored)};
  std::lock_guard l(mu_);
  entries_[key] = entry;
}

void ResourceManager::Applied::Forget(const std::string& key) {
  std::lock_guard l(mu_);
  entries_.erase(key);
}

bool IsAlreadyAssociated(const Error& err) { return err.As<AlreadyAssociated>() != nullptr; }

ResourceManager::ResourceManager(runtime::Client& client, std::string field_manager,
                                 std::chrono::nanoseconds deletion_check_delay)
    : client_(&client), field_manager_(std::move(field_manager)), deletion_check_delay_(deletion_check_delay) {}

ResourceManager New(runtime::Client& client, std::string field_manager, std::chrono::nanoseconds deletion_check_delay) {
  return ResourceManager(client, std::move(field_manager), deletion_check_delay);
}

resourcemanager::ChangeSetEntry ResourceManager::ChangeSetEntry(const kube::Unstructured& object,
                                                                std::string_view action) {
  return MakeEntry(object.GroupVersionKind(), object.GetNamespace(), object.GetName(), action);
}

resourcemanager::ChangeSetEntry ResourceManager::ChangeSetEntryObject(const kube::Object& object,
                                                                      std::string_view action) {
  return MakeEntry(object.GroupVersionKind(), object.GetNamespace(), object.GetName(), action);
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::Apply(const Context& ctx, const kube::Unstructured& object,
                                                               const kube::Object* owner) {
  kube::Unstructured stored = object;
  const runtime::ObjectKey key = runtime::ObjectKeyFromObject(object);
  Result<void> got = client_->Get(ctx, key, stored);
  // A cache may not have seen the owner's hand-over a moment ago (another
  // controller adopting the object for it): a refusal is the API server's.
  if (owner != nullptr && live_reader_ != nullptr && got && !IsControlledBy(stored, *owner)) {
    stored = object;
    got = live_reader_->Get(ctx, key, stored);
  }
  if (!got && IsNotFound(got.error())) {
    // The read may lag behind the server (a cache that has not seen another
    // owner's object made a moment ago, or this manager's own apply for a
    // namesake): a create takes nothing of an object it has not seen, and
    // one it meets is read where it is and judged as a stored one.
    auto created = CreateObject(ctx, object);
    if (created || !IsAlreadyExists(created.error())) return created;
    stored = object;
    got = (live_reader_ != nullptr ? live_reader_ : client_)->Get(ctx, key, stored);
    if (!got && IsNotFound(got.error())) {
      // Gone again since the create: the next pass starts afresh.
      return Err(Failed(ChangeSetEntry(object, "").subject, "get failed", got.error()));
    }
  }
  if (owner != nullptr) {
    if (!got) return Err(Failed(ChangeSetEntry(object, "").subject, "get failed", got.error()));
    if (!IsControlledBy(stored, *owner)) {
      std::string subject = ChangeSetEntry(stored, "").subject;
      std::string message = subject + " is already associated with a different object";
      return Err(Error::WithPayload(std::move(message), AlreadyAssociated{std::move(subject)}));
    }
  }
  return ApplyObject(ctx, object, got, stored);
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::CreateObject(const Context& ctx,
                                                                      const kube::Unstructured& object) {
  const std::string key = Applied::Key(object);
  kube::Unstructured created = object;
  if (auto r = client_->Create(ctx, created, {.field_manager = field_manager_}); !r) {
    applied_->Forget(key);
    if (IsAlreadyExists(r.error())) return Err(r.error());
    // The create answers what the dry-run would have: told in its words.
    return Err(DryRunError(object, ChangeSetEntry(object, "").subject, r.error()));
  }
  applied_->Remember(key, object, created);
  return ChangeSetEntry(object, kActionCreated);
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::ApplyObject(const Context& ctx,
                                                                     const kube::Unstructured& object,
                                                                     const Result<void>& got,
                                                                     const kube::Unstructured& stored) {
  const std::string subject = ChangeSetEntry(object, "").subject;

  const std::string key = Applied::Key(object);
  if (got && applied_->Unchanged(key, object, stored)) return ChangeSetEntry(object, kActionUnchanged);

  kube::Unstructured dry_run = object;
  runtime::PatchOptions dry_opts{.dry_run = true, .field_manager = field_manager_, .force = true};
  if (auto r = client_->Patch(ctx, dry_run, runtime::Patch::Apply(), dry_opts); !r) {
    return Err(DryRunError(object, subject, r.error()));
  }
  // A failed read leaves nothing to compare with: apply.
  if (got && !HasDrifted(stored, dry_run)) {
    applied_->Remember(key, object, stored);
    return ChangeSetEntry(object, kActionUnchanged);
  }

  kube::Unstructured applied = object;
  runtime::PatchOptions opts{.field_manager = field_manager_, .force = true};
  if (auto r = client_->Patch(ctx, applied, runtime::Patch::Apply(), opts); !r) {
    applied_->Forget(key);
    return Err(Failed(subject, "apply failed", r.error()));
  }
  applied_->Remember(key, object, applied);
  return ChangeSetEntry(object, kActionConfigured);
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::Delete(const Context& ctx, const kube::Unstructured& object,
                                                                const kube::Object* owner,
                                                                std::string_view propagation) {
  kube::Unstructured stored = object;
  return DeleteStored(ctx, stored, ChangeSetEntry(object, ""), owner, propagation);
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::DeleteObject(const Context& ctx, const kube::Object& object,
                                                                      const kube::Object* owner,
                                                                      std::string_view propagation) {
  std::unique_ptr<kube::Object> stored = object.Clone();
  return DeleteStored(ctx, *stored, ChangeSetEntryObject(object, ""), owner, propagation);
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::DeleteStored(const Context& ctx, kube::Object& stored,
                                                                      resourcemanager::ChangeSetEntry entry,
                                                                      const kube::Object* owner,
                                                                      std::string_view propagation) {
  const runtime::ObjectKey key = runtime::ObjectKeyFromObject(stored);
  auto with = [&entry](std::string_view action) {
    entry.action = std::string(action);
    return entry;
  };
  Result<void> got = client_->Get(ctx, key, stored);
  // A cache may not have seen an object written a moment ago.
  if (!got && IsNotFound(got.error()) && live_reader_ != nullptr) got = live_reader_->Get(ctx, key, stored);
  if (!got) {
    if (IsNotFound(got.error()) || errors::IsNoMatchError(got.error())) return with(kActionDeleted);
    return Err(Failed(entry.subject, "get failed", got.error()));
  }
  if (owner != nullptr && !IsControlledBy(stored, *owner)) return with(kActionUnchanged);
  if (stored.GetMetadata().deletion_timestamp.has_value()) return with(kActionConfigured);

  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&stored)) applied_->Forget(Applied::Key(*u));
  runtime::DeleteOptions opts{.propagation_policy = std::string(propagation)};
  if (auto r = client_->Delete(ctx, stored, opts); !r) {
    // Gone since a cache's read: what was asked is done.
    if (IsNotFound(r.error())) return with(kActionDeleted);
    return Err(Failed(entry.subject, "delete failed", r.error()));
  }

  if (deletion_check_delay_ > std::chrono::nanoseconds::zero()) {
    // An ended context cuts the pause short; the read below then reports it.
    (void)com::Sleep(ctx, deletion_check_delay_);
    if (auto r = client_->Get(ctx, key, stored); !r) {
      if (IsNotFound(r.error())) return with(kActionDeleted);
      return Err(Failed(entry.subject, "get failed", r.error()));
    }
  }
  return with(kActionConfigured);
}

}  // namespace mv::controllers::resourcemanager
