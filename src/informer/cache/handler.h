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
//   h->AddFunc = [&](const ObjectPtr& o) { queue.Add(kube::NamespacedName(*o)); };
//   informer.AddEventHandler(std::move(h));      // unset functions ignore their event
#pragma once

#include <functional>

#include "informer/cache/lister_watcher.h"

namespace mv::informer::cache {

class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const ObjectPtr& obj) = 0;
  virtual void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) = 0;
  virtual void OnDelete(const ObjectPtr& obj) = 0;
};

// A handler made of functions; an unset function ignores its event.
struct ResourceEventHandlerFuncs final : ResourceEventHandler {
  std::function<void(const ObjectPtr&)> AddFunc;
  std::function<void(const ObjectPtr&, const ObjectPtr&)> UpdateFunc;
  std::function<void(const ObjectPtr&)> DeleteFunc;

  ResourceEventHandlerFuncs() = default;
  ResourceEventHandlerFuncs(std::function<void(const ObjectPtr&)> add,
                            std::function<void(const ObjectPtr&, const ObjectPtr&)> update,
                            std::function<void(const ObjectPtr&)> del)
      : AddFunc(std::move(add)), UpdateFunc(std::move(update)), DeleteFunc(std::move(del)) {}

  void OnAdd(const ObjectPtr& obj) override {
    if (AddFunc) AddFunc(obj);
  }
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override {
    if (UpdateFunc) UpdateFunc(old_obj, new_obj);
  }
  void OnDelete(const ObjectPtr& obj) override {
    if (DeleteFunc) DeleteFunc(obj);
  }
};

}  // namespace mv::informer::cache
