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

#include "client/client.h"
#include "client/watch.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::informer::cache {

class List;

// The watch contract and the list options every lister/watcher shares with
// the clients (client/watch.h, client/client.h).
using kube::ObjectPtr;
using runtime::kAdded;
using runtime::kBookmark;
using runtime::kDeleted;
using runtime::kError;
using runtime::kModified;
using runtime::WatchEvent;
using runtime::WatchInterface;
// The informer passes empty options: the stop signal of a call is its
// context, and a lister/watcher fixes its namespace and selectors when it is
// built.
using runtime::ListOptions;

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
