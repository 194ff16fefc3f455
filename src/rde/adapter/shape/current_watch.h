// CurrentWatch is a kind's one watcher at a time: the informer opens a new
// watch whenever the last one ended, and the writes of every operation
// (Push, Nudge) and the informer's lists (Seed) go to whichever is current.
// A watch started replaces the current one, which is stopped, so two never
// report the same kind side by side.
//
// Its lock guards only which watcher is current. While it is held a
// watcher's Stop or Notify may be called (neither waits: they take the
// watcher's own locks, after this one); a push, which may wait for the
// watcher's queue, is made after it is let go.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "com/error.h"
#include "informer/cache/list.h"
#include "kube/object.h"
#include "rde/adapter/watcher/watcher.h"

namespace mv::rde::adapter::shape {

class CurrentWatch {
 public:
  // Stops the current watcher, if any (it stays current until replaced).
  void Stop();
  // Starts `w` (its baseline taken before it returns); once it has started,
  // stops the current watcher and makes `w` current.
  [[nodiscard]] Result<void> Start(std::shared_ptr<watcher::Watcher> w);

  // To the current watcher, if any.
  void Push(const kube::Object& obj, bool deleted);
  void Nudge();
  void Seed(std::vector<informer::cache::ObjectPtr> listed);

 private:
  // The current watcher, taken under the lock.
  std::shared_ptr<watcher::Watcher> Current();

  std::mutex mu_;  // guards watcher_
  std::shared_ptr<watcher::Watcher> watcher_;
};

}  // namespace mv::rde::adapter::shape
