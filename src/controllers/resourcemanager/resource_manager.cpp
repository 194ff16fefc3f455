#include "controllers/resourcemanager/resource_manager.h"

#include <algorithm>
#include <functional>
#include <optional>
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
// in it is ignored (the server keeps its own), and so is the uid a guarded
// write names.
size_t ContentHash(const kube::Unstructured& object) {
  const nlohmann::json& content = object.Content();
  auto md = content.find("metadata");
  if (md == content.end() || !md->is_object() || (!md->contains("creationTimestamp") && !md->contains("uid"))) {
    return std::hash<std::string>{}(content.dump());
  }
  nlohmann::json out = content;
  out["metadata"].erase("creationTimestamp");
  out["metadata"].erase("uid");
  return std::hash<std::string>{}(out.dump());
}

// A uid no stored object has (the server gives every object its own): an
// apply naming it creates the object when its name is free, and is refused
// when an object of that name is there, which a cache may not show yet.
constexpr std::string_view kNoObjectUid = "00000000-0000-0000-0000-000000000000";

// The server's refusal of a write whose uid is not the stored object's: the
// object of its name is another one (a PUT's precondition, 409, or a
// patch's immutable field, 422).
bool UidRefused(const Error& err) {
  const KubeStatus* status = AsStatus(err);
  if (status == nullptr) return false;
  if (status->details) {
    for (const auto& cause : status->details->causes) {
      if (cause.field == "metadata.uid") return true;
    }
  }
  return status->code == 409 && status->message.find("UID in precondition") != std::string::npos;
}

// `object` naming the object of `uid` as the one it is for: the API server
// refuses the write when the object of its name is another one now.
kube::Unstructured Naming(const kube::Unstructured& object, std::string_view uid) {
  kube::Unstructured out = object;
  out.GetMetadata().uid = std::string(uid);
  return out;
}

// Adds the field set `from` to `into` (both fieldsV1 tries).
void AddFields(nlohmann::json& into, const nlohmann::json& from) {
  if (!into.is_object()) into = nlohmann::json::object();
  for (const auto& [k, v] : from.items()) {
    auto it = into.find(k);
    if (it == into.end()) {
      into[k] = v;
    } else if (v.is_object()) {
      AddFields(*it, v);
    }
  }
}

bool IsOwnEntry(const nlohmann::json& e, std::string_view manager, std::string_view operation) {
  return e.is_object() && e.value("manager", "") == manager && e.value("operation", "") == operation &&
         e.value("subresource", "").empty();
}

// The managed fields of `stored` with the fields of the manager's "Update"
// entry (a create by POST, by an earlier version) moved to its "Apply"
// entry, so that the manager's next apply owns them as if it had applied
// them and removes any it no longer applies. Two kinds of field stay in the
// Update entry, as an apply of `object` would never have owned them: a
// Secret's data (the payload, given once as stringData and then dropped from
// the content) and annotations the content does not name (those the
// operator's own updates stamp). Null when there is no such entry.
std::optional<nlohmann::json> FoldedFields(const kube::Unstructured& stored, const kube::Unstructured& object,
                                           std::string_view manager) {
  const nlohmann::json& md = stored.Content().value("metadata", nlohmann::json::object());
  auto list = md.find("managedFields");
  if (list == md.end() || !list->is_array()) return std::nullopt;
  auto update = std::find_if(list->begin(), list->end(), [&](const nlohmann::json& e) {
    return IsOwnEntry(e, manager, meta::kManagedFieldsOperationUpdate);
  });
  if (update == list->end()) return std::nullopt;

  nlohmann::json moved = update->value("fieldsV1", nlohmann::json::object());
  nlohmann::json kept = nlohmann::json::object();
  if (object.GetKind() == "Secret" && moved.contains("f:data")) {
    kept["f:data"] = moved["f:data"];
    moved.erase("f:data");
  }
  if (auto meta = moved.find("f:metadata"); meta != moved.end() && meta->contains("f:annotations")) {
    nlohmann::json& annotations = (*meta)["f:annotations"];
    const auto& named = object.GetMetadata().annotations;
    for (auto it = annotations.begin(); it != annotations.end();) {
      if (it.key().starts_with("f:") && !named.contains(it.key().substr(2))) {
        kept["f:metadata"]["f:annotations"][it.key()] = *it;
        it = annotations.erase(it);
      } else {
        ++it;
      }
    }
  }

  nlohmann::json out = nlohmann::json::array();
  bool applied = false;
  for (const nlohmann::json& e : *list) {
    if (&e == &*update) {
      if (!kept.empty()) {
        nlohmann::json rest = e;
        rest["fieldsV1"] = kept;
        out.push_back(std::move(rest));
      }
      continue;
    }
    nlohmann::json next = e;
    if (IsOwnEntry(e, manager, meta::kManagedFieldsOperationApply)) {
      applied = true;
      AddFields(next["fieldsV1"], moved);
    }
    out.push_back(std::move(next));
  }
  if (!applied) {
    nlohmann::json entry = *update;
    entry["operation"] = std::string(meta::kManagedFieldsOperationApply);
    entry["fieldsV1"] = moved;
    out.push_back(std::move(entry));
  }
  return out;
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

runtime::Client& ResourceManager::Live() const { return live_reader_ != nullptr ? *live_reader_ : *client_; }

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
    if (created || !UidRefused(created.error())) return created;
    stored = object;
    got = Live().Get(ctx, key, stored);
    if (!got && IsNotFound(got.error())) {
      // Gone again since the create: the next pass starts afresh.
      return Err(Failed(ChangeSetEntry(object, "").subject, "get failed", got.error()));
    }
  }
  if (owner == nullptr) return ApplyObject(ctx, object, got, stored);

  if (!got) return Err(Failed(ChangeSetEntry(object, "").subject, "get failed", got.error()));
  if (auto r = Owned(stored, *owner); !r) return Err(r.error());
  // Written only as a write to the object just checked: should it have gone
  // since (a cache's copy), and another taken its name, the server refuses.
  const std::string uid = stored.GetMetadata().uid;
  auto applied = ApplyObject(ctx, Naming(object, uid), got, stored);
  if (applied || !UidRefused(applied.error())) return applied;
  // The answer of the object there now, when it is not the one checked.
  kube::Unstructured now = object;
  if (auto r = Live().Get(ctx, key, now); !r || now.GetMetadata().uid == uid) return applied;
  if (auto r = Owned(now, *owner); !r) return Err(r.error());
  return Err(Failed(ChangeSetEntry(object, "").subject, "apply failed",
                    NewConflict(object.GetKind(), object.GetName(), "the object was replaced since it was read")));
}

Result<void> ResourceManager::Owned(const kube::Unstructured& stored, const kube::Object& owner) {
  if (IsControlledBy(stored, owner)) return {};
  std::string subject = ChangeSetEntry(stored, "").subject;
  std::string message = subject + " is already associated with a different object";
  return Err(Error::WithPayload(std::move(message), AlreadyAssociated{std::move(subject)}));
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::CreateObject(const Context& ctx,
                                                                      const kube::Unstructured& object) {
  // An apply, so that the manager owns what it wrote as by its later
  // applies (a POST's fields would stay when they are dropped), naming a
  // uid no object has, so that it never writes over one it has not seen.
  const std::string key = Applied::Key(object);
  kube::Unstructured created = Naming(object, kNoObjectUid);
  runtime::PatchOptions opts{.field_manager = field_manager_, .force = true};
  if (auto r = client_->Patch(ctx, created, runtime::Patch::Apply(), opts); !r) {
    applied_->Forget(key);
    if (UidRefused(r.error())) return Err(r.error());
    // The create answers what the dry-run would have: told in its words.
    return Err(DryRunError(object, ChangeSetEntry(object, "").subject, r.error()));
  }
  applied_->Remember(key, object, created);
  return ChangeSetEntry(object, kActionCreated);
}

Result<void> ResourceManager::FoldUpdates(const Context& ctx, const kube::Unstructured& object,
                                          kube::Unstructured& stored) {
  std::optional<nlohmann::json> fields = FoldedFields(stored, object, field_manager_);
  if (!fields) return {};
  // Only as a write to the object read, as it was read.
  const nlohmann::json patch = {{"metadata",
                                 {{"uid", stored.GetMetadata().uid},
                                  {"resourceVersion", stored.GetMetadata().resource_version},
                                  {"managedFields", std::move(*fields)}}}};
  kube::Unstructured folded = stored;
  if (auto r = client_->Patch(ctx, folded, runtime::Patch::Raw(runtime::PatchType::kMerge, patch.dump()),
                              {.field_manager = field_manager_});
      !r) {
    return Err(r.error());
  }
  stored = std::move(folded);
  return {};
}

Result<resourcemanager::ChangeSetEntry> ResourceManager::ApplyObject(const Context& ctx,
                                                                     const kube::Unstructured& object,
                                                                     const Result<void>& got,
                                                                     const kube::Unstructured& read) {
  const std::string subject = ChangeSetEntry(object, "").subject;

  const std::string key = Applied::Key(object);
  if (got && applied_->Unchanged(key, object, read)) return ChangeSetEntry(object, kActionUnchanged);

  kube::Unstructured stored = read;
  if (got) {
    if (auto r = FoldUpdates(ctx, object, stored); !r) return Err(Failed(subject, "apply failed", r.error()));
  }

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
  // An owner's check is made on the API server's copy: a cache may still
  // show the owner's object after it went and another took its name.
  Result<void> got = (owner != nullptr ? Live() : *client_).Get(ctx, key, stored);
  // A cache may not have seen an object written a moment ago.
  if (!got && IsNotFound(got.error()) && owner == nullptr && live_reader_ != nullptr) {
    got = live_reader_->Get(ctx, key, stored);
  }
  if (!got) {
    if (IsNotFound(got.error()) || errors::IsNoMatchError(got.error())) return with(kActionDeleted);
    return Err(Failed(entry.subject, "get failed", got.error()));
  }
  if (owner != nullptr && !IsControlledBy(stored, *owner)) return with(kActionUnchanged);
  if (stored.GetMetadata().deletion_timestamp.has_value()) return with(kActionConfigured);

  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&stored)) applied_->Forget(Applied::Key(*u));
  const std::string uid = stored.GetMetadata().uid;
  runtime::DeleteOptions opts{.propagation_policy = std::string(propagation)};
  // Only the object checked is deleted, never one made since under its name.
  if (owner != nullptr) opts.preconditions.uid = uid;
  if (auto r = client_->Delete(ctx, stored, opts); !r) {
    // Gone since the read: what was asked is done (a conflict: the object of
    // its name now is another one).
    if (IsNotFound(r.error()) || (owner != nullptr && IsConflict(r.error()))) return with(kActionDeleted);
    return Err(Failed(entry.subject, "delete failed", r.error()));
  }

  if (deletion_check_delay_ > std::chrono::nanoseconds::zero()) {
    // An ended context cuts the pause short; the read below then reports it.
    (void)com::Sleep(ctx, deletion_check_delay_);
    if (auto r = client_->Get(ctx, key, stored); !r) {
      if (IsNotFound(r.error())) return with(kActionDeleted);
      return Err(Failed(entry.subject, "get failed", r.error()));
    }
    if (stored.GetMetadata().uid != uid) return with(kActionDeleted);
  }
  return with(kActionConfigured);
}

}  // namespace mv::controllers::resourcemanager
