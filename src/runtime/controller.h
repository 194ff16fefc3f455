// Controller runs a Reconciler over a rate-limited queue of requests that
// its sources (watches) fill. Workers take one request at a time; the same
// request never runs on two workers at once. What happens after each
// Reconcile is written in reconcile.h.
//
//   auto c = New("mvconfig", mgr, {.reconciler = &reconciler});
//   if (!c) return Err(c.error());
//   (*c)->Watch(Kind(mgr.GetCache(), std::make_unique<MVConfig>(), std::make_shared<EnqueueRequestForObject>()));
//
// A controller started by the manager waits for leadership (by default),
// starts its sources, waits at most cache_sync_timeout for their first sync,
// then runs its workers until its context ends; it stops taking requests,
// lets the workers finish the ones in hand and returns. Sources added while
// it runs start at once; WaitForWatchSync waits for one of them.
//
// Watch, WaitForWatchSync and the accessors may be called from any thread,
// a reconcile included; Start is called once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com/clock.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "runtime/rate_limiter.h"
#include "runtime/reconcile.h"
#include "runtime/runnable.h"
#include "runtime/source.h"
#include "runtime/workqueue.h"

namespace mv::runtime {

class Manager;

struct ControllerOptions {
  // Required; borrowed, must outlive the controller.
  Reconciler* reconciler = nullptr;
  // Workers reconciling at once. 0: the manager's group-kind concurrency for
  // the controller's kind, else 1.
  int max_concurrent_reconciles = 0;
  // How long Start waits for its sources' first sync. 0: the manager's
  // value, else 2 minutes.
  std::chrono::nanoseconds cache_sync_timeout{0};
  // Catch an exception escaping Reconcile: it is logged and counted and the
  // request retried like an error. Unset: the manager's value, else true.
  // Without recovery the exception stops the controller with an error
  // (and so the manager).
  std::optional<bool> recover_panic;
  // Whether the controller waits for leadership. Unset: true.
  std::optional<bool> need_leader_election;
  // null: DefaultControllerRateLimiter.
  std::unique_ptr<RateLimiter> rate_limiter;
  // The logger of a request (null while starting); null: the controller's
  // logger with "namespace" and "name" of the request.
  std::function<log::Logger(const Request*)> log_constructor;

  // Filled by NewUnmanaged from the manager; set by hand for a controller
  // built without one. Borrowed; both may be null.
  const kube::Scheme* scheme = nullptr;
  RESTMapper* mapper = nullptr;
  // The controller's base logger; NewUnmanaged derives it from the manager's.
  log::Logger logger;
  // Whether this replica still leads (the manager's IsLeader); asked before
  // every reconcile of a controller that needs leadership: once it says no,
  // the workers reconcile nothing more. null: always.
  std::function<bool()> leading;
  // The clock of the queue's delays; null: the real clock.
  std::shared_ptr<com::Clock> clock;
};

class Controller : public Runnable {
 public:
  // Registers a source: started at once when the controller runs, else when
  // it starts. An injection error fails the registration.
  [[nodiscard]] virtual Result<void> Watch(SourcePtr source) = 0;
  // Waits at most `timeout` for the source's first sync.
  [[nodiscard]] virtual Result<void> WaitForWatchSync(const SourcePtr& source, std::chrono::nanoseconds timeout) = 0;
  virtual const std::string& Name() const = 0;
  virtual log::Logger GetLogger() const = 0;
  // The controller's queue (tests feed requests by hand).
  virtual Queue& GetQueue() = 0;
};

// A controller that nobody starts: the caller runs Start. Fails without a
// name or a reconciler.
[[nodiscard]] Result<std::unique_ptr<Controller>> NewController(std::string name, ControllerOptions opts);

// NewController with the manager's scheme, mapper, logger and controller
// defaults filled in; not added to the manager.
[[nodiscard]] Result<std::unique_ptr<Controller>> NewUnmanaged(std::string name, Manager& mgr,
                                                               ControllerOptions opts,
                                                               const std::string& group_kind = "");

// NewUnmanaged and added to the manager, which owns it; the pointer lives as
// long as the manager. `group_kind` ("Kind.group") selects the manager's
// concurrency setting.
[[nodiscard]] Result<Controller*> New(std::string name, Manager& mgr, ControllerOptions opts,
                                      const std::string& group_kind = "");

}  // namespace mv::runtime
