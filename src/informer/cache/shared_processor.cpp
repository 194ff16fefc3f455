/*
 * Fans notifications out to event handlers, giving each listener its own queue and thread so that
 * a slow handler does not hold up the others. distribute copies a notification into the listeners'
 * queues, and each listener's run loop takes them out in order and calls the handler. Listeners
 * may be added before, during or after run; the started and stopped flags, guarded by the
 * listeners lock, decide whether a new one gets a thread.
 */
#include "informer/cache/shared_processor.h"

namespace mv::informer::cache {

// At least one slot is needed: with none, the modulo would divide by zero and doubling would never
// grow the ring.
RingGrowing::RingGrowing(size_t initial_size) : data_(std::max<size_t>(initial_size, 1)) {}

void RingGrowing::WriteOne(Notification n) {
  if (len_ == data_.size()) {
    std::vector<Notification> bigger(data_.size() * 2);
    // Unrolls the ring so the oldest entry lands at index 0. With 4 full slots and beg_ at 3,
    // slots 3, 0, 1, 2 move to 0 to 3 of the 8 new ones, and the next write goes to slot 4.
    for (size_t i = 0; i < len_; ++i) bigger[i] = std::move(data_[(beg_ + i) % data_.size()]);
    data_ = std::move(bigger);
    beg_ = 0;
  }
  data_[(beg_ + len_) % data_.size()] = std::move(n);
  ++len_;
}

bool RingGrowing::ReadOne(Notification& out) {
  if (len_ == 0) return false;
  out = std::move(data_[beg_]);
  data_[beg_] = Notification{};  // drop the references early
  beg_ = (beg_ + 1) % data_.size();
  --len_;
  return true;
}

processorListener::processorListener(std::unique_ptr<runtime::ResourceEventHandler> handler,
                                     com::Clock::Duration requested_resync_period, com::Clock::Duration resync_period,
                                     com::Clock::TimePoint now, size_t buffer_size)
    : handler_(std::move(handler)),
      requestedResyncPeriod_(requested_resync_period),
      resyncPeriod_(resync_period),
      pendingNotifications_(buffer_size) {
  determineNextResync(now);
}

void processorListener::add(Notification n) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    pendingNotifications_.WriteOne(std::move(n));
  }
  wake_.notify_one();
}

void processorListener::run() {
  for (;;) {
    Notification n;
    {
      std::unique_lock l(mu_);
      wake_.wait(l, [&] { return stopped_ || pendingNotifications_.Len() > 0; });
      // Stop wins over queued work, so notifications still pending are not delivered.
      if (stopped_) return;
      pendingNotifications_.ReadOne(n);
    }
    // Outside the lock: the handler may take as long as it likes while
    // add() keeps accepting.
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          // An update carries both objects, an add only the new one and a delete only the old one.
          if constexpr (std::is_same_v<T, updateNotification>) {
            handler_->OnUpdate(v.oldObj, v.newObj);
          } else if constexpr (std::is_same_v<T, addNotification>) {
            handler_->OnAdd(v.newObj);
          } else {
            handler_->OnDelete(v.oldObj);
          }
        },
        n);
  }
}

void processorListener::stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    // Emptying the queue releases the object references now; add refuses anything later because
    // stopped_ is set under the same lock.
    Notification drop;
    while (pendingNotifications_.ReadOne(drop)) {
    }
  }
  wake_.notify_all();
}

void processorListener::determineNextResync(com::Clock::TimePoint now) {
  std::lock_guard l(resyncLock_);
  nextResync_ = now + resyncPeriod_;
}

size_t processorListener::BacklogForTest() const {
  std::lock_guard l(mu_);
  return pendingNotifications_.Len();
}

sharedProcessor::sharedProcessor(std::shared_ptr<com::Clock> clock) : clock_(std::move(clock)) {}

sharedProcessor::~sharedProcessor() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(listenersLock_);
    listenersStopped_ = true;
    for (auto& listener : listeners_) listener->stop();
    // Taking the threads out under the lock means that each one is joined by a single owner,
    // either here or in run.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// Callers hold listenersLock_ exclusively. The thread keeps a reference to the listener, so the
// listener must stay alive until the join.
void sharedProcessor::StartLocked(processorListener& l) {
  threads_.emplace_back([&l] { l.run(); });
}

processorListener& sharedProcessor::addListener(std::unique_ptr<processorListener> listener) {
  std::unique_lock l(listenersLock_);
  processorListener& ref = *listener;
  listeners_.push_back(std::move(listener));
  syncingListeners_.push_back(&ref);
  // After shutdown the listener is still stored and returned, but it gets no thread and drops what
  // it is given. Before run it only queues, and run starts it later.
  if (listenersStopped_) {
    ref.stop();
  } else if (listenersStarted_) {
    StartLocked(ref);
  }
  return ref;
}

void sharedProcessor::distribute(const Notification& n, bool sync) {
  // A shared lock is enough because the listener sets are only read; add merely queues, so no
  // handler runs while it is held.
  std::shared_lock l(listenersLock_);
  if (sync) {
    for (processorListener* listener : syncingListeners_) listener->add(n);
  } else {
    for (const auto& listener : listeners_) listener->add(n);
  }
}

void sharedProcessor::run(const Context& ctx) {
  {
    std::unique_lock l(listenersLock_);
    if (!listenersStopped_) {
      for (auto& listener : listeners_) StartLocked(*listener);
      listenersStarted_ = true;
    }
  }
  // Waits without the lock, so listeners can be added and notifications distributed until the
  // context ends.
  ctx.Wait();
  std::vector<std::thread> threads;
  {
    std::unique_lock l(listenersLock_);
    listenersStopped_ = true;
    for (auto& listener : listeners_) listener->stop();
    threads.swap(threads_);
  }
  // Joined outside the lock: a handler that registers another handler must
  // not deadlock the shutdown.
  for (auto& t : threads) t.join();
}

}  // namespace mv::informer::cache
