/*
 * Exercises tickers, timers, After and Sleep, mostly on a fake clock that the tests advance by
 * hand, so tick times compare exactly with the start time t0. Calls that block run on a second
 * thread through std::async, and the test then advances the clock or cancels the context to
 * release them. Checks of the clock's pending entries show that stopping or ending a timer also
 * removes its clock entry. One last test uses the real clock.
 */
#include "com/timer.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace mv::com {
namespace {

using std::chrono::seconds;

// Members initialise in declaration order: base and t0 both need clock to exist already.
struct FakeTimerTime : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context base = WithClockForTest(Context::Background(), clock);
  Clock::TimePoint t0 = clock->Now();
};

using TickerTest = FakeTimerTime;
using TimerTest = FakeTimerTime;
using SleepTest = FakeTimerTime;

TEST_F(TickerTest, TicksOnAGridAndDropsForASlowReceiver) {
  Ticker ticker(base, seconds(10));
  // Nothing is sent at construction; the first tick comes one full period later.
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock->AdvanceForTest(seconds(10));
  EXPECT_EQ(ticker.C().TryRecv(), t0 + seconds(10));

  // Three periods pass unread: one tick waits (the first), the rest drop.
  clock->AdvanceForTest(seconds(30));
  EXPECT_EQ(ticker.C().Size(), 1u);
  // The ticks for t0+30 and t0+40 found the single slot taken by t0+20 and were dropped.
  EXPECT_EQ(ticker.C().TryRecv(), t0 + seconds(20));
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);

  // Off-grid advances do not shift the schedule.
  clock->AdvanceForTest(seconds(13));  // now t0+53
  EXPECT_EQ(ticker.C().TryRecv(), t0 + seconds(50));
  // The late read at t0+53 leaves the next slot at t0+60, so seven seconds are enough.
  clock->AdvanceForTest(seconds(7));
  EXPECT_EQ(ticker.C().TryRecv(), t0 + seconds(60));

  ticker.Stop();
  EXPECT_TRUE(ticker.C().Closed());
  EXPECT_EQ(clock->PendingForTest(), 0u);
  EXPECT_FALSE(ticker.Next(base));
}

TEST_F(TickerTest, NextWaitsForTicksAndEndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(base);
  Ticker ticker(ctx, seconds(1));
  auto counted = std::async(std::launch::async, [&, c = ctx] {
    int n = 0;
    while (ticker.Next(c)) ++n;
    return n;
  });
  for (int i = 0; i < 3; ++i) {
    clock->AdvanceForTest(seconds(1));
    // The receiver takes each tick before the next advance, so none drops.
    const auto bound = std::chrono::steady_clock::now() + seconds(30);
    while (ticker.C().Size() != 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    // An empty channel shows the receiver took the tick, not that it has counted it; the count is
    // compared only after its thread returns.
    ASSERT_EQ(ticker.C().Size(), 0u);
  }
  cancel();
  EXPECT_EQ(counted.get(), 3);
  EXPECT_TRUE(ticker.C().Closed());  // the ticker stopped with its context
  EXPECT_EQ(clock->PendingForTest(), 0u);
}

TEST_F(TickerTest, NonPositivePeriodGivesAStoppedTicker) {
  Ticker ticker(base, Clock::Duration::zero());
  EXPECT_TRUE(ticker.C().Closed());
  EXPECT_FALSE(ticker.Next(base));
}

TEST_F(TimerTest, FiresOnceOrClosesWhenStopped) {
  Timer fires(base, seconds(5));
  Timer stopped(base, seconds(5));
  auto [ctx, cancel] = WithCancel(base);
  Timer ended(ctx, seconds(5));
  Timer immediate(base, Clock::Duration::zero());
  // A zero duration sends inside the constructor, so the value is there without an advance.
  EXPECT_EQ(immediate.C().TryRecv(), t0);

  EXPECT_TRUE(stopped.Stop());
  EXPECT_TRUE(stopped.C().Closed());
  // Ending the context runs the timer's registered callback, which closes the channel before any
  // value is sent.
  cancel();
  EXPECT_TRUE(ended.C().Closed());
  EXPECT_EQ(ended.C().TryRecv(), std::nullopt);

  clock->AdvanceForTest(seconds(5));
  EXPECT_EQ(fires.C().TryRecv(), t0 + seconds(5));
  // Firing marked the one-shot finished, so Stop returns false before it reaches the close and the
  // channel stays open.
  EXPECT_FALSE(fires.Stop());
  EXPECT_FALSE(fires.C().Closed());
}

TEST_F(TimerTest, AfterInASelect) {
  Channel<int> work(1);
  auto timeout = After(base, seconds(3));
  auto sel = std::async(std::launch::async, [&] {
    // Nothing is ever sent on work, so only the timeout, index 1, can become ready.
    return Select(base, {RecvCase(work, [](auto) {}), RecvCase(*timeout, [](auto) {})});
  });
  clock->AdvanceForTest(seconds(3));  // before or after the select blocks: either way case 1
  auto r = sel.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);

  // Its context ending first closes it and drops the clock entry.
  auto [ctx, cancel] = WithCancel(base);
  auto never = After(ctx, seconds(3));
  EXPECT_EQ(clock->PendingForTest(), 1u);
  cancel();
  EXPECT_TRUE(never->Closed());
  EXPECT_EQ(clock->PendingForTest(), 0u);
}

TEST_F(SleepTest, CompletesOrIsInterrupted) {
  auto slept = std::async(std::launch::async, [&] { return Sleep(base, seconds(5)); });
  // Advancing before the sleeper has registered would start its five seconds at t0+5, and no later
  // advance would wake it.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  clock->AdvanceForTest(seconds(5));
  EXPECT_TRUE(slept.get());

  auto [ctx, cancel] = WithCancel(base);
  auto interrupted = std::async(std::launch::async, [&, c = ctx] { return Sleep(c, seconds(5)); });
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  cancel();
  EXPECT_FALSE(interrupted.get());
  EXPECT_FALSE(Sleep(ctx, seconds(1)));  // already ended
  // A zero sleep does not wait; its result only says whether the context is still live.
  EXPECT_FALSE(Sleep(ctx, Clock::Duration::zero()));
  EXPECT_TRUE(Sleep(base, Clock::Duration::zero()));
}

TEST(RealTime, TickerAndSleepRunOnTheRealClock) {
  // The timeout bounds the test: if ticks never came, Next would return false after 30 seconds
  // instead of blocking.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30));
  EXPECT_TRUE(Sleep(ctx, std::chrono::milliseconds(1)));
  Ticker ticker(ctx, std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.Next(ctx));
}

}  // namespace
}  // namespace mv::com
