/*
 * Drives the bucket with a fake clock shared by bucket and context, so time moves only when a test
 * advances it and the refill can be checked to the millisecond.
 */
#include "kube/client/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace mv::kube::client {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstThenOneTokenPerInterval) {
  auto clock = std::make_shared<com::FakeClock>();
  Context ctx = WithClockForTest(Context::Background(), clock);
  TokenBucket bucket(10, 3, clock);  // a token every 100 ms
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bucket.Wait(ctx));
  EXPECT_FALSE(bucket.TryAccept());

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(bucket.Wait(ctx));
    done = true;
  });
  // The waiter must be asleep on the clock first; time advanced before it asks would refill the
  // bucket early and spoil the 99 ms check.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  clock->AdvanceForTest(99ms);
  EXPECT_FALSE(done.load());
  clock->AdvanceForTest(1ms);
  waiter.join();
  EXPECT_TRUE(done.load());
  // Refill stops at the burst.
  clock->AdvanceForTest(10s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.TryAccept());
  EXPECT_FALSE(bucket.TryAccept());
}

TEST(TokenBucket, ACanceledWaitGivesItsTokenBack) {
  auto clock = std::make_shared<com::FakeClock>();
  Context base = WithClockForTest(Context::Background(), clock);
  TokenBucket bucket(1, 1, clock);
  // The count goes from 1 to 0 here, to -1 in the waiter, back to 0 on cancel and to 1 after the
  // second; without the return it would end at 0 and the last check would fail.
  ASSERT_TRUE(bucket.TryAccept());
  auto [ctx, cancel] = WithCancel(base);
  std::thread waiter([&, c = ctx] {
    auto r = bucket.Wait(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kCanceled));
  });
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  cancel();
  waiter.join();
  // The reservation was returned: one second later a token is there again.
  clock->AdvanceForTest(1s);
  EXPECT_TRUE(bucket.TryAccept());
}

}  // namespace
}  // namespace mv::kube::client
