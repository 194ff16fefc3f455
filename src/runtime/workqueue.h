// Queue hands each request to one worker at a time. A request added while it
// waits is merged with the waiting one; a request added while a worker holds
// it is handed out again after that worker calls Done. Delayed adds wait on
// the queue's clock (the earliest of several delays counts); rate-limited
// adds wait as the rate limiter says.
//
//   while (auto req = queue.Get()) {          // nullopt once shut down and empty
//     auto r = reconciler.Reconcile(ctx, *req);
//     if (!r) queue.AddRateLimited(*req); else queue.Forget(*req);
//     queue.Done(*req);
//   }
//
// After ShutDown, adds are ignored, pending delays are dropped and Get hands
// out what is already queued, then nullopt. Every method may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "com/clock.h"
#include "runtime/rate_limiter.h"
#include "runtime/reconcile.h"

namespace mv::runtime {

class Queue {
 public:
  virtual ~Queue() = default;

  virtual void Add(const Request& item) = 0;
  // Add once `delay` has passed; at once when it is not positive.
  virtual void AddAfter(const Request& item, std::chrono::nanoseconds delay) = 0;
  // AddAfter with the rate limiter's delay for the item (one more failure).
  virtual void AddRateLimited(const Request& item) = 0;
  // Clears the item's failure history in the rate limiter.
  virtual void Forget(const Request& item) = 0;
  virtual int NumRequeues(const Request& item) = 0;

  // Requests ready to be handed out (neither delayed nor being processed).
  virtual size_t Len() const = 0;
  // Blocks until a request is ready, and marks it as being processed;
  // nullopt once the queue is shut down and nothing is ready.
  virtual std::optional<Request> Get() = 0;
  // Ends the processing of `item` (which re-queues it when it was added
  // meanwhile).
  virtual void Done(const Request& item) = 0;

  virtual void ShutDown() = 0;
  // ShutDown, then waits until every request being processed is Done.
  virtual void ShutDownWithDrain() = 0;
  virtual bool ShuttingDown() const = 0;
};

struct WorkQueueOptions {
  // Labels the workqueue_* metrics (metrics.h); empty: no metrics.
  std::string name;
  // null: DefaultControllerRateLimiter on `clock`.
  std::unique_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<com::Clock> clock = com::Clock::Real();
};

class WorkQueue final : public Queue {
 public:
  explicit WorkQueue(WorkQueueOptions opts = {});
  // Shuts down (without draining).
  ~WorkQueue() override;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queue
  void Add(const Request& item) override;
  void AddAfter(const Request& item, std::chrono::nanoseconds delay) override;
  void AddRateLimited(const Request& item) override;
  void Forget(const Request& item) override;
  int NumRequeues(const Request& item) override;
  size_t Len() const override;
  std::optional<Request> Get() override;
  void Done(const Request& item) override;
  void ShutDown() override;
  void ShutDownWithDrain() override;
  bool ShuttingDown() const override;

  // Requests waiting for a delay to pass.
  size_t DelayedLenForTest() const;

 private:
  struct State;  // shared with the clock's scheduled calls, which hold it weakly
  const std::shared_ptr<State> state_;
};

}  // namespace mv::runtime
