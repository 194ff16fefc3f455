/*
 * Keeps one signed token count that is brought up to date from the clock on each call, so no
 * background thread refills it, and a count below zero stands for callers already sleeping towards
 * their turn.
 */
#include "kube/client/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "com/timer.h"

namespace mv::kube::client {

TokenBucket::TokenBucket(double qps, int burst, std::shared_ptr<com::Clock> clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(std::move(clock)), tokens_(burst_), last_(clock_->Now()) {}

void TokenBucket::RefillLocked(com::Clock::TimePoint now) {
  // Keeps last_ from moving back, which would credit the same interval twice.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  last_ = now;
}

bool TokenBucket::TryAccept() {
  std::lock_guard l(mu_);
  RefillLocked(clock_->Now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Result<void> TokenBucket::Wait(const Context& ctx) {
  com::Clock::Duration wait{};
  {
    std::lock_guard l(mu_);
    RefillLocked(clock_->Now());
    // Taken before knowing whether one is there: at qps 10 with an empty bucket, the first caller
    // reaches -1 and sleeps 100 ms, the next reaches -2 and sleeps 200 ms.
    tokens_ -= 1;
    if (tokens_ < 0) {
      wait = std::chrono::duration_cast<com::Clock::Duration>(std::chrono::duration<double>(-tokens_ / qps_));
    }
  }
  if (wait <= com::Clock::Duration::zero()) return {};
  // The pause runs on ctx's clock, which is the bucket's outside tests.
  if (com::Sleep(ctx, wait)) return {};
  {
    std::lock_guard l(mu_);
    RefillLocked(clock_->Now());
    tokens_ = std::min<double>(burst_, tokens_ + 1);
  }
  if (auto err = ctx.Err()) return Err(*err);
  return Err(Error::New("rate limiter wait ended early"));
}

}  // namespace mv::kube::client
