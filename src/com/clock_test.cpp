/*
 * Exercises the fake and the real clock through calls that record when they ran. With the fake
 * one, nothing runs until the test advances it, so order, times and counts can be compared
 * exactly. One case schedules from a second thread, and the real-clock case waits on a promise
 * because its call runs on another thread.
 */
#include "com/clock.h"

#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace mv::com {
namespace {

using std::chrono::seconds;

TEST(FakeClock, RunsDueCallsInTimeOrderAtTheirOwnTime) {
  FakeClock clock;
  const auto t0 = clock.Now();
  std::vector<std::pair<int, Clock::Duration>> ran;
  // n is copied because it is a parameter of record and is gone by the time the clock runs the
  // returned call.
  auto record = [&](int n) { return [&, n] { ran.emplace_back(n, clock.Now() - t0); }; };
  clock.Schedule(t0 + seconds(3), record(3));
  clock.Schedule(t0 + seconds(1), record(1));
  clock.Schedule(t0 + seconds(9), record(9));
  // A call made by a call, still inside the advanced span, runs in the same advance.
  clock.Schedule(t0 + seconds(2), [&] {
    ran.emplace_back(2, clock.Now() - t0);
    clock.Schedule(clock.Now() + seconds(2), record(4));
  });

  // The call at 2s adds one at 4s, inside the 5s span, so four calls run and the one at 9s stays
  // pending.
  clock.AdvanceForTest(seconds(5));
  std::vector<std::pair<int, Clock::Duration>> want = {{1, seconds(1)}, {2, seconds(2)}, {3, seconds(3)}, {4, seconds(4)}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.Now() - t0, seconds(5));
  EXPECT_EQ(clock.PendingForTest(), 1u);

  EXPECT_TRUE(clock.AdvanceToNextForTest());
  EXPECT_EQ(ran.back(), std::make_pair(9, Clock::Duration(seconds(9))));
  EXPECT_FALSE(clock.AdvanceToNextForTest());
}

TEST(FakeClock, UnscheduleAndPastTimes) {
  FakeClock clock;
  int runs = 0;
  auto id = clock.Schedule(clock.Now() + seconds(1), [&] { ++runs; });
  EXPECT_TRUE(clock.Unschedule(id));
  EXPECT_FALSE(clock.Unschedule(id));
  clock.AdvanceForTest(seconds(2));
  EXPECT_EQ(runs, 0);

  // A time already past waits for the next advance, even a zero one.
  auto past = clock.Schedule(clock.Now() - seconds(1), [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  const auto before = clock.Now();
  clock.AdvanceForTest(Clock::Duration::zero());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.Now(), before);  // time never moves back
  EXPECT_FALSE(clock.Unschedule(past));
}

TEST(FakeClock, WaitForPendingSeesAnotherThreadsSchedule) {
  FakeClock clock;
  // Nothing is scheduled yet, so this returns false once 1ms of real time is over.
  EXPECT_FALSE(clock.WaitForPendingForTest(1, std::chrono::milliseconds(1)));
  auto f = std::async(std::launch::async, [&] { clock.Schedule(clock.Now() + seconds(1), [] {}); });
  EXPECT_TRUE(clock.WaitForPendingForTest(1));
  f.get();
}

TEST(RealClock, RunsScheduledCallOnItsThreadAndHonoursUnschedule) {
  const auto& clock = Clock::Real();
  std::promise<void> ran;
  clock->Schedule(clock->Now() + std::chrono::milliseconds(1), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(seconds(10)), std::future_status::ready);

  bool never = false;
  // An hour leaves ample room to unschedule the entry first. It must not stay queued, since it
  // refers to a local.
  auto id = clock->Schedule(clock->Now() + std::chrono::hours(1), [&] { never = true; });
  EXPECT_TRUE(clock->Unschedule(id));
  EXPECT_FALSE(never);
}

}  // namespace
}  // namespace mv::com
