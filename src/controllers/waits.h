// A wait is not an error, but it has a start and an end: a controller that
// waits for something says since when in its object's status, and once the
// wait has lasted past its bound while still waiting it writes one error
// line. Waits keeps one controller's waits under way; WaitBound is how long
// one kind of wait may last, one per kind, declared beside its controller.
//
//   inline constinit WaitBound kResourceWaitBound;   // in the controller's header
//   Waits waits(kResourceWaitBound);
//   kResourceWaitBound.SetForTest(1s);               // a test's, or an MV_TEST_* setting's
//   const Waits::Mark mark = waits.Wait(key, obj.metadata.uid, Time(), Time::Now());
//   obj.status.message = "waiting for ... since " + mark.since.RFC3339();
//   LogOverdue(log, mark, err, "... is overdue", waits.bound());
//   ...
//   waits.End(key);                          // or Settle(key) after every pass
//
// A deletion still under way is a wait of its own kind: StillExistsWhenDeleting
// is its retry error, which the controller logs as a wait, not an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "com/duration.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "com/time.h"

namespace mv::controllers {

// How long one kind of wait may last before it is logged as an error: 15 min
// unless a test set another bound for the process. Declared `inline
// constinit` at namespace scope: it holds an atomic alone, so it is set up
// before any code runs, whatever the order of start-up. Safe for concurrent
// use.
class WaitBound {
 public:
  static constexpr std::chrono::minutes kDefault{15};

  std::chrono::nanoseconds Get() const {
    const int64_t ns = ns_.load();
    return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kDefault);
  }
  // Test-only (the operator binary's MV_TEST_* settings); a non-positive
  // bound restores 15 min. Set before the controllers start.
  void SetForTest(std::chrono::nanoseconds bound) { ns_.store(bound.count()); }

 private:
  std::atomic<int64_t> ns_{0};  // 0: the default
};

// The waits under way, by key (an object's namespace and name), each for the
// object of one UID: when it began and whether its error line was written.
// Not safe for concurrent use: each controller's one worker owns its own.
// Borrows the bound, which must outlive it.
class Waits {
 public:
  struct Mark {
    Time since;            // when the wait began
    bool overdue = false;  // true once: the first call past the bound
  };

  explicit Waits(const WaitBound& bound) : bound_(bound) {}

  // The wait `key` goes on at `now`. It began at `start` when that is set
  // (a time the operator can trust, such as a cluster object's creation,
  // or the start an earlier process wrote into the waiter's own status),
  // else at its first call (or the first for a new `uid`).
  Mark Wait(const std::string& key, const std::string& uid, Time start, Time now);
  // The wait is over (or its object gone).
  void End(const std::string& key) { waits_.erase(key); }
  // For a controller whose passes wait in one place and end in many: called
  // after each pass of `key`, it ends the wait unless that pass waited; true
  // when the wait goes on.
  bool Settle(const std::string& key);

  std::chrono::nanoseconds bound() const { return bound_.Get(); }

 private:
  struct Entry {
    std::string uid;
    Time since;
    bool logged = false;
    bool waited = false;  // Wait was called since the last Settle
  };
  const WaitBound& bound_;
  std::map<std::string, Entry> waits_;
};

// The error line of a wait that `mark` finds past `bound` for the first time
// (nothing otherwise), with `wait` as its error, "bound" and `kvs`: a wait is
// a known state, so the line carries no stack trace, which would say nothing.
template <class... Args>
void LogOverdue(const log::Logger& log, const Waits::Mark& mark, const Error& wait, std::string_view msg,
                std::chrono::nanoseconds bound, Args&&... kvs) {
  if (!mark.overdue) return;
  log.ErrorWithoutStack(wait, msg, "bound", Duration::From(bound).String(), std::forward<Args>(kvs)...);
}

// "resource %s still exists when deleting, retry next time" (%s: the change
// set's subject) as a runtime::WaitError: the deletion goes on, the request
// is retried with back-off and logged as a wait.
[[nodiscard]] Error StillExistsWhenDeleting(std::string_view subject);

}  // namespace mv::controllers
