// Builder wires a controller step by step: the kind it reconciles (For),
// the kinds it owns (Owns, through the owner handler the operator supplies)
// and further watches (Watches), event filters and options, then builds it
// into the manager.
//
//   Result<void> MVConfigReconciler::SetupWithManager(runtime::Manager& mgr) {
//     return runtime::ControllerManagedBy(mgr)
//         .For(std::make_unique<MVConfig>(), {runtime::GenerationChanged()})
//         .Watches(std::make_unique<kube::Unstructured>(kPackageRepositoryGVK), handler)
//         .WithOptions({.recover_panic = true})
//         .Complete(*this);
//   }
//
// The name defaults to the For kind in lower case. Errors of the steps are
// collected and reported by Build/Complete, so calls chain. A Builder is
// used once, on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/error.h"
#include "runtime/controller.h"
#include "runtime/handler.h"
#include "runtime/manager.h"
#include "runtime/predicate.h"
#include "runtime/source.h"

namespace mv::runtime {

// Makes the handler that maps events of an owned object to its owner, for
// an owner of the kind of `owner_type`. The operator's annotation-based
// EnqueueRequestForOwner is supplied through it.
using OwnerHandlerFactory = std::function<EventHandlerPtr(const kube::Object& owner_type)>;

class Builder {
 public:
  explicit Builder(Manager& mgr) : mgr_(mgr) {}

  // The kind reconciled: its events enqueue the object itself. Once only.
  Builder& For(std::unique_ptr<kube::Object> type, std::vector<PredicatePtr> predicates = {});
  // Events of objects of `type` enqueue their owner of the For kind, through
  // the handler that OwnerHandler's factory makes (required for Owns).
  Builder& Owns(std::unique_ptr<kube::Object> type, std::vector<PredicatePtr> predicates = {});
  Builder& OwnerHandler(OwnerHandlerFactory factory);
  // Events of objects of `type` go to `handler`.
  Builder& Watches(std::unique_ptr<kube::Object> type, EventHandlerPtr handler,
                   std::vector<PredicatePtr> predicates = {});
  Builder& Watches(std::unique_ptr<kube::Object> type, EventHandlerFuncs handler,
                   std::vector<PredicatePtr> predicates = {});
  // A source made by the caller; event filters do not apply to it.
  Builder& WatchesRawSource(SourcePtr source);
  // Predicates applied to every watch of the builder (after its own).
  Builder& WithEventFilter(PredicatePtr predicate);
  Builder& WithOptions(ControllerOptions options);
  Builder& WithLogConstructor(std::function<log::Logger(const Request*)> fn);
  Builder& Named(std::string name);

  // Builds the controller into the manager, registering every watch.
  [[nodiscard]] Result<Controller*> Build(Reconciler& reconciler);
  [[nodiscard]] Result<void> Complete(Reconciler& reconciler);

 private:
  struct Watch {
    std::unique_ptr<kube::Object> type;
    EventHandlerPtr handler;  // null: the owner handler
    std::vector<PredicatePtr> predicates;
  };

  Manager& mgr_;
  std::optional<Watch> for_;
  std::vector<Watch> owns_;
  std::vector<Watch> watches_;
  std::vector<SourcePtr> raw_sources_;
  std::vector<PredicatePtr> global_predicates_;
  OwnerHandlerFactory owner_handler_;
  ControllerOptions options_;
  std::string name_;
  std::optional<Error> error_;  // the first misuse of a step
};

inline Builder ControllerManagedBy(Manager& mgr) { return Builder(mgr); }

}  // namespace mv::runtime
