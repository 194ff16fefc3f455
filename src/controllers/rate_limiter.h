// The instance controllers' rate limiter lives with the controller runtime's
// limiters (runtime/rate_limiter.h): per request the larger delay of a
// per-item exponential back-off (10 s doubling to 2000 s, cleared when the
// request is forgotten) and of a token bucket shared by all requests (10 per
// second, burst 100). Every other controller uses
// runtime::DefaultControllerRateLimiter.
#pragma once

#include "runtime/rate_limiter.h"

namespace mv::controllers {

using runtime::ModerateRateLimiter;

}  // namespace mv::controllers
