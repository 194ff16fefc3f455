// The provider role's waits on the BXR's archives (controllers/waits.h): a
// deletion waiting for the archive's record of the deleted cluster, an
// archived-cluster record waiting for the archive to be handed over to it.
#pragma once

#include <chrono>

#include "controllers/waits.h"

namespace mv::controllers::bxrcontrollers {

// How long a wait on an archive may last before it is logged as an error:
// 15 min unless a test set another bound for the process.
std::chrono::nanoseconds ArchiveWaitBound();
// Test-only (the operator binary's MV_TEST_ARCHIVE_WAIT_BOUND); a
// non-positive bound restores 15 min. Set before the controllers start.
void SetArchiveWaitBoundForTest(std::chrono::nanoseconds bound);

// One controller's waits on archives, against ArchiveWaitBound.
class ArchiveWaits final : public Waits {
 public:
  ArchiveWaits();
};

}  // namespace mv::controllers::bxrcontrollers
