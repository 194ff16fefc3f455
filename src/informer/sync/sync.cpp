#include "informer/sync/sync.h"

#include <condition_variable>
#include <mutex>

namespace mv::informer::sync {

std::pair<Context, CancelFunc> ContextForChannel(const Context& stop) { return WithCancel(stop); }

bool WaitForCacheSync(const Context& stop, const std::vector<Context>& synced) {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = synced.size();
  bool stopped = false;
  {
    // Each callback runs once, at once for a signal that has ended already;
    // they are unregistered (and waited for) before the locals go.
    std::vector<DoneCallback> registered;
    registered.reserve(synced.size() + 1);
    for (const Context& s : synced) {
      registered.push_back(s.OnDone([&] {
        std::lock_guard l(mu);
        --left;
        cv.notify_all();
      }));
    }
    DoneCallback on_stop = stop.OnDone([&] {
      std::lock_guard l(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return left == 0 || stopped; });
  }
  std::lock_guard l(mu);
  return left == 0;
}

}  // namespace mv::informer::sync
