// Reactor is the loop every engine double runs on, as a real controller
// would: watches of the store feed keys into one de-duplicating queue, and a
// single worker hands each key to the handler. Keys name what to look at, not
// what happened (level-based): the handler reads the store and acts.
//
//   Reactor r(store, [&](const WorkKey& k) { Reconcile(k); });
//   r.Watch(kInstalls, [](const nlohmann::json& obj) { return KeysOf(obj); });
//   r.Start(ctx);                  // the watches of served resources begin
//   r.AddAfter(key, delay);        // on ctx's clock: a FakeClock makes it instant
//   r.Stop();                      // joins every thread, drops pending timers
//
// A watch runs while its resource is served. A resource that is not served
// yet (a custom kind installed later) starts being watched when EnsureWatches
// runs after its definition appears; one that stops being served ends its
// watch. Every watch starts with every current object, so nothing is missed
// across a restart.
//
// Handlers and watch mappers run on the reactor's threads; Add, AddAfter and
// EnsureWatches may be called from any thread, handlers included. Borrows the
// store, which must outlive the reactor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/store.h"
#include "com/context.h"
#include "com/task_group.h"

namespace mv::testing::engines {

struct WorkKey {
  int kind = 0;  // the handler's own tag
  std::string ns;
  std::string name;
  auto operator<=>(const WorkKey&) const = default;
};

class Reactor {
 public:
  using Handler = std::function<void(const WorkKey&)>;
  // The keys an event of `object` concerns.
  using Mapper = std::function<std::vector<WorkKey>(const nlohmann::json& object)>;

  Reactor(apiserver::Store& store, Handler handler);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Registers a watch across all namespaces; before or after Start.
  void Watch(apiserver::GroupVersionResource gvr, Mapper mapper);

  // Starts the worker and the watches of served resources; returns at once.
  // Timed work follows ctx's clock; ctx's end stops the reactor's threads.
  [[nodiscard]] Result<void> Start(const Context& ctx);
  // Cancels, joins every thread and unschedules pending timers. Idempotent.
  void Stop();

  void Add(WorkKey key);
  // Adds `key` once `d` has passed on the clock (at once when d <= 0).
  void AddAfter(WorkKey key, std::chrono::nanoseconds d);
  // Starts the registered watches whose resources are served now.
  void EnsureWatches();

  // The clock's now (the real clock before Start).
  com::Clock::TimePoint Now() const;

  // True once nothing is queued or being handled (pending timers do not
  // count); false when `bound` passes first.
  bool WaitIdleForTest(std::chrono::milliseconds bound);

 private:
  struct Timers;  // shared with scheduled calls, which may outlive the reactor
  struct WatchSpec {
    apiserver::GroupVersionResource gvr;
    Mapper mapper;
    bool running = false;
  };

  void Work(const Context& ctx);
  void Pump(const Context& ctx, size_t index);

  apiserver::Store& store_;  // borrowed
  const Handler handler_;    // constant after construction
  const std::shared_ptr<Timers> timers_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<WorkKey> queue_;
  std::set<WorkKey> queued_;
  bool busy_ = false;
  bool started_ = false;
  std::vector<WatchSpec> watches_;
  std::set<std::shared_ptr<apiserver::Watcher>> open_;  // stopped by Stop to end the pumps' waits
  std::shared_ptr<com::Clock> clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<com::TaskGroup> group_;
  DoneCallback on_done_;  // wakes the worker when ctx_ ends
};

}  // namespace mv::testing::engines
