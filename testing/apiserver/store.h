// Store is the server's one object store: every object of every resource,
// keyed by group/resource/namespace/name, with one global resourceVersion
// counter, the write rules of a real cluster (uid, creationTimestamp,
// generation, optimistic concurrency, status subresource, finalizers with
// deletionTimestamp, validation, defaulting, managedFields) and watches.
//
// Watches read from a bounded ring of recent events: a watch may resume from
// any resourceVersion still in the ring, an older one gets "410 Expired".
// Each watcher has its own bounded queue that writers fill without waiting;
// a watcher that falls too far behind is closed, never waited for.
//
// Objects are handed out as copies (or as immutable shared snapshots in
// lists); the store's own copies never change once stored. Each stored object
// keeps its JSON text, made once and shared by every list, get and watch
// event that sends it.
//
// A create or update is decoded, defaulted, validated and encoded before the
// store's lock is taken (an update against the object read then, made again
// under the lock if another write came between); under the lock only the
// existence checks, the admission hooks, the resourceVersion, the indexes and
// the queuing of the event run, so events leave in resourceVersion order.
// Patches and deletes run whole under the lock. Every method is safe from any
// thread. Tests reach the store directly through
// Server::store() to inspect objects, flip a status or set pod metrics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/discovery.h"
#include "apiserver/selectors.h"
#include "com/error.h"

namespace mv::testing::apiserver {

using ObjectPtr = std::shared_ptr<const nlohmann::json>;

// A stored object's JSON text; rv_pos and rv_len locate the digits of its
// resourceVersion, so a copy at another version is a splice, not an encoding.
struct Encoded {
  std::string text;
  size_t rv_pos = 0;
  size_t rv_len = 0;
};
using EncodedPtr = std::shared_ptr<const Encoded>;

// An object as stored, with its text (null for an object not stored, such
// as a dry run's).
struct StoredObject {
  ObjectPtr object;
  EncodedPtr encoded;
};

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };
const char* EventTypeName(EventType t);

struct WatchEvent {
  EventType type = EventType::kAdded;
  ObjectPtr object;
  EncodedPtr encoded;  // the object's text at the storage version; null for errors
};

// Where an object lives; store_key is "group/resource".
struct ObjectRef {
  std::string store_key;
  std::string ns;
  std::string name;
  auto operator<=>(const ObjectRef&) const = default;
};

// A committed change, as the store's event hook sees it.
struct StoreEvent {
  EventType type = EventType::kAdded;
  ObjectRef ref;
  ObjectPtr object;
  ObjectPtr previous;  // kModified only
  int64_t resource_version = 0;
  EncodedPtr encoded;
};

struct StoreOptions {
  size_t watch_history = 10000;  // events kept for watches resuming from a resourceVersion
  size_t watcher_queue = 10000;  // events a watcher may lag behind before it is closed
  std::string kube_system_uid = "4c7e6a4e-1d5f-4b8e-9a31-0f6f2d6b5e11";
};

enum class FieldValidation { kIgnore, kWarn, kStrict };

struct WriteOptions {
  bool dry_run = false;
  std::string field_manager;  // "": record no managedFields entry (internal writes)
  std::string subresource;    // "" or "status"
  bool apply = false;         // managedFields were already computed by server-side apply
  FieldValidation validation = FieldValidation::kWarn;
  std::vector<std::string>* warnings = nullptr;  // receives "unknown field" warnings when set
};

struct DeleteOptions {
  bool dry_run = false;
  std::string propagation;  // "", "Background", "Foreground" or "Orphan"
  std::string precondition_uid;
  std::string precondition_resource_version;
};

// A write an admission hook is asked about, after validation and before
// anything is stored (dry runs included), as a validating webhook would be.
// A deletion is asked about before finalizers are looked at; its object and
// old are both the stored object.
struct AdmissionRequest {
  const char* operation = "";  // "CREATE", "UPDATE" or "DELETE"
  std::string group;
  std::string resource;     // plural
  std::string subresource;  // "" or "status"
  std::string ns;
  std::string name;
  const nlohmann::json* object = nullptr;  // the object as it would be stored
  const nlohmann::json* old = nullptr;     // the stored object; null on create
  bool dry_run = false;
};
// A refusal (the status and message the writer gets), or none to admit.
using AdmissionHook = std::function<std::optional<mv::KubeStatus>(const AdmissionRequest&)>;

struct ListOptions {
  LabelSelector labels;
  FieldSelector fields;
  int64_t limit = 0;  // 0: everything
  std::string continue_token;
};

struct ListResult {
  std::vector<ObjectPtr> items;  // at the storage version; see ResourceInfo
  std::vector<EncodedPtr> encoded;  // the text of each item, at the storage version
  std::string resource_version;
  std::string continue_token;
  int64_t remaining = 0;  // items left after this page; set with continue_token
};

struct WatchOptions {
  LabelSelector labels;
  FieldSelector fields;
  std::string resource_version;  // "" or "0": every current object first, then changes
  // A watch the server serves to a client: SetWatchDelay holds it back. The
  // store's own users (the garbage collector, the doubles playing the
  // cluster's controllers) see every change at once.
  bool served = false;
};

// One open watch. The consumer calls Next until it returns kClosed or it
// loses interest, then Stop. Thread-safe.
class Watcher {
 public:
  enum class Result { kEvent, kTimeout, kClosed };

  Result Next(std::chrono::milliseconds timeout, WatchEvent& out);
  // The newest resourceVersion whose events have all been handed to this
  // watcher's queue and are due (for bookmarks: a bookmark never passes an
  // event held back by a watch delay).
  int64_t SeenResourceVersion() const;
  // True when the store dropped this watcher for falling behind.
  bool Overflowed() const;
  void Stop();

 private:
  friend class Store;
  Watcher(std::string store_key, std::string ns, LabelSelector labels, FieldSelector fields, size_t capacity,
          bool served)
      : store_key_(std::move(store_key)), ns_(std::move(ns)), labels_(std::move(labels)), fields_(std::move(fields)),
        capacity_(capacity), served_(served) {}
  bool Matches(const nlohmann::json& obj) const;
  // The event this watcher should see for a store event, if any.
  std::optional<EventType> Classify(const StoreEvent& e) const;
  using Clock = std::chrono::steady_clock;
  // An event and when it may be handed out; `seen_before` is what
  // SeenResourceVersion said before it came.
  struct Queued {
    WatchEvent event;
    Clock::time_point due;
    int64_t seen_before = 0;
  };
  // Called by the store under its lock; never blocks on the consumer. The
  // event is handed out no sooner than `delay` from now.
  void Offer(const StoreEvent& e, std::chrono::nanoseconds delay);
  void Push(WatchEvent e, bool initial, Clock::time_point due = {});
  bool Closed() const;

  const std::string store_key_;  // constant after construction
  const std::string ns_;
  const LabelSelector labels_;
  const FieldSelector fields_;
  const size_t capacity_;
  const bool served_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  int64_t seen_rv_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
};

class Store {
 public:
  explicit Store(StoreOptions opts = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Discovery& discovery() { return discovery_; }
  const Discovery& discovery() const { return discovery_; }

  // 404 NotFound (the server's "could not find the requested resource")
  // when the resource is not served.
  [[nodiscard]] mv::Result<ResourceInfoPtr> Resolve(const GroupVersionResource& gvr) const;

  // Every method below answers with objects at the requested version. `ns`
  // is ignored for cluster-scoped resources; for namespaced ones an empty
  // `ns` takes the body's namespace.
  [[nodiscard]] mv::Result<nlohmann::json> Create(const GroupVersionResource& gvr, const std::string& ns,
                                                  nlohmann::json obj, const WriteOptions& opts = {});
  [[nodiscard]] mv::Result<nlohmann::json> Update(const GroupVersionResource& gvr, const std::string& ns,
                                                  const std::string& name, nlohmann::json obj,
                                                  const WriteOptions& opts = {});
  // Read-modify-write under the write lock (patches, apply, test edits):
  // `fn` gets the current object (nullptr when absent and `create_missing`)
  // and returns the wanted one, which is then written as Update (or Create)
  // would write it.
  using Mutation = std::function<mv::Result<nlohmann::json>(const nlohmann::json* current)>;
  [[nodiscard]] mv::Result<nlohmann::json> Mutate(const GroupVersionResource& gvr, const std::string& ns,
                                                  const std::string& name, const Mutation& fn,
                                                  const WriteOptions& opts = {}, bool create_missing = false);
  // Deletes now, or marks the object with deletionTimestamp while finalizers
  // (including the propagation policy's) remain; returns the object.
  [[nodiscard]] mv::Result<nlohmann::json> Delete(const GroupVersionResource& gvr, const std::string& ns,
                                                  const std::string& name, const DeleteOptions& opts = {});
  [[nodiscard]] mv::Result<nlohmann::json> Get(const GroupVersionResource& gvr, const std::string& ns,
                                               const std::string& name) const;
  // Get and Create as stored (at the storage version), for callers that send
  // the stored text.
  [[nodiscard]] mv::Result<StoredObject> GetStored(const ResourceInfo& info, const std::string& ns,
                                                   const std::string& name) const;
  [[nodiscard]] mv::Result<StoredObject> CreateStored(const ResourceInfo& info, const std::string& ns,
                                                      nlohmann::json obj, const WriteOptions& opts);
  // `ns` empty lists across all namespaces.
  [[nodiscard]] mv::Result<ListResult> List(const GroupVersionResource& gvr, const std::string& ns,
                                            const ListOptions& opts = {}) const;
  // List without copying the items: `fn` sees each item of the page with its
  // text (null when there is none) under the store's read lock, and must be
  // quick and not call into the store. The result's item vectors stay empty.
  using ListVisitor = std::function<void(const ObjectPtr& object, const EncodedPtr& text)>;
  [[nodiscard]] mv::Result<ListResult> Visit(const GroupVersionResource& gvr, const std::string& ns,
                                             const ListOptions& opts, const ListVisitor& fn) const;
  // A watch from a resourceVersion still in the ring (or from now with every
  // current object as ADDED first). A too-old version gives a watcher whose
  // only event is an ERROR with a 410 Expired status.
  [[nodiscard]] mv::Result<std::shared_ptr<Watcher>> Watch(const GroupVersionResource& gvr, const std::string& ns,
                                                           const WatchOptions& opts);

  // The same operations for callers that resolved the resource already.
  [[nodiscard]] mv::Result<nlohmann::json> Create(const ResourceInfo& info, const std::string& ns, nlohmann::json obj,
                                                  const WriteOptions& opts);
  [[nodiscard]] mv::Result<nlohmann::json> Mutate(const ResourceInfo& info, const std::string& ns,
                                                  const std::string& name, const Mutation& fn,
                                                  const WriteOptions& opts, bool create_missing);
  [[nodiscard]] mv::Result<nlohmann::json> Delete(const ResourceInfo& info, const std::string& ns,
                                                  const std::string& name, const DeleteOptions& opts);

  // Pod metrics (metrics.k8s.io/v1beta1 PodMetrics) as a metrics server would
  // report them; `containers` is the list of {name, usage: {cpu, memory}}.
  void SetPodMetrics(const std::string& ns, const std::string& name, const nlohmann::json& containers);
  void RemovePodMetrics(const std::string& ns, const std::string& name);

  // Ends every open watch (the server calls this when it stops).
  void CloseWatchers();
  // Holds each later event of `group`/`resource` (those a watch opened
  // later starts with included) back from every served watch of it
  // (WatchOptions::served) for `delay` (zero: none), as the
  // watch of a client's cache that lags behind the server would; reads are
  // answered at once, so a live read sees what such a cache does not yet.
  void SetWatchDelay(const std::string& group, const std::string& resource, std::chrono::nanoseconds delay);

  int64_t ResourceVersion() const;
  size_t ObjectCount() const;

  // Adds a hook every create, update and delete must pass; the first refusal
  // wins.
  // Hooks run under the store's lock and must not call back into the store.
  void AddAdmissionHook(AdmissionHook hook);

  // For the garbage collector. The hook runs under the store's lock for
  // every committed event and must not call back into the store.
  void SetEventHook(std::function<void(const StoreEvent&)> hook);
  ObjectPtr GetRef(const ObjectRef& ref) const;
  bool HasUid(const std::string& uid) const;
  std::vector<ObjectRef> DependentsOf(const std::string& uid) const;
  std::vector<ObjectRef> ObjectsInNamespace(const std::string& ns) const;
  std::vector<ObjectRef> ObjectsOf(const std::string& store_key) const;
  // The served resource objects under `store_key` are written through.
  ResourceInfoPtr InfoFor(const std::string& store_key) const;
  bool KnowsKind(const std::string& api_version, const std::string& kind) const;
  // Only from the event hook, which runs under the store's lock.
  std::vector<ObjectRef> DependentsOfLocked(const std::string& uid) const;
  std::optional<ObjectRef> RefOfUidLocked(const std::string& uid) const;

  // The namespace finalize subresource: sets spec.finalizers; a terminating
  // namespace left without finalizers is removed.
  [[nodiscard]] mv::Result<nlohmann::json> FinalizeNamespace(const std::string& name, const nlohmann::json& finalizers);

 private:
  using ObjectKey = std::pair<std::string, std::string>;  // namespace, name
  struct Entry {
    ObjectPtr object;
    EncodedPtr encoded;
  };
  // Ordered, with ranks: a page resumes at its key and counts what is left
  // in O(log n).
  using ObjectMap = __gnu_pbds::tree<ObjectKey, Entry, std::less<ObjectKey>, __gnu_pbds::rb_tree_tag,
                                     __gnu_pbds::tree_order_statistics_node_update>;

  // A create made ready without the lock. Its errors are kept by where the
  // locked checks stand among them, so a write gets the same refusal it would
  // get with every check under the lock.
  struct CreateDraft {
    nlohmann::json obj;
    std::string ns;
    std::string name;
    std::string generate_prefix;  // the name is generated again if taken
    mv::Result<void> before_namespace;  // found before the namespace is looked at
    mv::Result<void> before_exists;     // found after it, before the name is checked
    mv::Result<void> fields;            // managedFields, after admission
    std::vector<std::string> warnings;
    Encoded draft_text;  // with a placeholder resourceVersion
  };
  CreateDraft DraftCreate(const ResourceInfo& info, const std::string& ns, nlohmann::json obj,
                          const WriteOptions& opts);
  // The checks of a draft that need no shared state, after its namespace.
  void FinishDraft(const ResourceInfo& info, CreateDraft& d, const WriteOptions& opts);
  mv::Result<StoredObject> CommitCreateLocked(const ResourceInfo& info, CreateDraft& d, const WriteOptions& opts);
  mv::Result<StoredObject> CreateStoredLocked(const ResourceInfo& info, const std::string& ns, nlohmann::json obj,
                                              const WriteOptions& opts);
  mv::Result<nlohmann::json> CreateLocked(const ResourceInfo& info, const std::string& ns, nlohmann::json obj,
                                          const WriteOptions& opts);
  // The object's text with the placeholder in place of its resourceVersion.
  Encoded EncodeDraft(nlohmann::json& obj) const;
  mv::Result<void> AdmitLocked(const ResourceInfo& info, const char* operation, const std::string& ns,
                               const std::string& name, const nlohmann::json& obj, const nlohmann::json* old,
                               const WriteOptions& opts) const;
  // An update made ready against one stored object without the lock.
  struct UpdateDraft {
    nlohmann::json obj;
    mv::Result<void> fields;  // managedFields, after admission
    bool unchanged = false;   // a no-op write: the stored object is the answer
    Encoded draft_text;       // with a placeholder resourceVersion
  };
  mv::Result<UpdateDraft> DraftUpdate(const ResourceInfo& info, const std::string& ns, const std::string& name,
                                      nlohmann::json obj, const WriteOptions& opts, const ObjectPtr& current) const;
  mv::Result<nlohmann::json> CommitUpdateLocked(const ResourceInfo& info, const std::string& ns,
                                                const std::string& name, UpdateDraft& d, const WriteOptions& opts,
                                                const ObjectPtr& current);
  mv::Result<nlohmann::json> UpdateLocked(const ResourceInfo& info, const std::string& ns, const std::string& name,
                                          nlohmann::json obj, const WriteOptions& opts, const ObjectPtr& current);
  mv::Result<nlohmann::json> DeleteLocked(const ResourceInfo& info, const std::string& ns, const std::string& name,
                                          const DeleteOptions& opts);
  ObjectPtr FindLocked(const std::string& store_key, const std::string& ns, const std::string& name) const;
  const Entry* FindEntryLocked(const std::string& store_key, const std::string& ns, const std::string& name) const;
  void PutLocked(const ObjectRef& ref, nlohmann::json obj, EventType type, const ObjectPtr& previous);
  // Stores an object whose text was drafted with the placeholder.
  void PutDraftLocked(const ObjectRef& ref, nlohmann::json obj, const Encoded& draft, EventType type,
                      const ObjectPtr& previous);
  void RemoveLocked(const ObjectRef& ref, const ObjectPtr& current);
  void EmitLocked(StoreEvent e);
  void IndexLocked(const ObjectRef& ref, const nlohmann::json& obj, bool add);
  void AfterWriteLocked(const ObjectRef& ref, const nlohmann::json* obj);
  mv::Result<void> CheckNamespaceLocked(const ResourceInfo& info, const std::string& ns) const;
  std::string NewUid();
  std::string NameSuffix();
  std::string Now() const;
  std::string NextServiceIP();

  const StoreOptions opts_;  // constant after construction
  const std::string rv_placeholder_;  // constant after construction
  Discovery discovery_;      // does its own locking

  std::mutex rng_mu_;  // guards rng_, which drafts outside mu_ use too
  std::mt19937_64 rng_;

  mutable std::shared_mutex mu_;  // guards the fields below
  std::unordered_map<std::string, ObjectMap> objects_;  // by store key
  std::unordered_map<std::string, ObjectRef> by_uid_;
  std::unordered_map<std::string, std::set<ObjectRef>> dependents_;  // owner uid -> dependents
  int64_t rv_ = 0;
  std::deque<StoreEvent> history_;
  int64_t compacted_rv_ = 0;  // newest resourceVersion dropped from history_
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::unordered_map<std::string, std::chrono::nanoseconds> watch_delays_;  // by store key
  std::function<void(const StoreEvent&)> hook_;
  std::vector<AdmissionHook> admission_;
  uint32_t next_ip_ = 10;
};

}  // namespace mv::testing::apiserver
