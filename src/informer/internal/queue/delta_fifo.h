// DeltaFIFO is the queue between an informer's sources (a complete listing, or
// watch events) and its store. It keeps, per object key, the changes not yet
// applied ("deltas", oldest first) and hands out whole keys in the order in
// which each key got its first pending delta. Knowing the consumer's store
// (the known objects) lets Replace report objects that vanished from a
// listing and lets Delete ignore objects that were never seen.
//
//   DeltaFIFO q(kube::NamespacedName-based key function, &store);
//   q.Replace(listed, "0");              // "Sync" per item, "Deleted" per vanished key
//   auto deltas = q.Pop([&](const Deltas& d) { return Apply(d); });
//
// Every operation is safe for concurrent use. Pop's process function runs
// under the queue's write lock, so it must not call back into the queue; in
// exchange, HasSynced cannot turn true before the process function of the
// last initially listed key has returned.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "com/error.h"
#include "kube/object.h"

namespace mv::informer::internal::queue {

// Immutable snapshots: what the queue, the store and the handlers share.
using kube::ObjectPtr;

enum class DeltaType { kAdded, kUpdated, kDeleted, kSync };

// "Added", "Updated", "Deleted", "Sync".
std::string_view DeltaTypeName(DeltaType t);

// A deletion the queue inferred rather than observed: the object's key and
// the last state known of it (none when nothing was known).
struct DeletedFinalStateUnknown {
  std::string Key;
  ObjectPtr Obj;
};

// What a delta carries.
using DeltaObject = std::variant<ObjectPtr, DeletedFinalStateUnknown>;

struct Delta {
  DeltaType Type = DeltaType::kSync;
  DeltaObject Object;
};

// Oldest first.
using Deltas = std::vector<Delta>;

// The first / last delta; nullptr for an empty list.
const Delta* Oldest(const Deltas& d);
const Delta* Newest(const Deltas& d);

// The object a delta carries, a DeletedFinalStateUnknown replaced by the
// object it records (which may be none).
ObjectPtr ObjectOf(const DeltaObject& obj);

// Keys an object (never a null one).
using KeyFunc = std::function<Result<std::string>(const kube::Object&)>;

// The consumer's view of its store, as the queue needs it.
class KeyListerGetter {
 public:
  virtual ~KeyListerGetter() = default;
  // The stored object, nullptr when the key is absent, or an error.
  [[nodiscard]] virtual Result<ObjectPtr> GetByKey(std::string_view key) const = 0;
  virtual std::vector<std::string> ListKeys() const = 0;
};

// The payload of a keying failure: the object that failed and the cause.
// Its error text is "couldn't create key for object <obj>: <cause>"; the
// object is named by its kind, namespace and name, never dumped, since
// objects may hold secrets.
struct KeyError {
  std::string Obj;  // the object's printed summary
  Error Err;
};
Error NewKeyError(std::string obj_summary, const Error& cause);

// The summary an error prints for an object: "&{Kind:... Namespace:... Name:...}".
std::string Summarize(const kube::Object* obj);
std::string Summarize(const DeltaObject& obj);

// A process function of Pop returns an error carrying this payload to have
// the popped deltas put back; Pop then reports `Err`.
struct ErrRequeue {
  Error Err;
};
Error NewErrRequeue(const Error& err);

inline const Error ErrZeroLengthDeltasObject = Error::New("0 length Deltas object; can't get key");
inline const Error ErrFIFOClosed = Error::New("DeltaFIFO: manipulating with closed queue");

class DeltaFIFO {
 public:
  using PopProcessFunc = std::function<Result<void>(const Deltas&)>;

  // Borrows `known_objects` (may be null), which must outlive the queue.
  DeltaFIFO(KeyFunc key_func, const KeyListerGetter* known_objects);
  DeltaFIFO(const DeltaFIFO&) = delete;
  DeltaFIFO& operator=(const DeltaFIFO&) = delete;

  // The key of an object, of a DeletedFinalStateUnknown (its Key), or of a
  // Deltas value (its newest delta's object; an empty list is a KeyError
  // around ErrZeroLengthDeltasObject).
  [[nodiscard]] Result<std::string> KeyOf(const DeltaObject& obj) const;
  [[nodiscard]] Result<std::string> KeyOf(const Deltas& deltas) const;

  // Queue an "Added" / "Updated" delta.
  [[nodiscard]] Result<void> Add(ObjectPtr obj);
  [[nodiscard]] Result<void> Update(ObjectPtr obj);
  // Queue a "Deleted" delta, unless the object is neither known nor pending:
  // a deletion of something never seen is dropped without error.
  [[nodiscard]] Result<void> Delete(DeltaObject obj);
  // Queue `deltas` as they are under their key unless the key has pending
  // deltas already. An empty list is a KeyError.
  [[nodiscard]] Result<void> AddIfNotPresent(Deltas deltas);
  // A "Sync" per item, then a "Deleted" (with a DeletedFinalStateUnknown)
  // per known key that the list lacks. The first Replace of an unpopulated
  // queue fixes the count that HasSynced waits for. The resource version is
  // not used.
  [[nodiscard]] Result<void> Replace(const std::vector<ObjectPtr>& list, std::string_view resource_version);
  // A "Sync" for every known key without pending deltas.
  [[nodiscard]] Result<void> Resync();

  // Waits for a key, removes it with its deltas and runs `process` on them
  // under the queue's lock. ErrFIFOClosed once the queue is closed and
  // empty; otherwise the deltas, or the process function's error.
  [[nodiscard]] Result<Deltas> Pop(const PopProcessFunc& process);

  // Wakes every waiting Pop; keys still pending are handed out before Pop
  // reports the closing. Add and the others keep working on a closed queue.
  void Close();
  bool IsClosed() const;

  // Populated, and as many keys popped as the first Replace counted.
  bool HasSynced() const;
  // Runs `fn` once HasSynced has turned true: at once when it is already,
  // else on the thread whose Replace, Add or Pop makes it so, after the
  // queue's lock is released. One function at a time; a later one replaces
  // one that has not run.
  void OnSynced(std::function<void()> fn);

  // The newest delta's object of every pending key, in no set order.
  std::vector<DeltaObject> List() const;
  std::vector<std::string> ListKeys() const;
  // The pending deltas under obj's key.
  [[nodiscard]] Result<std::pair<Deltas, bool>> Get(const DeltaObject& obj) const;
  // A copy of the key's pending deltas and true; empty and false when none.
  std::pair<Deltas, bool> GetByKey(std::string_view key) const;
  // Pending deltas over all keys (not the number of keys).
  size_t Len() const;

 private:
  Result<void> QueueActionLocked(DeltaType type, DeltaObject obj);
  Result<void> SyncKeyLocked(const std::string& key);
  void AddIfNotPresentLocked(const std::string& key, Deltas deltas);
  // The OnSynced function when it is due (taken out), else an empty one.
  std::function<void()> TakeSyncedLocked();

  // Constant after construction.
  const KeyFunc key_func_;
  const KeyListerGetter* const known_objects_;

  mutable std::shared_mutex lock_;      // guards the fields below
  std::condition_variable_any cond_;    // on the write side of lock_; wakes Pop
  std::unordered_map<std::string, Deltas> items_;  // a key is present while it has deltas
  std::deque<std::string> queue_;       // each present key once, by first pending delta
  bool populated_ = false;
  size_t initial_population_count_ = 0;
  size_t len_ = 0;                      // deltas over all keys
  std::function<void()> on_synced_;

  mutable std::mutex closed_lock_;      // guards closed_; taken inside lock_
  bool closed_ = false;
};

}  // namespace mv::informer::internal::queue
