// ResourceManager is the one way controllers write the objects they derive
// from templates and instances. Apply writes a schemaless object by
// server-side apply under its field manager (creates one that is absent),
// after checking that an existing object of that name belongs to the same
// owner; Delete removes an object only when it belongs to the owner,
// optionally reading it again after a pause to tell whether it is gone. A
// write or delete after an owner check names the uid of the object checked,
// so a cache's old copy never leads it to another owner's object. Ownership is the controller reference of
// the "tzl-mv-meta/owner-references" annotation (controllers/eventhandler).
// Without an owner (the provisioning controller) both act without the check.
//
//   auto rm = resourcemanager::New(client, resourcemanager::kFieldManager, std::chrono::seconds(2));
//   auto entry = rm.Apply(ctx, engine_obj, &instance);
//   if (!entry) return Err(entry.error());   // "%s is already associated with a different object", ...
//   if (entry->action == resourcemanager::kActionCreated) ...
//
// Every outcome is a change-set entry. Failures come back wrapped with the
// subject ("Kind/namespace/name") and stay testable for their kind (not
// found, conflict, invalid ...); nothing is retried here.
//
// Built once per controller and used by its single worker: it keeps no
// mutable state and takes no locks. The delete re-check blocks the caller
// for the delay. Borrows the client, which must outlive it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apis/meta/group_version.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/unstructured.h"

namespace mv::controllers::resourcemanager {

// The field manager of every ResourceManager in the system.
inline constexpr std::string_view kFieldManager = "maravels-operator";

inline constexpr std::string_view kActionCreated = "created";
inline constexpr std::string_view kActionConfigured = "configured";
inline constexpr std::string_view kActionUnchanged = "unchanged";
inline constexpr std::string_view kActionDeleted = "deleted";

// The identity of an object in a change set.
struct ObjMetadata {
  std::string namespace_;
  std::string name;
  meta::GroupKind group_kind;
  bool operator==(const ObjMetadata&) const = default;
};

// One change: the object, its "group/version" (the version alone for the
// core group), the subject ("Kind/namespace/name", or "Kind/name" without a
// namespace) and the action (kAction*).
struct ChangeSetEntry {
  ObjMetadata object_metadata;
  std::string group_version;
  std::string subject;
  std::string action;
  bool operator==(const ChangeSetEntry&) const = default;
};

// "subject action", as change sets are logged.
inline std::string ChangeSetText(const ChangeSetEntry& entry) { return entry.subject + " " + entry.action; }

// Apply's refusal of a stored object its owner does not control (another's,
// or nobody's): recognised by its kind, also through wrapping.
struct AlreadyAssociated {
  std::string subject;
};
bool IsAlreadyAssociated(const Error& err);

class ResourceManager {
 public:
  // A delay of zero or less means no re-check after a delete.
  ResourceManager(runtime::Client& client, std::string field_manager, std::chrono::nanoseconds deletion_check_delay);

  // Reads the stored object of the same kind, namespace and name. An object
  // the read finds absent is created by a forced apply under the field
  // manager that names a uid no object has, so the server refuses it when
  // an object of that name is there: "created", or the failure in the
  // dry-run's words below. A read may lag behind the server (a cache), so a
  // create that meets an object reads it again (through the live reader when
  // set) and goes on as for a stored one. With an owner: a read failure
  // other than not-found fails with "%s get failed, error: %w"; a stored
  // object that the owner does not control fails with "%s is already
  // associated with a different object" (AlreadyAssociated) and nothing is
  // written (with a live reader, only when the API server's copy says so
  // too). Every write to a stored object the owner controls names its uid:
  // one that has gone since the read and been replaced under its name is
  // not written; the replacement, read live, is refused as another's, or
  // the apply fails as a conflict (retried) when it is the owner's. Then
  // (and at once without an owner) applies the stored object:
  // - when the stored object's managed fields hold an "Update" entry of the
  //   field manager (a POST by an earlier version), its fields are first
  //   moved to the manager's "Apply" entry (a Secret's data and annotations
  //   the content does not name stay where they are), so that a field the
  //   content no longer has is removed as for an object the manager created;
  // - a server-side dry-run apply with forced ownership; its failure reads
  //   "%s namespace not specified, error: %w" when the server answers
  //   not-found; for a Secret "%s <reason in lower case>, error: secret is
  //   immutable" (or "... data values must be of type string"); otherwise
  //   "%s dry-run failed, reason: <reason>, error: %w" (", reason: ..." left
  //   out without a reason; "FieldManagerConflict" when the server names it);
  // - "unchanged" when the dry-run result equals the stored object;
  // - else a real forced apply ("%s apply failed, error: %w"), "configured".
  // The dry-run is left out for an object this manager created, applied or
  // found unchanged before with the same content, stored as it was then
  // (status, versions and timestamps aside): "unchanged" without a request.
  [[nodiscard]] Result<resourcemanager::ChangeSetEntry> Apply(const Context& ctx, const kube::Unstructured& object,
                                                              const kube::Object* owner);

  // Reads the stored object (with an owner, through the live reader when
  // set: a cache may still show the owner's object after another has taken
  // its name): absent, or of a kind the cluster does not serve, gives
  // "deleted"; another read failure "%s get failed, error: %w".
  // With an owner that does not control it: "unchanged", nothing deleted.
  // Already being deleted: "configured", no second request. Otherwise
  // deletes it with `propagation` ("Foreground", "Background"; "" for the
  // kind's default; failure "%s delete failed, error: %w", but "deleted"
  // when the object went since the read), with an owner only as the object
  // of the uid read (a precondition: one made since under its name stays,
  // and the answer is "deleted"), and, with a
  // positive delay, sleeps that long and reads again: gone (or another
  // object of its name) "deleted", still there "configured", a read failure
  // "%s get failed, error: %w". Without a delay the result is "configured",
  // which callers take as "not gone yet".
  [[nodiscard]] Result<resourcemanager::ChangeSetEntry> Delete(const Context& ctx, const kube::Unstructured& object,
                                                               const kube::Object* owner, std::string_view propagation);

  // Delete for a typed object (read into a copy of it); entries and subjects
  // come from ChangeSetEntryObject.
  [[nodiscard]] Result<resourcemanager::ChangeSetEntry> DeleteObject(const Context& ctx, const kube::Object& object,
                                                                     const kube::Object* owner,
                                                                     std::string_view propagation);

  // An entry from a schemaless object's content.
  static resourcemanager::ChangeSetEntry ChangeSetEntry(const kube::Unstructured& object, std::string_view action);
  // An entry from a typed object: namespace and name from its metadata,
  // group, version and kind from its own kind accessor (empty when its type
  // metadata is empty and its kind is not fixed).
  static resourcemanager::ChangeSetEntry ChangeSetEntryObject(const kube::Object& object, std::string_view action);

  // Delete reads an owner's object, and confirms a "not found" of the
  // client (a cache that may lag behind the writes just made), and Apply a
  // stored object the owner does not control, one its create met or one a
  // guarded write found replaced, with `reader` (the API server's), which
  // must outlive this. Set before use.
  void SetLiveReader(runtime::Client& reader) { live_reader_ = &reader; }

  const std::string& field_manager() const { return field_manager_; }
  std::chrono::nanoseconds deletion_check_delay() const { return deletion_check_delay_; }

 private:
  // The API server's reader when one is set, else the client.
  runtime::Client& Live() const;
  // The refusal (AlreadyAssociated) of a stored object `owner` does not control.
  static Result<void> Owned(const kube::Unstructured& stored, const kube::Object& owner);
  // The create of an object the read found absent: an apply that the
  // server refuses when an object of its name is there after all.
  Result<resourcemanager::ChangeSetEntry> CreateObject(const Context& ctx, const kube::Unstructured& object);
  // Moves what the field manager's "Update" entry of `stored` holds (a POST
  // of an earlier version) to its "Apply" entry, as a write naming the uid
  // and resourceVersion read; `stored` becomes what the server returned.
  // Nothing is sent when there is no such entry.
  Result<void> FoldUpdates(const Context& ctx, const kube::Unstructured& object, kube::Unstructured& stored);
  // The server-side apply of a stored object, without the owner check; `got`
  // and `read` are the read of it (a failed read: applied without the
  // comparison).
  Result<resourcemanager::ChangeSetEntry> ApplyObject(const Context& ctx, const kube::Unstructured& object,
                                                      const Result<void>& got, const kube::Unstructured& read);
  // Delete's steps on `stored` (a copy of the caller's object, filled here);
  // `entry` names the object, its action is set here.
  Result<resourcemanager::ChangeSetEntry> DeleteStored(const Context& ctx, kube::Object& stored,
                                                       resourcemanager::ChangeSetEntry entry,
                                                       const kube::Object* owner, std::string_view propagation);

  // What an apply of the same content would give: the content applied and
  // the stored object it left (or was found equal to), by object, as
  // hashes. Shared by copies of the manager; does its own locking.
  class Applied {
   public:
    static std::string Key(const kube::Unstructured& object);
    // True when `content` was applied last and `stored` is still what it gave.
    bool Unchanged(const std::string& key, const kube::Unstructured& object, const kube::Unstructured& stored) const;
    void Remember(const std::string& key, const kube::Unstructured& object, const kube::Unstructured& stored);
    void Forget(const std::string& key);

   private:
    struct Entry {
      size_t content = 0;
      size_t stored = 0;
    };
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;  // guarded by mu_
  };

  runtime::Client* client_;  // constant after construction; borrowed
  std::shared_ptr<Applied> applied_ = std::make_shared<Applied>();
  runtime::Client* live_reader_ = nullptr;  // borrowed; may be null
  std::string field_manager_;
  std::chrono::nanoseconds deletion_check_delay_;
};

// A ResourceManager over `client` (which must outlive it).
ResourceManager New(runtime::Client& client, std::string field_manager, std::chrono::nanoseconds deletion_check_delay);

}  // namespace mv::controllers::resourcemanager
