/*
 * Logs a pass's start and, at most once per timer, its end with the elapsed steady-clock time.
 */
#include "controllers/track_time.h"

namespace mv::controllers {

void ReconcileTimer::operator()() {
  if (done_) return;
  done_ = true;
  logger_.Info("Finished reconciling", "cost", std::chrono::steady_clock::now() - start_);
}

ReconcileTimer TrackTime(const log::Logger& logger) {
  logger.Info("Start reconciling");
  return ReconcileTimer(logger, std::chrono::steady_clock::now());
}

}  // namespace mv::controllers
