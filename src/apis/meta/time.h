// The time and duration types of the object model, under the names the
// kinds use: Time (RFC 3339, whole seconds, zero written as null), MicroTime
// (microseconds, for leases) and Duration (Go text, "72h0m0s").
#pragma once

#include "com/duration.h"
#include "com/time.h"

namespace mv::meta {

using Time = ::mv::Time;
using MicroTime = ::mv::MicroTime;
using Duration = ::mv::Duration;

}  // namespace mv::meta
