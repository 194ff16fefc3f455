#include "controllers/bxrcontrollers/archive_waits.h"

#include <atomic>

namespace mv::controllers::bxrcontrollers {

namespace {

constexpr std::chrono::nanoseconds kDefaultArchiveWaitBound = std::chrono::minutes(15);
std::atomic<int64_t> archive_wait_bound_ns{0};  // 0: the default

}  // namespace

std::chrono::nanoseconds ArchiveWaitBound() {
  const int64_t ns = archive_wait_bound_ns.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : kDefaultArchiveWaitBound;
}

void SetArchiveWaitBoundForTest(std::chrono::nanoseconds bound) { archive_wait_bound_ns.store(bound.count()); }

ArchiveWaits::Mark ArchiveWaits::Wait(const std::string& key, const std::string& uid, Time start, Time now) {
  auto it = waits_.find(key);
  if (it == waits_.end() || it->second.uid != uid) {
    it = waits_.insert_or_assign(key, Entry{.uid = uid, .since = start.IsZero() ? now : start}).first;
  }
  Entry& e = it->second;
  const bool past = now.Sub(e.since).chrono() > ArchiveWaitBound();
  const bool overdue = past && !e.logged;
  if (overdue) e.logged = true;
  return Mark{.since = e.since, .overdue = overdue};
}

}  // namespace mv::controllers::bxrcontrollers
