// The steps the kind adapters are built from: type guard, scoped list, the
// holders of shared names (holdings.h) and the duplicate clean-up, conversion with read-side views, the access-grant
// cache, watch start with pushes and nudges, the create's existence check
// and the hash-checked update. A kind adapter derives from Base, names its
// kind once (KindOf) and composes these steps in its five operations; each
// step's texts and errors are the same for every kind.
//
//   class Client final : public shape::Base {
//    public:
//     Client(...) : Base(shape::KindOf<MVConfig>(MVConfigGVK, "mvConfig", ""), rdecli, interval) {}
//     Result<std::unique_ptr<List>> List(const Context& ctx, const ListOptions&) override {
//       return ListConverted(ctx, {});   // resolved entities, converted, no views
//     }
//     ...
//   };
//
// Writes of platform errors go through FromTZLError with Access::kWrite, so
// a refused write is Forbidden and a stale ETag (412) a Conflict. A Base is
// safe for concurrent use: the current watcher is replaced under a lock, the
// grant cache has its own.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/group_version.h"
#include "com/duration.h"
#include "com/log/logger.h"
#include "com/log/outage.h"
#include "com/strconv.h"
#include "informer/cache/list.h"
#include "rde/adapter/adapter.h"
#include "rde/adapter/admission/admission.h"
#include "rde/adapter/shape/condition_writer.h"
#include "rde/adapter/shape/holders.h"
#include "rde/adapter/shape/holdings.h"
#include "rde/adapter/steps.h"
#include "rde/adapter/watcher/watcher.h"
#include "rde/client/bad_entities.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::shape {

using client::AccessControl;
using client::DefinedEntity;
using informer::cache::ObjectPtr;

// What names one stored kind.
struct Kind {
  meta::GroupVersionKind gvk;
  std::string list_type;   // the major version: "urn:pellix:type:zorvane:mvInstance:0.1"
  std::string write_type;  // the full version; empty for a kind never written
  std::string logger;      // "mvinstance"
  std::function<std::unique_ptr<kube::Object>()> new_object;
  std::function<bool(const kube::Object&)> is_kind;
  // dst = src, both of the kind.
  std::function<void(kube::Object&, const kube::Object&)> assign;
  watcher::EqualFunc equal;
};

// The kind of typed object T; `entity_name` is the type's name part
// ("mvInstance"), `version` its full version ("0.1.5", empty when never
// written). Entity types: "urn:pellix:type:zorvane:<entity_name>:<version>".
template <class T>
Kind KindOf(const meta::GroupVersionKind& gvk, std::string_view entity_name, std::string_view version) {
  const std::string base = "urn:pellix:type:zorvane:" + std::string(entity_name) + ":";
  std::string major(version.substr(0, version.rfind('.') == std::string_view::npos ? version.size() : version.rfind('.')));
  std::string logger = com::ToLower(entity_name);
  return Kind{
      .gvk = gvk,
      .list_type = base + (version.empty() ? "0.1" : major),
      .write_type = version.empty() ? "" : base + std::string(version),
      .logger = std::move(logger),
      .new_object = [] { return std::make_unique<T>(); },
      .is_kind = [](const kube::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; },
      .assign = [](kube::Object& d, const kube::Object& s) { static_cast<T&>(d) = static_cast<const T&>(s); },
      .equal = [](const kube::Object& a, const kube::Object& b) {
        return static_cast<const T&>(a) == static_cast<const T&>(b);
      },
  };
}

// How the stored full form is fetched.
inline constexpr Duration kFullFormInterval = Duration::Seconds(30);
inline constexpr Duration kFullFormTimeout = admission::invokeBehaviorTimeout;

// How often a kind's lists look for the leftovers of late creates: a late
// create is rare, and the look is one more query of its own.
inline constexpr Duration kLeftoverInterval = Duration::Minutes(5);

// What a kind's full-form fetch (Base::StoredFullForm) does.
struct FullForm {
  // An object without "tzl-mv-meta/secure" passes unchanged and without a
  // request.
  bool secure_only = false;
  // The listed object's UID is kept over the stored content's.
  bool keep_uid = false;
  // A result without the "entity" object fails the fetch instead of passing
  // the listed copy on: for a kind whose list leaves its secret settings
  // out, that copy reads as "no secret settings", a real value.
  bool entity_required = false;
};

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

// What a kind's entities want besides their names (Base::HoldThings): the
// keys in `holdings` that each wants, and what one refused for a key is
// told.
struct Things {
  Holdings* holdings = nullptr;
  Holdings::WantsFunc wants;
  std::function<meta::Condition(const DefinedEntity&, const HolderKey&)> note;
};

// A list without read-side views: the resolved entities within `scope`,
// same-named ones split when the kind splits namesakes (KeepHolders) with
// the duplicate clean-up, then those that hold the `things` they want, each
// converted and placed in `ns` (empty: the stored namespace).
struct ListSteps {
  tzlclient::FilterMap scope;
  std::string ns;
  // When set, only the entities it takes, which it decides by the
  // platform's record (owner, organisation): a kind only its writer
  // creates. The others are told so (NotOursNote) and left out.
  std::function<bool(const DefinedEntity&)> written_by;
  Things things;
};

// What an entity that the adapter leaves alone is told in its status: a
// namesake marked "tzl-mv-meta/conflict", another user's entity of a kind
// only the operator creates, a configuration of what another one holds.
inline constexpr std::string_view kReasonNameHeld = "NameHeldByAnotherEntity";
inline constexpr std::string_view kReasonNotOurs = "NotCreatedByTheOperator";
inline constexpr std::string_view kReasonHeldByAnother = "HeldByAnotherConfiguration";
meta::Condition NameHeldNote(const std::string& kind, const std::string& name);
meta::Condition NotOursNote(const std::string& kind);
// Whether the platform records `e` as of the organisation "System": the
// provider's, which no tenant's entity is.
bool OfTheProvider(const DefinedEntity& e);
// The "ReconcileSucceeded" condition, false, that tells an entity left
// alone why.
meta::Condition LeftAlone(std::string_view reason, std::string message);

class Base : public UnimplementedClient {
 public:
  const Kind& kind() const { return kind_; }
  // How often the lists look for the leftovers of late creates
  // (kLeftoverInterval by default); zero: on every list.
  void SetLeftoverIntervalForTest(Duration every);

  // adapter::Client, as the informer's lister: ListObjects, and what it
  // gives is handed to the current watch as the list its consumer now holds
  // (watcher::Watcher::Seed), so that the watch's next poll is compared
  // with it. The adapter's own lists (its watch's polls, the creates'
  // existence checks) call ListObjects.
  //
  // A kind with a full form (SetFullForm) hands the informer full forms
  // only: the masked listed copy reads as "no secrets", a real value. The
  // fetches run side by side and end by a deadline well inside the caches'
  // sync limit (watcher::DecryptEach). An object whose fetch fails, is cut
  // off or is still under way (FullEntityTask) is the last full form handed
  // over of the same entity, or else held back (logged once; the watch
  // reports it once its fetch ends); one being deleted is handed over all
  // the same (FetchFullForm).
  Result<std::unique_ptr<informer::cache::List>> List(const Context& ctx,
                                                      const informer::cache::ListOptions& opts) final;

  // The durable records of who holds a name (KeepHolders), and of what
  // else the kind's entities may hold. Without, every list decides anew by
  // the creation timestamps. Set once, before the first list.
  virtual void SetHolders(std::shared_ptr<HolderStore> store);
  // Lets the operator's cluster objects seed the record of a name that
  // several entities share and nobody holds yet (a cluster that ran before
  // records existed): `objects` are those an entity of this kind has under
  // its name, `records` reads their controller records. They also keep the
  // duplicate clean-up from deleting an entity they record. Set once,
  // before the first list.
  void SetNameRecords(std::shared_ptr<const ClusterRecords> records, NamedObjectsFunc objects);

 protected:

  // The kind's objects as the platform holds them now.
  [[nodiscard]] virtual Result<std::unique_ptr<informer::cache::List>> ListObjects(const Context& ctx) = 0;

  Base(Kind kind, client::Client& rdecli, Duration watch_interval);

  // The kind splits namesakes (KeepHolders): by name alone when
  // `fixed_namespace`, else by name within each organisation. Called once,
  // in the kind's constructor.
  void SplitNamesakes(bool fixed_namespace) {
    splits_ = true;
    fixed_namespace_ = fixed_namespace;
  }
  // The key `e` is a namesake by.
  HolderKey NameKeyOf(const DefinedEntity& e) const;

  // "unexpected type of object, expect v1alpha1.<Kind>" for another type.
  [[nodiscard]] Result<void> TypeGuard(const kube::Object& obj) const;

  // The resolved entities of the list type within `scope` ("entityState" =
  // "RESOLVED": the tenants' own unresolved entities cost a poll nothing);
  // "failed to list entities: %w" around the converted platform error. At
  // most once per leftover interval a second query looks for the leftovers
  // of late creates within `scope` (RemoveLeftovers); its failure fails no
  // list.
  [[nodiscard]] Result<std::vector<DefinedEntity>> ListEntities(const Context& ctx, tzlclient::FilterMap scope);
  // The holders of `entities`' names (Holdings, one key per entity, in list
  // order), and the duplicate clean-up of the others. Of namesakes the
  // holder is the one the name's record names (SetHolders); a name without
  // a record goes to the one its cluster objects record (SetNameRecords),
  // else the earliest created, and is recorded before it is given out. Fails
  // only when the records cannot be read.
  [[nodiscard]] Result<std::vector<DefinedEntity>> KeepHolders(const Context& ctx, std::vector<DefinedEntity> entities);
  // At most one action per list: the first duplicate not yet marked and
  // told (NameHeldNote), or marked and being deleted, is deleted when it has
  // a deletion timestamp, else marked "tzl-mv-meta/conflict" and told in
  // the same write. One being deleted that cluster objects record as their
  // controller is passed over: its deletion is its controller's, which
  // removes those objects. Failures are logged.
  void CleanUpDuplicates(const Context& ctx, const std::vector<DefinedEntity>& dups);
  // The entities that hold what they want of `things` (all of them when it
  // has no holdings); the others are left out and told (TellOne). Fails
  // only when the records cannot be read.
  [[nodiscard]] Result<std::vector<DefinedEntity>> HoldThings(const Context& ctx, std::vector<DefinedEntity> entities,
                                                              const Things& things);
  // Tells the first of `refused` whose listed content lacks its note
  // (ConditionWriter): at most one write per list, as the duplicate clean-up
  // does.
  void TellOne(const Context& ctx, const std::vector<std::pair<DefinedEntity, meta::Condition>>& refused);
  // Holdings of things the kind's entities want besides their names,
  // recorded in `table`; they share the store and check interval of the
  // names. Made in the kind's constructor.
  Holdings& AddHoldings(std::string table);
  // The cluster objects `e` names in its own content that may record it as
  // their controller (an instance's additional resources); none by default.
  virtual std::vector<kube::Unstructured> ContentObjects(const DefinedEntity&) const { return {}; }
  // The content as a typed object; nullptr when the operator cannot serve
  // it: content that does not convert ("Failed to convert entity to
  // object"), or an entity under another version of the kind's type than the
  // one it writes ("Entity of another version of its type left out"), whose
  // every write the platform would refuse. Each is one error line per
  // content, and the entity's status says why (a "ReconcileSucceeded"
  // condition, false, with reason kReasonInvalidContent or
  // kReasonUnsupportedEntityType, through ConditionWriter).
  std::unique_ptr<kube::Object> Decode(const Context& ctx, const DefinedEntity& e) const;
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

  // The kind's full-form fetch (admission::DecryptFunc, StoredFullForm),
  // for List and the watch alike. Set once, in the kind's constructor.
  // `listed_deletions`: the kind's controllers go through a deletion without
  // the secure fields, so one being deleted whose full form was never read
  // is handed over in its listed form, marked kAnnotationListedForm;
  // otherwise it is held back.
  void SetFullForm(watcher::DecryptFunc fetch, bool listed_deletions = false) {
    full_form_ = std::move(fetch);
    listed_deletions_ = listed_deletions;
  }
  // Stops the current watcher and starts a new one over ListObjects (its
  // baseline taken before it returns), reporting full forms when the kind
  // has them.
  [[nodiscard]] Result<std::unique_ptr<informer::cache::WatchInterface>> StartWatch(const Context& ctx);
  // A decrypt function reading the stored full form through the full-entity
  // behavior (FullEntityTask, read every 30 s): the object becomes the
  // stored content as a whole, metadata included, so the listed object's
  // read-side annotations are gone; the rest as `form` says. Failures are
  // returned (FetchFullForm logs them).
  watcher::DecryptFunc StoredFullForm(FullForm form);
  // The full-entity behavior's finished task for `obj`'s entity, without
  // waiting for it: the first call starts the task and reads it at once; a
  // task still running is carried to the next call for the same listed form
  // (its "tzl-mv-meta/object-hash"), which reads it again once `interval`
  // has passed since the last read; until then, and while another call reads
  // it, the answer is watcher::PendingError, without a request. A task that
  // has not ended kFullFormTimeout after it started, or ended otherwise than
  // in success, fails, and the next call starts a new one; so does a call
  // for another listed form. A fetch cut off by `ctx` stays carried. So a
  // slow full form is fetched at last, and no call waits for its task.
  [[nodiscard]] Result<client::TaskResult> FullEntityTask(const Context& ctx, const kube::Object& obj,
                                                          Duration interval);
  // FullEntityTask as admission::DecryptFunc takes it.
  admission::FullEntityTask FullEntityTasks() {
    return [this](const Context& ctx, const kube::Object& obj, Duration interval) {
      return FullEntityTask(ctx, obj, interval);
    };
  }
  // To the current watcher, if any. A pushed object holds its name
  // (KeepHolders) until it is pushed as deleted or a list lets it go.
  void Push(const kube::Object& obj, bool deleted);
  void Nudge();

  // The object's JSON as entity content; "failed to convert object to
  // entity: %w".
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
  using ConvertFunc = std::function<Result<std::unique_ptr<kube::Object>>(const Context&, const DefinedEntity&)>;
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
  // (client::CreateOnceAndResolveDefinedEntity). A namesake that is no try
  // of this create makes it this kind's AlreadyExists. The record or the
  // platform's refusal as this kind's error.
  [[nodiscard]] Result<DefinedEntity> CreateOnce(const Context& ctx, const client::CreateKey& key,
                                                 nlohmann::json content, const std::string& org_id = "");
  // CreateOnce, then hands the entity to `owner` when that is a user other
  // than the session's (HandsOver). A try whose hand-over was cut short is
  // found by CreateOnce and handed over now. The created record (with the
  // new owner).
  [[nodiscard]] Result<DefinedEntity> CreateEntity(const Context& ctx, const client::CreateKey& key,
                                                   nlohmann::json content, const std::string& owner);
  // Whether a create for `owner` hands its entity over.
  bool HandsOver(const std::string& owner) const { return !owner.empty() && owner != rdecli_.User().ID; }
  // Deletes the object's entity (by UID). An entity already gone is this
  // kind's NotFound without a delete request: a cache that has not yet seen
  // a deletion brings the same request again.
  [[nodiscard]] Result<void> DeleteEntity(const Context& ctx, const kube::Object& obj);
  // For an update of an object being deleted whose last finalizer is gone:
  // deletes its entity, logs "Deleted entity" and pushes the deletion. Empty
  // for any other object (the update goes on as a write).
  [[nodiscard]] std::optional<Result<void>> DeleteReleased(const Context& ctx, const kube::Object& obj);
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
  // Tells an entity the adapter leaves alone why, once per content.
  mutable ConditionWriter conditions_{rdecli_, logger_};

 private:
  // The hash check and ETag-guarded write both updates share; `convert` null:
  // nudge instead of push, no SetMeta.
  [[nodiscard]] Result<void> CheckedWrite(const Context& ctx, kube::Object& obj, const ConvertFunc* convert);

  // What the informer was handed of one object of a kind with a full form.
  struct Handed {
    ObjectPtr listed;  // the listed form it came from
    ObjectPtr full;
    uint64_t seq = 0;  // when it was recorded
  };
  // The kind's fetch; what it gives is recorded as handed over. A fetch the
  // platform refuses, or whose task fails or passes its limit, is logged
  // once per entity until one works (logged then); one cut off by `ctx` or
  // still under way not at all (a wait). For an object being deleted a fetch
  // that gives no full form now gives DeletionForm when there is one: a
  // deletion needs no secrets, and must reach its controller.
  [[nodiscard]] Result<ObjectPtr> FetchFullForm(const Context& ctx, const kube::Object& listed);
  // The last full form handed over of the same entity (by its id) with the
  // deletion of `listed` (its deletion timestamp and finalizers), marked
  // kAnnotationDeletionForm; else, for a kind with listed deletions,
  // `listed` marked kAnnotationListedForm; else none. Of either, only the
  // entity's deletion is ever written (CheckedWrite): the one holds older
  // content than the entity may, the other the list's masks.
  ObjectPtr DeletionForm(const kube::Object& listed);
  // ListObjects, forgetting what was handed over of objects gone.
  [[nodiscard]] Result<std::unique_ptr<informer::cache::List>> ListAndForget(const Context& ctx);
  // The full forms of `listed` for the informer; `listed` becomes the listed
  // forms they stand for (the watch's seed).
  std::vector<ObjectPtr> FullForms(const Context& ctx, std::vector<ObjectPtr>& listed);
  // When the leftover interval has passed since the last look: the
  // PRE_CREATED entities of the session's user within `scope` that carry a
  // create key, and RemoveLeftovers with `resolved`. A failed query is
  // logged once, and once when it works again.
  void LookForLeftovers(const Context& ctx, tzlclient::FilterMap scope, const std::vector<DefinedEntity>& resolved);
  // A PRE_CREATED entity of the session's user beside a RESOLVED one of the
  // same name, organisation and create key is a late try of a create that
  // succeeded since: deleted, once.
  void RemoveLeftovers(const Context& ctx, const std::vector<DefinedEntity>& resolved,
                       const std::vector<DefinedEntity>& pending);

  // Set once, in the kind's constructor.
  bool splits_ = false;
  bool fixed_namespace_ = true;
  Holdings names_;  // does its own locking
  std::vector<std::unique_ptr<Holdings>> things_;  // each does its own locking

  std::mutex leftovers_mu_;  // guards the fields below
  std::set<std::string> leftovers_removed_;
  std::set<std::string> leftovers_failed_;
  std::chrono::steady_clock::duration leftover_interval_;
  std::optional<std::chrono::steady_clock::time_point> leftovers_looked_;  // none: never
  bool leftover_query_failed_ = false;

  ACLCache acl_cache_;
  watcher::DecryptFunc full_form_;
  bool listed_deletions_ = false;
  std::mutex handed_mu_;  // guards the fields below
  std::map<std::string, Handed> handed_;  // by watcher::ObjectKey
  uint64_t handed_seq_ = 0;
  std::set<std::string> fetch_refused_;  // uids whose last fetch the platform refused
  std::set<std::string> held_back_;      // uids a list held back for want of a full form
  // A full-entity task under way (FullEntityTask).
  struct Carried {
    std::string task;    // its id
    std::string listed;  // the object hash of the listed form it is for
    com::Clock::TimePoint started;
    com::Clock::TimePoint next_read;
    bool reading = false;  // a call is reading it now
    uint64_t seq = 0;      // when it was recorded (handed_seq_)
  };
  std::map<std::string, Carried> carried_;  // by entity id
  // Every poll lists the same bad entities: each is logged once per content,
  // and told so in its status once per content.
  mutable client::BadEntities bad_{logger_};
  std::mutex watcher_mu_;  // guards watcher_
  std::shared_ptr<watcher::Watcher> watcher_;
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
