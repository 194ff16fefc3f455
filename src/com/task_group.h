// TaskGroup runs tasks on threads of their own under one derived context and
// joins them: the first task to fail cancels that context, so its siblings
// see the end and stop, and Wait returns that first error.
//
//   com::TaskGroup group(ctx);
//   group.Go([&](const Context& gctx) { return RunInformer(gctx); });
//   group.Go([&](const Context& gctx) { return RunProcessor(gctx); });
//   if (auto r = group.Wait(); !r) return Err(Wrap(r.error(), "cycle"));
//
// Contract:
// - A task that returns an error, or throws (the exception becomes an error
//   "task panicked: <what>"), cancels the group's context; only the first
//   error is kept.
// - Wait blocks until every task started so far has returned, cancels the
//   group's context, and returns the first error (or success). Tasks may
//   start further tasks; Wait covers those too.
// - The destructor cancels and joins: no thread is ever detached. Neither
//   Wait nor the destructor may run on one of the group's own tasks.
// - Threads of tasks that have returned are joined by the next Go, so a
//   long-lived group that starts tasks now and then holds no more threads
//   than it has running.
//
// Go and Wait may be called from any thread, tasks included (Go only).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "com/context.h"
#include "com/error.h"

namespace mv::com {

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const Context&)>;

  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The group's context: ends with the parent, the first failure or Wait.
  const Context& context() const { return ctx_; }

  // Starts `task` on a new thread with context(). A thread that cannot be
  // created counts as the task failing.
  void Go(Task task);

  // Joins every task; the first error, if any.
  [[nodiscard]] Result<void> Wait();

  // Threads started and not yet joined.
  size_t ThreadsForTest() const;

 private:
  void Fail(Error err);
  // Moves the threads whose tasks have returned into `out`.
  void ReapReturned(std::vector<std::thread>& out);

  // Constant after construction.
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable idle_;
  size_t running_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> returned_;  // threads whose task has returned, not yet joined
  std::optional<Error> first_error_;
};

}  // namespace mv::com
