#include "com/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace mv {
namespace detail {

// One node of the context tree. Children hold their parent strongly; the
// parent holds each child only as a callback over a weak pointer.
struct ContextState {
  using Callback = std::function<void(const Error&)>;

  // Constant after construction.
  std::shared_ptr<com::Clock> clock;
  std::shared_ptr<ContextState> parent;  // null for Background
  bool can_end = false;                  // false below Background until a cancel or deadline
  std::optional<com::Clock::TimePoint> deadline;

  std::atomic<bool> done{false};  // mirrors err for the lock-free Done()

  std::mutex mu;  // guards the fields below
  std::condition_variable callback_returned;
  std::optional<Error> err;
  uint64_t parent_link = 0;       // our callback in parent, 0 when none
  com::Clock::TimerId timer = 0;  // our deadline entry, 0 when none
  std::map<uint64_t, Callback> callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;  // the callback being run by End, 0 when none
  std::thread::id running_on;

  ~ContextState() {
    // Nobody else can reach this node now; our callback in the parent only
    // holds a weak pointer, so unlinking is just housekeeping.
    if (parent && parent_link != 0) parent->Remove(parent_link, /*wait=*/false);
    if (timer != 0) clock->Unschedule(timer);
  }

  // Registers `fn`; 0 (and `fn` dropped) when the context has ended already.
  uint64_t Add(Callback fn) {
    std::lock_guard l(mu);
    if (err) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // True when the callback was still registered. With `wait`, a callback
  // running on another thread is waited for.
  bool Remove(uint64_t id, bool wait) {
    std::unique_lock l(mu);
    if (callbacks.erase(id) > 0) return true;
    if (wait) {
      callback_returned.wait(l, [&] { return running != id || running_on == std::this_thread::get_id(); });
    }
    return false;
  }

  void End(const Error& e) {
    uint64_t link;
    com::Clock::TimerId t;
    {
      std::lock_guard l(mu);
      if (err) return;
      err = e;
      done.store(true, std::memory_order_release);
      link = std::exchange(parent_link, 0);
      t = std::exchange(timer, 0);
    }
    if (t != 0) clock->Unschedule(t);
    if (parent && link != 0) parent->Remove(link, /*wait=*/false);
    // One callback at a time, each erased before it runs, so that Remove can
    // tell "not yet run" (erased: prevented) from "running" (wait for it).
    std::unique_lock l(mu);
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      Callback fn = std::move(first->second);
      running = first->first;
      running_on = std::this_thread::get_id();
      callbacks.erase(first);
      l.unlock();
      fn(e);
      fn = nullptr;  // captures may reach back into this context
      l.lock();
      running = 0;
      callback_returned.notify_all();
    }
  }

  std::optional<Error> Err() {
    std::lock_guard l(mu);
    return err;
  }
};

}  // namespace detail

using detail::ContextState;

namespace {

const std::shared_ptr<ContextState>& BackgroundState() {
  static const std::shared_ptr<ContextState> state = [] {
    auto s = std::make_shared<ContextState>();
    s->clock = com::Clock::Real();
    return s;
  }();
  return state;
}

// A child of `parent` on `clock`, linked so that the parent's end reaches it.
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       std::shared_ptr<com::Clock> clock, bool can_end) {
  auto child = std::make_shared<ContextState>();
  bool same_clock = clock == parent->clock;
  child->clock = std::move(clock);
  child->parent = parent;
  child->can_end = can_end || parent->can_end;
  if (same_clock) child->deadline = parent->deadline;
  if (!parent->can_end) return child;

  std::weak_ptr<ContextState> weak = child;
  uint64_t link = parent->Add([weak](const Error& e) {
    if (auto c = weak.lock()) c->End(e);
  });
  if (link == 0) {
    child->End(*parent->Err());  // born ended
  } else {
    // The parent may have ended (and ended the child) meanwhile; a stale link
    // is harmless because Remove of an erased id does nothing.
    std::lock_guard l(child->mu);
    if (!child->err) child->parent_link = link;
  }
  return child;
}

struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  void Notify() {
    {
      std::lock_guard l(mu);
      woke = true;
    }
    cv.notify_all();
  }
};

}  // namespace

DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { Stop(); }

bool DoneCallback::Stop() {
  if (!state_ || id_ == 0) return false;
  bool stopped = state_->Remove(std::exchange(id_, 0), /*wait=*/true);
  state_.reset();
  return stopped;
}

Context::Context() : state_(BackgroundState()) {}

Context Context::Background() { return Context(); }

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->Err();
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

com::Clock& Context::clock() const { return *state_->clock; }
const std::shared_ptr<com::Clock>& Context::clock_ptr() const { return state_->clock; }

DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (!state_->can_end) return {};
  uint64_t id = state_->Add([fn](const Error&) { fn(); });
  if (id == 0) {
    fn();
    return {};
  }
  return DoneCallback(state_, id);
}

void Context::Wait() const {
  auto w = std::make_shared<Wakeup>();
  DoneCallback reg = OnDone([w] { w->Notify(); });
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->woke; });
}

bool Context::WaitFor(Duration d) const {
  TimePoint now = clock().Now();
  // Saturate rather than overflow for "forever"-like bounds.
  if (d > TimePoint::max() - now) return WaitUntil(TimePoint::max());
  return WaitUntil(now + d);
}

bool Context::WaitUntil(TimePoint t) const {
  if (Done()) return true;
  com::Clock& c = clock();
  if (t <= c.Now()) return Done();
  // The wakeup is shared with the timer entry, which may still run after we
  // return (Unschedule does not wait).
  auto w = std::make_shared<Wakeup>();
  DoneCallback reg = OnDone([w] { w->Notify(); });
  com::Clock::TimerId id = c.Schedule(t, [w] { w->Notify(); });
  {
    std::unique_lock l(w->mu);
    w->cv.wait(l, [&] { return w->woke; });
  }
  c.Unschedule(id);
  return Done();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_, parent.state_->clock, /*can_end=*/true);
  CancelFunc cancel = [child] { child->End(kCanceled); };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  const auto& pd = parent.state_->deadline;
  if (pd && *pd <= deadline) return WithCancel(parent);

  auto child = NewChild(parent.state_, parent.state_->clock, /*can_end=*/true);
  child->deadline = deadline;
  CancelFunc cancel = [child] { child->End(kCanceled); };
  com::Clock& clock = *child->clock;
  if (deadline <= clock.Now()) {
    child->End(kDeadlineExceeded);
  } else if (!child->done.load(std::memory_order_acquire)) {
    std::weak_ptr<ContextState> weak = child;
    com::Clock::TimerId id = clock.Schedule(deadline, [weak] {
      if (auto c = weak.lock()) c->End(kDeadlineExceeded);
    });
    std::unique_lock l(child->mu);
    if (child->err) {
      l.unlock();
      clock.Unschedule(id);
    } else {
      child->timer = id;
    }
  }
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Duration timeout) {
  Context::TimePoint now = parent.clock().Now();
  if (timeout > Context::TimePoint::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

Context WithClockForTest(const Context& parent, std::shared_ptr<com::Clock> clock) {
  return Context(NewChild(parent.state_, std::move(clock), /*can_end=*/false));
}

}  // namespace mv
