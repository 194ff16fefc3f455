// TokenBucket throttles requests the way the usual clients do: `qps` tokens
// per second refill a bucket of `burst`; each request takes one, waiting for
// it when the bucket is empty. Waiting is a reservation: callers are served
// in the order they asked, and one whose context ends gives its token back.
//
// Every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "com/clock.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::kube::client {

class TokenBucket {
 public:
  // qps > 0 and burst >= 1 (a smaller burst counts as 1). The bucket starts
  // full. `clock` is the time source (the real clock by default).
  TokenBucket(double qps, int burst, std::shared_ptr<com::Clock> clock = com::Clock::Real());

  // Takes a token, waiting for it when none is left (the pause runs on
  // ctx's clock: give tests a context on the bucket's clock); ctx's error
  // when ctx ends first (the token is then returned).
  [[nodiscard]] Result<void> Wait(const Context& ctx);

  // Takes a token only when one is there now.
  bool TryAccept();

  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  // Under mu_: brings the tokens up to now.
  void RefillLocked(com::Clock::TimePoint now);

  const double qps_;  // constant after construction
  const int burst_;
  const std::shared_ptr<com::Clock> clock_;

  std::mutex mu_;  // guards the fields below
  double tokens_;  // may go negative: reservations not yet due
  com::Clock::TimePoint last_;
};

}  // namespace mv::kube::client
