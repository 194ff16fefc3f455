/*
 * Keeps one process-wide wait bound, made on first use, behind a reader and a setter for tests,
 * and hands it to the Waits base.
 */
#include "controllers/bxrcontrollers/archive_waits.h"

namespace mv::controllers::bxrcontrollers {

namespace {

WaitBound& ArchiveBound() {
  static WaitBound bound;
  return bound;
}

}  // namespace

std::chrono::nanoseconds ArchiveWaitBound() { return ArchiveBound().Get(); }

void SetArchiveWaitBoundForTest(std::chrono::nanoseconds bound) { ArchiveBound().SetForTest(bound); }

ArchiveWaits::ArchiveWaits() : Waits(ArchiveBound()) {}

}  // namespace mv::controllers::bxrcontrollers
