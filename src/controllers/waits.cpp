/*
 * Keeps one entry per key from the first Wait until End or an idle Settle, and makes the retry
 * error of a deletion under way.
 */
#include "controllers/waits.h"

#include "runtime/reconcile.h"

namespace mv::controllers {

Waits::Mark Waits::Wait(const std::string& key, const std::string& uid, Time start, Time now) {
  auto it = waits_.find(key);
  // Another uid under the same key replaces the whole entry, so the start and the logged flag
  // begin afresh.
  if (it == waits_.end() || it->second.uid != uid) {
    it = waits_.insert_or_assign(key, Entry{.uid = uid, .since = start.IsZero() ? now : start}).first;
  }
  Entry& e = it->second;
  e.waited = true;
  // Strictly greater: with a 1s bound, calls at 0s, 2s and 3s give past as false, true, true and
  // overdue as false, true, false.
  const bool past = now.Sub(e.since).chrono() > bound_.Get();
  const bool overdue = past && !e.logged;
  if (overdue) e.logged = true;
  return Mark{.since = e.since, .overdue = overdue, .past = past};
}

bool Waits::Settle(const std::string& key) {
  auto it = waits_.find(key);
  if (it == waits_.end()) return false;
  // No Wait since the last Settle, so the wait ended; otherwise the flag is cleared for the next
  // pass to set again.
  if (!it->second.waited) {
    waits_.erase(it);
    return false;
  }
  it->second.waited = false;
  return true;
}

Error StillExistsWhenDeleting(std::string_view subject) {
  return runtime::WaitError("resource " + std::string(subject) + " still exists when deleting, retry next time");
}

}  // namespace mv::controllers
