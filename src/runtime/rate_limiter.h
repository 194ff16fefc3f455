// RateLimiter decides how long a request waits before it is queued again
// after a failure. Per-item limiters count an item's failures (When) until
// the controller forgets the item after a success (Forget); the token
// bucket is shared by all items and bounds the overall retry rate.
//
//   auto limiter = DefaultControllerRateLimiter();   // 5 ms .. 1000 s, 10/s burst 100
//   queue.AddRateLimited(req);                        // waits limiter->When(req)
//
// Every method may be called from any thread. Time comes from the clock
// given at construction (a FakeClock in tests).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "com/clock.h"
#include "runtime/reconcile.h"

namespace mv::runtime {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long `item` should wait now; counts one more failure of it.
  virtual std::chrono::nanoseconds When(const Request& item) = 0;
  // Clears the item's failure count; the bucket is not refunded.
  virtual void Forget(const Request& item) = 0;
  // Failures counted for the item since it was last forgotten.
  virtual int NumRequeues(const Request& item) = 0;
};

// base * 2^failures, capped at max_delay (an overflow counts as the cap).
class ItemExponentialFailureRateLimiter final : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(std::chrono::nanoseconds base_delay, std::chrono::nanoseconds max_delay);

  // RateLimiter
  std::chrono::nanoseconds When(const Request& item) override;
  void Forget(const Request& item) override;
  int NumRequeues(const Request& item) override;

 private:
  const std::chrono::nanoseconds base_;  // constant after construction
  const std::chrono::nanoseconds max_;
  std::mutex mu_;                        // guards failures_
  std::unordered_map<Request, int, RequestHash> failures_;
};

// A token bucket of `burst` tokens refilled at `qps` per second: each When
// takes a token and waits until the bucket would hold it. Items are not
// told apart, so Forget does nothing and NumRequeues is 0.
class BucketRateLimiter final : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<com::Clock> clock = com::Clock::Real());

  // RateLimiter
  std::chrono::nanoseconds When(const Request& item) override;
  void Forget(const Request&) override {}
  int NumRequeues(const Request&) override { return 0; }

 private:
  const double qps_;  // constant after construction
  const double burst_;
  const std::shared_ptr<com::Clock> clock_;
  std::mutex mu_;                 // guards the fields below
  double tokens_;                 // may go negative: reservations made ahead
  com::Clock::TimePoint last_;    // when tokens_ was last brought up to date
};

// The longest wait of its limiters; Forget goes to all, NumRequeues is the
// largest count.
class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters);

  // RateLimiter
  std::chrono::nanoseconds When(const Request& item) override;
  void Forget(const Request& item) override;
  int NumRequeues(const Request& item) override;

 private:
  const std::vector<std::unique_ptr<RateLimiter>> limiters_;  // each does its own locking
};

// The default of every controller: per item 5 ms doubling to 1000 s, with a
// shared bucket of 10 per second and burst 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<com::Clock> clock = com::Clock::Real());

// The instance controllers' limiter: per item 10 s doubling to 2000 s, with
// the same shared bucket (10 per second, burst 100).
std::unique_ptr<RateLimiter> ModerateRateLimiter(std::shared_ptr<com::Clock> clock = com::Clock::Real());

}  // namespace mv::runtime
