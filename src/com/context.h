// Context carries cancellation, a deadline and a clock across API boundaries;
// it is passed first to every operation that can block.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
//   if (auto r = client.Get(ctx, key, obj); !r) ...
//   cancel();   // releases the timer early; harmless when already done
//
// Contract:
// - A context ends once, with an error that Is() kCanceled (its own or an
//   ancestor's cancel function) or kDeadlineExceeded (its own or an
//   ancestor's deadline). Err() keeps that first error for good.
// - Ending a context ends all its descendants with the same error; ending a
//   child leaves its parent alone. A child of an ended parent is born ended.
// - Background() never ends and has no deadline.
//
// Context is a cheap value (one shared pointer). A child owns a reference to
// its parent, so a context never outlives anything it borrows; a parent holds
// only weak links to its children, and a child dropped without its cancel
// function being called unlinks itself.
//
// Deadlines are timer entries on the context's Clock (com/clock.h): the real
// clock's one timer thread ends the context on time, with no thread per
// context and no polling. The clock is inherited from the parent; tests swap
// it with WithClockForTest, and everything timed below such a context
// (deadlines, WaitFor, Sleep, tickers, back-off) then follows the fake clock.
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "com/clock.h"
#include "com/error.h"

namespace mv {

// The errors of an ended context; test them with Is().
inline const Error kCanceled = Error::New("context canceled");
inline const Error kDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
struct ContextState;
}

class Context;

// DoneCallback is the registration made by Context::OnDone. Destroying it, or
// calling Stop(), unregisters the callback; if the callback is running on
// another thread at that moment, Stop waits until it returns, so the callback
// may safely use anything that outlives the registration. (Called from inside
// the callback itself, Stop does not wait.)
class [[nodiscard]] DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();

  // True when this prevented the callback from running; false when it has
  // run, or there was nothing to stop.
  bool Stop();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Ends the context it was made with (kCanceled). Idempotent; any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Duration = com::Clock::Duration;
  using TimePoint = com::Clock::TimePoint;

  // A default context is Background().
  Context();

  static Context Background();

  // Non-blocking: true once the context has ended.
  bool Done() const;

  // The error the context ended with; nullopt while it runs.
  std::optional<Error> Err() const;

  // The earliest deadline of this context and its ancestors on this
  // context's clock; nullopt when there is none.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends. On Background() this never returns.
  void Wait() const;

  // Blocks until the context ends or `d` passes on the context's clock;
  // true when it has ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs `fn` once when the context ends, on the thread that ends it (a
  // cancel caller, or the clock's thread for a deadline); at once on this
  // thread when it has ended already; never for Background(). `fn` must be
  // short and must not block: it runs while the context's other callbacks
  // (and its children's ending) wait.
  DoneCallback OnDone(std::function<void()> fn) const;

  // The clock of deadlines and timed waits under this context.
  com::Clock& clock() const;
  const std::shared_ptr<com::Clock>& clock_ptr() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend Context WithClockForTest(const Context& parent, std::shared_ptr<com::Clock> clock);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;  // never null
};

// A child that also ends when the returned function is called.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends with kDeadlineExceeded at `deadline` on the parent's
// clock (at once when that is not in the future). A parent deadline that is
// earlier stays the one that counts.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);

// WithDeadline(parent, parent's clock Now() + timeout).
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Duration timeout);

// A child that ends with its parent and runs its timed operations on
// `clock`. Deadline() below reports only deadlines set on the new clock (the
// parent's still end the child, on the parent's clock).
[[nodiscard]] Context WithClockForTest(const Context& parent, std::shared_ptr<com::Clock> clock);

}  // namespace mv
