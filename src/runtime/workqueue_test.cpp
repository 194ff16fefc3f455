/*
 * Checks the queue's promises on a fake clock, so delays pass only when a test advances it and the
 * expected times are exact. Most cases run on one thread and read the queue's lengths between
 * steps; the two shutdown cases that need blocked callers use real threads. The metrics case has
 * its own named queue, since the fixture's queue has no name and records none. The last case
 * covers terminal errors and the text form of requests.
 */
#include "runtime/workqueue.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/test_support.h"
#include "runtime/metrics.h"

namespace mv::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Used for the add that comes after shutdown and must be ignored.
const Request kC{"", "c"};

class WorkQueueTest : public ::testing::Test {
 protected:
  // Declared before the queue because members are initialized in order and the queue's options
  // copy this pointer.
  std::shared_ptr<com::FakeClock> clock_ = std::make_shared<com::FakeClock>();
  WorkQueue queue_{WorkQueueOptions{.clock = clock_}};
};

TEST_F(WorkQueueTest, DeduplicatesWaitingRequestsInOrder) {
  queue_.Add(kA);
  queue_.Add(kB);
  // Merges with the waiting kA and does not move it: the order stays kA, kB.
  queue_.Add(kA);
  EXPECT_EQ(queue_.Len(), 2u);
  EXPECT_EQ(queue_.Get(), kA);
  EXPECT_EQ(queue_.Get(), kB);
  EXPECT_EQ(queue_.Len(), 0u);
}

TEST_F(WorkQueueTest, RequestAddedWhileProcessingWaitsForDone) {
  queue_.Add(kA);
  ASSERT_EQ(queue_.Get(), kA);
  queue_.Add(kA);
  // Both adds leave kA only in the dirty set, so Len stays 0 until Done queues it once.
  queue_.Add(kA);
  EXPECT_EQ(queue_.Len(), 0u) << "never handed to two workers at once";
  queue_.Done(kA);
  EXPECT_EQ(queue_.Len(), 1u) << "the adds made while processing merge into one";
  EXPECT_EQ(queue_.Get(), kA);
  queue_.Done(kA);
  EXPECT_EQ(queue_.Len(), 0u);
}

TEST_F(WorkQueueTest, DelayedAddsKeepTheEarliestAndFollowTheClock) {
  queue_.AddAfter(kA, seconds(10));
  // Replaces the 10 s timer; the 20 s add below is then ignored, which leaves one delayed entry
  // due at 3000 ms. kB is ready at once, so Len goes from 1 to 2 exactly when 2999 ms becomes
  // 3000.
  queue_.AddAfter(kA, seconds(3));
  queue_.AddAfter(kA, seconds(20));
  queue_.AddAfter(kB, seconds(0));  // not positive: at once
  EXPECT_EQ(queue_.Len(), 1u);
  EXPECT_EQ(queue_.DelayedLenForTest(), 1u);
  clock_->AdvanceForTest(milliseconds(2999));
  EXPECT_EQ(queue_.Len(), 1u);
  clock_->AdvanceForTest(milliseconds(1));
  EXPECT_EQ(queue_.Len(), 2u);
  EXPECT_EQ(queue_.DelayedLenForTest(), 0u);
  clock_->AdvanceForTest(seconds(30));
  EXPECT_EQ(queue_.Len(), 2u) << "the superseded delays add nothing";
}

TEST_F(WorkQueueTest, RateLimitedAddsBackOffUntilForgotten) {
  queue_.AddRateLimited(kA);  // 5 ms
  EXPECT_EQ(queue_.NumRequeues(kA), 1);
  clock_->AdvanceForTest(milliseconds(5));
  ASSERT_EQ(queue_.Get(), kA);
  queue_.Done(kA);
  // The second failure doubles the delay, as Done does not clear the history; only Forget does. At
  // 9 ms the item is still waiting, and at 10 ms it is ready.
  queue_.AddRateLimited(kA);  // 10 ms
  clock_->AdvanceForTest(milliseconds(9));
  EXPECT_EQ(queue_.Len(), 0u);
  clock_->AdvanceForTest(milliseconds(1));
  EXPECT_EQ(queue_.Len(), 1u);
  queue_.Forget(kA);
  EXPECT_EQ(queue_.NumRequeues(kA), 0);
}

TEST_F(WorkQueueTest, ShutDownDropsDelaysIgnoresAddsAndDrainsReady) {
  queue_.Add(kA);
  queue_.AddAfter(kB, seconds(1));
  queue_.ShutDown();
  EXPECT_TRUE(queue_.ShuttingDown());
  queue_.Add(kC);
  // Passes the 1 s at which kB would have become ready, to show that shutdown removed it and did
  // not merely hide it.
  clock_->AdvanceForTest(seconds(2));
  EXPECT_EQ(queue_.Get(), kA) << "what was ready is still handed out";
  EXPECT_EQ(queue_.Get(), std::nullopt);
  EXPECT_EQ(clock_->PendingForTest(), 0u) << "the delay's timer is gone";
}

TEST_F(WorkQueueTest, ShutDownWakesBlockedWorkers) {
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  // Whether a worker is already blocked in Get or arrives after the shutdown, it must leave its
  // loop. One of them takes kA first, since it was queued before the shutdown.
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] {
    while (auto item = queue_.Get()) queue_.Done(*item);
    ++ended;
  });
  queue_.Add(kA);
  queue_.ShutDown();
  for (auto& t : workers) t.join();
  EXPECT_EQ(ended.load(), 3);
}

TEST_F(WorkQueueTest, ShutDownWithDrainWaitsForProcessing) {
  queue_.Add(kA);
  ASSERT_EQ(queue_.Get(), kA);
  std::atomic<bool> drained{false};
  std::thread stopper([&] {
    queue_.ShutDownWithDrain();
    drained = true;
  });
  // The stopper cannot finish while kA is being processed.
  while (!queue_.ShuttingDown()) std::this_thread::yield();
  // This cannot race: the stopper sets the shutdown flag under the mutex and releases it only by
  // waiting, so whoever reads true knows that the stopper is waiting for kA.
  EXPECT_FALSE(drained.load());
  queue_.Done(kA);
  stopper.join();
  EXPECT_TRUE(drained.load());
}

TEST(WorkQueueMetrics, DepthAddsAndRetriesByName) {
  auto clock = std::make_shared<com::FakeClock>();
  auto& m = GetRuntimeMetrics();
  auto& depth = m.workqueue_depth.WithLabelValues({"wq-metrics-test"});
  auto& adds = m.workqueue_adds.WithLabelValues({"wq-metrics-test"});
  auto& retries = m.workqueue_retries.WithLabelValues({"wq-metrics-test"});
  // Counters are process-wide: compare with what earlier runs left.
  const double adds0 = adds.Value(), retries0 = retries.Value();
  {
    WorkQueue q({.name = "wq-metrics-test", .clock = clock});
    q.Add(kA);
    q.Add(kA);
    q.Add(kB);
    // Three adds count as two, because the second kA merges with the first.
    EXPECT_EQ(depth.Value(), 2);
    EXPECT_EQ(adds.Value() - adds0, 2);
    ASSERT_EQ(q.Get(), kA);
    EXPECT_EQ(depth.Value(), 1);
    // The retry is counted at once, while the add itself waits for a clock that is never advanced
    // here.
    q.AddRateLimited(kA);
    EXPECT_EQ(retries.Value() - retries0, 1);
  }
  // kB was still in the deque when the queue ended, so the destructor had to subtract 1 from the
  // gauge.
  EXPECT_EQ(depth.Value(), 0) << "a destroyed queue leaves the depth gauge";
  const auto page = metrics::WriteText(MetricsRegistry().Gather());
  EXPECT_NE(page.find("workqueue_depth{name=\"wq-metrics-test\"} 0"), std::string::npos) << page;
  EXPECT_NE(page.find("# TYPE workqueue_adds_total counter"), std::string::npos);
}

TEST(Reconcile, TerminalErrorKeepsItsCause) {
  const Error inner = NewNotFound("configmaps", "x");
  const Error term = TerminalError(inner);
  EXPECT_TRUE(IsTerminalError(term));
  // The mark must survive wrapping, so a caller may add context without turning the error back
  // into an ordinary one.
  EXPECT_TRUE(IsTerminalError(Wrap(term, "reconcile")));
  EXPECT_FALSE(IsTerminalError(inner));
  ASSERT_TRUE(TerminalErrorCause(term).has_value());
  EXPECT_TRUE(IsNotFound(*TerminalErrorCause(term)));
  EXPECT_EQ(term.Message(), "terminal error: " + inner.Message());
  EXPECT_EQ((Request{"ns", "a"}).String(), "ns/a");
  // Without a namespace the slash is dropped too.
  EXPECT_EQ((Request{"", "a"}).String(), "a");
}

}  // namespace
}  // namespace mv::runtime
