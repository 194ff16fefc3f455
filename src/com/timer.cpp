#include "com/timer.h"

#include <mutex>
#include <utility>

namespace mv::com {
namespace detail {

// Shared by a Ticker or Timer and its clock entry; the entry holds it
// strongly (After has no other owner), the context callback weakly or
// through the owning handle.
struct TimerState : std::enable_shared_from_this<TimerState> {
  TimerState(std::shared_ptr<Clock> c, Clock::Duration p, std::shared_ptr<Channel<Clock::TimePoint>> channel)
      : clock(std::move(c)), period(p), ch(std::move(channel)) {}

  // Constant after construction.
  const std::shared_ptr<Clock> clock;
  const Clock::Duration period;  // zero for a one-shot timer
  const std::shared_ptr<Channel<Clock::TimePoint>> ch;

  std::mutex mu;  // guards the fields below; taken before the channel's lock
  bool finished = false;  // stopped, or a one-shot that fired
  Clock::TimerId entry = 0;
  Clock::TimePoint next;
  DoneCallback on_done;  // After only: the timer owns its own registration

  void ArmLocked(Clock::TimePoint when) {
    next = when;
    entry = clock->Schedule(when, [self = shared_from_this()] { self->Fire(); });
  }

  void Fire() {
    std::lock_guard l(mu);
    if (finished) return;
    Clock::TimePoint now = clock->Now();
    (void)ch->TrySend(now);  // full: the receiver is behind, drop the tick
    if (period <= Clock::Duration::zero()) {
      finished = true;
      entry = 0;
      return;
    }
    // Next slot on the original grid after now, so late fires do not drift.
    Clock::TimePoint when = next + period;
    if (when <= now) when += ((now - when) / period + 1) * period;
    ArmLocked(when);
  }

  // True when this stopped it before its (last) fire.
  bool Stop() {
    Clock::TimerId id;
    {
      std::lock_guard l(mu);
      if (finished) return false;
      finished = true;
      id = std::exchange(entry, 0);
      ch->Close();
    }
    // Outside our lock: the clock may be running Fire, which takes it.
    if (id != 0) clock->Unschedule(id);
    return true;
  }
};

}  // namespace detail

namespace {

using detail::TimerState;

// A one-shot (`period` zero) fires after `d`, at once when `d` is not
// positive; a ticker first fires one period after now.
std::shared_ptr<TimerState> Start(const Context& ctx, Clock::Duration d, Clock::Duration period) {
  auto state = std::make_shared<TimerState>(ctx.clock_ptr(), period,
                                            std::make_shared<Channel<Clock::TimePoint>>(1));
  std::lock_guard l(state->mu);
  Clock::TimePoint now = state->clock->Now();
  if (d <= Clock::Duration::zero()) {
    // Only one-shots get here; a fake clock would otherwise hold it until
    // its next advance.
    (void)state->ch->TrySend(now);
    state->finished = true;
    return state;
  }
  state->ArmLocked(now + d);
  return state;
}

DoneCallback StopOnDone(const Context& ctx, const std::shared_ptr<TimerState>& state) {
  std::weak_ptr<TimerState> weak = state;
  return ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->Stop();
  });
}

}  // namespace

Ticker::Ticker(const Context& ctx, Clock::Duration period) {
  if (period <= Clock::Duration::zero()) {
    ch_ = std::make_shared<Channel<Clock::TimePoint>>(1);
    ch_->Close();
    return;
  }
  state_ = Start(ctx, period, period);
  ch_ = state_->ch;
  on_done_ = StopOnDone(ctx, state_);
}

Ticker::~Ticker() {
  on_done_.Stop();
  Stop();
}

bool Ticker::Next(const Context& ctx) { return ch_->Recv(ctx).has_value(); }

void Ticker::Stop() {
  if (state_) state_->Stop();
}

Timer::Timer(const Context& ctx, Clock::Duration d) {
  state_ = Start(ctx, d, Clock::Duration::zero());
  ch_ = state_->ch;
  on_done_ = StopOnDone(ctx, state_);
}

Timer::~Timer() {
  on_done_.Stop();
  Stop();
}

bool Timer::Stop() { return state_->Stop(); }

std::shared_ptr<Channel<Clock::TimePoint>> After(const Context& ctx, Clock::Duration d) {
  auto state = Start(ctx, d, Clock::Duration::zero());
  // The registration lives in the state, which the clock entry keeps alive
  // until it fires or the context's end unschedules it.
  DoneCallback reg = StopOnDone(ctx, state);
  {
    std::lock_guard l(state->mu);
    if (!state->finished) {
      state->on_done = std::move(reg);
    }
  }
  return state->ch;
}

bool Sleep(const Context& ctx, Clock::Duration d) {
  if (d <= Clock::Duration::zero()) return !ctx.Done();
  return !ctx.WaitFor(d);
}

}  // namespace mv::com
