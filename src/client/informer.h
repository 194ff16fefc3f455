// Informer is a cache's view of one kind: it keeps the kind's store in step
// with the source and tells the handlers registered with it of every change
// it applies. A Cache hands informers out (GetInformer); sources add their
// handlers to them. The informer library's GenericInformer is the one
// implementation in production (informer/cache/informer.h).
//
// ResourceEventHandler receives the changes an informer applies to its store,
// in the order it applied them: an addition, an update (old and new state)
// or a deletion (the last known state). Objects are immutable snapshots
// shared with the store and with other handlers: copy before changing.
//
// An informer calls one handler from one thread at a time (its listener's
// delivery thread); different handlers run concurrently. A handler should
// return quickly: a slow one only delays its own deliveries, which pile up.
//
//   auto h = std::make_unique<ResourceEventHandlerFuncs>();
//   h->AddFunc = [&](const kube::ObjectPtr& o) { queue.Add(kube::NamespacedName(*o)); };
//   informer.AddEventHandler(std::move(h));      // unset functions ignore their event
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/context.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::runtime {

class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const kube::ObjectPtr& obj) = 0;
  virtual void OnUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) = 0;
  virtual void OnDelete(const kube::ObjectPtr& obj) = 0;
};

// A handler made of functions; an unset function ignores its event.
struct ResourceEventHandlerFuncs final : ResourceEventHandler {
  std::function<void(const kube::ObjectPtr&)> AddFunc;
  std::function<void(const kube::ObjectPtr&, const kube::ObjectPtr&)> UpdateFunc;
  std::function<void(const kube::ObjectPtr&)> DeleteFunc;

  ResourceEventHandlerFuncs() = default;
  ResourceEventHandlerFuncs(std::function<void(const kube::ObjectPtr&)> add,
                            std::function<void(const kube::ObjectPtr&, const kube::ObjectPtr&)> update,
                            std::function<void(const kube::ObjectPtr&)> del)
      : AddFunc(std::move(add)), UpdateFunc(std::move(update)), DeleteFunc(std::move(del)) {}

  void OnAdd(const kube::ObjectPtr& obj) override {
    if (AddFunc) AddFunc(obj);
  }
  void OnUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) override {
    if (UpdateFunc) UpdateFunc(old_obj, new_obj);
  }
  void OnDelete(const kube::ObjectPtr& obj) override {
    if (DeleteFunc) DeleteFunc(obj);
  }
};

// The values an object has under one store index.
using IndexFunc = std::function<Result<std::vector<std::string>>(const kube::Object&)>;
using Indexers = std::map<std::string, IndexFunc>;

class Informer {
 public:
  virtual ~Informer() = default;

  // Registers a handler. Handlers added before Run receive everything from
  // the first list on; handlers added while it runs first receive the
  // store's content as additions; handlers added after it are dropped (with
  // an info line).
  virtual void AddEventHandler(std::unique_ptr<ResourceEventHandler> handler) = 0;
  // Per-handler resync is not supported: always the error "not supported".
  [[nodiscard]] virtual Result<void> AddEventHandlerWithResyncPeriod(std::unique_ptr<ResourceEventHandler> handler,
                                                                     std::chrono::nanoseconds period) = 0;
  // Adds store indices; refused once the store holds objects.
  [[nodiscard]] virtual Result<void> AddIndexers(Indexers indexers) = 0;
  virtual bool HasSynced() const = 0;
  // Blocks until ctx ends and the last cycle has ended.
  virtual void Run(const Context& ctx) = 0;
};

}  // namespace mv::runtime
