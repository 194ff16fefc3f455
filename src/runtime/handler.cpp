/*
 * Turns watch events into requests on a work queue. One handler enqueues the event's own object,
 * one enqueues whatever a mapping function returns for it, and a third wraps a set of optional
 * callbacks that do their own queueing. The handlers keep no state between events.
 */
#include "runtime/handler.h"

#include <set>

#include "com/log/log.h"

namespace mv::runtime {

namespace {
const log::Logger& HandlerLogger() {
  // Built on first use; the language makes this initialization safe when several threads arrive at
  // once.
  static const log::Logger logger = log::Log.WithName("eventhandler");
  return logger;
}

// Without an object there is no key to build a request from, so the event is logged and dropped.
void AddFor(const ObjectPtr& obj, std::string_view event, Queue& queue) {
  if (!obj) {
    HandlerLogger().Error(Error::New("no object"), std::string(event) + " received with no metadata", "event", event);
    return;
  }
  queue.Add(RequestForObject(*obj));
}
class FuncsHandler final : public EventHandler {
 public:
  explicit FuncsHandler(EventHandlerFuncs f) : f_(std::move(f)) {}
  void Create(const Context& ctx, const CreateEvent& ev, Queue& q) override {
    // An unset callback means the event is ignored; calling an empty std::function would throw.
    if (f_.on_create) f_.on_create(ctx, ev, q);
  }
  void Update(const Context& ctx, const UpdateEvent& ev, Queue& q) override {
    if (f_.on_update) f_.on_update(ctx, ev, q);
  }
  void Delete(const Context& ctx, const DeleteEvent& ev, Queue& q) override {
    if (f_.on_delete) f_.on_delete(ctx, ev, q);
  }
  void Generic(const Context& ctx, const GenericEvent& ev, Queue& q) override {
    if (f_.on_generic) f_.on_generic(ctx, ev, q);
  }

 private:
  const EventHandlerFuncs f_;
};
}  // namespace

EventHandlerPtr ToEventHandlerPtr(EventHandlerFuncs funcs) { return std::make_shared<FuncsHandler>(std::move(funcs)); }

Request RequestForObject(const kube::Object& obj) { return {obj.GetNamespace(), obj.GetName()}; }

void EnqueueRequestForObject::Create(const Context&, const CreateEvent& ev, Queue& queue) {
  AddFor(ev.object, "CreateEvent", queue);
}

void EnqueueRequestForObject::Update(const Context&, const UpdateEvent& ev, Queue& queue) {
  // Both states normally name the same object, so one request is enough; the old one serves only
  // when the new one is null.
  AddFor(ev.object_new ? ev.object_new : ev.object_old, "UpdateEvent", queue);
}

void EnqueueRequestForObject::Delete(const Context&, const DeleteEvent& ev, Queue& queue) {
  AddFor(ev.object, "DeleteEvent", queue);
}

void EnqueueRequestForObject::Generic(const Context&, const GenericEvent& ev, Queue& queue) {
  AddFor(ev.object, "GenericEvent", queue);
}

// Runs the mapping function on each object of one event and queues each distinct request once. The
// set lives for this call only, so repeats across events are left to the queue.
void EnqueueRequestsFromMapFunc::Map(const Context& ctx, std::initializer_list<const ObjectPtr*> objects,
                                     Queue& queue) const {
  std::set<Request> seen;
  for (const ObjectPtr* obj : objects) {
    // A null object is skipped silently here, unlike in AddFor.
    if (!*obj) continue;
    for (auto& req : fn_(ctx, **obj)) {
      if (seen.insert(req).second) queue.Add(req);
    }
  }
}

void EnqueueRequestsFromMapFunc::Create(const Context& ctx, const CreateEvent& ev, Queue& queue) {
  Map(ctx, {&ev.object}, queue);
}

void EnqueueRequestsFromMapFunc::Update(const Context& ctx, const UpdateEvent& ev, Queue& queue) {
  // Both states are mapped, so a target that only the old one pointed to is also queued. If the
  // old maps to A and B and the new to B and C, then A, B and C are each added once.
  Map(ctx, {&ev.object_old, &ev.object_new}, queue);
}

void EnqueueRequestsFromMapFunc::Delete(const Context& ctx, const DeleteEvent& ev, Queue& queue) {
  Map(ctx, {&ev.object}, queue);
}

void EnqueueRequestsFromMapFunc::Generic(const Context& ctx, const GenericEvent& ev, Queue& queue) {
  Map(ctx, {&ev.object}, queue);
}

}  // namespace mv::runtime
