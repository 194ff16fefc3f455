/*
 * Writes informer notifications as text lines into a Recording shared with the test. Recorder
 * formats each line on the notifying thread; Recording guards the lines with its mutex and wakes
 * waiters after an append.
 */
#include "informertest/recorder.h"

#include "informertest/thing.h"

namespace mv::informertest {

void Recording::Append(std::string line) {
  {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::vector<std::string> Recording::Lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

size_t Recording::Size() const {
  std::lock_guard l(mu_);
  return lines_.size();
}

bool Recording::WaitFor(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return lines_.size() >= n; });
}

std::vector<std::string> Recording::Since(size_t from) const {
  std::lock_guard l(mu_);
  // A test can pass a Size() taken earlier to get only newer lines: with 2 lines then and 3 now,
  // Since(2) gives the third, Since(3) nothing.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void Recorder::OnAdd(const kube::ObjectPtr& obj) {
  // Runs before the Recording is locked, so a blocking hook holds up this notification but not a
  // test reading lines.
  if (before_each_) before_each_();
  rec_->Append("add " + kube::NamespacedName(*obj) + " " + ValueOf(obj.get()));
}

void Recorder::OnUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) {
  if (before_each_) before_each_();
  rec_->Append("update " + kube::NamespacedName(*new_obj) + " " + ValueOf(old_obj.get()) + "->" +
               ValueOf(new_obj.get()));
}

void Recorder::OnDelete(const kube::ObjectPtr& obj) {
  if (before_each_) before_each_();
  rec_->Append("delete " + kube::NamespacedName(*obj) + " " + ValueOf(obj.get()));
}

}  // namespace mv::informertest
