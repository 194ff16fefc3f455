/*
 * Computes retry delays from two sources: a per-item failure count that doubles the wait, and a
 * token bucket shared by all items. The factory functions combine both under MaxOfRateLimiter, so
 * a request waits for the longer of the two. Asking for a delay changes state, as it counts a
 * failure and takes a token, so When should be called once per retry.
 */
#include "runtime/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace mv::runtime {

using std::chrono::nanoseconds;

ItemExponentialFailureRateLimiter::ItemExponentialFailureRateLimiter(nanoseconds base_delay, nanoseconds max_delay)
    : base_(base_delay), max_(max_delay) {}

nanoseconds ItemExponentialFailureRateLimiter::When(const Request& item) {
  int exp;
  {
    std::lock_guard l(mu_);
    // The old count is the exponent and a new item starts at 0, so the first failure waits exactly
    // the base delay.
    exp = failures_[item]++;
  }
  // Computed in floating point so a long failure history saturates at the
  // cap instead of overflowing.
  const double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  // Written as a negated comparison so that NaN also ends at the cap. With 5 ms and 1000 s,
  // exponent 17 gives 655.36 s and exponent 18 would give 1310.72 s, so the 19th failure is the
  // first to be capped.
  if (!(backoff < static_cast<double>(max_.count()))) return max_;
  return nanoseconds(static_cast<int64_t>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const Request& item) {
  std::lock_guard l(mu_);
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const Request& item) {
  std::lock_guard l(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

BucketRateLimiter::BucketRateLimiter(double qps, int burst, std::shared_ptr<com::Clock> clock)
    : qps_(qps), burst_(std::max(1, burst)), clock_(std::move(clock)), tokens_(burst_), last_(clock_->Now()) {}

nanoseconds BucketRateLimiter::When(const Request&) {
  std::lock_guard l(mu_);
  const auto now = clock_->Now();
  // If the clock has not moved forward, nothing is refilled and last_ stays.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  // The token is taken even when none is left; the debt makes each later caller wait behind the
  // earlier ones. At 10 per second, a balance of -2 means 200 ms.
  tokens_ -= 1;
  if (tokens_ >= 0) return nanoseconds(0);
  // Without a refill the debt is never paid, and the division below would be by zero or give a
  // negative wait.
  if (qps_ <= 0) return nanoseconds::max();
  return nanoseconds(static_cast<int64_t>(std::ceil(-tokens_ / qps_ * 1e9)));
}

MaxOfRateLimiter::MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters)
    : limiters_(std::move(limiters)) {}

nanoseconds MaxOfRateLimiter::When(const Request& item) {
  nanoseconds longest{0};
  // Every limiter is asked, even after a long wait was found, because each must record the
  // failure.
  for (const auto& l : limiters_) longest = std::max(longest, l->When(item));
  return longest;
}

void MaxOfRateLimiter::Forget(const Request& item) {
  for (const auto& l : limiters_) l->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const Request& item) {
  int most = 0;
  for (const auto& l : limiters_) most = std::max(most, l->NumRequeues(item));
  return most;
}

namespace {
std::unique_ptr<RateLimiter> ExponentialWithBucket(nanoseconds base, nanoseconds max,
                                                   std::shared_ptr<com::Clock> clock) {
  std::vector<std::unique_ptr<RateLimiter>> limiters;
  limiters.push_back(std::make_unique<ItemExponentialFailureRateLimiter>(base, max));
  limiters.push_back(std::make_unique<BucketRateLimiter>(10, 100, std::move(clock)));
  return std::make_unique<MaxOfRateLimiter>(std::move(limiters));
}
}  // namespace

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<com::Clock> clock) {
  return ExponentialWithBucket(std::chrono::milliseconds(5), std::chrono::seconds(1000), std::move(clock));
}

std::unique_ptr<RateLimiter> ModerateRateLimiter(std::shared_ptr<com::Clock> clock) {
  return ExponentialWithBucket(std::chrono::seconds(10), std::chrono::seconds(2000), std::move(clock));
}

}  // namespace mv::runtime
