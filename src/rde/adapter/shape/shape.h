// The steps the kind adapters are built from: type guard, scoped list,
// conversion with read-side views, the access-grant cache, the create's
// existence check and the hash-checked update, with the member classes the
// lists and writes lend to: the holders of shared names and the duplicate
// clean-up (name_holders.h), full forms (full_forms.h), the sweep for the
// leftovers of late creates (leftover_sweep.h) and the current watch
// (current_watch.h). A kind adapter derives from Base, names its kind once
// (KindOf, kind.h) and composes these steps in its five operations; each
// step's texts and errors are the same for every kind.
//
//   class Client final : public shape::Base {
//    public:
//     Client(...) : Base(shape::KindOf<MVConfig>(MVConfigGVK, "mvConfig", ""), rdecli, interval) {
//       holders_.SplitNamesakes(/*fixed_namespace=*/true);
//     }
//     Result<std::unique_ptr<List>> List(const Context& ctx, const ListOptions&) override {
//       return ListConverted(ctx, {});   // resolved entities, converted, no views
//     }
//     ...
//   };
//
// Writes of platform errors go through FromTZLError with Access::kWrite, so
// a refused write is Forbidden and a stale ETag (412) a Conflict. A Base is
// safe for concurrent use: each member class does its own locking.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/group_version.h"
#include "com/duration.h"
#include "com/log/content_faults.h"
#include "com/log/logger.h"
#include "informer/cache/list.h"
#include "rde/adapter/adapter.h"
#include "rde/adapter/admission/admission.h"
#include "rde/adapter/shape/condition_writer.h"
#include "rde/adapter/shape/current_watch.h"
#include "rde/adapter/shape/full_forms.h"
#include "rde/adapter/shape/holders.h"
#include "rde/adapter/shape/holdings.h"
#include "rde/adapter/shape/kind.h"
#include "rde/adapter/shape/leadership.h"
#include "rde/adapter/shape/leftover_sweep.h"
#include "rde/adapter/shape/tables.h"
#include "rde/adapter/shape/name_holders.h"
#include "rde/adapter/steps.h"
#include "rde/adapter/watcher/watcher.h"
#include "rde/client/bad_entities.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::shape {

using client::AccessControl;
using client::DefinedEntity;
using informer::cache::ObjectPtr;

// The reasons of the condition told to an entity the operator cannot serve
// (Base::Decode).
inline constexpr std::string_view kReasonInvalidContent = "InvalidContent";
inline constexpr std::string_view kReasonUnsupportedEntityType = "UnsupportedEntityType";

// The scope filters of lists.
tzlclient::FilterMap ClusterScope(std::string_view cluster_id);
tzlclient::FilterMap InfraScope(std::string_view infra_id);

// Entity id -> grants, least recently used out beyond `capacity`; entries
// expire 10 to 20 minutes (a random whole number of minutes) after they
// were stored. An expired entry is read again, but kept until that read
// succeeds: one entity whose grants cannot be read for a while must not
// stop every list that needs them. Safe for concurrent use.
class ACLCache {
 public:
  using Loader = std::function<Result<std::vector<AccessControl>>()>;
  // One look-up.
  struct Read {
    // Cached, read now, or, when the read failed, the grants last read;
    // none when a failed entity's grants never were read.
    std::optional<std::vector<AccessControl>> grants;
    // The failure of this read; none when the grants are current.
    std::optional<Error> failed;
    // The entity's reads failed now after they had not, or succeeded now
    // after they had failed: what the caller logs once.
    bool turned = false;
  };
  explicit ACLCache(size_t capacity = 10000) : capacity_(capacity) {}
  // `afresh`: read even when the cached grants have not expired. Fails only
  // when the expiry cannot be drawn.
  [[nodiscard]] Result<Read> Get(const std::string& id, const Loader& load, bool afresh = false);

 private:
  struct Entry {
    std::string id;
    std::optional<std::vector<AccessControl>> grants;  // none: never read
    std::chrono::steady_clock::time_point expires;
    bool failed = false;  // the last read failed
  };
  // Moves `e` to the front as the entry of its id, then evicts beyond
  // capacity. Under mu_.
  void Store(Entry e);
  const size_t capacity_;
  std::mutex mu_;  // guards the fields below
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Which read-only view of grants the conversion applies.
enum class View { kNone, kFullControlUsers, kPublishedOrgs };

// What a conversion does with an entity whose grants cannot be read and
// never were: leave it out (a list: nobody holds it yet) or keep it without
// the view (an object already handed out, or about to be pushed).
enum class Unread { kLeaveOut, kKeep };

// The current infrastructure id of the provider role; empty until known.
using InfraIDFunc = std::function<std::string()>;

// The list of a kind (Base::ListConverted): the resolved entities within
// `scope`, same-named ones split when the kind splits namesakes
// (KeepHolders) with the duplicate clean-up, those marked deleted without a
// finalizer deleted (DropDeleted), then those that hold the `things` they
// want, as the kind's `convert` makes them objects.
struct ListSteps {
  // The objects the entities kept are handed out as, in their order.
  using ConvertAll =
      std::function<Result<std::vector<ObjectPtr>>(const Context&, const std::vector<DefinedEntity>&)>;

  tzlclient::FilterMap scope;
  // Where the default conversion places each object (empty: the stored
  // namespace).
  std::string ns;
  // When set, only the entities it takes, which it decides by the
  // platform's record (owner, organisation): a kind only its writer
  // creates. The others are told so (NotOursNote) and left out.
  std::function<bool(const DefinedEntity&)> written_by;
  Things things;
  // The kind's conversion; unset: each entity without read-side views,
  // placed in `ns` (Base::Convert).
  ConvertAll convert;
};

// What an entity that the adapter leaves alone is told in its status: a
// namesake marked "tzl-mv-meta/conflict", another user's entity of a kind
// only the operator creates, a configuration of what another one holds.
meta::Condition NotOursNote(const std::string& kind);
// Whether the platform records `e` as of the organisation "System": the
// provider's, which no tenant's entity is.
bool OfTheProvider(const DefinedEntity& e);

// The shared steps of every kind adapter. Base itself holds what a kind is
// (its Kind, client, logger) and the steps of its five operations: the list,
// the conversion with its read-side views (the grant cache), the create,
// the checked update and the delete. The concerns with state of their own
// are member classes, each owning its state and lock, which Base lends its
// steps to: the holders of names and things (holders_), the full forms of
// a kind whose lists mask secrets (full_forms_), the sweep for leftovers of
// late creates (leftovers_) and the current watch (watch_).
//
// Lock order: no member class calls another while it holds its own lock,
// so no two of their locks are held together (ConditionWriter reads full
// forms through FullForms::Task with its own lock let go). The one nesting
// is of a watcher's own locks under CurrentWatch's (its Stop and Notify).
class Base : public UnimplementedClient {
 public:
  const Kind& kind() const { return kind_; }
  // How often the lists look for the leftovers of late creates, and for
  // holders gone from the lists (kLeftoverInterval by default); zero: on
  // every list.
  void SetLeftoverIntervalForTest(Duration every);

  // adapter::Client, as the informer's lister: ListObjects, and what it
  // gives is handed to the current watch as the list its consumer now holds
  // (watcher::Watcher::Seed), so that the watch's next poll is compared
  // with it. The adapter's own lists (its watch's polls, the creates'
  // existence checks) call ListObjects.
  //
  // A kind with a full form (FullForms::Set) hands the informer full forms
  // only: the masked listed copy reads as "no secrets", a real value. The
  // fetches run side by side and end by a deadline well inside the caches'
  // sync limit (watcher::DecryptEach). An object whose fetch fails, is cut
  // off or is still under way (FullForms::Task) is the last full form handed
  // over of the same entity, or else held back (logged once; the watch
  // reports it once its fetch ends); one being deleted is handed over all
  // the same (FullForms::Fetch).
  Result<std::unique_ptr<informer::cache::List>> List(const Context& ctx,
                                                      const informer::cache::ListOptions& opts) final;

  // The durable records of who holds a name (NameHolders::KeepHolders), and
  // of what else the kind's entities may hold. Without, every list decides
  // anew by the creation timestamps. Set once, before the first list.
  void SetHolders(std::shared_ptr<HolderStore> store);
  // Lets the operator's cluster objects seed the record of a name that
  // several entities share and nobody holds yet (a cluster that ran before
  // records existed): `objects` are those an entity of this kind has under
  // its name, `records` reads their controller records. They also keep the
  // duplicate clean-up from deleting an entity they record. Set once,
  // before the first list.
  void SetNameRecords(std::shared_ptr<const ClusterRecords> records, NamedObjectsFunc objects);
  // Whether this process writes what its lists decide (Leadership): the
  // notes, the duplicate clean-up, the deletion of entities marked deleted.
  // The holder store given to SetHolders is gated apart (LeaderOnlyStore).
  // None: it always does. Set once, before the first list.
  void SetLeadership(std::shared_ptr<const Leadership> leadership);
  // The leader's upkeep beside the polls, called every second or so from
  // one task: a few of the content faults the lists met told
  // (ConditionWriter::TellQueued), the leftover sweep (at most once per
  // leftover interval) and one look at a holder gone from the lists
  // (NameHolders::CheckGone), so no poll waits on any and their requests
  // are spread out.
  void Sweep(const Context& ctx);
  // This process has just been elected: its lists decide what they held
  // back, at once rather than at the next poll.
  void Elected() { Nudge(); }

 protected:
  // The kind's objects as the platform holds them now.
  [[nodiscard]] virtual Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) = 0;

  Base(Kind kind, client::Client& rdecli, Duration watch_interval);

  // An error for an object of another type than the kind's.
  [[nodiscard]] Result<void> TypeGuard(const kube::Object& obj) const;

  // The resolved entities of the list type within `scope` (the tenants' own
  // unresolved entities cost a poll nothing); a platform error converted
  // (FromTZLError). What it resolved is offered to the leftover sweep (Sweep).
  [[nodiscard]] Result<std::vector<DefinedEntity>> ListEntities(const Context& ctx, tzlclient::FilterMap scope);
  // As the API server deletes an object being deleted once its last
  // finalizer goes: of the entities a list serves (the holders of their
  // names; a namesake's deletion is the holders' clean-up), one whose
  // content carries a deletion mark and no finalizer (a kind whose
  // controller keeps none, or a tenant's write that dropped the last one)
  // is deleted, its name released, "Deleted entity" logged, and left out;
  // nothing else would ever end its mark. One whose delete is refused stays
  // for the next list, logged once per mark.
  void DropDeleted(const Context& ctx, std::vector<DefinedEntity>& served);
  // The cluster objects `e` names in its own content that may record it as
  // their controller (an instance's additional resources); none by default.
  virtual std::vector<kube::Unstructured> ContentObjects(const DefinedEntity&) const { return {}; }
  // The content as a typed object; nullptr when the operator cannot serve
  // it: content that does not convert, or an entity under another version of
  // the kind's type than the one it writes, whose every write the platform
  // would refuse. Either is a content fault (Refuse, with
  // kReasonInvalidContent or kReasonUnsupportedEntityType), so a tenant's
  // content cannot fill the error log. Only entities given out are decoded:
  // a note that one was left alone, or a refusal the adapter told (its mark,
  // "tzl-mv-meta/refused"), is not in the object, and is removed from its
  // content once (ConditionWriter::Remove); the controller's own conditions
  // stay.
  std::unique_ptr<kube::Object> Decode(const Context& ctx, const DefinedEntity& e) const;
  // Whether `e` is under another version of the kind's type than the one it
  // writes (RefusedType: and if so refused, kReasonUnsupportedEntityType).
  bool OfOtherType(const DefinedEntity& e) const;
  // Whether the content carries the mark of a refusal told for `reason`
  // (Refuse).
  static bool Told(const DefinedEntity& e, std::string_view reason);
  bool RefusedType(const Context& ctx, const DefinedEntity& e) const;
  // The content fault `err` of `e`: logged as `msg` once per content, and
  // told in its status (a "ReconcileSucceeded" condition, false, `reason`,
  // marked "tzl-mv-meta/refused") off the caller's path, by Sweep
  // (ConditionWriter::Queue).
  void Refuse(const Context& ctx, const DefinedEntity& e, const Error& err, std::string_view msg,
              std::string_view reason) const;
  // Decode, the view of the entity's grants (ApplyView with `unread`; a
  // view that could not be applied as read sets `*view_failed`), then
  // ApplyDefaults with `ns`. Null object for content that does not convert,
  // or that ApplyView leaves out.
  [[nodiscard]] Result<std::unique_ptr<kube::Object>> Convert(const Context& ctx, const DefinedEntity& e, View view,
                                                              std::string_view ns, Unread unread = Unread::kLeaveOut,
                                                              bool* view_failed = nullptr);
  // Applies `view` of e's grants to `obj`, read through the cache (`afresh`:
  // past it). One entity whose grants cannot be read stops no list; its
  // failure is logged once, and once more when they are read again. Grants
  // never read: as `unread` says (false: left out). Read before:
  // - full-control users decide who may restore from the object, another
  //   owner's data: only current grants give that access, so the object is
  //   kept without the view, nor the content's own value of it (a restore
  //   from it waits);
  // - published organisations decide which organisations are bound to the
  //   object: the grants last read are used, so no binding is made or
  //   removed on a read that says nothing.
  // `*failed` (when given) is set when the view is not made of current
  // grants. Fails only when the cache does.
  [[nodiscard]] Result<bool> ApplyView(const Context& ctx, kube::Object& obj, const DefinedEntity& e, View view,
                                       bool afresh, Unread unread, bool* failed = nullptr);
  std::unique_ptr<informer::cache::List> MakeList(std::vector<ObjectPtr> items) const;
  [[nodiscard]] Result<std::unique_ptr<informer::cache::List>> ListConverted(const Context& ctx, ListSteps steps);
  // One entity as the object a list or a write hands out; a null object:
  // none to hand out.
  using ConvertFunc = std::function<Result<std::unique_ptr<kube::Object>>(const Context&, const DefinedEntity&)>;
  // A list's conversion (ListSteps::convert) of each entity by `one`: an
  // entity it makes no object of is left out, its first failure fails the
  // list.
  static ListSteps::ConvertAll Each(ConvertFunc one);

  // Stops the current watcher and starts a new one over ListObjects (its
  // baseline taken before it returns), reporting full forms when the kind
  // has them.
  [[nodiscard]] Result<std::unique_ptr<informer::cache::WatchInterface>> StartWatch(const Context& ctx);
  // To the current watcher, if any. A pushed object holds its name
  // (NameHolders::KeepHolders) until it is pushed as deleted or a list lets
  // it go.
  void Push(const kube::Object& obj, bool deleted) { watch_.Push(obj, deleted); }
  void Nudge() { watch_.Nudge(); }

  // The object's JSON as entity content.
  [[nodiscard]] Result<nlohmann::json> Content(const kube::Object& obj) const;
  // AlreadyExists when `listed` holds an object of obj's namespace and name,
  // unless that object is the entity an earlier try of `key` made (its
  // create key, and the session's user as its owner by the platform's
  // record) while this create hands the entity to `owner`, another user:
  // that try's hand-over was cut short after its create, and the create
  // (CreateEntity) takes it up and finishes it.
  [[nodiscard]] Result<void> CheckAbsent(const kube::Object& obj, const informer::cache::List& listed,
                                         const client::CreateKey* key = nullptr, const std::string& owner = "") const;
  // The status error of a platform failure of this kind.
  Error TZLError(std::string_view id, std::string_view name, const Error& err, Access access) const {
    return FromTZLError(kind_.gvk.GroupKind(), id, name, err, access);
  }

  // Hash-checked update: reads the entity, refuses (Conflict, the stored
  // state pushed) when its content's hash is not the object's
  // "tzl-mv-meta/object-hash", else stores the object under the read's ETag
  // (a change in between makes it a Conflict too) and pushes what was
  // stored. `convert` turns an entity into the pushed object.
  [[nodiscard]] Result<void> HashCheckedUpdate(const Context& ctx, kube::Object& obj, const ConvertFunc& convert);
  // The same check and write, but the object is stored exactly as given (no
  // SetMeta), and the watcher is nudged after the write and before a
  // conflict is answered instead of being pushed to.
  [[nodiscard]] Result<void> NudgingUpdate(const Context& ctx, kube::Object& obj);
  // The key of the create of `name` within `scope` (the kind's list
  // filters) into the organisation of `org_id` (empty: the session's), made
  // for the object whose uid is `made_for` (empty: none); its token is a
  // function of all of them and the session's user (client::CreateTokenFor),
  // the same after a restart.
  client::CreateKey CreateKeyFor(const std::string& name, tzlclient::FilterMap scope, const std::string& made_for,
                                 const std::string& org_id = "") const;
  // Creates and resolves the entity of key.name with `content` (the kind's
  // write type) once across tries: an entity an earlier try of `key` left in
  // the organisation of `org_id` (the key's) is taken up instead of a new one
  // (client::CreateOnceAndResolveDefinedEntity). For a kind that splits
  // namesakes the name is claimed under the key before the platform's
  // create and bound to the entity once it is made; a name that is no name
  // for cluster objects is Invalid, nothing claimed. A name another holds
  // makes it this kind's AlreadyExists; a namesake posted without holding
  // it does not (the lists mark it), except for a kind whose names are not
  // recorded, where any namesake that is no try of this create does. The
  // record or the platform's refusal as this kind's error.
  [[nodiscard]] Result<DefinedEntity> CreateOnce(const Context& ctx, const client::CreateKey& key,
                                                 nlohmann::json content, const std::string& org_id = "");
  // CreateOnce, then hands the entity to `owner` when that is a user other
  // than the session's (HandsOver). A try whose hand-over was cut short is
  // found by CreateOnce and handed over now. The created record (with the
  // new owner); a hand-over the platform refuses is a wait (runtime::WaitError).
  [[nodiscard]] Result<DefinedEntity> CreateEntity(const Context& ctx, const client::CreateKey& key,
                                                   nlohmann::json content, const std::string& owner);
  // Whether a create for `owner` hands its entity over.
  bool HandsOver(const std::string& owner) const { return !owner.empty() && owner != rdecli_.User().ID; }
  // Whether `latest` is still the entity `obj` was read from: a Conflict
  // when its content's hash is not the object's "tzl-mv-meta/object-hash",
  // or when the platform now records an owner other than the one the object
  // was read with.
  [[nodiscard]] Result<void> AsRead(const kube::Object& obj, const DefinedEntity& latest) const;
  // Deletes the object's entity (by UID). An entity already gone is this
  // kind's NotFound without a delete request: a cache that has not yet seen
  // a deletion brings the same request again. With `as_read`: only while
  // the entity is the one the object was read from (AsRead; else the
  // Conflict, and what was read handed on as Notice does with *as_read).
  [[nodiscard]] Result<void> DeleteEntity(const Context& ctx, const kube::Object& obj,
                                          const ConvertFunc* const* as_read = nullptr);
  // For an update of an object being deleted whose last finalizer is gone:
  // deletes its entity as read (DeleteEntity; a later change is a Conflict,
  // the stored state pushed as the update's `convert` makes it, or the
  // watcher nudged without one), logs "Deleted entity" and pushes the
  // deletion. Empty for any other object (the update goes on as a write).
  [[nodiscard]] std::optional<Result<void>> DeleteReleased(const Context& ctx, const kube::Object& obj,
                                                           const ConvertFunc* convert = nullptr);
  // Pushes what `e` converts to, or nudges when there is nothing to convert with.
  void Notice(const Context& ctx, const DefinedEntity& e, const ConvertFunc* convert);
  // DeleteEntity, then a nudge.
  [[nodiscard]] Result<void> DirectDelete(const Context& ctx, const kube::Object& obj);
  // `obj` becomes the created entity's content with ApplyDefaults in `ns`,
  // and the watcher is nudged; content that does not convert is logged and
  // returned (the entity exists all the same).
  [[nodiscard]] Result<void> TakeCreated(kube::Object& obj, const DefinedEntity& created, std::string_view ns);

  const Kind kind_;
  client::Client& rdecli_;
  const Duration watch_interval_;
  const log::Logger logger_;
  // Each does its own locking. Tells an entity the adapter leaves alone why,
  // once per content.
  mutable ConditionWriter conditions_{rdecli_, logger_};
  NameHolders holders_;
  FullForms full_forms_{kind_, rdecli_, logger_};

 private:
  // The hash check and ETag-guarded write both updates share; `convert` null:
  // nudge instead of push, no SetMeta.
  [[nodiscard]] Result<void> CheckedWrite(const Context& ctx, kube::Object& obj, const ConvertFunc* convert);
  // DropDeleted's step for one entity: true when it is gone, or left for
  // the leader to delete.
  bool DeleteMarked(const Context& ctx, const DefinedEntity& e);
  // ListObjects, forgetting the full forms of objects gone.
  [[nodiscard]] Result<std::unique_ptr<informer::cache::List>> ListAndForget(const Context& ctx);

  std::shared_ptr<const Leadership> leadership_;  // set once, before lists
  std::mutex scope_mu_;  // guards scope_
  // The scope of the last list, which a holder read from the platform is
  // checked against; none before the first list.
  std::optional<tzlclient::FilterMap> scope_;
  // Each does its own locking.
  LeftoverSweep leftovers_{kind_.list_type, kind_.gvk.GroupKind(), rdecli_, logger_};
  ACLCache acl_cache_;
  // Every poll lists the same bad entities: each is logged once per content,
  // and told so in its status once per content.
  mutable client::BadEntities bad_{logger_};
  // Contents that do not convert and were told so, by id: Decode passes
  // them over.
  mutable log::ContentFaults unconverted_;
  log::ContentFaults undeleted_;  // marked entities whose delete was refused, by id
  CurrentWatch watch_;
};

// The shape of the backup family: the resolved entities of this cluster
// (same-named ones split, KeepHolders), each placed in the workloads
// namespace; updates stored as given, hash-checked and nudging; deletes
// remove the entity whatever its finalizers, then nudge; no create.
class WorkloadKind : public Base {
 public:
  // adapter::Client
  Result<void> Delete(const Context& ctx, const kube::Object& obj) override;
  Result<void> Update(const Context& ctx, kube::Object& obj) override;
  Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) override;
  Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                  const informer::cache::ListOptions& opts) override;

 protected:
  WorkloadKind(Kind kind, client::Client& rdecli, Duration watch_interval, std::string cluster_id,
               std::string target_namespace);

  const std::string cluster_id_;
  const std::string target_namespace_;
};

}  // namespace mv::rde::adapter::shape
