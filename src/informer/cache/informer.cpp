#include "informer/cache/informer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "com/log/log.h"
#include "com/log/outage.h"
#include "client/errors.h"
#include "com/retry.h"
#include "com/timer.h"
#include "informer/cache/list.h"
#include "informer/sync/sync.h"

namespace mv::informer::cache {

namespace {

using namespace std::chrono_literals;

// The cycle's pauses after failures: 0.1 s doubling to 102.4 s, then 102.4 s
// for as long as the failures last (a burst of quick retries every few
// minutes of an outage would help no one); only a success starts it again.
constexpr com::Backoff kCycleBackoff{.duration = 100ms, .factor = 2.0, .jitter = 0.0, .steps = 11, .cap = 102400ms};
// The pauses between lists of a kind the source does not serve.
constexpr com::Backoff kNotServedBackoff{.duration = 500ms, .factor = 2.0, .steps = 1000, .cap = 10s};
constexpr size_t kListenerBufferSize = 1024;

std::string Addr(const void* p) { return fmt::format("{}", fmt::ptr(p)); }

// The cancellation of the stop signal itself is the normal way out of a
// cycle and is not worth an error line; anything wrapping it still is.
bool IsCanceledItself(const Error& e) { return e.Is(kCanceled) && !e.Unwrap(); }

std::string Summary(const kube::RuntimeObject* obj) {
  if (const auto* o = dynamic_cast<const kube::Object*>(obj)) return queue::Summarize(o);
  if (obj == nullptr) return "<nil>";
  return fmt::format("&{{Kind:{}}}", obj->GroupVersionKind().kind);
}

// An error event's object as its message prints it: a status document in
// full (it carries the reason and no object data), anything else by kind and
// name only, since objects can hold secrets.
std::string ErrorEventObject(const kube::RuntimeObject* obj) {
  if (obj != nullptr && obj->GroupVersionKind().kind == "Status") {
    if (auto text = obj->MarshalJSON()) return *text;
  }
  return Summary(obj);
}

// The source's answer that it does not serve the kind: the mapper's
// no-match, or a 404 on the collection itself. A NotFound that names an
// object (one listed entity whose grants the session may not read), or that
// stands for a refusal (403), says nothing about the kind: taken as the
// kind's absence it would empty the store; it is a failed cycle like any.
bool IsNotServed(const Error& e) {
  if (runtime::IsNoMatchError(e)) return true;
  if (!IsNotFound(e)) return false;
  const KubeStatus* st = AsStatus(e);
  if (st == nullptr) return true;
  return st->code == 404 && (!st->details || st->details->name.empty());
}

Error NoMeta(const kube::RuntimeObject* obj) {
  const std::string s = Summary(obj);
  return queue::NewKeyError(s, Error::New("object has no meta: " + s));
}

}  // namespace

// --- key functions and names ---------------------------------------------

Result<std::string> DecoratedKeyFunc::operator()(const queue::DeltaObject& obj) const {
  if (const auto* d = std::get_if<queue::DeletedFinalStateUnknown>(&obj)) return d->Key;
  const ObjectPtr& o = std::get<ObjectPtr>(obj);
  if (!o) return Err(NoMeta(nullptr));
  return f_(*o);
}

Result<std::string> DecoratedKeyFunc::operator()(const queue::Deltas& deltas) const {
  const queue::Delta* newest = queue::Newest(deltas);
  if (newest == nullptr) return Err(queue::NewKeyError("[]", queue::ErrZeroLengthDeltasObject));
  return (*this)(newest->Object);
}

DecoratedKeyFunc DecorateKeyFunc(KeyFunc f) { return DecoratedKeyFunc(std::move(f)); }

Result<std::string> ObjectMetaKeyFunc(const kube::Object& obj) { return obj.GetNamespace() + "/" + obj.GetName(); }

std::string PrintedTypeName(const std::type_info& type) {
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw != nullptr) ? raw : type.name();
  std::free(raw);
  if (const size_t lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t sep = name.find("::", start);
    std::string part = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!part.empty() && part != "(anonymous namespace)") parts.push_back(std::move(part));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  if (parts.empty()) return "*" + name;
  if (parts.size() == 1) return "*" + parts[0];
  return "*" + parts[parts.size() - 2] + "." + parts.back();
}

// --- options and construction --------------------------------------------

Option WithKeyFunc(KeyFunc f) {
  return [f = std::move(f)](GenericInformer& i) { i.keyFunc_.emplace(DecorateKeyFunc(f)); };
}
Option WithResyncPeriod(std::chrono::nanoseconds d) {
  return [d](GenericInformer& i) { i.resyncPeriod_ = d; };
}
Option WithLogger(log::Logger l) {
  return [l = std::move(l)](GenericInformer& i) { i.logger_ = l; };
}

Option WithBackoff(com::Backoff pauses) {
  return [pauses](GenericInformer& i) { i.pauses_ = pauses; };
}

GenericInformer::GenericInformer(std::shared_ptr<ListerWatcher> lw, std::vector<Option> options)
    : listWatcher_(std::move(lw)),
      pauses_(kCycleBackoff),
      logger_(log::Log),
      kind_(listWatcher_ ? PrintedTypeName(*listWatcher_) : "<nil>"),
      processor_(com::Clock::Real()) {
  std::tie(synced_, markSynced_) = WithCancel(Context::Background());
  for (const Option& opt : options) {
    if (opt) opt(*this);
  }
  if (!metrics_) metrics_ = NoopMetrics();
  if (!keyFunc_) keyFunc_.emplace(DecorateKeyFunc(ObjectMetaKeyFunc));
  if (!store_) store_ = std::make_unique<Indexer>(keyFunc_->Plain());
  resetMetrics();
}

GenericInformer::~GenericInformer() = default;

std::unique_ptr<GenericInformer> NewGenericInformer(std::shared_ptr<ListerWatcher> lw, std::vector<Option> options) {
  return std::make_unique<GenericInformer>(std::move(lw), std::move(options));
}

// --- metrics --------------------------------------------------------------

void GenericInformer::resetMetrics() {
  metrics_->RequestsTotal.WithLabelValues({kind_}).Add(0);
  metrics_->RequestsFailedTotal.WithLabelValues({kind_}).Add(0);
  metrics_->StoreItems.WithLabelValues({kind_}).Set(0);
  metrics_->HasSynced.WithLabelValues({kind_}).Set(0);
  metrics_->LastResync.WithLabelValues({kind_}).Set(0);
}

void GenericInformer::setInitialStoreCount() {
  metrics_->StoreItems.WithLabelValues({kind_}).Set(static_cast<double>(store_->ListKeys().size()));
}

std::function<void()> GenericInformer::registerQueueDepthMetric(const log::Logger& logger,
                                                                const queue::DeltaFIFO& list_queue,
                                                                const queue::DeltaFIFO& watch_queue) {
  metrics::Registerer* reg = metrics_->Registry();
  if (reg == nullptr) return [] {};
  auto gauge = std::make_shared<metrics::GaugeFunc>(
      metrics::Opts{.ns = kMetricsNamespace,
                    .name = "queue_depth",
                    .help = "Number of unprocessed events",
                    .const_labels = {{"kind", kind_}}},
      [&list_queue, &watch_queue] { return static_cast<double>(list_queue.Len() + watch_queue.Len()); });
  if (auto r = reg->Register(*gauge); !r) {
    logger.Error(r.error(), "registering queue_depth gauge");
    return [] {};
  }
  return [reg, gauge] { reg->Unregister(*gauge); };
}

// --- Informer -------------------------------------------------------------

void GenericInformer::AddEventHandler(std::unique_ptr<ResourceEventHandler> handler) {
  if (!handler) return;
  std::lock_guard started(startedLock_);
  if (stopped_) {
    logger_.Info("handler was not added to shared informer because it has stopped already", "handler",
                 PrintedTypeName(*handler));
    return;
  }
  auto listener = std::make_unique<processorListener>(std::move(handler), com::Clock::Duration{0},
                                                      com::Clock::Duration{0}, processor_.clock().Now(),
                                                      kListenerBufferSize);
  if (!started_) {
    processor_.addListener(std::move(listener));
    return;
  }
  // Holding the delta lock keeps the replay apart from live notifications:
  // the handler sees the store's content before any later change.
  std::lock_guard deltas(blockDeltas_);
  processorListener& l = processor_.addListener(std::move(listener));
  for (ObjectPtr& obj : store_->List()) l.add(addNotification{std::move(obj)});
}

Result<void> GenericInformer::AddEventHandlerWithResyncPeriod(std::unique_ptr<ResourceEventHandler>,
                                                              std::chrono::nanoseconds) {
  return Err("not supported");
}

Result<void> GenericInformer::AddIndexers(Indexers indexers) {
  std::lock_guard l(mu_);
  return store_->AddIndexers(std::move(indexers));
}

Context GenericInformer::Synced() const { return synced_; }

bool GenericInformer::HasSynced() const {
  std::lock_guard l(mu_);
  return hasSynced_;
}

void GenericInformer::setSynced(bool synced) {
  {
    std::lock_guard l(mu_);
    hasSynced_ = synced;
  }
  if (synced) markSynced_();
  metrics_->HasSynced.WithLabelValues({kind_}).Set(synced ? 1 : 0);
}

log::Logger GenericInformer::CycleLogger(std::string_view step) const {
  return logger_.WithValues("context", step, "type", kind_, "seq", sequence_.load());
}

void GenericInformer::Run(const Context& ctx) {
  const log::Logger logger = logger_.WithValues("context", "informer.Run", "type", kind_);
  logger.Info("start");

  // The processor outlives the cycles: it stops only after the last one.
  auto [processor_ctx, processor_cancel] = WithCancel(Context::Background());
  com::TaskGroup processor_group(processor_ctx);
  processor_group.Go([this, logger](const Context& pctx) -> Result<void> {
    const log::Logger l = logger.WithValues("task", "eventProcessor");
    l.Info("start");
    processor_.run(pctx);
    l.Info("done");
    return {};
  });
  {
    std::lock_guard l(startedLock_);
    started_ = true;
  }
  setInitialStoreCount();

  logger.Info("enter loop");
  // The failed cycles in a row: the first is an error line, each retry a
  // debug line, and the first cycle after them whose watch is open and whose
  // list is in the store one info line, as it gets there (its end may be a
  // resync period later), so an outage reads as lost, then back.
  com::Backoff pauses = pauses_;
  log::Outage outage(logger);
  com::Backoff not_served = kNotServedBackoff;
  while (!ctx.Done()) {
    logger.V(1).Info("connecting...");
    bool back = false;
    Result<void> cycle = listWatch(ctx, [&] {
      outage.Succeeded("listWatch loop recovered");
      back = true;
    });
    if (back) pauses = pauses_;
    if (cycle) {
      outage.Succeeded("listWatch loop recovered");
      pauses = pauses_;
      continue;
    }
    // A cycle cut short by the stop (a list in flight at shutdown) is no
    // failure, whatever the lister made of the cancellation.
    if (ctx.Done()) break;
    if (IsCanceledItself(cycle.error())) {
      (void)com::Sleep(ctx, pauses.Step());
      continue;
    }
    if (!IsNotServed(cycle.error())) {
      const com::Clock::Duration pause = pauses.Step();
      outage.Failed(cycle.error(), "listWatch loop", "retryIn", pause);
      (void)com::Sleep(ctx, pause);
      continue;
    }
    // Not an error of ours to repeat: the kind may come back (an engine
    // installed again), so it is listed again, quietly, under its own pauses.
    if (served_.exchange(false)) {
      logger.Info("Kind not served any more, its objects leave the cache until it is served again", "reason",
                  cycle.error().Message());
      forgetAll();
      not_served = kNotServedBackoff;
    } else {
      logger.V(1).Info("kind still not served", "reason", cycle.error().Message());
    }
    // The source answers again, if only to say the kind is gone.
    outage.Succeeded("listWatch loop recovered");
    pauses = pauses_;
    (void)ctx.WaitFor(not_served.Step());
  }
  logger.Info("exit loop");
  processor_cancel();
  (void)processor_group.Wait();
  {
    std::lock_guard l(startedLock_);
    stopped_ = true;
  }
  logger.Info("done");
}

void GenericInformer::forgetAll() {
  std::lock_guard l(blockDeltas_);
  for (ObjectPtr& obj : store_->List()) {
    if (!store_->Delete(obj)) continue;
    metrics_->StoreItems.WithLabelValues({kind_}).Dec();
    processor_.distribute(deleteNotification{std::move(obj)}, false);
  }
  setSynced(true);
}

// --- one cycle ------------------------------------------------------------

std::unique_ptr<queue::DeltaFIFO> GenericInformer::newQueue() {
  return std::make_unique<queue::DeltaFIFO>(keyFunc_->Plain(), store_.get());
}

Result<void> GenericInformer::listWatch(const Context& stop, const std::function<void()>& listed) {
  auto [cycle_ctx, cycle_cancel] = sync::ContextForChannel(stop);
  const log::Logger logger = CycleLogger("listWatch");
  logger.V(1).Info("start");
  metrics_->LastResync.WithLabelValues({kind_}).SetToCurrentTime();

  // Declared before the task group, so they outlive every task of the cycle.
  const std::unique_ptr<queue::DeltaFIFO> list_queue = newQueue();
  const std::unique_ptr<queue::DeltaFIFO> watch_queue = newQueue();
  logger.V(1).Info("created", "listQueue", Addr(list_queue.get()), "watchQueue", Addr(watch_queue.get()));
  com::Channel<bool> start(1);  // closed by the watch task once its watch is open
  // Registered before any task runs: a reader who sees the first sync sees
  // the gauge too.
  std::function<void()> unregister_depth = registerQueueDepthMetric(logger, *list_queue, *watch_queue);

  Result<void> outcome;
  {
    com::TaskGroup group(cycle_ctx);
    const Context& end = group.context();
    startQueueTasks(group, *list_queue, /*after_sync=*/true);
    startQueueTasks(group, *watch_queue, /*after_sync=*/false);
    group.Go([this, &start, &list_queue](const Context& end) -> Result<void> {
      auto opened = start.Recv(end);
      if ((!opened && !opened.error().Is(com::kChannelClosed)) || end.Done()) return Err(*end.Err());
      return processList(end, *list_queue);
    });
    group.Go([this, &start, &watch_queue](const Context& end) { return processWatch(end, *watch_queue, start); });
    group.Go([this](const Context& end) { return resyncTimer(end); });

    logger.V(1).Info("draining list queue...");
    drainQueue(end, *list_queue);
    // The watch opened before the list, and the list is in the store.
    if (!end.Done() && list_queue->HasSynced()) listed();
    logger.V(1).Info("draining watch queue...");
    drainQueue(end, *watch_queue);

    logger.V(1).Info("waiting for the cycle's tasks to end");
    cycle_cancel();
    outcome = group.Wait();
    logger.V(1).Info("the cycle's tasks have ended");
  }
  if (!outcome && outcome.error().Is(resyncFired)) {
    logger.V(1).Info("returning due to resync");
    outcome = {};
  }
  logger.V(1).Info("unregistering queue depth metrics");
  unregister_depth();
  logger.V(1).Info("done");
  ++sequence_;
  cycle_cancel();
  return outcome;
}

void GenericInformer::startQueueTasks(com::TaskGroup& group, queue::DeltaFIFO& q, bool after_sync) {
  const log::Logger logger = CycleLogger("newQueue").WithValues("queue", Addr(&q));
  if (after_sync) {
    group.Go([this, &q, logger](const Context& end) -> Result<void> {
      const log::Logger l = logger.WithValues("task", "afterSync");
      l.V(1).Info("start");
      // The queue counts the first list's keys down only once each one has
      // been applied (the drain applies them inside Pop), so synced here
      // means the last listed item is in the store.
      auto [listed, mark_listed] = WithCancel(end);
      q.OnSynced(mark_listed);
      listed.Wait();
      if (!q.HasSynced()) {
        l.V(1).Info("done");
        return Err(*end.Err());
      }
      l.V(1).Info("list queue synced");
      setSynced(true);
      q.Close();
      l.V(1).Info("list queue closed");
      l.V(1).Info("done");
      return {};
    });
  }
  group.Go([&q, logger](const Context& end) -> Result<void> {
    const log::Logger l = logger.WithValues("task", "queueStopper");
    l.V(1).Info("start");
    end.Wait();
    l.V(1).Info("received stop signal, closing");
    q.Close();
    l.V(1).Info("done");
    return {};
  });
}

Result<void> GenericInformer::processWatch(const Context& end, queue::DeltaFIFO& watch_queue,
                                           com::Channel<bool>& start) {
  const log::Logger logger = CycleLogger("processWatch").WithValues("task", "processWatch");
  logger.V(1).Info("start");
  std::unique_ptr<WatchInterface> w;

  auto step = [&]() -> Result<void> {
    metrics_->RequestsTotal.WithLabelValues({kind_}).Inc();
    auto opened = listWatcher_->Watch(end, ListOptions{});
    if (opened && !*opened) opened = Err("no watch returned");
    if (!opened) {
      metrics_->RequestsFailedTotal.WithLabelValues({kind_}).Inc();
      return Err(Wrap(opened.error(), "starting watch"));
    }
    w = std::move(*opened);
    start.Close();

    for (;;) {
      if (end.Done()) return {};
      auto got = w->ResultChan().Recv(end);
      if (!got) {
        if (got.error().Is(com::kChannelClosed)) logger.V(1).Info("watch.Interface closed");
        return {};
      }
      const WatchEvent& ev = *got;
      auto obj = std::dynamic_pointer_cast<const kube::Object>(ev.object);
      std::string key;
      if (obj) key = (*keyFunc_)(*obj).value_or("");
      // Type, kind and key only: the objects themselves may hold secrets.
      logger.V(2).Info("received", "event", ev.type, "kind",
                       ev.object ? ev.object->GroupVersionKind().kind : std::string(), "key", key);
      if (!ev.object) continue;

      auto enqueued = [&](const char* type) { metrics_->EnqueuedEventsTotal.WithLabelValues({kind_, type}).Inc(); };
      if (ev.type == kAdded || ev.type == kModified) {
        const bool added = ev.type == kAdded;
        Result<void> r;
        if (!obj) {
          r = Err(NoMeta(ev.object.get()));
        } else {
          r = added ? watch_queue.Add(obj) : watch_queue.Update(obj);
        }
        if (!r) return Err(Wrap(r.error(), fmt::format("putting key {}", key)));
        enqueued(added ? "Added" : "Updated");
      } else if (ev.type == kDeleted) {
        Result<void> r;
        if (!obj) {
          r = Err(NoMeta(ev.object.get()));
        } else {
          r = watch_queue.Delete(obj);
        }
        if (!r) return Err(Wrap(r.error(), fmt::format("deleting key {}", key)));
        enqueued("Deleted");
      } else if (ev.type == kError) {
        enqueued("Error");
        if (ev.error && IsNotServed(*ev.error)) return Err(Wrap(*ev.error, "received error event"));
        return Err(fmt::format("received error event for object: {}", ErrorEventObject(ev.object.get())));
      } else {
        enqueued("Unknown");
        return Err(fmt::format("unknown event type: {}", ev.type));
      }
    }
  };

  Result<void> r = step();
  if (w) {
    logger.V(1).Info("stopping watch interface");
    w->Stop();
  }
  logger.V(1).Info("closing watch queue");
  watch_queue.Close();
  logger.V(1).Info("done");
  w.reset();
  if (!r) return Err(Wrap(r.error(), "processWatch"));
  return {};
}

Result<void> GenericInformer::processList(const Context& end, queue::DeltaFIFO& list_queue) {
  const log::Logger logger = CycleLogger("processList").WithValues("task", "processList");
  logger.V(1).Info("start");
  auto step = [&]() -> Result<void> {
    metrics_->DuplicateKeysTotal.WithLabelValues({kind_, "Sync"}).Add(0);
    metrics_->RequestsTotal.WithLabelValues({kind_}).Inc();
    auto list = listWatcher_->List(end, ListOptions{});
    if (!list) {
      metrics_->RequestsFailedTotal.WithLabelValues({kind_}).Inc();
      return Err(Wrap(list.error(), "listing"));
    }
    if (!served_.exchange(true)) logger.Info("Kind served again, relisting it");
    const cache::List* l = list->get();
    logger.V(1).Info(fmt::format("list received {} items", l ? l->Items.size() : 0));
    if (l == nullptr) return list_queue.Replace({}, "0");

    std::vector<ObjectPtr> kept;
    kept.reserve(l->Items.size());
    std::unordered_set<std::string> seen;
    seen.reserve(l->Items.size());
    size_t duplicates = 0;
    for (const ObjectPtr& item : l->Items) {
      auto key = item ? (*keyFunc_)(*item) : Result<std::string>(Err(NoMeta(nullptr)));
      if (!key) return Err(Wrap(key.error(), fmt::format("list returned unexpected type: {}", PrintedTypeName(*l))));
      if (!seen.insert(*key).second) {
        ++duplicates;  // the first item with a key wins
        continue;
      }
      kept.push_back(item);
    }
    if (duplicates > 0) {
      logger.V(1).Info(fmt::format("skipping {} duplicate keys", duplicates));
      metrics_->DuplicateKeysTotal.WithLabelValues({kind_, "Sync"}).Add(static_cast<double>(duplicates));
    }
    if (auto r = list_queue.Replace(kept, "0"); !r) return r;
    metrics_->EnqueuedEventsTotal.WithLabelValues({kind_, "Sync"}).Add(static_cast<double>(kept.size()));
    return {};
  };
  Result<void> r = step();
  logger.V(1).Info("done");
  if (!r) return Err(Wrap(r.error(), "processList"));
  return {};
}

Result<void> GenericInformer::resyncTimer(const Context& end) {
  if (resyncPeriod_ <= std::chrono::nanoseconds::zero()) return {};
  const log::Logger logger = CycleLogger("listWatch").WithValues("task", "resyncTimer");
  logger.V(1).Info("start");
  if (!end.WaitFor(std::chrono::duration_cast<com::Clock::Duration>(resyncPeriod_))) logger.V(1).Info("resync fired");
  logger.V(1).Info("done");
  return Err(resyncFired);
}

void GenericInformer::drainQueue(const Context& end, queue::DeltaFIFO& q) {
  const log::Logger logger = CycleLogger("drainQueue").WithValues("queue", Addr(&q));
  logger.V(1).Info("draining new queue");
  for (;;) {
    if (end.Done()) return;
    auto popped = q.Pop([&](const queue::Deltas& deltas) { return handleDeltas(end, deltas); });
    if (popped) continue;
    if (popped.error().Is(queue::ErrFIFOClosed)) {
      logger.V(1).Info("finished draining queue - queue was closed");
      return;
    }
    // Cut short by the cycle's end (a stop, a closed watch): no fault, and
    // the next cycle lists again.
    if (end.Done()) return;
    logger.Error(popped.error(), "handling deltas");
  }
}

Result<void> GenericInformer::handleDeltas(const Context& end, const queue::Deltas& deltas) {
  std::lock_guard l(blockDeltas_);
  for (const queue::Delta& d : deltas) {
    if (end.Done()) return Err(*end.Err());
    const std::string_view type = queue::DeltaTypeName(d.Type);
    metrics::Counter& errors = metrics_->StoreErrorsTotal.WithLabelValues({kind_, type});
    errors.Add(0);
    const ObjectPtr obj = queue::ObjectOf(d.Object);
    switch (d.Type) {
      case queue::DeltaType::kSync:
      case queue::DeltaType::kAdded:
      case queue::DeltaType::kUpdated: {
        ObjectPtr old;
        if (obj) {
          if (auto got = store_->Get(*obj)) old = *got;
        }
        if (!old) {
          if (auto r = store_->Add(obj); !r) {
            errors.Inc();
            return r;
          }
          metrics_->StoreItems.WithLabelValues({kind_}).Inc();
          processor_.distribute(addNotification{obj}, false);
        } else {
          if (auto r = store_->Update(obj); !r) {
            errors.Inc();
            return r;
          }
          processor_.distribute(updateNotification{std::move(old), obj}, false);
        }
        break;
      }
      case queue::DeltaType::kDeleted: {
        if (auto r = store_->Delete(obj); !r) {
          errors.Inc();
          return r;
        }
        metrics_->StoreItems.WithLabelValues({kind_}).Dec();
        processor_.distribute(deleteNotification{obj}, false);
        break;
      }
    }
    metrics_->StoreEventsTotal.WithLabelValues({kind_, type}).Inc();
  }
  return {};
}

}  // namespace mv::informer::cache
