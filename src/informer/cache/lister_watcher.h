// ListerWatcher is the contract through which an informer lists and watches
// one kind of object. The entity store's kind adapters fulfil it with
// polling watchers; the API server's lister/watcher fulfils it with paged
// lists and watch streams. Both plug into the same GenericInformer.
//
// What an informer does with it, per cycle:
// - Watch is called first; List is called once, only after Watch succeeded.
//   A lister/watcher whose stream must start from the resourceVersion of the
//   cycle's list (the API server's) starts the stream when that List
//   returns: the informer applies the list before any watch event.
// - Both calls get the cycle's context: it ends when the cycle ends, and the
//   work of the call is to end with it.
// - Events "ADDED", "MODIFIED" and "DELETED" carry the object. "ERROR" and
//   any other type end the cycle with an error, and the informer relists
//   after a back-off; "BOOKMARK" is a protocol event the lister/watcher
//   consumes itself (reaching the informer it would end the cycle). An event
//   without an object is ignored, whatever its type, so an "ERROR" must
//   carry its status as an object. Closing the result channel ends the cycle
//   without error, and the next cycle (new watch, new list) starts at once:
//   a lister/watcher that meets "410 Gone" can close the channel to have the
//   kind relisted without back-off.
// - The informer calls Stop when the cycle ends and then destroys the watch.
//
// Implementations must be safe to call from the informer's threads (one
// cycle at a time per informer); an adapter that also serves writes shares
// itself between the informer and its writers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "com/channel.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::informer::cache {

class List;

// Immutable snapshots: what the store, the queues and the handlers share.
using ObjectPtr = std::shared_ptr<const kube::Object>;

// The options of one List or Watch call. The stop signal of a call is its
// context, and the namespace and selectors of a lister/watcher are fixed when
// it is built, so nothing else is passed today.
struct ListOptions {};

// Watch event types, as the watch protocol names them.
inline constexpr std::string_view kAdded = "ADDED";
inline constexpr std::string_view kModified = "MODIFIED";
inline constexpr std::string_view kDeleted = "DELETED";
inline constexpr std::string_view kBookmark = "BOOKMARK";
inline constexpr std::string_view kError = "ERROR";

struct WatchEvent {
  std::string type;
  // The object (a kube::Object for the three change types; for "ERROR" the
  // status document); null when the event carries none.
  std::shared_ptr<const kube::RuntimeObject> object;
};

// A stream of watch events from one producer.
class WatchInterface {
 public:
  // Destroying a watch stops it and waits for whatever task it runs, so no
  // producer outlives its watch.
  virtual ~WatchInterface() = default;

  // Asks the producer to end; it then closes the result channel. Idempotent,
  // any thread.
  virtual void Stop() = 0;

  // The events, in order; the producer closes it when the watch is over.
  // Valid as long as the watch.
  virtual com::Channel<WatchEvent>& ResultChan() = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  // Every object of the kind, as the source holds it now. A null list counts
  // as an empty one.
  [[nodiscard]] virtual Result<std::unique_ptr<cache::List>> List(const Context& ctx, const ListOptions& options) = 0;
};

class ListerWatcher : public Lister {
 public:
  // A new stream of the kind's changes.
  [[nodiscard]] virtual Result<std::unique_ptr<WatchInterface>> Watch(const Context& ctx,
                                                                      const ListOptions& options) = 0;
};

}  // namespace mv::informer::cache
