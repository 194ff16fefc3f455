#include "informer/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "com/clock.h"

namespace mv::informer::sync {
namespace {

TEST(ContextForChannel, EndsWithTheSignalOrTheCancel) {
  auto [stop, stop_cancel] = WithCancel(Context::Background());
  auto [a, cancel_a] = ContextForChannel(stop);
  auto [b, cancel_b] = ContextForChannel(stop);
  cancel_a();
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(stop.Done()) << "cancelling the child leaves the signal alone";
  EXPECT_FALSE(b.Done());
  stop_cancel();
  EXPECT_TRUE(b.Done());
  cancel_b();
}

TEST(WaitForCacheSync, ChecksAtOnceThenEveryPeriodUntilStop) {
  EXPECT_TRUE(WaitForCacheSync(Context::Background(), {})) << "no informers: synced at once";

  auto clock = std::make_shared<com::FakeClock>();
  auto [base, cancel] = WithCancel(Context::Background());
  Context ctx = WithClockForTest(base, clock);
  std::atomic<int> checks{0};
  std::atomic<bool> ready{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = WaitForCacheSync(ctx, {[&] { ++checks; return ready.load(); }, [] { return true; }});
  });
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  EXPECT_EQ(checks, 1);
  clock->AdvanceForTest(kSyncPollPeriod);
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  EXPECT_EQ(checks, 2);
  ready = true;
  clock->AdvanceForTest(kSyncPollPeriod);
  waiter.join();
  EXPECT_EQ(result, 1);

  std::thread stopped([&] { result = WaitForCacheSync(ctx, {[] { return false; }}); });
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  cancel();
  stopped.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace mv::informer::sync
