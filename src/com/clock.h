// Clock is the monotonic time source behind deadlines, timers, tickers, sleeps
// and back-off pauses. It reads the time and runs scheduled calls; nothing else
// in the toolkit reads steady_clock directly, so a FakeClock makes every timed
// path run without wall-clock waits.
//
// The real clock is the one well-known design of a single timer queue: a
// min-ordered set of (time, call) served by one thread that sleeps until the
// earliest entry is due. No thread exists per timer or per context; the thread
// starts with the first scheduled call and is joined at process exit.
//
// Scheduled calls run on the clock's thread (real) or on the thread that
// advances the clock (fake), never on the scheduling thread, and must be short
// and non-blocking: a blocked call delays every other timer. They may schedule
// and unschedule calls themselves.
//
// Every method may be called from any thread. Clocks are held by shared_ptr:
// each Context carries one (see com/context.h), so timed code asks its
// context for the clock instead of taking one of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace mv::com {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = uint64_t;  // never 0

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Runs `fn` once when Now() reaches `when`. A time already past runs as soon
  // as possible (real) or at the next AdvanceForTest, even by zero (fake).
  virtual TimerId Schedule(TimePoint when, std::function<void()> fn) = 0;

  // True when the call had not started and now never will; false when it has
  // run, is running (this does not wait for it) or is unknown.
  virtual bool Unschedule(TimerId id) = 0;

  // The process-wide real clock.
  static const std::shared_ptr<Clock>& Real();
};

// FakeClock stands still until a test moves it. Calls due by the new time run
// in time order on the advancing thread, each seeing Now() equal to its own
// due time; a call scheduled by another call within the advanced span runs in
// the same advance.
class FakeClock final : public Clock {
 public:
  // The default start is arbitrary but far from the epoch, so that a
  // subtraction of a few hours stays positive.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365)));
  ~FakeClock() override;

  // Clock
  TimePoint Now() const override;
  TimerId Schedule(TimePoint when, std::function<void()> fn) override;
  bool Unschedule(TimerId id) override;

  // Moves the time forward by `d` (a negative `d` moves nothing but still
  // runs the calls already due).
  void AdvanceForTest(Duration d);

  // Moves the time to the earliest scheduled call and runs every call due
  // then; false (and nothing moves) when no call is scheduled.
  bool AdvanceToNextForTest();

  // The number of scheduled calls not yet run.
  size_t PendingForTest() const;

  // Blocks until at least `n` calls are scheduled, so a test knows that the
  // code under test is waiting on this clock before it advances. The bound is
  // real time; false when it passes first.
  bool WaitForPendingForTest(size_t n,
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  struct State;  // kept out of this header, which every context user includes
  void RunDue(TimePoint until);

  const std::unique_ptr<State> state_;
};

}  // namespace mv::com
