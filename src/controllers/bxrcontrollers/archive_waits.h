// The provider role's waits on the BXR's archives: a deletion waiting for
// the archive's record of the deleted cluster, an archived-cluster record
// waiting for the archive to be handed over to it. A wait is not an error,
// but it says since when, and once it has lasted past ArchiveWaitBound while
// still waiting it is logged as an error, once.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "com/time.h"

namespace mv::controllers::bxrcontrollers {

// How long a wait on an archive may last before it is logged as an error:
// 15 min unless a test set another bound for the process.
std::chrono::nanoseconds ArchiveWaitBound();
// Test-only (the operator binary's MV_TEST_ARCHIVE_WAIT_BOUND); a
// non-positive bound restores 15 min. Set before the controllers start.
void SetArchiveWaitBoundForTest(std::chrono::nanoseconds bound);

// The waits under way, by key (an object's namespace and name), each for
// the object of one UID: when it began and whether its error line was
// written. Not safe for concurrent use: each controller's one worker owns
// its own.
class ArchiveWaits {
 public:
  struct Mark {
    Time since;            // when the wait began
    bool overdue = false;  // true once: the first call past the bound
  };
  // The wait `key` goes on at `now`. It began at `start` when that is set
  // (a time the operator can trust, such as a cluster object's creation),
  // else at its first call (or the first for a new `uid`).
  Mark Wait(const std::string& key, const std::string& uid, Time start, Time now);
  // The wait is over (or its object gone).
  void End(const std::string& key) { waits_.erase(key); }

 private:
  struct Entry {
    std::string uid;
    Time since;
    bool logged = false;
  };
  std::map<std::string, Entry> waits_;
};

}  // namespace mv::controllers::bxrcontrollers
