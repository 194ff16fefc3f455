#include "com/task_group.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace mv::com {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard l(mu_);
    if (!first_error_) first_error_ = std::move(err);
  }
  cancel_();
}

void TaskGroup::Go(Task task) {
  std::vector<std::thread> reaped;
  ReapReturned(reaped);
  // Their tasks have returned and they take no lock of ours any more.
  for (auto& t : reaped) t.join();

  std::lock_guard l(mu_);
  ++running_;
  auto body = [this, task = std::move(task)] {
    // The task's own error wins over a panic of the error path itself.
    std::optional<Error> err;
    try {
      if (auto r = task(ctx_); !r) err = r.error();
    } catch (const std::exception& e) {
      err = Error::New(std::string("task panicked: ") + e.what());
    } catch (...) {
      err = Error::New("task panicked: unknown exception");
    }
    if (err) Fail(std::move(*err));
    std::lock_guard l(mu_);
    returned_.push_back(std::this_thread::get_id());
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    --running_;
    if (!first_error_) first_error_ = Error::New(std::string("failed to start task: ") + e.what());
    // cancel_ takes no lock of ours, so it may run here.
    cancel_();
  }
}

void TaskGroup::ReapReturned(std::vector<std::thread>& out) {
  std::lock_guard l(mu_);
  if (returned_.empty()) return;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(returned_.begin(), returned_.end(), it->get_id()) != returned_.end()) {
      out.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  returned_.clear();
}

size_t TaskGroup::ThreadsForTest() const {
  std::lock_guard l(mu_);
  return threads_.size();
}

Result<void> TaskGroup::Wait() {
  std::vector<std::thread> finished;
  {
    std::unique_lock l(mu_);
    idle_.wait(l, [&] { return running_ == 0; });
    finished.swap(threads_);
    returned_.clear();
  }
  // The threads have returned from their tasks; joining only reaps them.
  for (auto& t : finished) t.join();
  cancel_();
  std::lock_guard l(mu_);
  if (first_error_) return Err(*first_error_);
  return {};
}

}  // namespace mv::com
