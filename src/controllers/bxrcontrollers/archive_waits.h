// The provider role's waits on the BXR's archives (controllers/waits.h): a
// deletion waiting for the archive's record of the deleted cluster, an
// archived-cluster record waiting for the archive to be handed over to it.
#pragma once

#include "controllers/waits.h"

namespace mv::controllers::bxrcontrollers {

// How long a wait on an archive may last before it is logged as an error
// (the operator binary's MV_TEST_ARCHIVE_WAIT_BOUND sets another).
inline constinit WaitBound kArchiveWaitBound;

// One controller's waits on archives, against kArchiveWaitBound.
class ArchiveWaits final : public Waits {
 public:
  ArchiveWaits() : Waits(kArchiveWaitBound) {}
};

}  // namespace mv::controllers::bxrcontrollers
