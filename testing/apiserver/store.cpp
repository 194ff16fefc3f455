/*
 * Keeps API objects in memory under a single increasing version counter and streams their changes
 * to watchers. A create or update is first drafted, which means checked, defaulted and encoded
 * with a placeholder for its version. It is then committed under mu_, where admission runs, the
 * version is drawn, the object map and its uid and owner indexes change, and an event goes to
 * watchers, hook and history. Methods whose names end in Locked need mu_ held by the caller, and a
 * watcher's own mutex is taken after it. Stored objects are immutable and shared, so a reader can
 * go on using one after releasing the lock.
 */
#include "apiserver/store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "apiserver/defaults.h"
#include "apiserver/managed_fields.h"
#include "apiserver/schema.h"
#include "apiserver/validation.h"
#include "com/json_value.h"

namespace mv::testing::apiserver {

using nlohmann::json;

// Gives the type names used in a Kubernetes watch stream. A value the switch does not list is
// reported as ERROR.
const char* EventTypeName(EventType t) {
  switch (t) {
    case EventType::kAdded: return "ADDED";
    case EventType::kModified: return "MODIFIED";
    case EventType::kDeleted: return "DELETED";
    case EventType::kBookmark: return "BOOKMARK";
    case EventType::kError: return "ERROR";
  }
  return "ERROR";
}

namespace {

// Kubernetes' own wording for a write that carries a stale resourceVersion. DraftUpdate sends it
// with a conflict.
constexpr std::string_view kModifiedMessage =
    "the object has been modified; please apply your changes to the latest version and try again";

using ::mv::json::Str;

std::string NamespaceOf(const json& obj) { return Str(Meta(obj), "namespace"); }

// A missing, non-array or empty list counts as no finalizers. While this is true a deleted object
// is only marked, and the update that takes the last finalizer off removes it.
bool HasFinalizers(const json& obj) {
  const json& meta = Meta(obj);
  auto it = meta.find("finalizers");
  return it != meta.end() && it->is_array() && !it->empty();
}

// Namespaces have a second finalizer list, under spec. Both lists must be empty before a
// terminating namespace is removed.
bool NamespaceSpecFinalizers(const json& obj) {
  auto spec = obj.find("spec");
  if (spec == obj.end() || !spec->is_object()) return false;
  auto it = spec->find("finalizers");
  return it != spec->end() && it->is_array() && !it->empty();
}

// The core group is the empty string. Checking it keeps a resource called namespaces in another
// group from getting the special treatment.
bool IsNamespace(const ResourceInfo& info) { return info.group.empty() && info.resource == "namespaces"; }

// Everything generation ignores: metadata, and status when it has its own endpoint.
json SpecPart(const json& obj, bool has_status) {
  json out = obj;
  out.erase("metadata");
  // Stored objects carry the storage version and an incoming one the requested version, so
  // comparing apiVersion would count a mere difference of version as a spec change.
  out.erase("apiVersion");
  out.erase("kind");
  if (has_status) out.erase("status");
  return out;
}

// managedFields times change on every write; a no-op write must not count them.
json WithoutFieldTimes(const json& obj) {
  json out = obj;
  if (auto& meta = out["metadata"]; meta.is_object() && meta.contains("managedFields") &&
                                    meta["managedFields"].is_array()) {
    for (auto& e : meta["managedFields"]) {
      if (e.is_object()) e.erase("time");
    }
  }
  return out;
}

// Group "apps" with version "v1" gives "apps/v1", while the core group gives plain "v1". Objects
// are stored under this label whatever version the request used.
std::string StorageApiVersion(const ResourceInfo& info) {
  return info.group.empty() ? info.storage_version : info.group + "/" + info.storage_version;
}

// Works on a copy, since the stored object is shared. Only the apiVersion label changes: no field
// is converted. A value that is not an object comes back as it was.
json AtVersion(const json& obj, const ResourceInfo& info) {
  json out = obj;
  if (out.is_object()) out["apiVersion"] = info.ApiVersion();
  return out;
}

// The 404 for a resource that is not served, as distinct from an object that does not exist.
// DraftUpdate also uses it for an unsupported subresource, with "resource/subresource" in place of
// the resource.
Error NotServed(const GroupVersionResource& gvr) {
  KubeStatus st;
  st.code = 404;
  st.reason = std::string(kReasonNotFound);
  st.message = "the server could not find the requested resource";
  st.details = StatusDetails{.group = gvr.group, .kind = gvr.resource};
  return StatusError(std::move(st));
}

Error MethodNotAllowed(const std::string& why) {
  KubeStatus st;
  st.code = 405;
  st.reason = std::string(kReasonMethodNotAllowed);
  st.message = why;
  return StatusError(std::move(st));
}

// Builds a 422 with a single cause. For kind Deployment in group apps with name web the message
// starts: Deployment.apps "web" is invalid. A core kind has no group suffix.
Error InvalidField(const ResourceInfo& info, const std::string& name, const std::string& field, const std::string& msg) {
  KubeStatus st;
  st.code = 422;
  st.reason = std::string(kReasonInvalid);
  std::string qualified = info.group.empty() ? info.kind : info.kind + "." + info.group;
  st.message = qualified + " \"" + name + "\" is invalid: " + field + ": " + msg;
  st.details = StatusDetails{.name = name, .group = info.group, .kind = info.kind,
                             .causes = {{"FieldValueInvalid", msg, field}}};
  return StatusError(std::move(st));
}


// The body of the ERROR event Watch sends when the requested version is too old. The status
// details are not carried over.
json StatusJSON(const KubeStatus& st) {
  json j = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
            {"message", st.message}, {"reason", st.reason}, {"code", st.code}};
  return j;
}

// Entries without a uid are skipped. An owner listed twice appears twice, which IndexLocked has to
// cope with.
std::vector<std::string> OwnerUids(const json& obj) {
  std::vector<std::string> out;
  const json& meta = Meta(obj);
  auto it = meta.find("ownerReferences");
  if (it == meta.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    std::string uid = Str(r, "uid");
    if (!uid.empty()) out.push_back(std::move(uid));
  }
  return out;
}

// Prunes fields a custom resource's schema does not keep, as fieldValidation
// asks, and drops the nulls it does not allow.
Result<void> PruneCustom(const ResourceInfo& info, json& obj, const WriteOptions& opts) {
  // Built-in resources, and custom ones without a schema, pass through here unchanged.
  if (!info.custom || !info.schema) return {};
  std::vector<std::string> dropped = PruneUnknownFields(obj, *info.schema);
  // Comes before the early return, so that values are normalized even when no field was dropped.
  NormalizeValues(obj, *info.schema);
  if (dropped.empty()) return {};
  // The object has already been pruned by now, but the error makes the callers give up the write,
  // so the pruned form is not stored.
  if (opts.validation == FieldValidation::kStrict) {
    std::string msg = "strict decoding error: ";
    for (size_t i = 0; i < dropped.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += "unknown field \"" + dropped[i] + "\"";
    }
    return Err(NewBadRequest(msg));
  }
  // In the remaining cases, a null warnings list included, the fields are dropped without a
  // report.
  if (opts.validation == FieldValidation::kWarn && opts.warnings != nullptr) {
    for (const auto& d : dropped) opts.warnings->push_back("unknown field \"" + d + "\"");
  }
  return {};
}

// A copy of a stored text at another resourceVersion.
EncodedPtr Splice(const Encoded& e, std::string_view rv) {
  // Joins the text before the old version, the new version and the text after the old one, which
  // spares dumping the object again under the lock. With text {"rv":"41"}, rv_pos 7 and rv_len 2,
  // splicing in 100 gives {"rv":"100"} with rv_pos still 7 and rv_len 3.
  auto out = std::make_shared<Encoded>();
  out->text.reserve(e.text.size() - e.rv_len + rv.size());
  out->text.append(e.text, 0, e.rv_pos).append(rv).append(e.text, e.rv_pos + e.rv_len, std::string::npos);
  out->rv_pos = e.rv_pos;
  out->rv_len = rv.size();
  return out;
}

// A create's answer: the stored object at the requested version, a dry run's
// object as it is.
Result<json> CreatedJSON(const Result<StoredObject>& stored, const ResourceInfo& info) {
  if (!stored) return Err(stored.error());
  // A null encoded marks a dry run. FinishDraft does not relabel such an object with the storage
  // version, so there is nothing to turn back.
  return stored->encoded ? AtVersion(*stored->object, info) : *stored->object;
}

// A token no client can guess, so that it is found only where the store put it.
std::string NewPlaceholder() {
  // "rv" and three groups of eight hex digits make 26 characters, which fit the buffer. None of
  // them needs escaping in JSON, so EncodeDraft can find the token verbatim in the dumped text.
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "rv%08x%08x%08x", rd(), rd(), rd());
  return buf;
}

// Services take their cluster IP and definitions change what is served: both
// are created with every step under the lock, in the order writes arrive.
bool SerialCreate(const ResourceInfo& info) {
  // Update asks this too, so updates of these two resources are also drafted entirely under the
  // lock.
  return (info.group.empty() && info.resource == "services") ||
         (info.group == "apiextensions.k8s.io" && info.resource == "customresourcedefinitions");
}

}  // namespace

// ---------------------------------------------------------------------------
// Watcher

Watcher::Result Watcher::Next(std::chrono::milliseconds timeout, WatchEvent& out) {
  // Waits for the front event to fall due, for a close or for the deadline, and checks all of them
  // again after each wakeup, since a condition variable may wake without cause.
  std::unique_lock lock(mu_);
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // Events queued before a close are still handed out, held ones when they fall due. kClosed is
    // returned once the queue is empty.
    if (queue_.empty() && closed_) return Result::kClosed;
    const Clock::time_point now = Clock::now();
    // Only the front is looked at, so events keep the order of their writes. One pushed with no
    // delay still waits behind a held one. As this check precedes the deadline check, a zero
    // timeout works as a poll.
    if (!queue_.empty() && queue_.front().due <= now) break;
    if (now >= deadline) return Result::kTimeout;
    // A held event wakes the reader when it falls due; a new one only when
    // the queue was empty (see Push).
    cv_.wait_until(lock, queue_.empty() ? deadline : std::min(deadline, queue_.front().due));
  }
  out = std::move(queue_.front().event);
  queue_.pop_front();
  return Result::kEvent;
}

// While the front event is held back, reports the version seen before it. If the watcher had seen
// 10 and the event of version 12 is held, the answer stays 10, so a client resuming from that
// bookmark still gets event 12. Otherwise the answer is the newest version offered.
int64_t Watcher::SeenResourceVersion() const {
  std::lock_guard lock(mu_);
  if (!queue_.empty() && queue_.front().due > Clock::now()) return queue_.front().seen_before;
  return seen_rv_;
}

// Tells a close caused by a full queue from any other close. The flag is not reset, so it can
// still be read after the reader has got kClosed.
bool Watcher::Overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

// Drops unread events, so a waiting Next returns kClosed at once. The store lets go of the watcher
// at its next event, in EmitLocked. CloseWatchers, by contrast, leaves queued events to be read.
void Watcher::Stop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

bool Watcher::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Namespace, labels and fields must all match, and an empty ns_ takes in every namespace. An
// object without labels is handed to the label selector as null rather than turned down here.
bool Watcher::Matches(const json& obj) const {
  if (!ns_.empty() && NamespaceOf(obj) != ns_) return false;
  if (!labels_.Empty()) {
    const json& meta = Meta(obj);
    auto it = meta.find("labels");
    if (!labels_.Matches(it == meta.end() ? json() : *it)) return false;
  }
  return fields_.Matches(obj);
}

// Initial events are exempt from the capacity, because Watch queues them before any reader has the
// watcher. They do count once live events arrive: with capacity 100 and 500 initial events unread,
// the next live event overflows the queue.
void Watcher::Push(WatchEvent e, bool initial, Clock::time_point due) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (!initial && queue_.size() >= capacity_) {
    // Too slow a reader: close rather than hold up writers or grow without bound.
    overflowed_ = true;
    // The event that did not fit is lost, but those already queued can still be read before Next
    // returns kClosed.
    closed_ = true;
    cv_.notify_all();
    return;
  }
  // The reader waits only on an empty queue: waking it for every event
  // would cost the writer, who holds the store's lock, a system call each.
  // Woken after the unlock, it does not block at once on this mutex.
  const bool was_empty = queue_.empty();
  // seen_rv_ is stored as the version seen before this event. Offer and the replay in Watch
  // therefore move it on only after the push.
  queue_.push_back({std::move(e), due, seen_rv_});
  lock.unlock();
  if (was_empty) cv_.notify_all();
}

// Decides what, if anything, this watcher is told about a write. For a selector app=a, an object
// relabelled from a to b matched before and does not now, so it is reported as DELETED, with the
// new object attached. No value means the event is not for this watcher.
std::optional<EventType> Watcher::Classify(const StoreEvent& e) const {
  if (e.ref.store_key != store_key_) return std::nullopt;
  const bool now = Matches(*e.object);
  // Creates and removals carry no previous object, so before matters only for kModified.
  const bool before = e.previous != nullptr && Matches(*e.previous);
  switch (e.type) {
    case EventType::kAdded:
      if (now) return EventType::kAdded;
      break;
    case EventType::kModified:
      // Selectors see an object enter or leave their set as ADDED or DELETED.
      if (now && before) return EventType::kModified;
      if (now) return EventType::kAdded;
      if (before) return EventType::kDeleted;
      break;
    case EventType::kDeleted:
      if (now) return EventType::kDeleted;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// An event without delay gets the clock's epoch as its due time, which lies in the past, so Next
// hands it out as soon as it reaches the front.
void Watcher::Offer(const StoreEvent& e, std::chrono::nanoseconds delay) {
  const Clock::time_point due =
      delay > std::chrono::nanoseconds::zero() ? Clock::now() + delay : Clock::time_point{};
  if (auto type = Classify(e)) Push({*type, e.object, e.encoded}, false, due);
  // Push has released the mutex by now; holding it across the call would deadlock. The version
  // moves on even for events this watcher does not receive, so its bookmarks advance while other
  // resources change.
  std::lock_guard lock(mu_);
  seen_rv_ = std::max(seen_rv_, e.resource_version);
}

// ---------------------------------------------------------------------------
// Store

Store::Store(StoreOptions opts)
    : opts_(std::move(opts)), rv_placeholder_(NewPlaceholder()), rng_(std::random_device{}()) {
  // The constructor has no competitors yet, but CreateLocked expects mu_ to be held.
  std::unique_lock lock(mu_);
  auto ns_info = discovery_.Lookup("", "v1", "namespaces");
  for (const char* name : {"default", "kube-system", "kube-public"}) {
    json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    WriteOptions wo;
    wo.field_manager = "kube-apiserver";
    auto created = CreateLocked(*ns_info, "", std::move(ns), wo);
    (void)created;
  }
  // The cluster's identity is the uid of kube-system; keep it stable.
  ObjectRef ref{ns_info->StoreKey(), "", "kube-system"};
  // Swaps the random uid for the configured one in place: no event is emitted and the version does
  // not advance, so the entry and by_uid_ are both corrected by hand here.
  if (ObjectPtr cur = FindLocked(ref.store_key, "", "kube-system")) {
    json obj = *cur;
    // Has to read the old uid before it is overwritten. Left in by_uid_, it would still lead to
    // this namespace.
    by_uid_.erase(Str(Meta(obj), "uid"));
    obj["metadata"]["uid"] = opts_.kube_system_uid;
    // Saved first, because EncodeDraft erases resourceVersion from the object it encodes.
    const std::string rv = Str(Meta(obj), "resourceVersion");
    EncodedPtr text = Splice(EncodeDraft(obj), rv);
    obj["metadata"]["resourceVersion"] = rv;
    objects_[ref.store_key][{"", "kube-system"}] = Entry{std::make_shared<const json>(std::move(obj)), text};
    by_uid_[opts_.kube_system_uid] = ref;
  }
}

Result<ResourceInfoPtr> Store::Resolve(const GroupVersionResource& gvr) const {
  auto info = discovery_.Lookup(gvr.group, gvr.version, gvr.resource);
  if (!info) return Err(NotServed(gvr));
  return info;
}

// Splits a store key at its first slash. The key "/pods" gives the empty core group and "pods"; a
// key without a slash gives null.
ResourceInfoPtr Store::InfoFor(const std::string& store_key) const {
  auto slash = store_key.find('/');
  if (slash == std::string::npos) return nullptr;
  return discovery_.LookupAnyVersion(store_key.substr(0, slash), store_key.substr(slash + 1));
}

// Makes a random version 4 UUID. The generator has its own mutex because drafts ask for uids
// without holding mu_.
std::string Store::NewUid() {
  uint64_t a, b;
  {
    std::lock_guard lock(rng_mu_);
    a = rng_();
    b = rng_();
  }
  // Sets the version digit to 4, and the next line sets the top two bits of b to binary 10, the
  // variant of RFC 4122. The first three groups are then printed from a and the last two from b.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

// Five characters from an alphabet of 27 give about 14.3 million suffixes, so a generated name can
// be taken already. CommitCreateLocked draws again in that case.
std::string Store::NameSuffix() {
  static constexpr char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
  std::lock_guard lock(rng_mu_);
  std::string out;
  // sizeof counts the terminating zero, which must not be picked, hence the minus one.
  for (int i = 0; i < 5; ++i) out += kChars[rng_() % (sizeof kChars - 1)];
  return out;
}

// Dumps the object before its version is known and notes where the version goes, so the costly
// part can run without the lock. A resourceVersion already in obj is lost, so a caller that needs
// it must save it. If obj changes afterwards it must be encoded again, or the stored text and
// object would differ.
Encoded Store::EncodeDraft(json& obj) const {
  obj["metadata"]["resourceVersion"] = rv_placeholder_;
  Encoded out;
  out.text = obj.dump();
  out.rv_pos = out.text.find(rv_placeholder_);
  out.rv_len = rv_placeholder_.size();
  obj["metadata"].erase("resourceVersion");  // set when stored; no one else sees the placeholder
  return out;
}

// UTC in whole seconds, the form Kubernetes uses for timestamps. Writes within the same second get
// equal times.
std::string Store::Now() const {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The counter's low 16 bits become the last two parts of the address: 258 gives 1 and 2. Addresses
// in use are not tracked, so the sequence repeats after 65536 draws.
std::string Store::NextServiceIP() {
  uint32_t n = next_ip_++;
  return "10.96." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
}

// The pointer leads into the object map, so it must not be kept past the lock or past a write to
// the same resource. Cluster-scoped objects are filed under an empty namespace.
const Store::Entry* Store::FindEntryLocked(const std::string& store_key, const std::string& ns,
                                           const std::string& name) const {
  auto it = objects_.find(store_key);
  if (it == objects_.end()) return nullptr;
  auto o = it->second.find({ns, name});
  return o == it->second.end() ? nullptr : &o->second;
}

// The shared pointer keeps the object alive after it is replaced or removed, which DeleteLocked
// relies on when it builds its answer after the removal.
ObjectPtr Store::FindLocked(const std::string& store_key, const std::string& ns, const std::string& name) const {
  const Entry* e = FindEntryLocked(store_key, ns, name);
  return e == nullptr ? nullptr : e->object;
}

// A missing namespace gives 404 and a terminating one 403, so nothing new appears in a namespace
// while it is being emptied. Creates alone are checked; updates must still get through, as they
// are what takes finalizers off.
Result<void> Store::CheckNamespaceLocked(const ResourceInfo& info, const std::string& ns) const {
  if (!info.namespaced) return {};
  ObjectPtr n = FindLocked("/namespaces", "", ns);
  if (!n) return Err(NewNotFound("namespaces", ns));
  if (Deleting(*n)) {
    KubeStatus st;
    st.code = 403;
    st.reason = std::string(kReasonForbidden);
    st.message = info.QualifiedResource() + " is forbidden: unable to create new content in namespace " + ns +
                 " because it is being terminated";
    st.details = StatusDetails{.group = info.group, .kind = info.resource,
                               .causes = {{"NamespaceTerminating", "namespace " + ns + " is being terminated",
                                           "metadata.namespace"}}};
    return Err(StatusError(std::move(st)));
  }
  return {};
}

// Keeps two maps in step with the stored objects: uid to object, and owner's uid to the objects
// that name it. An owner need not exist for its dependents to be recorded.
void Store::IndexLocked(const ObjectRef& ref, const json& obj, bool add) {
  const std::string uid = Str(Meta(obj), "uid");
  if (add) {
    if (!uid.empty()) by_uid_[uid] = ref;
    for (const auto& o : OwnerUids(obj)) dependents_[o].insert(ref);
  } else {
    if (!uid.empty()) by_uid_.erase(uid);
    for (const auto& o : OwnerUids(obj)) {
      auto it = dependents_.find(o);
      // An object that lists the same owner twice gets here the second time round, when the first
      // pass has already dropped the owner's set.
      if (it == dependents_.end()) continue;
      it->second.erase(ref);
      // Empty sets are dropped, so owners without dependents leave nothing behind.
      if (it->second.empty()) dependents_.erase(it);
    }
  }
}

// Hands one write to everyone who follows changes, with mu_ held, so they all see events in
// version order. Watchers closed since the last event are forgotten here.
void Store::EmitLocked(StoreEvent e) {
  std::erase_if(watchers_, [](const std::shared_ptr<Watcher>& w) { return w->Closed(); });
  auto held = watch_delays_.find(e.ref.store_key);
  const std::chrono::nanoseconds delay = held == watch_delays_.end() ? std::chrono::nanoseconds::zero() : held->second;
  // Delays apply to served watchers only. The others get their events at once, whatever
  // SetWatchDelay was told.
  for (const auto& w : watchers_) w->Offer(e, w->served_ ? delay : std::chrono::nanoseconds::zero());
  // Runs under the store's exclusive lock. A hook that calls a method taking mu_ would deadlock
  // and must use the Locked variants.
  if (hook_) hook_(e);
  history_.push_back(std::move(e));
  // compacted_rv_ is the newest version no longer in the history. With room for two, events 5, 6
  // and 7 leave 6 and 7 and set it to 5: a watch from 5 can still be replayed in full, one from 4
  // cannot.
  while (history_.size() > opts_.watch_history) {
    compacted_rv_ = history_.front().resource_version;
    history_.pop_front();
  }
}

// For writes made entirely under the lock, which have no text prepared beforehand.
void Store::PutLocked(const ObjectRef& ref, json obj, EventType type, const ObjectPtr& previous) {
  Encoded draft = EncodeDraft(obj);
  PutDraftLocked(ref, std::move(obj), draft, type, previous);
}

// Draws the next version, puts it into both the object and its text, stores them and emits the
// event. The draft must be the encoding of this very obj, as nothing here compares the two.
void Store::PutDraftLocked(const ObjectRef& ref, json obj, const Encoded& draft, EventType type,
                           const ObjectPtr& previous) {
  int64_t rv = ++rv_;
  const std::string rv_text = std::to_string(rv);
  obj["metadata"]["resourceVersion"] = rv_text;
  EncodedPtr text = Splice(draft, rv_text);
  auto ptr = std::make_shared<const json>(std::move(obj));
  // The old entries go out before the new ones come in. An update keeps its uid and usually its
  // owners, so the reverse order would erase what had just been added.
  if (previous) IndexLocked(ref, *previous, false);
  IndexLocked(ref, *ptr, true);
  objects_[ref.store_key][{ref.ns, ref.name}] = Entry{ptr, text};
  EmitLocked({type, ref, ptr, previous, rv, std::move(text)});
  AfterWriteLocked(ref, ptr.get());
}

// A removal draws a version of its own. The DELETED event carries the last state of the object at
// that version, so a watcher can resume from it.
void Store::RemoveLocked(const ObjectRef& ref, const ObjectPtr& current) {
  int64_t rv = ++rv_;
  const std::string rv_text = std::to_string(rv);
  json obj = *current;
  EncodedPtr text;
  // If current is still the stored object, its text is at hand and just needs the new version.
  // Otherwise the object is encoded afresh.
  if (const Entry* e = FindEntryLocked(ref.store_key, ref.ns, ref.name); e != nullptr && e->object == current) {
    text = Splice(*e->encoded, rv_text);
  } else {
    text = Splice(EncodeDraft(obj), rv_text);
  }
  obj["metadata"]["resourceVersion"] = rv_text;
  auto ptr = std::make_shared<const json>(std::move(obj));
  IndexLocked(ref, *current, false);
  if (auto it = objects_.find(ref.store_key); it != objects_.end()) {
    it->second.erase(ObjectKey{ref.ns, ref.name});
    if (it->second.empty()) objects_.erase(it);
  }
  EmitLocked({EventType::kDeleted, ref, ptr, nullptr, rv, std::move(text)});
  AfterWriteLocked(ref, nullptr);
  // Removing a definition takes everything that rests on it along, under the same lock, so no
  // reader sees its objects without the definition.
  if (ref.store_key == "apiextensions.k8s.io/customresourcedefinitions") {
    // The definition is gone: so are its resource, its objects and its watches.
    discovery_.RemoveCRD(*current);
    const json& spec = current->value("spec", json::object());
    std::string key = Str(spec, "group") + "/" + Str(spec.value("names", json::object()), "plural");
    if (auto it = objects_.find(key); it != objects_.end()) {
      std::vector<std::pair<ObjectRef, ObjectPtr>> left;
      // Collected first, because RemoveLocked erases from this map, and erases the map itself with
      // its last object. The copied pointers also keep each object alive during its removal.
      for (const auto& [k, v] : it->second) left.push_back({{key, k.first, k.second}, v.object});
      for (const auto& [r, o] : left) RemoveLocked(r, o);
    }
    // Comes after the removals, so a reader gets the DELETED events still in its queue before
    // kClosed.
    for (const auto& w : watchers_) {
      if (w->store_key_ == key) {
        std::lock_guard wl(w->mu_);
        w->closed_ = true;
        w->cv_.notify_all();
      }
    }
  }
}

// Makes a stored definition take effect in discovery. A null obj means a removal, which
// RemoveLocked deals with itself, and a terminating definition is not applied again.
void Store::AfterWriteLocked(const ObjectRef& ref, const json* obj) {
  if (obj != nullptr && ref.store_key == "apiextensions.k8s.io/customresourcedefinitions" && !Deleting(*obj)) {
    auto applied = discovery_.ApplyCRD(*obj);
    (void)applied;  // validated before the write
  }
}

Result<json> Store::Create(const GroupVersionResource& gvr, const std::string& ns, json obj, const WriteOptions& opts) {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  return Create(**info, ns, std::move(obj), opts);
}

Result<json> Store::Create(const ResourceInfo& info, const std::string& ns, json obj, const WriteOptions& opts) {
  return CreatedJSON(CreateStored(info, ns, std::move(obj), opts), info);
}

// Takes one of two routes to CommitCreateLocked. Most resources are drafted without the lock, so
// that defaulting, validation and encoding do not hold up other requests; those named by
// SerialCreate do every step under it. Failures are kept in the draft, and the commit reports them
// in the same order on both routes.
Result<StoredObject> Store::CreateStored(const ResourceInfo& info, const std::string& ns, json obj,
                                         const WriteOptions& opts) {
  if (info.read_only) return Err(MethodNotAllowed("create is not supported on " + info.QualifiedResource()));
  if (SerialCreate(info)) {
    std::unique_lock lock(mu_);
    return CreateStoredLocked(info, ns, std::move(obj), opts);
  }
  CreateDraft d = DraftCreate(info, ns, std::move(obj), opts);
  if (!d.before_namespace) return Err(d.before_namespace.error());
  FinishDraft(info, d, opts);
  std::unique_lock lock(mu_);
  return CommitCreateLocked(info, d, opts);
}

// For callers that hold mu_ already: the constructor and Mutate.
Result<json> Store::CreateLocked(const ResourceInfo& info, const std::string& ns, json obj, const WriteOptions& opts) {
  return CreatedJSON(CreateStoredLocked(info, ns, std::move(obj), opts), info);
}

Result<StoredObject> Store::CreateStoredLocked(const ResourceInfo& info, const std::string& ns, json obj,
                                               const WriteOptions& opts) {
  CreateDraft d = DraftCreate(info, ns, std::move(obj), opts);
  // If the namespace is missing or terminating the draft is left unfinished, so no service address
  // is used up. CommitCreateLocked checks again and returns the error.
  if (d.before_namespace && CheckNamespaceLocked(info, d.ns)) FinishDraft(info, d, opts);
  return CommitCreateLocked(info, d, opts);
}

// Does the checks that come before the namespace lookup and settles the namespace. The object
// moves into the draft even on failure, with the error in before_namespace.
Store::CreateDraft Store::DraftCreate(const ResourceInfo& info, const std::string& ns_in, json obj,
                                      const WriteOptions& opts) {
  CreateDraft d;
  auto check = [&]() -> Result<void> {
    if (!opts.subresource.empty()) return Err(MethodNotAllowed("create is not supported on the status subresource"));
    if (auto r = CheckTypeMeta(info, obj); !r) return Err(r.error());
    if (auto r = CheckDecoding(info, obj); !r) return Err(r.error());
    json& meta = obj["metadata"];
    d.ns = ns_in;
    if (info.namespaced) {
      const std::string body_ns = Str(meta, "namespace");
      // The request's namespace comes first, then the body's, then "default". An empty request
      // with body "dev" gives "dev", but a request for "prod" with body "dev" is refused below.
      if (d.ns.empty()) d.ns = body_ns.empty() ? "default" : body_ns;
      if (!body_ns.empty() && body_ns != d.ns) {
        return Err(
            NewBadRequest("the namespace of the provided object does not match the namespace sent on the request"));
      }
      meta["namespace"] = d.ns;
    } else {
      // The empty namespace is part of the key under which cluster-scoped objects are stored.
      d.ns.clear();
      meta.erase("namespace");
    }
    return {};
  };
  d.before_namespace = check();
  d.obj = std::move(obj);
  return d;
}

// Completes the object except for its version. Errors that must be reported ahead of an existing
// name go into before_exists, those of field tracking into fields, and the text into draft_text.
// Runs with or without mu_, so it must not read the object map.
void Store::FinishDraft(const ResourceInfo& info, CreateDraft& d, const WriteOptions& opts) {
  json& obj = d.obj;
  auto check = [&]() -> Result<void> {
    json& meta = obj["metadata"];
    if (meta.contains("resourceVersion") && Str(meta, "resourceVersion") != "") {
      return Err(NewInternalError("resourceVersion should not be set on objects to be created"));
    }
    d.name = Str(meta, "name");
    if (d.name.empty()) {
      d.generate_prefix = Str(meta, "generateName");
      if (!d.generate_prefix.empty()) {
        // With prefix "web-" the name becomes something like "web-x7k2p". Whether it is free is
        // found out only at the commit.
        d.name = d.generate_prefix + NameSuffix();
        meta["name"] = d.name;
      }
    }
    // These fields belong to the server, so whatever the client sent is removed before the
    // server's own values are set.
    for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink",
                          "resourceVersion", "generation"}) {
      meta.erase(k);
    }
    meta["uid"] = NewUid();
    meta["creationTimestamp"] = Now();
    if (info.has_generation) meta["generation"] = 1;
    if (info.has_status) obj.erase("status");
    WriteOptions pruning = opts;
    // Collected in the draft, because the caller's list is to get them only if the namespace check
    // at the commit passes.
    pruning.warnings = opts.warnings != nullptr ? &d.warnings : nullptr;
    if (auto r = PruneCustom(info, obj, pruning); !r) return Err(r.error());
    DefaultOnCreate(info, obj, [this] { return NextServiceIP(); });
    return ValidateObject(info, obj, nullptr);
  };
  d.before_exists = check();
  if (!d.before_exists) return;
  // Nothing is recorded for an apply or for a request without a manager name; fields then keeps
  // its initial value.
  if (!opts.field_manager.empty() && !opts.apply) {
    d.fields = RecordUpdate(json(), obj, info.schema.get(), {info.has_status, false}, opts.field_manager, Now());
  }
  if (d.fields && !opts.dry_run) {
    // Done after RecordUpdate, which thus sees the object at the version the client used. A dry
    // run is neither relabelled nor encoded, since it is not stored.
    obj["apiVersion"] = StorageApiVersion(info);
    d.draft_text = EncodeDraft(obj);
  }
}

// The order of the checks decides which error a client sees: request shape, namespace, validation,
// existing name, admission, field tracking. A dry run passes them all and stops just before the
// write.
Result<StoredObject> Store::CommitCreateLocked(const ResourceInfo& info, CreateDraft& d, const WriteOptions& opts) {
  if (!d.before_namespace) return Err(d.before_namespace.error());
  if (auto r = CheckNamespaceLocked(info, d.ns); !r) return Err(r.error());
  // Passed on before the validation result is looked at, so a refused object still brings its
  // warnings.
  if (opts.warnings != nullptr) opts.warnings->insert(opts.warnings->end(), d.warnings.begin(), d.warnings.end());
  if (!d.before_exists) return Err(d.before_exists.error());
  const std::string key = info.StoreKey();
  if (!d.generate_prefix.empty() && FindLocked(key, d.ns, d.name)) {
    // Taken since it was drawn: draw again, as many times as a first draw would.
    for (int attempt = 1; attempt < 8 && FindLocked(key, d.ns, d.name); ++attempt) {
      d.name = d.generate_prefix + NameSuffix();
    }
    d.obj["metadata"]["name"] = d.name;
    // The prepared text still holds the old name and has to match the object again.
    if (d.fields && !opts.dry_run) d.draft_text = EncodeDraft(d.obj);
  }
  if (FindLocked(key, d.ns, d.name)) return Err(NewAlreadyExists(info.QualifiedResource(), d.name));
  if (auto r = AdmitLocked(info, "CREATE", d.ns, d.name, d.obj, nullptr, opts); !r) return Err(r.error());
  if (!d.fields) return Err(d.fields.error());
  if (opts.dry_run) return StoredObject{std::make_shared<const json>(std::move(d.obj)), nullptr};
  ObjectRef ref{key, d.ns, d.name};
  PutDraftLocked(ref, std::move(d.obj), d.draft_text, EventType::kAdded, nullptr);
  // Fetched again, because d.obj was moved away and the stored copy alone has the new
  // resourceVersion.
  const Entry* e = FindEntryLocked(key, d.ns, d.name);
  return StoredObject{e->object, e->encoded};
}

namespace {

// The uid in a PUT's body is a precondition on the stored object, as the
// resourceVersion is.
Result<void> UidPrecondition(const ResourceInfo& info, const std::string& name, const json& obj, const json& current) {
  // Protects an object recreated under the same name: a PUT with the uid of the old one gets a
  // conflict instead of overwriting the new one. A body without a uid passes.
  const std::string uid = obj.is_object() ? Str(Meta(obj), "uid") : "";
  if (uid.empty() || uid == Str(Meta(current), "uid")) return {};
  return Err(NewConflict(info.QualifiedResource(), name,
                         "Precondition failed: UID in precondition: " + uid + ", UID in object meta: " +
                             Str(Meta(current), "uid")));
}

}  // namespace

// Replaces an object, drafting without the lock in the hope that nobody else writes it meanwhile.
// The draft is committed only if the stored object is still the one it was made from; otherwise it
// is thrown away and made again under the lock.
Result<json> Store::Update(const GroupVersionResource& gvr, const std::string& ns, const std::string& name, json obj,
                           const WriteOptions& opts) {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  if ((*info)->read_only) return Err(MethodNotAllowed("update is not supported on " + (*info)->QualifiedResource()));
  const ResourceInfo& ri = **info;
  const std::string key_ns = ri.namespaced ? ns : "";
  if (SerialCreate(ri)) {
    std::unique_lock lock(mu_);
    ObjectPtr current = FindLocked(ri.StoreKey(), key_ns, name);
    if (!current) return Err(NewNotFound(ri.QualifiedResource(), name));
    if (auto r = UidPrecondition(ri, name, obj, *current); !r) return Err(r.error());
    return UpdateLocked(ri, key_ns, name, std::move(obj), opts, current);
  }
  // Made ready against the object read now; if another write stored a newer
  // one meanwhile, it is made again against that one under the lock.
  ObjectPtr current = GetRef({ri.StoreKey(), key_ns, name});
  if (!current) return Err(NewNotFound(ri.QualifiedResource(), name));
  if (auto r = UidPrecondition(ri, name, obj, *current); !r) return Err(r.error());
  // Kept aside because the draft may be discarded. Written straight to the caller, the warnings of
  // both drafts would show up.
  std::vector<std::string> warnings;
  WriteOptions drafting = opts;
  drafting.warnings = opts.warnings != nullptr ? &warnings : nullptr;
  // The draft consumes obj and fills in server fields, so a second one must start from what the
  // client sent.
  json original = obj;
  auto d = DraftUpdate(ri, key_ns, name, std::move(obj), drafting, current);
  std::unique_lock lock(mu_);
  ObjectPtr now = FindLocked(ri.StoreKey(), key_ns, name);
  // Comparing pointers is enough. Each write stores a newly allocated object, and current keeps
  // the old one alive, so its address cannot be reused.
  if (now != current) {
    if (!now) return Err(NewNotFound(ri.QualifiedResource(), name));
    // The object may have been deleted and recreated since the first check. A resourceVersion in
    // the body is likewise compared again, by UpdateLocked, and gives a conflict if it is now
    // stale.
    if (auto r = UidPrecondition(ri, name, original, *now); !r) return Err(r.error());
    return UpdateLocked(ri, key_ns, name, std::move(original), opts, now);
  }
  if (opts.warnings != nullptr) opts.warnings->insert(opts.warnings->end(), warnings.begin(), warnings.end());
  if (!d) return Err(d.error());
  return CommitUpdateLocked(ri, key_ns, name, *d, opts, current);
}

Result<json> Store::Mutate(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                           const Mutation& fn, const WriteOptions& opts, bool create_missing) {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  return Mutate(**info, ns, name, fn, opts, create_missing);
}

// Holds the lock from reading the object to storing the result, so fn works on the latest state
// and no other write comes between. In return fn must not call methods that take mu_. It gets null
// when the object is missing and is to be created.
Result<json> Store::Mutate(const ResourceInfo& info, const std::string& ns, const std::string& name,
                           const Mutation& fn, const WriteOptions& opts, bool create_missing) {
  if (info.read_only) return Err(MethodNotAllowed("patch is not supported on " + info.QualifiedResource()));
  std::unique_lock lock(mu_);
  const std::string key_ns = info.namespaced ? ns : "";
  ObjectPtr current = FindLocked(info.StoreKey(), key_ns, name);
  // A subresource cannot bring its object into being, so create_missing has no effect there.
  if (!current && (!create_missing || !opts.subresource.empty())) {
    return Err(NewNotFound(info.QualifiedResource(), name));
  }
  json at_version;
  if (current) at_version = AtVersion(*current, info);
  auto next = fn(current ? &at_version : nullptr);
  if (!next) return Err(next.error());
  if (!current) {
    if (info.namespaced && next->is_object() && next->contains("metadata") && (*next)["metadata"].is_object()) {
      const std::string body_ns = Str((*next)["metadata"], "namespace");
      if (!body_ns.empty() && body_ns != key_ns) {
        return Err(NewBadRequest("the namespace of the provided object does not match the namespace sent on the request"));
      }
    }
    // The result must carry the name from the URL; a missing one is not filled in here, as it is
    // for an update.
    if (next->is_object() && Str(Meta(*next), "name") != name) {
      return Err(NewBadRequest("the name of the object (" + Str(Meta(*next), "name") +
                               ") does not match the name on the URL (" + name + ")"));
    }
    return CreateLocked(info, key_ns, std::move(*next), opts);
  }
  return UpdateLocked(info, key_ns, name, std::move(*next), opts, current);
}

Result<json> Store::UpdateLocked(const ResourceInfo& info, const std::string& ns, const std::string& name, json obj,
                                 const WriteOptions& opts, const ObjectPtr& current) {
  auto d = DraftUpdate(info, ns, name, std::move(obj), opts, current);
  if (!d) return Err(d.error());
  return CommitUpdateLocked(info, ns, name, *d, opts, current);
}

// Merges the request into what the client may not change, then defaults and validates it. It reads
// current, which must not be null, and not the object map, so it can run without mu_.
Result<Store::UpdateDraft> Store::DraftUpdate(const ResourceInfo& info, const std::string& ns, const std::string& name,
                                              json obj, const WriteOptions& opts, const ObjectPtr& current) const {
  // status is the one subresource that can be written, and only where the resource has it.
  if (!opts.subresource.empty() && !(opts.subresource == "status" && info.has_status)) {
    return Err(NotServed({info.group, info.version, info.resource + "/" + opts.subresource}));
  }
  if (auto r = CheckTypeMeta(info, obj); !r) return Err(r.error());
  if (auto r = CheckDecoding(info, obj); !r) return Err(r.error());
  json& meta = obj["metadata"];
  const json& cur_meta = Meta(*current);
  if (Str(meta, "name").empty()) meta["name"] = name;
  if (Str(meta, "name") != name) {
    return Err(NewBadRequest("the name of the object (" + Str(meta, "name") + ") does not match the name on the URL (" +
                             name + ")"));
  }
  if (info.namespaced) {
    if (!Str(meta, "namespace").empty() && Str(meta, "namespace") != ns) {
      return Err(NewBadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  const std::string rv = Str(meta, "resourceVersion");
  // Optimistic locking: with 12 stored, a body with 11 is refused. A body without a version skips
  // the check and replaces whatever is there.
  if (!rv.empty() && rv != Str(cur_meta, "resourceVersion")) {
    return Err(NewConflict(info.QualifiedResource(), name, kModifiedMessage));
  }
  // A PUT's uid was its precondition (UidPrecondition); in a patch it is a
  // field of the object, which no write may change.
  if (const std::string uid = Str(meta, "uid"); !uid.empty() && uid != Str(cur_meta, "uid")) {
    return Err(InvalidField(info, name, "metadata.uid", "Invalid value: \"" + uid + "\": field is immutable"));
  }
  // Taken from the stored object, or removed if absent there. A client therefore can neither forge
  // a deletionTimestamp nor clear one.
  for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
    if (cur_meta.contains(k)) {
      meta[k] = cur_meta[k];
    } else {
      meta.erase(k);
    }
  }
  meta.erase("selfLink");
  // Filled in even if the client left it out, so that the comparison for an unchanged write below
  // does not differ by it.
  meta["resourceVersion"] = Str(cur_meta, "resourceVersion");
  // Leaving managedFields out keeps the stored entries, while sending an empty list clears them.
  if (!meta.contains("managedFields")) {
    if (cur_meta.contains("managedFields")) meta["managedFields"] = cur_meta["managedFields"];
  } else if (meta["managedFields"].is_array() && meta["managedFields"].empty()) {
    meta.erase("managedFields");
  }

  if (opts.subresource == "status") {
    // A status write changes the status alone.
    json next = AtVersion(*current, info);
    if (obj.contains("status")) {
      next["status"] = obj["status"];
    } else {
      next.erase("status");
    }
    // Taken from the request, not from the stored object, so ownership entries that come with a
    // status write are not lost.
    if (meta.contains("managedFields")) {
      next["metadata"]["managedFields"] = meta["managedFields"];
    } else {
      next["metadata"].erase("managedFields");
    }
    // meta pointed into the old obj, so from here on the metadata has to be reached through obj
    // itself.
    obj = std::move(next);
  } else if (info.has_status) {
    // The reverse of a status write: the status in the body is ignored and the stored one kept.
    if (current->contains("status")) {
      obj["status"] = (*current)["status"];
    } else {
      obj.erase("status");
    }
  }
  if (auto r = PruneCustom(info, obj, opts); !r) return Err(r.error());
  DefaultOnUpdate(info, obj, *current);
  if (info.has_generation) {
    int64_t gen = cur_meta.value("generation", int64_t{1});
    // Compared after pruning and defaulting, so leaving out a field that gets its default back is
    // no change. From generation 3, a new spec value gives 4 and a new label leaves 3.
    if (SpecPart(obj, info.has_status) != SpecPart(*current, info.has_status)) ++gen;
    obj["metadata"]["generation"] = gen;
  }
  if (auto r = ValidateObject(info, obj, current.get()); !r) return Err(r.error());
  UpdateDraft d;
  if (!opts.field_manager.empty() && !opts.apply) {
    FieldScope scope{info.has_status, opts.subresource == "status"};
    d.fields = RecordUpdate(*current, obj, info.schema.get(), scope, opts.field_manager, Now());
  }
  if (d.fields) {
    obj["apiVersion"] = StorageApiVersion(info);
    // Needs the storage version set just above, as the stored object carries it. An unchanged
    // write is not encoded, since the commit will not store it.
    d.unchanged = WithoutFieldTimes(obj) == WithoutFieldTimes(*current);
    if (!d.unchanged && !opts.dry_run) d.draft_text = EncodeDraft(obj);
  }
  d.obj = std::move(obj);
  return d;
}

// current must be both the object the draft was made from and the one stored now; the callers see
// to that under mu_.
Result<json> Store::CommitUpdateLocked(const ResourceInfo& info, const std::string& ns, const std::string& name,
                                       UpdateDraft& d, const WriteOptions& opts, const ObjectPtr& current) {
  if (auto r = AdmitLocked(info, "UPDATE", ns, name, d.obj, current.get(), opts); !r) return Err(r.error());
  if (!d.fields) return Err(d.fields.error());
  // A write that changes nothing draws no version and emits no event, though admission has seen
  // it.
  if (d.unchanged) return AtVersion(*current, info);
  if (opts.dry_run) return AtVersion(d.obj, info);
  json& obj = d.obj;
  ObjectRef ref{info.StoreKey(), ns, name};
  // Worked out before obj is moved away. It is true when an object is already being deleted and
  // nothing holds it any longer.
  const bool finalize = Deleting(obj) && !HasFinalizers(obj) && !(IsNamespace(info) && NamespaceSpecFinalizers(obj));
  PutDraftLocked(ref, std::move(obj), d.draft_text, EventType::kModified, current);
  ObjectPtr stored = FindLocked(ref.store_key, ns, name);
  json out = AtVersion(*stored, info);
  // The last update is stored first, so watchers get MODIFIED and then DELETED. The answer was
  // copied before the removal and shows the object as updated.
  if (finalize) RemoveLocked(ref, stored);
  return out;
}

Result<json> Store::Delete(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                           const DeleteOptions& opts) {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  return Delete(**info, ns, name, opts);
}

Result<json> Store::Delete(const ResourceInfo& info, const std::string& ns, const std::string& name,
                           const DeleteOptions& opts) {
  if (info.read_only) return Err(MethodNotAllowed("delete is not supported on " + info.QualifiedResource()));
  std::unique_lock lock(mu_);
  return DeleteLocked(info, info.namespaced ? ns : "", name, opts);
}

// Either removes the object at once or, if finalizers hold it, marks it as terminating and leaves
// the removal to the update that takes the last one off.
Result<json> Store::DeleteLocked(const ResourceInfo& info, const std::string& ns, const std::string& name,
                                 const DeleteOptions& opts) {
  ObjectPtr current = FindLocked(info.StoreKey(), ns, name);
  if (!current) return Err(NewNotFound(info.QualifiedResource(), name));
  const json& meta = Meta(*current);
  if (!opts.precondition_uid.empty() && opts.precondition_uid != Str(meta, "uid")) {
    return Err(NewConflict(info.QualifiedResource(), name,
                           "Precondition failed: UID in precondition: " + opts.precondition_uid +
                               ", UID in object meta: " + Str(meta, "uid")));
  }
  if (!opts.precondition_resource_version.empty() &&
      opts.precondition_resource_version != Str(meta, "resourceVersion")) {
    return Err(NewConflict(info.QualifiedResource(), name,
                           "Precondition failed: ResourceVersion in precondition: " +
                               opts.precondition_resource_version + ", ResourceVersion in object meta: " +
                               Str(meta, "resourceVersion")));
  }
  if (IsNamespace(info) && (name == "default" || name == "kube-system" || name == "kube-public")) {
    return Err(NewForbidden("namespaces", name, "this namespace may not be deleted"));
  }
  // AdmitLocked takes write options, and the dry run flag is all that a delete has to pass on.
  WriteOptions admit;
  admit.dry_run = opts.dry_run;
  if (auto r = AdmitLocked(info, "DELETE", ns, name, *current, current.get(), admit); !r) return Err(r.error());
  const std::string& policy = opts.propagation;
  if (!policy.empty() && policy != "Background" && policy != "Foreground" && policy != "Orphan") {
    return Err(InvalidField(info, name, "propagationPolicy",
                            "Unsupported value: \"" + policy +
                                "\": supported values: \"Foreground\", \"Background\", \"Orphan\""));
  }
  json next = *current;
  // The index operator adds a null entry if there is none, which becomes an empty array. An empty
  // list is erased again below, so that it does not count as a change to the object.
  json& fin = next["metadata"]["finalizers"];
  if (!fin.is_array()) fin = json::array();
  auto add = [&](std::string_view f) {
    // A repeated delete must not add the same finalizer twice.
    if (std::find(fin.begin(), fin.end(), f) == fin.end()) fin.push_back(f);
  };
  // These policies are carried out through finalizers: the object stays, marked, until a later
  // update takes the finalizer off. Background adds none.
  if (policy == "Orphan") add("orphan");
  if (policy == "Foreground") add("foregroundDeletion");
  if (fin.empty()) next["metadata"].erase("finalizers");
  const bool held = HasFinalizers(next) || (IsNamespace(info) && NamespaceSpecFinalizers(next));
  if (!held) {
    if (opts.dry_run) return AtVersion(*current, info);
    ObjectRef ref{info.StoreKey(), ns, name};
    RemoveLocked(ref, current);
    json out = AtVersion(*current, info);
    // The removal went on to draw new versions, so the answer reports where the store stands after
    // it.
    out["metadata"]["resourceVersion"] = std::to_string(rv_);
    return out;
  }
  // A second delete keeps the first timestamp.
  if (!Deleting(next)) {
    next["metadata"]["deletionTimestamp"] = Now();
    next["metadata"]["deletionGracePeriodSeconds"] = 0;
    if (IsNamespace(info)) next["status"]["phase"] = "Terminating";
  }
  // Deleting an object that is already terminating usually changes nothing, and then draws no
  // version and emits no event.
  if (next == *current || opts.dry_run) return AtVersion(next, info);
  ObjectRef ref{info.StoreKey(), ns, name};
  PutLocked(ref, std::move(next), EventType::kModified, current);
  return AtVersion(*FindLocked(ref.store_key, ns, name), info);
}

Result<json> Store::Get(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) const {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  std::shared_lock lock(mu_);
  ObjectPtr o = FindLocked((*info)->StoreKey(), (*info)->namespaced ? ns : "", name);
  if (!o) return Err(NewNotFound((*info)->QualifiedResource(), name));
  return AtVersion(*o, **info);
}

// Shares the stored object and text without copying, so both show the storage version, not the
// requested one.
Result<StoredObject> Store::GetStored(const ResourceInfo& info, const std::string& ns, const std::string& name) const {
  std::shared_lock lock(mu_);
  const Entry* e = FindEntryLocked(info.StoreKey(), info.namespaced ? ns : "", name);
  if (e == nullptr) return Err(NewNotFound(info.QualifiedResource(), name));
  return StoredObject{e->object, e->encoded};
}

// Collects shared pointers, so no object is copied however long the list is.
Result<ListResult> Store::List(const GroupVersionResource& gvr, const std::string& ns, const ListOptions& opts) const {
  std::vector<ObjectPtr> items;
  std::vector<EncodedPtr> encoded;
  auto out = Visit(gvr, ns, opts, [&](const ObjectPtr& object, const EncodedPtr& text) {
    items.push_back(object);
    encoded.push_back(text);
  });
  if (out) {
    out->items = std::move(items);
    out->encoded = std::move(encoded);
  }
  return out;
}

// Walks the objects in key order, by namespace and then name, and calls fn for each match with the
// shared lock held. fn must therefore not call methods that take mu_.
Result<ListResult> Store::Visit(const GroupVersionResource& gvr, const std::string& ns, const ListOptions& opts,
                                const ListVisitor& fn) const {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  std::pair<std::string, std::string> start;
  bool has_start = false;
  if (!opts.continue_token.empty()) {
    std::string raw;
    json token;
    // Parses without exceptions. Text that does not decode leaves token null and bad JSON gives a
    // discarded value, and neither is an object, so both end in the error below.
    if (Base64Decode(opts.continue_token, raw)) token = json::parse(raw, nullptr, false);
    if (!token.is_object() || !token.contains("ns") || !token.contains("name") || !token["ns"].is_string() ||
        !token["name"].is_string()) {
      return Err(NewBadRequest("continue key is not valid: " + opts.continue_token));
    }
    start = {token["ns"].get<std::string>(), token["name"].get<std::string>()};
    has_start = true;
  }
  std::shared_lock lock(mu_);
  ListResult out;
  // Read under the same lock as the objects, so a watch started from this version misses nothing
  // that came after the list.
  out.resource_version = std::to_string(rv_);
  auto it = objects_.find((*info)->StoreKey());
  if (it == objects_.end()) return out;
  const ObjectMap& m = it->second;
  const bool in_namespace = !ns.empty() && (*info)->namespaced;
  // The first key past the namespace: every name of `ns` sorts before it.
  const ObjectKey past_ns{ns + '\0', ""};
  // A continued list starts just after the last key handed out, which works even if that object
  // has been deleted since.
  auto pos = has_start ? m.upper_bound(start) : (in_namespace ? m.lower_bound({ns, ""}) : m.begin());
  const bool selective = !opts.labels.Empty() || !opts.fields.Empty();
  const ObjectKey* last = nullptr;
  int64_t listed = 0;
  for (; pos != m.end(); ++pos) {
    // A token can point before the namespace, so earlier keys are skipped; the first later one
    // ends the walk.
    if (in_namespace && pos->first.first != ns) {
      if (pos->first.first > ns) break;
      continue;
    }
    const json& obj = *pos->second.object;
    const json& meta = Meta(obj);
    if (!opts.labels.Empty()) {
      auto l = meta.find("labels");
      if (!opts.labels.Matches(l == meta.end() ? json() : *l)) continue;
    }
    if (!opts.fields.Matches(obj)) continue;
    // A limit of zero or less means no limit.
    if (opts.limit > 0 && listed >= opts.limit) {
      if (!selective) {
        // What is left is counted by rank, not by walking it.
        const size_t end = in_namespace ? m.order_of_key(past_ns) : m.size();
        // With 10 objects and a limit of 3, the walk stops at the key of rank 3 and 10 - 3 leaves
        // 7.
        out.remaining = static_cast<int64_t>(end - m.order_of_key(pos->first));
        break;
      }
      // With selectors the rest has to be matched one by one, so the walk goes on just to count.
      ++out.remaining;
      continue;
    }
    fn(pos->second.object, pos->second.encoded);
    ++listed;
    last = &pos->first;
  }
  if (out.remaining > 0) {
    // last is set here: something remains only after a limit above zero was reached, so at least
    // one object was handed out.
    out.continue_token = Base64Encode(json{{"ns", last->first}, {"name", last->second}, {"rv", rv_}}.dump());
  }
  return out;
}

// Starts a watch in one of two ways. Without a version, or with "0", the current objects come
// first as ADDED; with any other version, the events after it are replayed from the history. Live
// events follow in both cases.
Result<std::shared_ptr<Watcher>> Store::Watch(const GroupVersionResource& gvr, const std::string& ns,
                                              const WatchOptions& opts) {
  auto info = Resolve(gvr);
  if (!info) return Err(info.error());
  if ((*info)->read_only) return Err(MethodNotAllowed("watch is not supported on " + (*info)->QualifiedResource()));
  int64_t from = 0;
  const bool replay = !opts.resource_version.empty() && opts.resource_version != "0";
  if (replay) {
    try {
      size_t used = 0;
      from = std::stoll(opts.resource_version, &used);
      // stoll stops at the first character it cannot use and accepts a sign. For "12x" it reads 2
      // of 3 characters, so the length check refuses it.
      if (used != opts.resource_version.size() || from < 0) throw std::invalid_argument("rv");
    } catch (const std::exception&) {
      return Err(NewBadRequest("invalid resource version: \"" + opts.resource_version + "\""));
    }
  }
  auto w = std::shared_ptr<Watcher>(new Watcher((*info)->StoreKey(), (*info)->namespaced ? ns : "", opts.labels,
                                                opts.fields, opts_.watcher_queue, opts.served));
  // Held until the watcher is registered, so no write can fall between the starting events and the
  // live ones, or be seen twice.
  std::unique_lock lock(mu_);
  // Needs no w->mu_ yet, as nobody else has the watcher.
  w->seen_rv_ = rv_;
  // A delay holds the events a watch starts with as well.
  Watcher::Clock::time_point due{};
  if (auto held = watch_delays_.find((*info)->StoreKey()); opts.served && held != watch_delays_.end()) {
    due = Watcher::Clock::now() + held->second;
  }
  // The event right after from must still be in the history. With compacted_rv_ at 5, from 5 is
  // fine, while from 4 is refused with 6 named as the oldest usable event.
  if (replay && from < compacted_rv_) {
    KubeStatus st{410, std::string(kReasonExpired),
                  "too old resource version: " + std::to_string(from) + " (" + std::to_string(compacted_rv_ + 1) + ")",
                  std::nullopt};
    // The call itself succeeds: the client reads one ERROR event with code 410 and then the end of
    // the stream. The watcher is not registered with the store.
    w->Push({EventType::kError, std::make_shared<const json>(StatusJSON(st))}, true);
    std::lock_guard wl(w->mu_);
    w->closed_ = true;
    return w;
  }
  if (!replay) {
    if (auto it = objects_.find((*info)->StoreKey()); it != objects_.end()) {
      for (const auto& [k, e] : it->second) {
        if (w->Matches(*e.object)) w->Push({EventType::kAdded, e.object, e.encoded}, true, due);
      }
    }
  } else {
    // Each replayed event notes the version before it, for bookmarks while
    // it is held.
    w->seen_rv_ = from;
    for (const auto& e : history_) {
      if (e.resource_version <= from) continue;
      if (auto type = w->Classify(e)) w->Push({*type, e.object, e.encoded}, true, due);
      w->seen_rv_ = e.resource_version;
    }
    w->seen_rv_ = rv_;
  }
  watchers_.push_back(w);
  return w;
}

// Stores metrics beside the real objects but outside the write path: no event, no new version and
// no index entry. The object carries the store's current version.
void Store::SetPodMetrics(const std::string& ns, const std::string& name, const json& containers) {
  std::unique_lock lock(mu_);
  json obj = {{"apiVersion", "metrics.k8s.io/v1beta1"},
              {"kind", "PodMetrics"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"creationTimestamp", Now()}}},
              {"timestamp", Now()},
              {"window", "30s"},
              {"containers", containers.is_array() ? containers : json::array()}};
  if (ObjectPtr pod = FindLocked("/pods", ns, name)) {
    // The labels come from the pod, so a label selector finds the metrics as it finds the pod.
    if (Meta(*pod).contains("labels")) obj["metadata"]["labels"] = Meta(*pod)["labels"];
  }
  const std::string rv = std::to_string(rv_);
  EncodedPtr text = Splice(EncodeDraft(obj), rv);
  obj["metadata"]["resourceVersion"] = rv;
  objects_["metrics.k8s.io/pods"][{ns, name}] = Entry{std::make_shared<const json>(std::move(obj)), std::move(text)};
}

void Store::RemovePodMetrics(const std::string& ns, const std::string& name) {
  std::unique_lock lock(mu_);
  if (auto it = objects_.find("metrics.k8s.io/pods"); it != objects_.end()) it->second.erase(ObjectKey{ns, name});
}

// Applies to events emitted from now on and to watches started from now on; events already queued
// keep their due time. Zero or less removes the delay.
void Store::SetWatchDelay(const std::string& group, const std::string& resource, std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  const std::string key = group + "/" + resource;
  if (delay > std::chrono::nanoseconds::zero()) {
    watch_delays_[key] = delay;
  } else {
    watch_delays_.erase(key);
  }
}

// Ends the streams but leaves queued events to be read before kClosed.
void Store::CloseWatchers() {
  std::unique_lock lock(mu_);
  for (const auto& w : watchers_) {
    std::lock_guard wl(w->mu_);
    w->closed_ = true;
    w->cv_.notify_all();
  }
  watchers_.clear();
}

int64_t Store::ResourceVersion() const {
  std::shared_lock lock(mu_);
  return rv_;
}

// Counts pod metrics as well, since they live in the same maps.
size_t Store::ObjectCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [k, m] : objects_) n += m.size();
  return n;
}

void Store::AddAdmissionHook(AdmissionHook hook) {
  std::unique_lock lock(mu_);
  admission_.push_back(std::move(hook));
}

// Asks the hooks in the order they were added and stops at the first refusal. They run under mu_,
// so they must not call methods that take it, and the request's pointers are good only during the
// call.
Result<void> Store::AdmitLocked(const ResourceInfo& info, const char* operation, const std::string& ns,
                                const std::string& name, const json& obj, const json* old,
                                const WriteOptions& opts) const {
  const AdmissionRequest req{.operation = operation,
                             .group = info.group,
                             .resource = info.resource,
                             .subresource = opts.subresource,
                             .ns = ns,
                             .name = name,
                             .object = &obj,
                             .old = old,
                             .dry_run = opts.dry_run};
  for (const AdmissionHook& hook : admission_) {
    if (auto refused = hook(req)) return Err(StatusError(std::move(*refused)));
  }
  return {};
}

// Replaces the previous hook. Events from before the call are not repeated, those of the
// constructor's namespaces included.
void Store::SetEventHook(std::function<void(const StoreEvent&)> hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

ObjectPtr Store::GetRef(const ObjectRef& ref) const {
  std::shared_lock lock(mu_);
  return FindLocked(ref.store_key, ref.ns, ref.name);
}

// "apps/v1" splits into group "apps" and version "v1", while "v1" alone means the core group.
bool Store::KnowsKind(const std::string& api_version, const std::string& kind) const {
  auto slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  return discovery_.LookupKind(group, version, kind) != nullptr;
}

// For callers that hold mu_ already, where DependentsOf would lock it a second time.
std::vector<ObjectRef> Store::DependentsOfLocked(const std::string& uid) const {
  auto it = dependents_.find(uid);
  if (it == dependents_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::optional<ObjectRef> Store::RefOfUidLocked(const std::string& uid) const {
  auto it = by_uid_.find(uid);
  if (it == by_uid_.end()) return std::nullopt;
  return it->second;
}

// Sets spec.finalizers alone, without validation, admission or field tracking. When this takes the
// last finalizer off a terminating namespace, it removes the namespace as well.
Result<json> Store::FinalizeNamespace(const std::string& name, const json& finalizers) {
  if (!finalizers.is_array()) return Err(NewBadRequest("spec.finalizers must be a list"));
  std::unique_lock lock(mu_);
  ObjectRef ref{"/namespaces", "", name};
  ObjectPtr current = FindLocked(ref.store_key, "", name);
  if (!current) return Err(NewNotFound("namespaces", name));
  json next = *current;
  next["spec"]["finalizers"] = finalizers;
  // An empty list is stored as no list at all.
  if (finalizers.empty()) next["spec"].erase("finalizers");
  if (next == *current) return *current;
  PutLocked(ref, std::move(next), EventType::kModified, current);
  ObjectPtr stored = FindLocked(ref.store_key, "", name);
  json out = *stored;
  if (Deleting(*stored) && !HasFinalizers(*stored) && !NamespaceSpecFinalizers(*stored)) RemoveLocked(ref, stored);
  return out;
}

bool Store::HasUid(const std::string& uid) const {
  std::shared_lock lock(mu_);
  return by_uid_.contains(uid);
}

std::vector<ObjectRef> Store::DependentsOf(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = dependents_.find(uid);
  if (it == dependents_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Namespace comes first in the key, so the objects of one namespace lie next to each other in each
// map. An empty ns gives the cluster-scoped objects.
std::vector<ObjectRef> Store::ObjectsInNamespace(const std::string& ns) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectRef> out;
  for (const auto& [key, m] : objects_) {
    // Pod metrics are put in by SetPodMetrics rather than created, so they are not counted as
    // contents of the namespace.
    if (key == "metrics.k8s.io/pods") continue;
    for (auto it = m.lower_bound({ns, ""}); it != m.end() && it->first.first == ns; ++it) {
      out.push_back({key, ns, it->first.second});
    }
  }
  return out;
}

std::vector<ObjectRef> Store::ObjectsOf(const std::string& store_key) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectRef> out;
  if (auto it = objects_.find(store_key); it != objects_.end()) {
    for (const auto& [k, v] : it->second) out.push_back({store_key, k.first, k.second});
  }
  return out;
}

}  // namespace mv::testing::apiserver
