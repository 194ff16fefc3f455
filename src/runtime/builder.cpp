/*
 * Collects the watches, filters and options of one controller in chained calls, then turns them
 * into a controller owned by the manager. The steps only store what they are given; checks wait
 * for Build, which creates the controller, registers its watches and adds it to the manager last,
 * so a failed watch leaves the manager without it. Build moves the stored parts out, so it can run
 * only once per builder.
 */
#include "runtime/builder.h"

#include <algorithm>

#include "com/strconv.h"
#include "kube/scheme.h"

namespace mv::runtime {

Builder& Builder::For(std::unique_ptr<kube::Object> type, std::vector<PredicatePtr> predicates) {
  if (for_) {
    // Keeps the chain going: the first For stays in force and Build returns this error before
    // doing anything else.
    if (!error_) error_ = Error::New("For(...) should only be called once, could not assign multiple objects for reconciliation");
    return *this;
  }
  for_ = Watch{std::move(type), std::make_shared<EnqueueRequestForObject>(), std::move(predicates)};
  return *this;
}

Builder& Builder::Owns(std::unique_ptr<kube::Object> type, std::vector<PredicatePtr> predicates) {
  // The null handler is filled in by Build, so OwnerHandler and For may be called after Owns.
  owns_.push_back(Watch{std::move(type), nullptr, std::move(predicates)});
  return *this;
}

Builder& Builder::OwnerHandler(OwnerHandlerFactory factory) {
  owner_handler_ = std::move(factory);
  return *this;
}

Builder& Builder::Watches(std::unique_ptr<kube::Object> type, EventHandlerPtr handler,
                          std::vector<PredicatePtr> predicates) {
  watches_.push_back(Watch{std::move(type), std::move(handler), std::move(predicates)});
  return *this;
}

Builder& Builder::Watches(std::unique_ptr<kube::Object> type, EventHandlerFuncs handler,
                          std::vector<PredicatePtr> predicates) {
  return Watches(std::move(type), ToEventHandlerPtr(std::move(handler)), std::move(predicates));
}

Builder& Builder::WatchesRawSource(SourcePtr source) {
  raw_sources_.push_back(std::move(source));
  return *this;
}

Builder& Builder::WithEventFilter(PredicatePtr predicate) {
  global_predicates_.push_back(std::move(predicate));
  return *this;
}

Builder& Builder::WithOptions(ControllerOptions options) {
  // A log constructor set earlier survives unless the new options bring their own; every other
  // option is replaced whole.
  auto log_constructor = std::move(options_.log_constructor);
  options_ = std::move(options);
  if (!options_.log_constructor) options_.log_constructor = std::move(log_constructor);
  return *this;
}

Builder& Builder::WithLogConstructor(std::function<log::Logger(const Request*)> fn) {
  options_.log_constructor = std::move(fn);
  return *this;
}

Builder& Builder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

Result<void> Builder::Complete(Reconciler& reconciler) {
  auto c = Build(reconciler);
  if (!c) return Err(c.error());
  return {};
}

Result<Controller*> Builder::Build(Reconciler& reconciler) {
  if (error_) return Err(*error_);
  if (!for_ && name_.empty()) return Err("one of For() or Named() must be called");
  if (for_ && !for_->type) return Err("For() needs an object");
  if (!owns_.empty() && !for_) return Err("Owns() can only be used together with For()");
  if (!owns_.empty() && !owner_handler_) return Err("Owns() needs an owner handler (OwnerHandler)");

  std::string group_kind;
  if (for_) {
    auto gvk = mgr_.GetScheme().ObjectKind(*for_->type);
    if (!gvk) return Err(Wrap(gvk.error(), "failed to get the kind of the For object"));
    // The key for the manager's per-kind concurrency: kind Deployment in group apps gives
    // "Deployment.apps", while ConfigMap in the empty group gives "ConfigMap". Without For it
    // stays empty and that lookup is skipped.
    group_kind = gvk->group.empty() ? gvk->kind : gvk->kind + "." + gvk->group;
    if (name_.empty()) {
      name_ = com::ToLower(gvk->kind);
    }
  }

  ControllerOptions opts = std::move(options_);
  // Replaces any reconciler set through WithOptions. The controller keeps a reference, so the
  // reconciler must outlive it.
  opts.reconciler = &reconciler;
  auto ctrl = NewUnmanaged(name_, mgr_, std::move(opts), group_kind);
  if (!ctrl) return Err(ctrl.error());

  // Takes the watch's own predicates by value and appends the global ones, which are copied
  // because every watch needs them.
  auto preds = [&](std::vector<PredicatePtr> own) {
    own.insert(own.end(), global_predicates_.begin(), global_predicates_.end());
    return own;
  };
  auto watch = [&](Watch& w) -> Result<void> {
    if (!w.type) return Err("a watch needs an object");
    if (!w.handler) return Err("a watch needs a handler");
    return (*ctrl)->Watch(Kind(mgr_.GetCache(), std::move(w.type), std::move(w.handler), preds(std::move(w.predicates))));
  };
  // The owner handlers need the For object, which its own watch takes.
  for (auto& w : owns_) w.handler = owner_handler_(*for_->type);
  if (for_) {
    if (auto r = watch(*for_); !r) return Err(r.error());
  }
  for (auto& w : owns_) {
    if (auto r = watch(w); !r) return Err(r.error());
  }
  for (auto& w : watches_) {
    if (auto r = watch(w); !r) return Err(r.error());
  }
  for (auto& src : raw_sources_) {
    if (auto r = (*ctrl)->Watch(src); !r) return Err(r.error());
  }

  // Taken before the move below empties the unique_ptr; the caller gets a borrowed pointer.
  Controller* raw = ctrl->get();
  if (auto r = mgr_.Add(std::move(*ctrl)); !r) return Err(r.error());
  return raw;
}

}  // namespace mv::runtime
