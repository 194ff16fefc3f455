// Back-off and periodic loops on a context's clock.
//
//   // At most 4 attempts, pausing about 10 ms, 50 ms and 250 ms between them.
//   auto r = com::RetryOnError(ctx, com::kDefaultBackoff,
//                              [](const Error& e) { return IsConflict(e); },
//                              [&]() -> Result<void> { return UpdateOwner(ctx); });
//
//   com::Until(ctx, std::chrono::minutes(1), [&] { Resync(ctx); });   // until ctx ends
//
// Contract:
// - Backoff::Step yields the pauses duration, duration*factor, ... each
//   lengthened by a random fraction in [0, jitter) of itself; once a pause
//   would exceed `cap` (when set) it stays at `cap` and the steps run out.
// - ExponentialBackoff makes at most `steps` attempts (at least one) with a
//   Step() pause between consecutive ones, none after the last: a condition
//   that stays false ends with kWaitTimeout.
// - Pauses wait on the context: its end stops the loop with its error.
//
// Free functions, safe from any thread; a Backoff value belongs to its caller.
#pragma once

#include <chrono>
#include <functional>

#include "com/clock.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::com {

// The error of a back-off or poll that ran out of attempts.
inline const Error kWaitTimeout = Error::New("timed out waiting for the condition");

struct Backoff {
  Clock::Duration duration{};  // the first pause
  double factor = 1.0;         // each pause is the previous one times this; 0 or 1: constant
  double jitter = 0.0;         // > 0: each pause grows by a random fraction below this
  int steps = 1;               // attempts; fewer than 1 counts as 1
  Clock::Duration cap{};       // zero: no cap

  // The next pause, advancing the sequence. With the steps used up, the
  // last duration (jittered) repeats.
  Clock::Duration Step();
};

// 5 attempts, 10 ms apart (10% jitter).
inline constexpr Backoff kDefaultRetry{
    .duration = std::chrono::milliseconds(10), .factor = 1.0, .jitter = 0.1, .steps = 5};
// 4 attempts, pausing 10, 50 and 250 ms (10% jitter).
inline constexpr Backoff kDefaultBackoff{
    .duration = std::chrono::milliseconds(10), .factor = 5.0, .jitter = 0.1, .steps = 4};

// `d` lengthened by a random fraction in [0, max_factor) of itself (a
// non-positive max_factor counts as 1).
Clock::Duration Jitter(Clock::Duration d, double max_factor);

// Calls `condition` until it returns true (success) or an error (returned as
// is), pausing between attempts as above. kWaitTimeout when the attempts run
// out, ctx's error when ctx ends before an attempt or during a pause.
[[nodiscard]] Result<void> ExponentialBackoff(const Context& ctx, Backoff backoff,
                                              const std::function<Result<bool>()>& condition);

// Calls `fn` until it succeeds. An error for which `retriable` is false ends
// the loop with that error; when the attempts run out, the last error is the
// result. ctx's end stops the loop with ctx's error.
[[nodiscard]] Result<void> RetryOnError(const Context& ctx, Backoff backoff,
                                        const std::function<bool(const Error&)>& retriable,
                                        const std::function<Result<void>()>& fn);

// Checks `condition` at once and then every `interval` until it returns true
// (success) or an error (returned as is); ctx's error when ctx ends first.
[[nodiscard]] Result<void> PollImmediateUntil(const Context& ctx, Clock::Duration interval,
                                              const std::function<Result<bool>()>& condition);

// Runs `fn`, waits `period` (lengthened by Jitter(period, jitter_factor) when
// jitter_factor > 0), and repeats until ctx ends; ctx is checked before each
// run. `sliding`: the period starts after fn returns; otherwise it starts
// when fn starts (a run longer than the period is followed at once).
void JitterUntil(const Context& ctx, Clock::Duration period, double jitter_factor, bool sliding,
                 const std::function<void()>& fn);

// JitterUntil without jitter, sliding.
void Until(const Context& ctx, Clock::Duration period, const std::function<void()>& fn);

// JitterUntil without jitter, not sliding.
void NonSlidingUntil(const Context& ctx, Clock::Duration period, const std::function<void()>& fn);

}  // namespace mv::com
