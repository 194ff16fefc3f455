#include "informer/sync/sync.h"

#include <algorithm>

#include "com/retry.h"

namespace mv::informer::sync {

std::pair<Context, CancelFunc> ContextForChannel(const Context& stop) { return WithCancel(stop); }

bool WaitForCacheSync(const Context& stop, const std::vector<std::function<bool()>>& synced) {
  auto all = [&]() -> Result<bool> {
    return std::all_of(synced.begin(), synced.end(), [](const auto& f) { return !f || f(); });
  };
  return com::PollImmediateUntil(stop, kSyncPollPeriod, all).has_value();
}

}  // namespace mv::informer::sync
