// EventHandler turns the events of a watch into requests on the controller's
// queue: the object itself (EnqueueRequestForObject), related objects found
// by a function (EnqueueRequestsFromMapFunc), or the owner recorded in an
// annotation (the operator's EnqueueRequestForOwner, which implements this
// interface and the injection hooks below).
//
//   // A secret's change reconciles the instance named in its label.
//   auto h = std::make_shared<EnqueueRequestsFromMapFunc>([](const Context&, const kube::Object& s) {
//     const auto& labels = s.GetMetadata().labels;
//     auto it = labels.find("tzl-mv/instance");
//     if (it == labels.end()) return std::vector<Request>{};
//     return std::vector<Request>{{s.GetNamespace(), it->second}};
//   });
//
// Handlers run on the source's delivery thread, one event at a time per
// watch; they must be quick and must not block (use the queue's plain Add).
// The context is the controller's run context. Handlers are shared by
// shared_ptr between the builder and the source; they keep no per-event
// state of their own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "com/context.h"
#include "com/error.h"
#include "runtime/event.h"
#include "runtime/reconcile.h"
#include "runtime/workqueue.h"

namespace mv::kube {
class Scheme;
}
namespace mv::runtime {

class RESTMapper;

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Create(const Context& ctx, const CreateEvent& ev, Queue& queue) = 0;
  virtual void Update(const Context& ctx, const UpdateEvent& ev, Queue& queue) = 0;
  virtual void Delete(const Context& ctx, const DeleteEvent& ev, Queue& queue) = 0;
  virtual void Generic(const Context& ctx, const GenericEvent& ev, Queue& queue) = 0;
};

using EventHandlerPtr = std::shared_ptr<EventHandler>;

// Injection hooks: when a watch is registered, the controller hands a handler
// (and each predicate) that implements one of these the manager's scheme or
// REST mapper, before any event. An error fails the registration.
class SchemeInjectable {
 public:
  virtual ~SchemeInjectable() = default;
  [[nodiscard]] virtual Result<void> InjectScheme(const kube::Scheme& scheme) = 0;
};
class MapperInjectable {
 public:
  virtual ~MapperInjectable() = default;
  [[nodiscard]] virtual Result<void> InjectMapper(RESTMapper& mapper) = 0;
};

// The request of the event's object (for an update the new one, else the
// old). An event without an object enqueues nothing (logged as an error).
class EnqueueRequestForObject final : public EventHandler {
 public:
  // EventHandler
  void Create(const Context& ctx, const CreateEvent& ev, Queue& queue) override;
  void Update(const Context& ctx, const UpdateEvent& ev, Queue& queue) override;
  void Delete(const Context& ctx, const DeleteEvent& ev, Queue& queue) override;
  void Generic(const Context& ctx, const GenericEvent& ev, Queue& queue) override;
};

// The requests a function finds for the event's object; for an update the
// union of the old and the new object's. Each distinct request is added
// once per event.
using MapFunc = std::function<std::vector<Request>(const Context& ctx, const kube::Object& obj)>;

class EnqueueRequestsFromMapFunc final : public EventHandler {
 public:
  explicit EnqueueRequestsFromMapFunc(MapFunc fn) : fn_(std::move(fn)) {}

  // EventHandler
  void Create(const Context& ctx, const CreateEvent& ev, Queue& queue) override;
  void Update(const Context& ctx, const UpdateEvent& ev, Queue& queue) override;
  void Delete(const Context& ctx, const DeleteEvent& ev, Queue& queue) override;
  void Generic(const Context& ctx, const GenericEvent& ev, Queue& queue) override;

 private:
  void Map(const Context& ctx, std::initializer_list<const ObjectPtr*> objects, Queue& queue) const;
  const MapFunc fn_;  // constant after construction
};

// A handler made of functions; an unset function ignores its event. A plain
// aggregate (designated initialisers); ToEventHandlerPtr makes it a handler.
struct EventHandlerFuncs {
  std::function<void(const Context&, const CreateEvent&, Queue&)> on_create;
  std::function<void(const Context&, const UpdateEvent&, Queue&)> on_update;
  std::function<void(const Context&, const DeleteEvent&, Queue&)> on_delete;
  std::function<void(const Context&, const GenericEvent&, Queue&)> on_generic;
};
EventHandlerPtr ToEventHandlerPtr(EventHandlerFuncs funcs);

// The request of an object: its namespace and name.
Request RequestForObject(const kube::Object& obj);

}  // namespace mv::runtime
