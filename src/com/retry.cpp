/*
 * Paces repeated calls on the context's clock, so a fake clock can drive the loops.
 * ExponentialBackoff takes its pauses from Backoff::Step, and RetryOnError wraps it, translating
 * errors into "try again" or "stop". JitterUntil is the periodic loop behind Until and
 * NonSlidingUntil. The one state shared between calls is a random generator per thread.
 */
#include "com/retry.h"

#include <optional>
#include <random>

#include "com/timer.h"

namespace mv::com {
namespace {

double RandomFraction() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Saturates: a long uncapped doubling would overflow the tick count.
Clock::Duration Scale(Clock::Duration d, double f) {
  double ticks = static_cast<double>(d.count()) * f;
  // Tested before the cast, because converting an out-of-range double to an integer is undefined.
  if (ticks >= static_cast<double>(Clock::Duration::max().count())) return Clock::Duration::max();
  if (ticks <= 0.0) return Clock::Duration::zero();
  return Clock::Duration(static_cast<Clock::Duration::rep>(ticks));
}

}  // namespace

Clock::Duration Jitter(Clock::Duration d, double max_factor) {
  if (max_factor <= 0.0) max_factor = 1.0;
  Clock::Duration extra = Scale(d, RandomFraction() * max_factor);
  // Compares against the room left below the maximum, since computing d + extra first could itself
  // overflow.
  return extra > Clock::Duration::max() - d ? Clock::Duration::max() : d + extra;
}

Clock::Duration Backoff::Step() {
  if (steps < 1) return jitter > 0.0 ? Jitter(duration, jitter) : duration;
  --steps;
  // Returns the duration from before the growth, so the first pause is unscaled. Jitter is applied
  // to the returned pause and not stored, so it does not compound.
  Clock::Duration pause = duration;
  if (factor != 0.0) {
    duration = Scale(duration, factor);
    // With 1 s, factor 2 and a 3 s cap, the calls give 1 s, 2 s, 3 s, 3 s: the second call grows 2
    // s to 4 s, clamps it and ends the steps.
    if (cap > Clock::Duration::zero() && duration > cap) {
      duration = cap;
      steps = 0;
    }
  }
  return jitter > 0.0 ? Jitter(pause, jitter) : pause;
}

Result<void> ExponentialBackoff(const Context& ctx, Backoff backoff,
                                const std::function<Result<bool>()>& condition) {
  // Zero steps would return without a single attempt; one attempt is the
  // least a caller can mean.
  if (backoff.steps < 1) backoff.steps = 1;
  while (backoff.steps > 0) {
    if (auto err = ctx.Err()) return Err(*err);
    Result<bool> done = condition();
    if (!done) return Err(done.error());
    if (*done) return {};
    // The last attempt has just failed, so leave before pausing.
    if (backoff.steps == 1) break;
    if (!Sleep(ctx, backoff.Step())) return Err(*ctx.Err());
  }
  return Err(kWaitTimeout);
}

Result<void> RetryOnError(const Context& ctx, Backoff backoff, const std::function<bool(const Error&)>& retriable,
                          const std::function<Result<void>()>& fn) {
  std::optional<Error> last;
  Result<void> r = ExponentialBackoff(ctx, backoff, [&]() -> Result<bool> {
    Result<void> attempt = fn();
    if (attempt) return true;
    if (!retriable(attempt.error())) return Err(attempt.error());
    // Kept so that running out of attempts reports the real failure instead of the generic
    // time-out.
    last = attempt.error();
    return false;
  });
  if (!r && r.error().Is(kWaitTimeout) && last) return Err(*last);
  return r;
}

Result<void> PollImmediateUntil(const Context& ctx, Clock::Duration interval,
                                const std::function<Result<bool>()>& condition) {
  for (;;) {
    // Runs before any look at ctx, so an already ended context still gets one check.
    Result<bool> done = condition();
    if (!done) return Err(done.error());
    if (*done) return {};
    if (!Sleep(ctx, interval)) return Err(*ctx.Err());
  }
}

void JitterUntil(const Context& ctx, Clock::Duration period, double jitter_factor, bool sliding,
                 const std::function<void()>& fn) {
  auto pause = [&] { return jitter_factor > 0.0 ? Jitter(period, jitter_factor) : period; };
  Clock& clock = ctx.clock();
  while (!ctx.Done()) {
    Clock::TimePoint next{};
    // Fixed before fn runs, so the run's own time counts towards the period.
    if (!sliding) next = clock.Now() + pause();
    fn();
    if (sliding) next = clock.Now() + pause();
    if (ctx.WaitUntil(next)) return;
  }
}

void Until(const Context& ctx, Clock::Duration period, const std::function<void()>& fn) {
  JitterUntil(ctx, period, 0.0, true, fn);
}

void NonSlidingUntil(const Context& ctx, Clock::Duration period, const std::function<void()>& fn) {
  JitterUntil(ctx, period, 0.0, false, fn);
}

}  // namespace mv::com
