// Timers, tickers and sleeps on a context's clock (com/clock.h), all of which
// end with their context.
//
//   com::Ticker ticker(ctx, std::chrono::seconds(30));
//   while (ticker.Next(ctx)) Resync(ctx);      // false once ctx ends
//
//   if (!com::Sleep(ctx, delay)) return Err(*ctx.Err());
//
// Contract:
// - A Ticker delivers the tick time on C(), a channel of capacity 1, every
//   period after it starts. A receiver that falls behind misses ticks (one
//   waits; the others are dropped) and the schedule does not drift.
// - A Timer delivers one value on C() after its duration; Stop, or the end
//   of its context, before that closes C() without a value, so nobody waits
//   on it for ever.
// - Ticker and Timer stop when destroyed.
//
// Every method may be called from any thread.
#pragma once

#include <memory>

#include "com/channel.h"
#include "com/clock.h"
#include "com/context.h"

namespace mv::com {

namespace detail {
struct TimerState;
}

class Ticker {
 public:
  // A non-positive period gives a stopped ticker (C() closed).
  Ticker(const Context& ctx, Clock::Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  Channel<Clock::TimePoint>& C() { return *ch_; }

  // Waits for the next tick: false when `ctx` ends first or the ticker has
  // stopped.
  bool Next(const Context& ctx);

  // Ends the ticks and closes C(). Idempotent.
  void Stop();

 private:
  std::shared_ptr<Channel<Clock::TimePoint>> ch_;
  std::shared_ptr<detail::TimerState> state_;
  DoneCallback on_done_;
};

class Timer {
 public:
  // A non-positive duration fires at once.
  Timer(const Context& ctx, Clock::Duration d);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  Channel<Clock::TimePoint>& C() { return *ch_; }

  // True when this stopped the timer before it fired (C() is then closed).
  bool Stop();

 private:
  std::shared_ptr<Channel<Clock::TimePoint>> ch_;
  std::shared_ptr<detail::TimerState> state_;
  DoneCallback on_done_;
};

// A channel that receives the time once, `d` from now; closed without a
// value if ctx ends first. The timer lives until then; nothing to release.
std::shared_ptr<Channel<Clock::TimePoint>> After(const Context& ctx, Clock::Duration d);

// Waits `d` on ctx's clock: true when the whole duration passed, false when
// ctx ended first (or had already).
bool Sleep(const Context& ctx, Clock::Duration d);

}  // namespace mv::com
