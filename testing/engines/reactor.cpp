#include "engines/reactor.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"

namespace mv::testing::engines {

namespace {
const log::Logger kReactorLog = log::Log.WithName("engines");
}  // namespace

using apiserver::Store;
using apiserver::Watcher;

// Scheduled calls hold only a weak link to this, so a call that fires after
// the reactor is gone finds nothing. Tokens tie a call to its clock entry:
// the call may run before Schedule has even returned its id.
struct Reactor::Timers {
  std::mutex mu;  // guards the fields below
  std::function<void(WorkKey)> sink;  // cleared by Stop
  std::shared_ptr<com::Clock> clock;
  uint64_t next_token = 0;
  std::map<uint64_t, com::Clock::TimerId> pending;
  std::set<uint64_t> fired_early;

  void Fire(uint64_t token, const WorkKey& key) {
    std::function<void(WorkKey)> to;
    {
      std::lock_guard l(mu);
      if (pending.erase(token) == 0) fired_early.insert(token);
      to = sink;
    }
    if (to) to(key);
  }
};

Reactor::Reactor(Store& store, Handler handler)
    : store_(store), handler_(std::move(handler)), timers_(std::make_shared<Timers>()) {}

Reactor::~Reactor() { Stop(); }

void Reactor::Watch(apiserver::GroupVersionResource gvr, Mapper mapper) {
  {
    std::lock_guard l(mu_);
    watches_.push_back({std::move(gvr), std::move(mapper)});
  }
  EnsureWatches();
}

Result<void> Reactor::Start(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (started_) return Err("reactor already started");
    started_ = true;
    auto [child, cancel] = WithCancel(ctx);
    ctx_ = child;
    cancel_ = cancel;
    clock_ = ctx.clock_ptr();
    group_ = std::make_unique<com::TaskGroup>(ctx_);
  }
  {
    std::lock_guard l(timers_->mu);
    timers_->clock = clock_;
    timers_->sink = [this](WorkKey k) { Add(std::move(k)); };
  }
  on_done_ = group_->context().OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  group_->Go([this](const Context& c) {
    Work(c);
    return Result<void>{};
  });
  EnsureWatches();
  return {};
}

void Reactor::Stop() {
  std::unique_ptr<com::TaskGroup> group;
  CancelFunc cancel;
  {
    std::lock_guard l(mu_);
    if (!group_) return;
    group = std::move(group_);
    cancel = cancel_;
  }
  // Outside the lock: cancelling runs the wake-up registered in Start.
  cancel();
  std::set<std::shared_ptr<Watcher>> open;
  {
    std::lock_guard l(mu_);
    open.swap(open_);
  }
  for (const auto& w : open) w->Stop();
  (void)group->Wait();
  on_done_.Stop();
  std::map<uint64_t, com::Clock::TimerId> pending;
  std::shared_ptr<com::Clock> clock;
  {
    std::lock_guard l(timers_->mu);
    timers_->sink = nullptr;
    pending.swap(timers_->pending);
    clock = timers_->clock;
  }
  for (const auto& [token, id] : pending) clock->Unschedule(id);
}

void Reactor::Add(WorkKey key) {
  std::lock_guard l(mu_);
  if (!queued_.insert(key).second) return;
  queue_.push_back(std::move(key));
  cv_.notify_all();
}

void Reactor::AddAfter(WorkKey key, std::chrono::nanoseconds d) {
  std::shared_ptr<com::Clock> clock;
  {
    std::lock_guard l(timers_->mu);
    clock = timers_->clock;
  }
  if (d <= std::chrono::nanoseconds::zero() || !clock) {
    Add(std::move(key));
    return;
  }
  uint64_t token;
  {
    std::lock_guard l(timers_->mu);
    token = ++timers_->next_token;
  }
  std::weak_ptr<Timers> weak = timers_;
  auto when = clock->Now() + std::chrono::duration_cast<com::Clock::Duration>(d);
  auto id = clock->Schedule(when, [weak, token, key] {
    if (auto t = weak.lock()) t->Fire(token, key);
  });
  std::lock_guard l(timers_->mu);
  if (timers_->fired_early.erase(token) == 0) timers_->pending[token] = id;
}

com::Clock::TimePoint Reactor::Now() const {
  std::lock_guard l(timers_->mu);
  return timers_->clock ? timers_->clock->Now() : com::Clock::Real()->Now();
}

void Reactor::EnsureWatches() {
  std::lock_guard l(mu_);
  if (!group_) return;
  for (size_t i = 0; i < watches_.size(); ++i) {
    auto& w = watches_[i];
    if (w.running || !store_.Resolve(w.gvr)) continue;
    w.running = true;
    group_->Go([this, i](const Context& c) {
      Pump(c, i);
      return Result<void>{};
    });
  }
}

bool Reactor::WaitIdleForTest(std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return queue_.empty() && !busy_; });
}

void Reactor::Work(const Context& ctx) {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return ctx.Done() || !queue_.empty(); });
    if (ctx.Done()) return;
    WorkKey key = std::move(queue_.front());
    queue_.pop_front();
    queued_.erase(key);
    busy_ = true;
    l.unlock();
    try {
      handler_(key);
    } catch (const std::exception& e) {
      // A malformed object must not end the double: the key is dropped and
      // comes back with the object's next change.
      kReactorLog.Error(Error::New(e.what()), "handler failed", "name", key.name, "namespace", key.ns);
    }
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void Reactor::Pump(const Context& ctx, size_t index) {
  apiserver::GroupVersionResource gvr;
  Mapper mapper;
  {
    std::lock_guard l(mu_);
    gvr = watches_[index].gvr;
    mapper = watches_[index].mapper;
  }
  while (!ctx.Done()) {
    auto watcher = store_.Watch(gvr, "", {});
    if (watcher) {
      {
        std::lock_guard l(mu_);
        if (ctx.Done()) {
          (*watcher)->Stop();
          break;
        }
        open_.insert(*watcher);
      }
      apiserver::WatchEvent ev;
      for (;;) {
        auto r = (*watcher)->Next(std::chrono::milliseconds(100), ev);
        if (ctx.Done() || r == Watcher::Result::kClosed) break;
        if (r == Watcher::Result::kTimeout) continue;
        // An error event (the watch fell too far behind) ends this watch;
        // the next one starts from every current object.
        if (ev.type == apiserver::EventType::kError) break;
        if (ev.type == apiserver::EventType::kBookmark || !ev.object) continue;
        for (auto& k : mapper(*ev.object)) Add(std::move(k));
      }
      (*watcher)->Stop();
      std::lock_guard l(mu_);
      open_.erase(*watcher);
    }
    // The resource's definition may be gone: then the watch ends, under the
    // lock EnsureWatches takes, so a definition that comes back restarts it.
    std::lock_guard l(mu_);
    if (ctx.Done() || !store_.Resolve(gvr)) {
      watches_[index].running = false;
      return;
    }
  }
  std::lock_guard l(mu_);
  watches_[index].running = false;
}

}  // namespace mv::testing::engines
