/*
 * Exercises the processor with recording handlers on real threads, and the ring buffer on its own.
 * A fixture runs the processor on a second thread while the test body registers listeners and
 * distributes; the handlers record what they receive, and the test waits for a number of records
 * before it compares them. A gate that holds a handler inside its call makes the backlog and stop
 * cases repeatable. Teardown cancels the context and joins the thread.
 */
#include "informer/cache/shared_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "informertest/recorder.h"
#include "informertest/thing.h"

namespace mv::informer::cache {
namespace {

using informertest::MakeThing;
using informertest::Recorder;
using informertest::Recording;
using namespace std::chrono_literals;

// A gate a handler waits at until the test opens it (bounded).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts the calls that have entered Wait and is not lowered when they leave; atomic because a
  // test reads it without mu.
  std::atomic<int> waiting{0};
  void Wait() {
    std::unique_lock l(mu);
    ++waiting;
    // The predicate lets a call through at once when the gate was opened earlier. After 10 s the
    // call goes on even if the gate is still shut.
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void Open() {
    {
      // Set under mu, so the change can't fall between a waiter's check of open and its sleep,
      // where the notify would be lost.
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

std::unique_ptr<processorListener> Listener(std::unique_ptr<runtime::ResourceEventHandler> h) {
  return std::make_unique<processorListener>(std::move(h), com::Clock::Duration{0}, com::Clock::Duration{0},
                                             com::Clock::Real()->Now(), 1024);
}

class ProcessorTest : public testing::Test {
 protected:
  void Run() {
    // run blocks until its context ends, so it needs a thread of its own; the lambda copies ctx
    // because the local one is gone when Run returns.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] { processor_.run(ctx); });
  }
  // Cancels before joining, since run returns only after its context has ended. The joinable check
  // lets TearDown call this after a test that joined the thread itself.
  void StopAndJoin() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { StopAndJoin(); }

  sharedProcessor processor_{com::Clock::Real()};
  CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(ProcessorTest, ABlockedHandlerDelaysOnlyItselfAndGetsEverythingInOrder) {
  Gate gate;
  auto slow = std::make_shared<Recording>();
  auto fast = std::make_shared<Recording>();
  processorListener& slow_listener =
      processor_.addListener(Listener(std::make_unique<Recorder>(slow, [&] { gate.Wait(); })));
  processor_.addListener(Listener(std::make_unique<Recorder>(fast)));
  Run();
  // The loop index serves as the object's version, so the final check can read the order of
  // delivery back from the records.
  for (int i = 0; i < 2000; ++i) processor_.distribute(addNotification{MakeThing("ns", "o", std::to_string(i))}, false);
  ASSERT_TRUE(fast->WaitFor(2000)) << "the fast handler is not held up";
  EXPECT_GE(slow_listener.BacklogForTest(), 1998u) << "the backlog grew past its initial 1024";
  gate.Open();
  ASSERT_TRUE(slow->WaitFor(2000));
  auto lines = slow->Lines();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[i], "add ns/o " + std::to_string(i));
}

TEST_F(ProcessorTest, EachKindOfNotificationReachesItsCallback) {
  auto rec = std::make_shared<Recording>();
  processor_.addListener(Listener(std::make_unique<Recorder>(rec)));
  Run();
  processor_.distribute(addNotification{MakeThing("", "a", "1")}, false);
  processor_.distribute(updateNotification{MakeThing("", "a", "1"), MakeThing("", "a", "2")}, false);
  // With sync true this goes to syncing listeners only; the third record shows that a newly added
  // listener is one of them.
  processor_.distribute(deleteNotification{MakeThing("", "a", "2")}, true);
  ASSERT_TRUE(rec->WaitFor(3));
  EXPECT_THAT(rec->Lines(), testing::ElementsAre("add a 1", "update a 1->2", "delete a 2"));
}

TEST_F(ProcessorTest, AListenerAddedWhileRunningGetsOnlyLaterNotifications) {
  auto first = std::make_shared<Recording>();
  processor_.addListener(Listener(std::make_unique<Recorder>(first)));
  Run();
  processor_.distribute(addNotification{MakeThing("", "before", "1")}, false);
  // A record from the first handler proves that run has started the delivery threads, so the
  // second listener really joins a running processor.
  ASSERT_TRUE(first->WaitFor(1));
  auto second = std::make_shared<Recording>();
  processor_.addListener(Listener(std::make_unique<Recorder>(second)));
  processor_.distribute(addNotification{MakeThing("", "after", "1")}, false);
  ASSERT_TRUE(second->WaitFor(1));
  ASSERT_TRUE(first->WaitFor(2));
  EXPECT_THAT(second->Lines(), testing::ElementsAre("add after 1"));
}

TEST_F(ProcessorTest, StopDropsTheBacklogAndJoinsEveryListener) {
  Gate gate;
  auto rec = std::make_shared<Recording>();
  processorListener& listener =
      processor_.addListener(Listener(std::make_unique<Recorder>(rec, [&] { gate.Wait(); })));
  Run();
  for (int i = 0; i < 10; ++i) processor_.distribute(addNotification{MakeThing("", "o", std::to_string(i))}, false);
  while (gate.waiting == 0) std::this_thread::yield();
  // Cancels without joining: the join would wait for the handler that is still held at the gate.
  cancel_();
  // Stopping drops the backlog; only then may the blocked call go on.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       listener.BacklogForTest() > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  gate.Open();  // the call in progress finishes; the rest is dropped
  thread_.join();
  EXPECT_EQ(rec->Size(), 1u);

  // A listener added after the processor stopped is never started.
  auto late = std::make_shared<Recording>();
  processor_.addListener(Listener(std::make_unique<Recorder>(late)));
  processor_.distribute(addNotification{MakeThing("", "x", "1")}, false);
  EXPECT_EQ(late->Size(), 0u);
}

// With capacity 2, writing 0 and 1 fills the ring and reading 0 leaves one entry. Writing 2 fills
// it again, so writing 3 doubles it to 4 while the oldest entry is not in the first slot.
TEST(RingGrowing, DoublesWhenFullAndKeepsOrder) {
  RingGrowing ring(2);
  Notification n;
  ring.WriteOne(addNotification{MakeThing("", "0", "")});
  ring.WriteOne(addNotification{MakeThing("", "1", "")});
  ASSERT_TRUE(ring.ReadOne(n));  // the start moves, so the growth below must unwrap
  ring.WriteOne(addNotification{MakeThing("", "2", "")});
  ring.WriteOne(addNotification{MakeThing("", "3", "")});
  EXPECT_EQ(ring.Cap(), 4u);
  std::vector<std::string> got;
  while (ring.ReadOne(n)) got.push_back(std::get<addNotification>(n).newObj->GetName());
  EXPECT_THAT(got, testing::ElementsAre("1", "2", "3"));
  EXPECT_EQ(ring.Cap(), 4u) << "never shrinks";
}

}  // namespace
}  // namespace mv::informer::cache
