#include "runtime/controller.h"

#include <atomic>
#include <cstdint>
#include <exception>

#include "com/http/client.h"
#include "com/log/log.h"
#include "com/log/outage.h"
#include "com/task_group.h"
#include "runtime/manager.h"
#include "runtime/metrics.h"

namespace mv::runtime {

namespace {

constexpr std::chrono::minutes kDefaultCacheSyncTimeout{2};

class ControllerImpl final : public Controller {
 public:
  ControllerImpl(std::string name, ControllerOptions opts)
      : name_(std::move(name)),
        reconciler_(*opts.reconciler),
        workers_(opts.max_concurrent_reconciles > 0 ? opts.max_concurrent_reconciles : 1),
        cache_sync_timeout_(opts.cache_sync_timeout.count() > 0 ? opts.cache_sync_timeout
                                                                 : std::chrono::nanoseconds(kDefaultCacheSyncTimeout)),
        recover_panic_(opts.recover_panic.value_or(true)),
        need_leader_election_(opts.need_leader_election.value_or(true)),
        scheme_(opts.scheme),
        mapper_(opts.mapper),
        logger_(opts.logger),
        log_constructor_(std::move(opts.log_constructor)),
        leading_(std::move(opts.leading)),
        clock_(opts.clock ? opts.clock : com::Clock::Real()),
        queue_(std::make_shared<WorkQueue>(WorkQueueOptions{
            .name = name_, .rate_limiter = std::move(opts.rate_limiter), .clock = clock_})),
        metrics_(GetRuntimeMetrics()) {
    if (!log_constructor_) {
      log_constructor_ = [base = logger_](const Request* req) {
        if (req == nullptr) return base;
        return base.WithValues("namespace", req->namespace_, "name", req->name);
      };
    }
    metrics_.max_concurrent_reconciles.WithLabelValues({name_}).Set(workers_);
    metrics_.active_workers.WithLabelValues({name_}).Set(0);
    // Present from the start, so that rates can be computed from zero.
    for (const char* result : {"success", "error", "requeue", "requeue_after"}) {
      metrics_.reconcile_total.WithLabelValues({name_, result});
    }
    metrics_.reconcile_errors.WithLabelValues({name_});
    metrics_.terminal_reconcile_errors.WithLabelValues({name_});
    metrics_.reconcile_panics.WithLabelValues({name_});
  }

  // Controller
  Result<void> Watch(SourcePtr source) override {
    if (!source) return Err("controller " + name_ + ": nil source");
    if (auto r = source->Inject(scheme_, mapper_); !r) return r;
    std::unique_lock l(mu_);
    if (!started_) {
      pending_.push_back(std::move(source));
      return {};
    }
    const Context ctx = run_ctx_;
    l.unlock();
    logger_.Info("Starting EventSource", "source", source->String());
    return source->Start(ctx, queue_);
  }

  Result<void> WaitForWatchSync(const SourcePtr& source, std::chrono::nanoseconds timeout) override {
    Context parent;
    {
      std::lock_guard l(mu_);
      if (started_) parent = run_ctx_;
    }
    auto [ctx, cancel] = WithTimeout(parent, timeout);
    auto r = source->WaitForSync(ctx);
    cancel();
    return r;
  }

  const std::string& Name() const override { return name_; }
  log::Logger GetLogger() const override { return logger_; }
  Queue& GetQueue() override { return *queue_; }

  // Runnable
  bool NeedLeaderElection() const override { return need_leader_election_; }

  Result<void> Start(const Context& ctx) override {
    std::vector<SourcePtr> sources;
    {
      std::lock_guard l(mu_);
      if (started_) return Err("controller was started more than once. This is likely to be caused by being added "
                               "to a manager multiple times");
      started_ = true;
      run_ctx_ = ctx;
      sources.swap(pending_);
    }
    // Whatever happens, the queue ends with the controller: late events are
    // then ignored.
    struct ShutDownQueue {
      Queue& q;
      ~ShutDownQueue() { q.ShutDown(); }
    } shut_down{*queue_};

    logger_.Info("Starting Controller");
    for (const auto& src : sources) {
      logger_.Info("Starting EventSource", "source", src->String());
      if (auto r = src->Start(ctx, queue_); !r) {
        if (ctx.Done()) return {};  // stopped while the source's cache was filling
        return r;
      }
    }
    for (const auto& src : sources) {
      auto [sync_ctx, cancel] = WithTimeout(ctx, cache_sync_timeout_);
      auto r = src->WaitForSync(sync_ctx);
      cancel();
      if (!r) {
        if (ctx.Done()) return {};  // stopped while waiting: not a failure
        logger_.Error(r.error(), "Could not wait for Cache to sync", "source", src->String());
        return Err(Wrap(r.error(), "failed to wait for " + name_ + " caches to sync " + src->String()));
      }
    }

    logger_.Info("Starting workers", "worker count", workers_);
    com::TaskGroup group(ctx);
    for (int i = 0; i < workers_; ++i) {
      group.Go([this](const Context& wctx) -> Result<void> {
        while (true) {
          auto item = queue_->Get();
          if (!item) return {};
          // Once stopping, what is still queued is dropped: a pass on an
          // ended context could only fail.
          if (wctx.Done()) {
            queue_->Done(*item);
            return {};
          }
          // A replica that lost its lease (a pause past the renew deadline)
          // must not write beside the new leader while it stops.
          if (need_leader_election_ && leading_ && !leading_()) {
            queue_->Done(*item);
            logger_.Info("Not the leader any more: reconciling nothing until the manager stops");
            return {};
          }
          if (auto r = ProcessItem(wctx, *item); !r) return r;
        }
      });
    }
    // Ends with ctx, or when a worker fails (an exception without recovery).
    group.context().Wait();
    logger_.Info("Shutdown signal received, waiting for all workers to finish");
    queue_->ShutDown();
    auto r = group.Wait();
    logger_.Info("All workers finished");
    return r;
  }

 private:
  // One request; an error only when an exception escaped without recovery.
  Result<void> ProcessItem(const Context& ctx, const Request& req) {
    auto& active = metrics_.active_workers.WithLabelValues({name_});
    active.Inc();
    const auto start = clock_->Now();
    const log::Logger log = log_constructor_(&req);
    const uint64_t replies = com::http::RepliesOnThisThread();  // the pass runs on this thread
    Result<ReconcileResult> result = ReconcileResult{};
    bool panicked = false;
    std::string what;
    if (recover_panic_) {
      try {
        result = reconciler_.Reconcile(ctx, req);
      } catch (const std::exception& e) {
        panicked = true;
        what = e.what();
      } catch (...) {
        panicked = true;
        what = "unknown exception";
      }
      if (panicked) {
        metrics_.reconcile_panics.WithLabelValues({name_}).Inc();
        result = Err("panic: " + what + " [recovered]");
        log.Error(result.error(), "Observed a panic in reconciler");
      }
    } else {
      try {
        result = reconciler_.Reconcile(ctx, req);
      } catch (...) {
        active.Dec();
        queue_->Done(req);
        throw;  // the worker's task group turns it into the controller's error
      }
    }
    metrics_.reconcile_time.WithLabelValues({name_}).Observe(
        std::chrono::duration<double>(clock_->Now() - start).count());
    // A pass that a server answered ends a run of outages (one info line),
    // whatever else it met. One served from the cache alone says nothing of
    // the server: ending the run there would start a new one at the next
    // pass that meets the absence.
    if ((result || !IsOutageError(result.error())) && com::http::RepliesOnThisThread() != replies) {
      std::lock_guard l(outage_mu_);
      outage_.Succeeded("API server reachable again");
    }

    if (!result) {
      // Optimistic concurrency or an expected wait, not a fault: the retry
      // reads the newer object or looks again. Queued again as an error is,
      // it is counted as the requeue it is (it carries no delay of its
      // own), so that an alert on the errors counter stays quiet on a
      // healthy system.
      const bool outage = IsOutageError(result.error());
      const bool not_done = IsConflict(result.error()) || IsWaitError(result.error()) || outage;
      if (not_done) {
        metrics_.reconcile_total.WithLabelValues({name_, "requeue"}).Inc();
      } else {
        metrics_.reconcile_errors.WithLabelValues({name_}).Inc();
        metrics_.reconcile_total.WithLabelValues({name_, "error"}).Inc();
      }
      if (IsTerminalError(result.error())) {
        metrics_.terminal_reconcile_errors.WithLabelValues({name_}).Inc();
        queue_->Forget(req);
      } else {
        queue_->AddRateLimited(req);
      }
      if (panicked) {
      } else if (ctx.Done()) {
        // Cut short by the stop: the pass fails because it was stopped, not
        // for a fault; the next start runs it again.
        log.Info("Reconcile cut short by the stop", "reason", result.error().Message());
      } else if (outage) {
        std::lock_guard l(outage_mu_);
        outage_.Failed(result.error(), "API server unreachable, retrying", "namespace", req.namespace_, "name",
                       req.name);
      } else if (not_done) {
        log.Info("Reconcile not done yet, retrying", "reason", result.error().Message(), "retries",
                 static_cast<int64_t>(queue_->NumRequeues(req)));
      } else {
        log.Error(result.error(), "Reconciler error");
      }
    } else if (result->requeue_after.count() > 0) {
      // Forget first: the delayed add is not a failure and must not grow
      // the item's back-off.
      queue_->Forget(req);
      queue_->AddAfter(req, result->requeue_after);
      metrics_.reconcile_total.WithLabelValues({name_, "requeue_after"}).Inc();
    } else if (result->requeue) {
      queue_->AddRateLimited(req);
      metrics_.reconcile_total.WithLabelValues({name_, "requeue"}).Inc();
    } else {
      queue_->Forget(req);
      metrics_.reconcile_total.WithLabelValues({name_, "success"}).Inc();
    }
    queue_->Done(req);
    active.Dec();
    return {};
  }

  // Constant after construction.
  const std::string name_;
  Reconciler& reconciler_;  // borrowed
  const int workers_;
  const std::chrono::nanoseconds cache_sync_timeout_;
  const bool recover_panic_;
  const bool need_leader_election_;
  const kube::Scheme* const scheme_;
  RESTMapper* const mapper_;
  const log::Logger logger_;
  std::function<log::Logger(const Request*)> log_constructor_;  // set in the constructor only
  const std::function<bool()> leading_;
  const std::shared_ptr<com::Clock> clock_;
  const std::shared_ptr<WorkQueue> queue_;  // does its own locking; shared with the sources
  RuntimeMetrics& metrics_;

  std::mutex outage_mu_;
  log::Outage outage_{logger_};  // the passes the API server's absence failed, one run per outage

  std::mutex mu_;  // guards the fields below
  bool started_ = false;
  Context run_ctx_;
  std::vector<SourcePtr> pending_;  // watches registered before Start
};

}  // namespace

Result<std::unique_ptr<Controller>> NewController(std::string name, ControllerOptions opts) {
  if (name.empty()) return Err("must specify Name for Controller");
  if (opts.reconciler == nullptr) return Err("must specify Reconciler");
  if (opts.max_concurrent_reconciles < 0) return Err("MaxConcurrentReconciles must not be negative");
  return std::unique_ptr<Controller>(std::make_unique<ControllerImpl>(std::move(name), std::move(opts)));
}

Result<std::unique_ptr<Controller>> NewUnmanaged(std::string name, Manager& mgr, ControllerOptions opts,
                                                 const std::string& group_kind) {
  const ControllerDefaults& d = mgr.GetControllerOptions();
  if (opts.max_concurrent_reconciles == 0 && !group_kind.empty()) {
    if (auto it = d.group_kind_concurrency.find(group_kind); it != d.group_kind_concurrency.end()) {
      opts.max_concurrent_reconciles = it->second;
    }
  }
  if (opts.cache_sync_timeout.count() == 0) opts.cache_sync_timeout = d.cache_sync_timeout;
  if (!opts.recover_panic) opts.recover_panic = d.recover_panic;
  if (opts.scheme == nullptr) opts.scheme = &mgr.GetScheme();
  if (opts.mapper == nullptr) opts.mapper = &mgr.GetRESTMapper();
  opts.logger = mgr.GetLogger().WithValues("controller", name);
  if (!opts.leading) opts.leading = [&mgr] { return mgr.IsLeader(); };
  return NewController(std::move(name), std::move(opts));
}

Result<Controller*> New(std::string name, Manager& mgr, ControllerOptions opts, const std::string& group_kind) {
  auto c = NewUnmanaged(std::move(name), mgr, std::move(opts), group_kind);
  if (!c) return Err(c.error());
  Controller* raw = c->get();
  if (auto r = mgr.Add(std::move(*c)); !r) return Err(r.error());
  return raw;
}

}  // namespace mv::runtime
