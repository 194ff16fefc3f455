// TrackTime logs the start and the end of a reconcile pass with its cost:
//
//   auto done = TrackTime(logger);   // "Start reconciling"
//   ...                              // every return path
//   // "Finished reconciling" with "cost" when `done` goes out of scope
//
// The returned timer logs "Finished reconciling" once: when it is called, or
// else when it is destroyed, which is the end of the caller's scope (the
// deferred call). Not shared between threads.
#pragma once

#include <chrono>
#include <utility>

#include "com/log/logger.h"

namespace mv::controllers {

class [[nodiscard]] ReconcileTimer {
 public:
  ReconcileTimer(log::Logger logger, std::chrono::steady_clock::time_point start)
      : logger_(std::move(logger)), start_(start) {}
  ReconcileTimer(ReconcileTimer&& other) noexcept
      : logger_(other.logger_), start_(other.start_), done_(std::exchange(other.done_, true)) {}
  ReconcileTimer(const ReconcileTimer&) = delete;
  ReconcileTimer& operator=(const ReconcileTimer&) = delete;
  ReconcileTimer& operator=(ReconcileTimer&&) = delete;
  ~ReconcileTimer() { (*this)(); }

  // Logs "Finished reconciling" with "cost", the time since the start; later
  // calls do nothing.
  void operator()();

 private:
  log::Logger logger_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

// Logs "Start reconciling" at information level on `logger` and returns the
// timer of the pass.
ReconcileTimer TrackTime(const log::Logger& logger);

}  // namespace mv::controllers
