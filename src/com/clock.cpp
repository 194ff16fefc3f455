#include "com/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mv::com {
namespace {

// The timer queue of the real clock. Calls run on its one thread, outside the
// lock, so that they may schedule and unschedule.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      queue_.clear();
      calls_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Clock
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  TimerId Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    TimerId id = next_id_++;
    if (stopping_) return id;  // process exit: nothing runs any more
    auto it = queue_.emplace(when, id);
    calls_.emplace(id, std::make_pair(it, std::move(fn)));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    // Only a new earliest entry shortens the thread's sleep.
    if (it == queue_.begin()) wake_.notify_one();
    return id;
  }

  bool Unschedule(TimerId id) override {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    queue_.erase(it->second.first);
    calls_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      if (const TimePoint due = first->first; due > Now()) {
        // By value: the entry may be erased while we sleep.
        wake_.wait_until(l, due);
        continue;
      }
      auto call = calls_.find(first->second);
      std::function<void()> fn = std::move(call->second.second);
      calls_.erase(call);
      queue_.erase(first);
      l.unlock();
      fn();
      fn = nullptr;  // its captures may unschedule: release them unlocked
      l.lock();
    }
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  bool stopping_ = false;
  TimerId next_id_ = 1;
  std::multimap<TimePoint, TimerId> queue_;
  std::map<TimerId, std::pair<std::multimap<TimePoint, TimerId>::iterator, std::function<void()>>> calls_;
  std::thread thread_;  // started by the first Schedule
};

}  // namespace

const std::shared_ptr<Clock>& Clock::Real() {
  // Destroyed at exit, which joins the timer thread.
  static const std::shared_ptr<Clock> real = std::make_shared<RealClock>();
  return real;
}

struct FakeClock::State {
  std::mutex mu;                 // guards the fields below
  std::condition_variable added;  // signalled on each Schedule
  TimePoint now;
  TimerId next_id = 1;
  std::multimap<TimePoint, TimerId> queue;
  std::map<TimerId, std::pair<std::multimap<TimePoint, TimerId>::iterator, std::function<void()>>> calls;
};

FakeClock::FakeClock(TimePoint start) : state_(std::make_unique<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::Now() const {
  State& st = *state_;
  std::lock_guard l(st.mu);
  return st.now;
}

Clock::TimerId FakeClock::Schedule(TimePoint when, std::function<void()> fn) {
  State& st = *state_;
  TimerId id;
  {
    std::lock_guard l(st.mu);
    id = st.next_id++;
    auto it = st.queue.emplace(when, id);
    st.calls.emplace(id, std::make_pair(it, std::move(fn)));
  }
  st.added.notify_all();
  return id;
}

bool FakeClock::Unschedule(TimerId id) {
  State& st = *state_;
  std::lock_guard l(st.mu);
  auto it = st.calls.find(id);
  if (it == st.calls.end()) return false;
  st.queue.erase(it->second.first);
  st.calls.erase(it);
  return true;
}

void FakeClock::AdvanceForTest(Duration d) {
  State& st = *state_;
  TimePoint until;
  {
    std::lock_guard l(st.mu);
    until = d > Duration::zero() ? st.now + d : st.now;
  }
  RunDue(until);
}

bool FakeClock::AdvanceToNextForTest() {
  State& st = *state_;
  TimePoint until;
  {
    std::lock_guard l(st.mu);
    if (st.queue.empty()) return false;
    until = std::max(st.now, st.queue.begin()->first);
  }
  RunDue(until);
  return true;
}

void FakeClock::RunDue(TimePoint until) {
  State& st = *state_;
  std::unique_lock l(st.mu);
  while (!st.queue.empty() && st.queue.begin()->first <= until) {
    auto first = st.queue.begin();
    st.now = std::max(st.now, first->first);
    auto call = st.calls.find(first->second);
    std::function<void()> fn = std::move(call->second.second);
    st.calls.erase(call);
    st.queue.erase(first);
    l.unlock();
    fn();
    fn = nullptr;  // its captures may unschedule: release them unlocked
    l.lock();
  }
  st.now = std::max(st.now, until);
}

size_t FakeClock::PendingForTest() const {
  State& st = *state_;
  std::lock_guard l(st.mu);
  return st.calls.size();
}

bool FakeClock::WaitForPendingForTest(size_t n, std::chrono::milliseconds bound) const {
  State& st = *state_;
  std::unique_lock l(st.mu);
  return st.added.wait_for(l, bound, [&] { return st.calls.size() >= n; });
}

}  // namespace mv::com
