// GenericInformer keeps, for one kind, an in-memory store that mirrors what
// the kind's lister/watcher reports, and hands every change it applies to
// the store on to the handlers registered with it.
//
// It works in cycles. A cycle opens a watch, then lists; the list goes into
// a list queue and the watch events into a watch queue (both delta FIFOs
// whose known objects are the store). The cycle applies the whole list
// first, so the store never sees a watch event before the list, and the
// watch queue after it. A cycle ends when the resync period elapses, the
// watch ends, on the first error or on stop; Run starts cycles one after
// another, failed ones under an exponential back-off (by default 100 ms
// doubling to 102.4 s, then 102.4 s while the failures last; a success
// starts it again from 100 ms; WithBackoff), until stopped. The first
// failure after a success is an error line (no stack trace), each retry an
// info line, and one more as the first cycle after them has its watch open
// and its list in the store ("listWatch loop recovered"). Each
// relist notifies every handler of an update for each object still present,
// an addition for each new one and a deletion (with the last known object)
// for each one gone: the periodic resync of controllers.
//
//   auto informer = NewGenericInformer(lw, {WithResyncPeriod(sync_period)});
//   informer->AddEventHandler(std::move(handler));
//   std::jthread t([&] { informer->Run(ctx); });     // returns once ctx ends
//   if (!sync::WaitForCacheSync(ctx, {informer->Synced()})) ...
//
// HasSynced turns true once the first list has been applied to the store,
// the last item included, and never goes back; Synced ends at that moment.
//
// A kind the source does not serve (a list or watch answered NotFound, or a
// no-match error: its definition is gone, say after a server restart) is
// emptied: every handler sees the deletion of each object, the store counts
// as synced (it holds what exists) and Served turns false. The informer then
// lists again under a back-off of its own (0.5 s doubling to 10 s), with one
// info line when the kind stops being served and one when it is back,
// instead of an error per attempt. Every method may be called
// from any thread; Run is called once, and the informer must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/informer.h"
#include "com/channel.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "com/retry.h"
#include "com/task_group.h"
#include "informer/cache/indexer.h"
#include "informer/cache/lister_watcher.h"
#include "informer/cache/shared_processor.h"
#include "informer/internal/queue/delta_fifo.h"
#include "metrics/gauge.h"
#include "informer/cache/metrics.h"

namespace mv::informer::cache {

namespace queue = internal::queue;

// The outcome of a cycle that ended because its resync period elapsed: a
// success.
inline const Error resyncFired = Error::New("resync");

// The interface a GenericInformer implements and what it takes, as caches
// and sources see them (client/informer.h).
using runtime::Informer;
using runtime::ResourceEventHandler;
using runtime::ResourceEventHandlerFuncs;

class GenericInformer;
using Option = std::function<void(GenericInformer&)>;

// keyFunc = DecorateKeyFunc(f).
Option WithKeyFunc(KeyFunc f);
// Planned cycle length; zero: cycles are not timed.
Option WithResyncPeriod(std::chrono::nanoseconds d);
Option WithLogger(log::Logger l);
// The pauses between failed cycles, in place of the default above: the
// entity store's informers keep the default; an API server, which a cluster
// restarts in seconds, is tried again sooner.
Option WithBackoff(com::Backoff pauses);

// A key function that also keys a Deltas value (by its newest delta's
// object) and a DeletedFinalStateUnknown (by its Key); plain objects are
// keyed by f. The queues apply the same rules themselves, so for the store
// and the queues it is f.
class DecoratedKeyFunc {
 public:
  explicit DecoratedKeyFunc(KeyFunc f) : f_(std::move(f)) {}
  Result<std::string> operator()(const kube::Object& obj) const { return f_(obj); }
  Result<std::string> operator()(const queue::DeletedFinalStateUnknown& d) const { return d.Key; }
  Result<std::string> operator()(const queue::DeltaObject& obj) const;
  Result<std::string> operator()(const queue::Deltas& deltas) const;
  const KeyFunc& Plain() const { return f_; }

 private:
  KeyFunc f_;
};
DecoratedKeyFunc DecorateKeyFunc(KeyFunc f);

// "namespace/name", always with the slash ("/x" for x without a namespace).
Result<std::string> ObjectMetaKeyFunc(const kube::Object& obj);

// The printed name of a value's dynamic type, package-qualified, with a
// leading "*" as for a pointer: "*mvinstance.Client".
std::string PrintedTypeName(const std::type_info& type);
template <class T>
std::string PrintedTypeName(const T& value) {
  return PrintedTypeName(typeid(value));
}

class GenericInformer final : public Informer {
 public:
  // The lister/watcher is shared: a kind adapter also serves writes.
  GenericInformer(std::shared_ptr<ListerWatcher> lw, std::vector<Option> options);
  GenericInformer(const GenericInformer&) = delete;
  GenericInformer& operator=(const GenericInformer&) = delete;
  ~GenericInformer() override;

  // Informer
  void AddEventHandler(std::unique_ptr<ResourceEventHandler> handler) override;
  Result<void> AddEventHandlerWithResyncPeriod(std::unique_ptr<ResourceEventHandler> handler,
                                               std::chrono::nanoseconds period) override;
  Result<void> AddIndexers(Indexers indexers) override;
  bool HasSynced() const override;
  // A context that ends once HasSynced is true: what sync waits wake on.
  Context Synced() const;
  // False from a cycle that found the kind not served until a list succeeds.
  bool Served() const { return served_.load(); }
  void Run(const Context& ctx) override;

  // The store; readers may use it while cycles write to it.
  Indexer& GetStore() { return *store_; }
  Indexer& GetIndexer() { return *store_; }
  const std::string& kind() const { return kind_; }
  const Metrics& MetricsForTest() const { return *metrics_; }
  // Finished cycles, failed or not.
  uint64_t SequenceForTest() const { return sequence_.load(); }

 private:
  friend Option WithKeyFunc(KeyFunc f);
  friend Option WithResyncPeriod(std::chrono::nanoseconds d);
  friend Option WithLogger(log::Logger l);
  friend Option WithBackoff(com::Backoff pauses);

  // One cycle; the outcome (resync counts as success). `listed` is called,
  // on the caller's thread, once the cycle's list is in the store.
  Result<void> listWatch(const Context& stop, const std::function<void()>& listed);
  std::unique_ptr<queue::DeltaFIFO> newQueue();
  void startQueueTasks(com::TaskGroup& group, queue::DeltaFIFO& q, bool after_sync);
  Result<void> processWatch(const Context& end, queue::DeltaFIFO& watch_queue, com::Channel<bool>& start);
  Result<void> processList(const Context& end, queue::DeltaFIFO& list_queue);
  Result<void> resyncTimer(const Context& end);
  void drainQueue(const Context& end, queue::DeltaFIFO& q);
  Result<void> handleDeltas(const Context& end, const queue::Deltas& deltas);
  void setSynced(bool synced);
  // Deletes every object of the store, telling the handlers.
  void forgetAll();
  log::Logger CycleLogger(std::string_view step) const;

  void resetMetrics();
  void setInitialStoreCount();
  // Registers the cycle's queue-depth gauge; returns what unregisters it.
  std::function<void()> registerQueueDepthMetric(const log::Logger& logger, const queue::DeltaFIFO& list_queue,
                                                 const queue::DeltaFIFO& watch_queue);

  // Constant once construction (options included) is done.
  std::shared_ptr<ListerWatcher> listWatcher_;
  std::optional<DecoratedKeyFunc> keyFunc_;
  std::chrono::nanoseconds resyncPeriod_{0};
  com::Backoff pauses_;  // between failed cycles
  std::unique_ptr<Indexer> store_;   // does its own locking
  log::Logger logger_;
  std::unique_ptr<Metrics> metrics_;  // does its own locking
  std::string kind_;

  sharedProcessor processor_;  // does its own locking

  mutable std::mutex mu_;  // guards hasSynced_ and changes of the store's indexers
  bool hasSynced_ = false;
  Context synced_;         // ended by markSynced_, with hasSynced_ set first
  CancelFunc markSynced_;

  std::atomic<bool> served_{true};
  std::atomic<uint64_t> sequence_{0};  // written by the thread running cycles only

  std::mutex startedLock_;  // guards started_ and stopped_; held through AddEventHandler
  bool started_ = false;
  bool stopped_ = false;

  std::mutex blockDeltas_;  // held while deltas are applied and while a new handler is replayed
};

// A new informer: options in order (a later one wins), then defaults for
// what none set (key function ObjectMetaKeyFunc, a store without indices).
std::unique_ptr<GenericInformer> NewGenericInformer(std::shared_ptr<ListerWatcher> lw,
                                                    std::vector<Option> options = {});

}  // namespace mv::informer::cache
