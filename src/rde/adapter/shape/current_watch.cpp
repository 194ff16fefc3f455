/*
 * Routes writes and lists to one replaceable watcher, dropping them while none has been started.
 */
#include "rde/adapter/shape/current_watch.h"

namespace mv::rde::adapter::shape {

void CurrentWatch::Stop() {
  std::lock_guard l(mu_);
  if (watcher_) watcher_->Stop();
}

Result<void> CurrentWatch::Start(std::shared_ptr<watcher::Watcher> w) {
  // Runs before the lock and the swap, so a failed start leaves the current watcher running.
  if (auto r = w->Start(); !r) return Err(r.error());
  std::lock_guard l(mu_);
  if (watcher_) watcher_->Stop();
  watcher_ = std::move(w);
  return {};
}

std::shared_ptr<watcher::Watcher> CurrentWatch::Current() {
  std::lock_guard l(mu_);
  // The copy keeps the watcher alive for callers after a concurrent Start replaces it.
  return watcher_;
}

void CurrentWatch::Push(const kube::Object& obj, bool deleted) {
  if (auto w = Current()) w->NotifyWithObject(obj.Clone(), deleted);
}

void CurrentWatch::Nudge() {
  std::lock_guard l(mu_);
  if (watcher_) watcher_->Notify();
}

void CurrentWatch::Seed(std::vector<informer::cache::ObjectPtr> listed) {
  // If Start swaps watchers after Current() returns, this list still goes to the replaced one.
  if (auto w = Current()) w->Seed(std::move(listed));
}

}  // namespace mv::rde::adapter::shape
