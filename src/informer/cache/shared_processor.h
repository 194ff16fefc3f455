// sharedProcessor holds the event handlers registered with one informer and
// delivers the informer's notifications to them. Each handler has a
// processorListener: distribute hands a notification over at once (the
// listener buffers without limit) and the listener's delivery thread calls
// the handler, one notification at a time, in the order of intake. So the
// informer, which distributes while it holds its delta lock, never waits for
// a slow handler, and each handler sees the store's changes in the order in
// which the informer applied them.
//
// Lock order: the informer's locks first, then the processor's listener
// lock, then a listener's own buffer lock. Every method may be called from
// any thread; run is called once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>
#include <vector>

#include "client/informer.h"
#include "com/clock.h"
#include "com/context.h"
#include "informer/cache/lister_watcher.h"

namespace mv::informer::cache {

struct addNotification {
  ObjectPtr newObj;
};
struct updateNotification {
  ObjectPtr oldObj;
  ObjectPtr newObj;
};
struct deleteNotification {
  ObjectPtr oldObj;
};
using Notification = std::variant<addNotification, updateNotification, deleteNotification>;

// A growing ring buffer: starts at the given capacity and doubles whenever
// it is full; it never shrinks.
class RingGrowing {
 public:
  explicit RingGrowing(size_t initial_size);
  void WriteOne(Notification n);
  // False when empty.
  bool ReadOne(Notification& out);
  size_t Len() const { return len_; }
  size_t Cap() const { return data_.size(); }

 private:
  std::vector<Notification> data_;
  size_t beg_ = 0;
  size_t len_ = 0;
};

class processorListener {
 public:
  // Owns the handler. buffer_size is the backlog's initial capacity.
  processorListener(std::unique_ptr<runtime::ResourceEventHandler> handler,
                    com::Clock::Duration requested_resync_period, com::Clock::Duration resync_period,
                    com::Clock::TimePoint now, size_t buffer_size);
  processorListener(const processorListener&) = delete;
  processorListener& operator=(const processorListener&) = delete;

  // Takes a notification into the backlog; never waits for the handler.
  // Dropped once the listener has stopped.
  void add(Notification n);
  // The delivery loop: calls the handler for each notification in order
  // until stop. Runs on the listener's own thread.
  void run();
  // Ends the intake: the delivery loop finishes the handler call in
  // progress and ends; notifications not yet delivered are dropped.
  void stop();

  void determineNextResync(com::Clock::TimePoint now);
  const runtime::ResourceEventHandler* handler() const { return handler_.get(); }
  size_t BacklogForTest() const;

 private:
  // Constant after construction.
  const std::unique_ptr<runtime::ResourceEventHandler> handler_;
  const com::Clock::Duration requestedResyncPeriod_;
  const com::Clock::Duration resyncPeriod_;

  mutable std::mutex mu_;            // guards the fields below
  std::condition_variable wake_;     // a notification arrived, or stop
  RingGrowing pendingNotifications_;
  bool stopped_ = false;

  std::mutex resyncLock_;            // guards nextResync_ (which nothing reads)
  com::Clock::TimePoint nextResync_;
};

class sharedProcessor {
 public:
  // The processor reads `clock` for its listeners' resync bookkeeping only.
  explicit sharedProcessor(std::shared_ptr<com::Clock> clock);
  sharedProcessor(const sharedProcessor&) = delete;
  sharedProcessor& operator=(const sharedProcessor&) = delete;
  // Joins whatever run started, if run never got to.
  ~sharedProcessor();

  // Registers the listener; once run has started, its delivery thread starts
  // at once. Returns the listener, which lives as long as the processor.
  processorListener& addListener(std::unique_ptr<processorListener> listener);

  // Hands n to every listener (every syncing one when sync), in order of
  // registration.
  void distribute(const Notification& n, bool sync);

  // Starts the listeners' threads, waits for ctx to end, then stops every
  // listener and joins their threads. Listeners added after that are never
  // started.
  void run(const Context& ctx);

  com::Clock& clock() const { return *clock_; }

 private:
  void StartLocked(processorListener& l);

  const std::shared_ptr<com::Clock> clock_;  // constant after construction

  mutable std::shared_mutex listenersLock_;  // guards the fields below
  bool listenersStarted_ = false;
  bool listenersStopped_ = false;
  std::vector<std::unique_ptr<processorListener>> listeners_;
  std::vector<processorListener*> syncingListeners_;
  std::vector<std::thread> threads_;  // one per started listener
};

}  // namespace mv::informer::cache
