/*
 * Queues object changes per key and hands them out one key at a time. Producers file deltas under
 * their key in items_, and a key that had none also joins queue_; Pop takes the front key, removes
 * its deltas and runs the process function on them, all under lock_. Replace and Resync also read
 * the known objects, to infer deletions and to send stored state again. The first listing sets a
 * count that Pop works down, and a call that finds the queue synced takes out the synced function
 * and runs it after releasing lock_.
 */
#include "informer/internal/queue/delta_fifo.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "com/log/log.h"

namespace mv::informer::internal::queue {

std::string_view DeltaTypeName(DeltaType t) {
  switch (t) {
    case DeltaType::kAdded: return "Added";
    case DeltaType::kUpdated: return "Updated";
    case DeltaType::kDeleted: return "Deleted";
    case DeltaType::kSync: return "Sync";
  }
  return "Unknown";
}

const Delta* Oldest(const Deltas& d) { return d.empty() ? nullptr : &d.front(); }
const Delta* Newest(const Deltas& d) { return d.empty() ? nullptr : &d.back(); }

ObjectPtr ObjectOf(const DeltaObject& obj) {
  if (const auto* d = std::get_if<DeletedFinalStateUnknown>(&obj)) return d->Obj;
  return std::get<ObjectPtr>(obj);
}

std::string Summarize(const kube::Object* obj) {
  if (obj == nullptr) return "<nil>";
  return fmt::format("&{{Kind:{} Namespace:{} Name:{}}}", obj->GroupVersionKind().kind, obj->GetNamespace(),
                     obj->GetName());
}

// An inferred deletion prints its key as well, so it can be identified without an object: key
// "ns/a" with none gives "{Key:ns/a Obj:<nil>}".
std::string Summarize(const DeltaObject& obj) {
  if (const auto* d = std::get_if<DeletedFinalStateUnknown>(&obj)) {
    return fmt::format("{{Key:{} Obj:{}}}", d->Key, Summarize(d->Obj.get()));
  }
  return Summarize(std::get<ObjectPtr>(obj).get());
}

Error NewKeyError(std::string obj_summary, const Error& cause) {
  // Formatted before obj_summary is moved into the payload below.
  std::string text = fmt::format("couldn't create key for object {}: {}", obj_summary, cause.Message());
  return Error::WithPayload(std::move(text), KeyError{std::move(obj_summary), cause});
}

// Keeps the message of err; Pop recognises the request by the payload type, not by the text.
Error NewErrRequeue(const Error& err) { return Error::WithPayload(err.Message(), ErrRequeue{err}); }

namespace {
const Error kNilObject = Error::New("object is nil");
}  // namespace

DeltaFIFO::DeltaFIFO(KeyFunc key_func, const KeyListerGetter* known_objects)
    : key_func_(std::move(key_func)), known_objects_(known_objects) {}

Result<std::string> DeltaFIFO::KeyOf(const DeltaObject& obj) const {
  // An inferred deletion brings its own key, so it can be queued even when no object is known;
  // key_func_ is not called.
  if (const auto* d = std::get_if<DeletedFinalStateUnknown>(&obj)) return d->Key;
  const ObjectPtr& o = std::get<ObjectPtr>(obj);
  if (!o) return Err(NewKeyError(Summarize(obj), kNilObject));
  auto key = key_func_(*o);
  if (!key) return Err(NewKeyError(Summarize(obj), key.error()));
  return key;
}

Result<std::string> DeltaFIFO::KeyOf(const Deltas& deltas) const {
  const Delta* newest = Newest(deltas);
  if (newest == nullptr) return Err(NewKeyError("[]", ErrZeroLengthDeltasObject));
  return KeyOf(newest->Object);
}

Result<void> DeltaFIFO::Add(ObjectPtr obj) {
  std::unique_lock l(lock_);
  // Set even if keying fails below. On a fresh queue this makes HasSynced true at once, and a
  // later Replace no longer sets the count.
  populated_ = true;
  Result<void> r = QueueActionLocked(DeltaType::kAdded, std::move(obj));
  std::function<void()> synced = TakeSyncedLocked();
  // The synced function runs unlocked because it may call back into the queue, and lock_ is not
  // recursive.
  l.unlock();
  if (synced) synced();
  return r;
}

Result<void> DeltaFIFO::Update(ObjectPtr obj) {
  std::unique_lock l(lock_);
  populated_ = true;
  Result<void> r = QueueActionLocked(DeltaType::kUpdated, std::move(obj));
  std::function<void()> synced = TakeSyncedLocked();
  l.unlock();
  if (synced) synced();
  return r;
}

Result<void> DeltaFIFO::Delete(DeltaObject obj) {
  // Keyed before locking, which is possible because KeyOf reads only members that are constant. A
  // keying failure leaves the queue untouched, populated_ included.
  auto key = KeyOf(obj);
  if (!key) return Err(key.error());
  std::unique_lock l(lock_);
  populated_ = true;
  // A lambda, so that its early returns still pass through the synced check below.
  auto queue = [&]() -> Result<void> {
    const bool pending = items_.contains(*key);
    if (known_objects_ == nullptr) {
      if (!pending) return {};
    } else {
      auto known = known_objects_->GetByKey(*key);
      // Only a lookup that succeeds and finds nothing drops the deletion. A failed lookup counts
      // as known, so the deletion is queued rather than lost.
      if (known && *known == nullptr && !pending) return {};
    }
    return QueueActionLocked(DeltaType::kDeleted, std::move(obj));
  };
  Result<void> r = queue();
  std::function<void()> synced = TakeSyncedLocked();
  l.unlock();
  if (synced) synced();
  return r;
}

Result<void> DeltaFIFO::AddIfNotPresent(Deltas deltas) {
  auto key = KeyOf(deltas);
  if (!key) return Err(key.error());
  std::unique_lock l(lock_);
  populated_ = true;
  AddIfNotPresentLocked(*key, std::move(deltas));
  std::function<void()> synced = TakeSyncedLocked();
  l.unlock();
  if (synced) synced();
  return {};
}

// The caller holds lock_ and passes a non-empty list; other code dereferences the newest delta of
// a present key without a check.
void DeltaFIFO::AddIfNotPresentLocked(const std::string& key, Deltas deltas) {
  if (items_.contains(key)) return;
  queue_.push_back(key);
  // Counted before the move on the next line empties deltas.
  len_ += deltas.size();
  items_.emplace(key, std::move(deltas));
  cond_.notify_all();
}

std::function<void()> DeltaFIFO::TakeSyncedLocked() {
  if (!on_synced_ || !populated_ || initial_population_count_ > 0) return {};
  // Leaves on_synced_ empty, so a function is handed out once even though many calls check for it.
  return std::exchange(on_synced_, nullptr);
}

void DeltaFIFO::OnSynced(std::function<void()> fn) {
  std::unique_lock l(lock_);
  on_synced_ = std::move(fn);
  std::function<void()> synced = TakeSyncedLocked();
  l.unlock();
  if (synced) synced();
}

// The caller holds lock_. A key that already has deltas keeps its place in queue_; only a newly
// inserted one goes to the back.
Result<void> DeltaFIFO::QueueActionLocked(DeltaType type, DeltaObject obj) {
  auto key = KeyOf(obj);
  if (!key) return Err(key.error());
  auto [it, inserted] = items_.try_emplace(*key);
  Deltas& deltas = it->second;
  deltas.push_back(Delta{type, std::move(obj)});
  ++len_;
  // Two deletions in a row say the same thing: keep the one that knows the
  // final state, the older unless it was only inferred.
  if (const size_t n = deltas.size(); n >= 2 && deltas[n - 1].Type == DeltaType::kDeleted &&
                                       deltas[n - 2].Type == DeltaType::kDeleted) {
    // For example, an inferred deletion followed by an observed one leaves just the observed one,
    // and len_ ends where it was before the call.
    if (std::holds_alternative<DeletedFinalStateUnknown>(deltas[n - 2].Object)) {
      deltas[n - 2] = std::move(deltas[n - 1]);
    }
    deltas.pop_back();
    --len_;
  }
  if (inserted) queue_.push_back(*key);
  cond_.notify_all();
  return {};
}

Result<void> DeltaFIFO::Replace(const std::vector<ObjectPtr>& list, std::string_view /*resource_version*/) {
  std::unique_lock l(lock_);
  std::unordered_set<std::string> keys;
  keys.reserve(list.size());
  for (const ObjectPtr& item : list) {
    auto key = KeyOf(item);
    // A failure here returns with the items before it still queued and populated_ unchanged.
    if (!key) return Err(key.error());
    keys.insert(*key);
    if (auto r = QueueActionLocked(DeltaType::kSync, item); !r) {
      return Err(Error::WithCause(fmt::format("couldn't enqueue object: {}", r.error().Message()), r.error()));
    }
  }

  size_t deletions = 0;
  if (known_objects_ != nullptr) {
    for (const std::string& k : known_objects_->ListKeys()) {
      if (keys.contains(k)) continue;
      ObjectPtr deleted;
      // Absence from the listing is enough to report the deletion, so a failed or empty lookup
      // only costs the marker its object.
      if (auto found = known_objects_->GetByKey(k); !found) {
        log::Log.Error(found.error(),
                       fmt::format("Unexpected error {} during lookup of key {}, placing DeleteFinalStateUnknown "
                                   "marker without object",
                                   found.error().Message(), k));
      } else if (*found == nullptr) {
        log::Log.Info(fmt::format(
            "Key {} does not exist in known objects store, placing DeleteFinalStateUnknown marker without object", k));
      } else {
        deleted = *found;
      }
      ++deletions;
      if (auto r = QueueActionLocked(DeltaType::kDeleted, DeletedFinalStateUnknown{k, std::move(deleted)}); !r) {
        return r;
      }
    }
  } else {
    // Without a store, the pending keys are all there is to compare with the listing. They are
    // collected first, so that items_ is not modified while it is iterated.
    std::vector<std::pair<std::string, ObjectPtr>> vanished;
    for (const auto& [k, deltas] : items_) {
      if (!keys.contains(k)) vanished.emplace_back(k, ObjectOf(Newest(deltas)->Object));
    }
    for (auto& [k, obj] : vanished) {
      ++deletions;
      if (auto r = QueueActionLocked(DeltaType::kDeleted, DeletedFinalStateUnknown{k, std::move(obj)}); !r) return r;
    }
  }

  if (!populated_) {
    populated_ = true;
    // Three listed objects with distinct keys and one vanished key give 4, which the fourth Pop
    // brings to 0. An empty listing with no deletions gives 0, so the queue is synced at once.
    initial_population_count_ = list.size() + deletions;
  }
  std::function<void()> synced = TakeSyncedLocked();
  l.unlock();
  if (synced) synced();
  return {};
}

Result<void> DeltaFIFO::Resync() {
  std::unique_lock l(lock_);
  if (known_objects_ == nullptr) return {};
  for (const std::string& k : known_objects_->ListKeys()) {
    if (auto r = SyncKeyLocked(k); !r) return r;
  }
  return {};
}

// The caller holds lock_ and has checked that known_objects_ is set. A key that can't be looked
// up, or has gone since it was listed, is logged and skipped with success, so Resync goes on to
// the others.
Result<void> DeltaFIFO::SyncKeyLocked(const std::string& key) {
  auto found = known_objects_->GetByKey(key);
  if (!found) {
    log::Log.Error(found.error(), fmt::format("Unexpected error {} during lookup of key {}, unable to queue object "
                                              "for sync",
                                              found.error().Message(), key));
    return {};
  }
  if (*found == nullptr) {
    log::Log.Info(
        fmt::format("Key {} does not exist in known objects store, unable to queue object for sync", key));
    return {};
  }
  auto id = KeyOf(*found);
  if (!id) return Err(id.error());
  // Pending deltas may be newer than the store. Appending the stored object behind them would make
  // the older state the last one applied.
  if (items_.contains(*id)) return {};
  if (auto r = QueueActionLocked(DeltaType::kSync, *found); !r) {
    return Err(Error::WithCause(fmt::format("couldn't queue object: {}", r.error().Message()), r.error()));
  }
  return {};
}

Result<Deltas> DeltaFIFO::Pop(const PopProcessFunc& process) {
  std::unique_lock l(lock_);
  for (;;) {
    // Emptiness is tested before closing, so a closed queue still drains. The loop also covers
    // wake-ups that bring no key, or whose key another Pop took first.
    while (queue_.empty()) {
      if (IsClosed()) return Err(ErrFIFOClosed);
      cond_.wait(l);
    }
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    // Lowered before process runs, but HasSynced needs lock_ and so can't see it until process has
    // returned.
    if (initial_population_count_ > 0) --initial_population_count_;
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    Deltas deltas = std::move(it->second);
    // Removed before process runs, so that a requeue below finds the key absent and is not ignored
    // as a duplicate.
    items_.erase(it);
    len_ -= deltas.size();
    Result<Deltas> out;
    // An empty process function counts as success, which makes Pop simply return the deltas.
    if (Result<void> r = process ? process(deltas) : Result<void>{}; r) {
      out = std::move(deltas);
    } else {
      if (const ErrRequeue* rq = r.error().As<ErrRequeue>()) {
        out = Err(rq->Err);
        // The key goes to the back of queue_ with its deltas unchanged. The initial count is not
        // raised again, so a requeued key still counts as popped.
        AddIfNotPresentLocked(id, std::move(deltas));
      } else {
        out = Err(r.error());
      }
    }
    std::function<void()> synced = TakeSyncedLocked();
    l.unlock();
    if (synced) synced();
    return out;
  }
}

void DeltaFIFO::Close() {
  // The write lock keeps the wake-up from falling between a Pop's check of
  // closed_ and its wait.
  std::unique_lock l(lock_);
  {
    std::lock_guard c(closed_lock_);
    closed_ = true;
  }
  cond_.notify_all();
}

// Takes only closed_lock_, since Pop calls it while holding lock_.
bool DeltaFIFO::IsClosed() const {
  std::lock_guard c(closed_lock_);
  return closed_;
}

// The exclusive lock waits out a Pop in progress. populated_ is tested too because the count is
// also 0 before anything has arrived.
bool DeltaFIFO::HasSynced() const {
  std::unique_lock l(lock_);
  return populated_ && initial_population_count_ == 0;
}

std::vector<DeltaObject> DeltaFIFO::List() const {
  std::shared_lock l(lock_);
  std::vector<DeltaObject> out;
  out.reserve(items_.size());
  for (const auto& [k, deltas] : items_) out.push_back(Newest(deltas)->Object);
  return out;
}

std::vector<std::string> DeltaFIFO::ListKeys() const {
  std::shared_lock l(lock_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, deltas] : items_) out.push_back(k);
  return out;
}

// An object that can't be keyed is an error; a key with nothing pending is a success holding
// false.
Result<std::pair<Deltas, bool>> DeltaFIFO::Get(const DeltaObject& obj) const {
  auto key = KeyOf(obj);
  if (!key) return Err(key.error());
  return GetByKey(*key);
}

std::pair<Deltas, bool> DeltaFIFO::GetByKey(std::string_view key) const {
  std::shared_lock l(lock_);
  auto it = items_.find(std::string(key));
  if (it == items_.end()) return {Deltas{}, false};
  return {it->second, true};
}

// With two deltas pending under one key and one under another, this is 3.
size_t DeltaFIFO::Len() const {
  std::shared_lock l(lock_);
  return len_;
}

}  // namespace mv::informer::internal::queue
