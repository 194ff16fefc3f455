/*
 * Implements the queue as a small state machine under one mutex. An item wanted by someone is in
 * the dirty set; it also sits in the ready deque unless a worker holds it, in which case Done
 * moves it there. Delayed items live in a separate map with a clock timer each, and join the same
 * path when the timer fires. Workers and a draining shutdown sleep on one condition variable. The
 * rate limiter is called outside the mutex, as it locks for itself.
 */
#include "runtime/workqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "runtime/metrics.h"

namespace mv::runtime {

namespace m = mv::metrics;
using TimePoint = com::Clock::TimePoint;

struct WorkQueue::State {
  // Constant after construction.
  std::shared_ptr<com::Clock> clock;
  std::unique_ptr<RateLimiter> rate_limiter;  // does its own locking
  m::Gauge* depth = nullptr;                  // null without a name; atomic
  m::Counter* adds = nullptr;
  m::Counter* retries = nullptr;
  m::Histogram* queue_duration = nullptr;
  m::Histogram* work_duration = nullptr;

  mutable std::mutex mu;  // guards the fields below
  std::condition_variable cond;
  std::deque<Request> queue;                                   // ready, in order
  std::unordered_set<Request, RequestHash> dirty;              // wanted again (queued or behind processing)
  std::unordered_set<Request, RequestHash> processing;         // handed out, not Done
  std::unordered_map<Request, TimePoint, RequestHash> added_at;
  std::unordered_map<Request, TimePoint, RequestHash> started_at;
  struct Waiting {
    TimePoint ready;
    uint64_t seq;
    com::Clock::TimerId timer;
  };
  std::unordered_map<Request, Waiting, RequestHash> waiting;  // delayed adds
  uint64_t next_seq = 1;
  bool shutting_down = false;
  bool drain = false;

  static double Seconds(com::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

  // With mu held.
  void AddLocked(const Request& item) {
    // An item already in dirty is merged here without counting as an add, so two adds of a waiting
    // item raise the adds counter by one.
    if (shutting_down || dirty.contains(item)) return;
    if (adds != nullptr) adds->Inc();
    dirty.insert(item);
    // Queue time starts at the add, even when the item must first wait behind its own processing.
    if (queue_duration != nullptr && !added_at.contains(item)) added_at.emplace(item, clock->Now());
    // Remaining in dirty alone is enough: Done finds it there and queues it, so two workers never
    // hold the same item.
    if (processing.contains(item)) return;
    queue.push_back(item);
    if (depth != nullptr) depth->Inc();
    cond.notify_one();
  }

  // With mu held.
  void AddAfterLocked(const std::shared_ptr<State>& self, const Request& item, std::chrono::nanoseconds delay) {
    if (shutting_down) return;
    if (delay.count() <= 0) {
      AddLocked(item);
      return;
    }
    const TimePoint ready = clock->Now() + delay;
    if (auto it = waiting.find(item); it != waiting.end()) {
      // With an add due in 10 s, a new delay of 3 s replaces it, and a later one of 20 s is
      // dropped here.
      if (it->second.ready <= ready) return;  // an earlier delay already waits
      clock->Unschedule(it->second.timer);
      waiting.erase(it);
    }
    const uint64_t seq = next_seq++;
    // The state owns the clock, so a strong reference in the scheduled call would form a cycle and
    // keep a destroyed queue's state alive until the timer fired.
    std::weak_ptr<State> weak = self;
    const auto timer = clock->Schedule(ready, [weak, item, seq] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard l(s->mu);
      auto it = s->waiting.find(item);
      // Unscheduling may come too late for a call that is already waiting for the mutex; the
      // sequence number tells it that its entry was replaced.
      if (it == s->waiting.end() || it->second.seq != seq) return;  // superseded
      s->waiting.erase(it);
      s->AddLocked(item);
    });
    waiting.emplace(item, Waiting{ready, seq, timer});
  }

  void ShutDownLocked() {
    shutting_down = true;
    for (const auto& [item, w] : waiting) clock->Unschedule(w.timer);
    waiting.clear();
    cond.notify_all();
  }
};

WorkQueue::WorkQueue(WorkQueueOptions opts) : state_(std::make_shared<State>()) {
  // The clock must be set first, because the default rate limiter below is built on it.
  state_->clock = opts.clock ? std::move(opts.clock) : com::Clock::Real();
  state_->rate_limiter = opts.rate_limiter ? std::move(opts.rate_limiter) : DefaultControllerRateLimiter(state_->clock);
  if (!opts.name.empty()) {
    auto& metrics = GetRuntimeMetrics();
    state_->depth = &metrics.workqueue_depth.WithLabelValues({opts.name});
    state_->adds = &metrics.workqueue_adds.WithLabelValues({opts.name});
    state_->retries = &metrics.workqueue_retries.WithLabelValues({opts.name});
    state_->queue_duration = &metrics.workqueue_queue_duration.WithLabelValues({opts.name});
    state_->work_duration = &metrics.workqueue_work_duration.WithLabelValues({opts.name});
  }
}

WorkQueue::~WorkQueue() {
  std::lock_guard l(state_->mu);
  // Requests still queued leave the depth gauge, which outlives the queue.
  if (state_->depth != nullptr) state_->depth->Sub(static_cast<double>(state_->queue.size()));
  state_->queue.clear();
  state_->ShutDownLocked();
}

void WorkQueue::Add(const Request& item) {
  std::lock_guard l(state_->mu);
  state_->AddLocked(item);
}

void WorkQueue::AddAfter(const Request& item, std::chrono::nanoseconds delay) {
  std::lock_guard l(state_->mu);
  state_->AddAfterLocked(state_, item, delay);
}

void WorkQueue::AddRateLimited(const Request& item) {
  // The limiter is asked before the shutdown check, so a call after shutdown still counts as a
  // failure there, though nothing is queued or added to the retries metric.
  const auto delay = state_->rate_limiter->When(item);
  std::lock_guard l(state_->mu);
  if (state_->shutting_down) return;
  if (state_->retries != nullptr) state_->retries->Inc();
  state_->AddAfterLocked(state_, item, delay);
}

void WorkQueue::Forget(const Request& item) { state_->rate_limiter->Forget(item); }

int WorkQueue::NumRequeues(const Request& item) { return state_->rate_limiter->NumRequeues(item); }

size_t WorkQueue::Len() const {
  std::lock_guard l(state_->mu);
  return state_->queue.size();
}

size_t WorkQueue::DelayedLenForTest() const {
  std::lock_guard l(state_->mu);
  return state_->waiting.size();
}

std::optional<Request> WorkQueue::Get() {
  State& s = *state_;
  std::unique_lock l(s.mu);
  // Shutdown alone does not end the handing out: the deque is tested after the wait, so ready
  // items go first and nullopt follows once it is empty.
  s.cond.wait(l, [&] { return !s.queue.empty() || s.shutting_down; });
  if (s.queue.empty()) return std::nullopt;
  Request item = std::move(s.queue.front());
  s.queue.pop_front();
  if (s.depth != nullptr) s.depth->Dec();
  s.processing.insert(item);
  // Dirty is cleared at hand-out rather than in Done, so that an add made during processing is
  // recorded instead of being merged into the run already under way.
  s.dirty.erase(item);
  const auto now = s.clock->Now();
  if (s.queue_duration != nullptr) {
    if (auto it = s.added_at.find(item); it != s.added_at.end()) {
      s.queue_duration->Observe(State::Seconds(now - it->second));
      s.added_at.erase(it);
    }
    s.started_at[item] = now;
  }
  return item;
}

void WorkQueue::Done(const Request& item) {
  State& s = *state_;
  std::lock_guard l(s.mu);
  if (s.work_duration != nullptr) {
    if (auto it = s.started_at.find(item); it != s.started_at.end()) {
      s.work_duration->Observe(State::Seconds(s.clock->Now() - it->second));
      s.started_at.erase(it);
    }
  }
  // A Done for an item nobody holds stops here; going on could push an item that is already queued
  // a second time.
  if (s.processing.erase(item) == 0) return;
  if (s.dirty.contains(item)) {
    s.queue.push_back(item);
    if (s.depth != nullptr) s.depth->Inc();
    s.cond.notify_one();
  } else if (s.processing.empty() && s.drain) {
    s.cond.notify_all();
  }
}

void WorkQueue::ShutDown() {
  std::lock_guard l(state_->mu);
  state_->ShutDownLocked();
}

void WorkQueue::ShutDownWithDrain() {
  State& s = *state_;
  std::unique_lock l(s.mu);
  s.drain = true;
  s.ShutDownLocked();
  // Only items in processing hold this up. Items still in the deque do not, so with no worker busy
  // it returns at once even if some are ready.
  s.cond.wait(l, [&] { return s.processing.empty(); });
  s.drain = false;
}

bool WorkQueue::ShuttingDown() const {
  std::lock_guard l(state_->mu);
  return state_->shutting_down;
}

}  // namespace mv::runtime
