// Outage logs a failure that is retried (by a back-off, or by the next pass
// of a periodic task) once per change of state instead of once per try. The
// first failure after a success is an error line without a stack trace (the
// same failure again says nothing new, and a stack trace per try floods the
// log while a peer is away), each further one a debug line with the count so
// far (dozens of watches retrying for a minute must not fill the log at info),
// and the first success after them one info line with the count and the time
// since the first: an outage reads as lost, then back.
//
//   log::Outage outage(logger);
//   if (!r) outage.Failed(r.error(), "Failed to collect ClusterInfo", "retryIn", pause);
//   else outage.Succeeded("Collecting ClusterInfo again");
//
// One loop's: not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "com/error.h"
#include "com/log/logger.h"

namespace mv::log {

class Outage {
 public:
  explicit Outage(Logger logger) : logger_(std::move(logger)) {}

  // `err` failed a try: the first of a run an error line `msg`, the others
  // debug lines `msg` with "error" and "failures".
  template <class... Args>
  void Failed(const mv::Error& err, std::string_view msg, Args&&... kvs) {
    if (failures_++ == 0) {
      since_ = std::chrono::steady_clock::now();
      logger_.ErrorWithoutStack(err, msg, std::forward<Args>(kvs)...);
      return;
    }
    logger_.V(1).Info(msg, "error", err.Message(), "failures", failures_, std::forward<Args>(kvs)...);
  }

  // A try succeeded: after failures an info line `msg` with "failures" and
  // "after"; nothing otherwise.
  template <class... Args>
  void Succeeded(std::string_view msg, Args&&... kvs) {
    if (failures_ == 0) return;
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since_);
    logger_.Info(msg, "failures", failures_, "after", after, std::forward<Args>(kvs)...);
    failures_ = 0;
  }

  // The failed tries since the last success.
  int64_t failures() const { return failures_; }

 private:
  Logger logger_;
  int64_t failures_ = 0;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace mv::log
