/*
 * Tests the limiters' exact delays, using a fake clock wherever the token bucket is involved so
 * that refills happen only when a test advances time. The requests kA and kB stand for two
 * distinct items.
 */
#include "runtime/rate_limiter.h"

#include "runtime/test_support.h"

#include <gtest/gtest.h>

namespace mv::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;


TEST(ItemExponentialFailureRateLimiter, DoublesPerItemUntilCapAndForgets) {
  ItemExponentialFailureRateLimiter l(milliseconds(5), seconds(1000));
  EXPECT_EQ(l.When(kA), milliseconds(5));
  EXPECT_EQ(l.When(kA), milliseconds(10));
  EXPECT_EQ(l.When(kA), milliseconds(20));
  EXPECT_EQ(l.NumRequeues(kA), 3);
  EXPECT_EQ(l.When(kB), milliseconds(5)) << "items are counted apart";
  l.Forget(kA);
  EXPECT_EQ(l.NumRequeues(kA), 0);
  EXPECT_EQ(l.When(kA), milliseconds(5));
  // A long failure history saturates at the cap, also far past 2^63.
  for (int i = 0; i < 200; ++i) l.When(kB);
  // By now kB has failed 201 times, so the uncapped delay would be 5 ms times 2^201.
  EXPECT_EQ(l.When(kB), seconds(1000));
}

TEST(BucketRateLimiter, BurstThenRateOnTheClock) {
  auto clock = std::make_shared<com::FakeClock>();
  BucketRateLimiter l(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.When(kA), nanoseconds(0)) << i;
  // The burst left the balance at 0. This call takes it to -1, one tenth of a second of refill,
  // and the next to -2.
  EXPECT_EQ(l.When(kA), milliseconds(100));  // the 101st waits one token
  EXPECT_EQ(l.When(kB), milliseconds(200)) << "the bucket is shared by all items";
  clock->AdvanceForTest(seconds(1));         // ten tokens back, two already promised
  // The balance went from -2 to 8, so eight calls are free and the ninth waits.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.When(kA), nanoseconds(0)) << i;
  EXPECT_EQ(l.When(kA), milliseconds(100));
  clock->AdvanceForTest(std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.When(kA), nanoseconds(0)) << "refill stops at the burst";
  EXPECT_GT(l.When(kA), nanoseconds(0));
}

struct LimiterCase {
  const char* name;
  // Default arguments are not part of a function pointer's type, so the clock must be passed
  // explicitly.
  std::unique_ptr<RateLimiter> (*make)(std::shared_ptr<com::Clock>);
  nanoseconds first, second, cap;
};

TEST(ControllerRateLimiters, ExponentialMaxedWithBucket) {
  const LimiterCase cases[] = {
      {"default", &DefaultControllerRateLimiter, milliseconds(5), milliseconds(10), seconds(1000)},
      {"moderate", &ModerateRateLimiter, seconds(10), seconds(20), seconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<com::FakeClock>();
    auto l = c.make(clock);
    // The bucket is full and answers 0, so the item's own back-off decides.
    EXPECT_EQ(l->When(kA), c.first);
    EXPECT_EQ(l->When(kA), c.second);
    EXPECT_EQ(l->NumRequeues(kA), 2);
    for (int i = 0; i < 30; ++i) l->When(kA);
    // This is the 33rd token of the burst of 100, so the bucket still answers 0 and the cap comes
    // from the item's history.
    EXPECT_EQ(l->When(kA), c.cap);
    l->Forget(kA);
    EXPECT_EQ(l->NumRequeues(kA), 0);
    // Drain the bucket with other items: the bucket's wait then wins over a
    // fresh item's short back-off.
    for (int i = 0; i < 200; ++i) l->When(Request{"x", std::to_string(i)});
    // The clock stands still, so the 67 tokens left fall to -133 in the loop and to -134 here:
    // 13.4 s, longer than the first back-off of either limiter.
    EXPECT_GT(l->When(Request{"fresh", "item"}), seconds(10));
  }
}

}  // namespace
}  // namespace mv::runtime
