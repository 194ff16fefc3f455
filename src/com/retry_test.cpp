/*
 * Checks back-off sequences, retries and periodic loops against a fake clock, so pauses of many
 * seconds cost almost no real time. Tests that need pauses to elapse run the loop through
 * DriveClock, which moves the clock from one scheduled wait to the next while the loop records
 * clock->Now() at each attempt. The differences between those records are then compared with the
 * expected pauses. Tests with zero pauses call the functions directly.
 */
#include "com/retry.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mv::com {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, StepSequences) {
  struct Case {
    const char* name;
    Backoff backoff;
    std::vector<Clock::Duration> want;
  };
  // Apart from the capped row, these ask for one pause more than there are steps, or exactly as
  // many, to show what Step returns as the sequence runs out. In the saturating row, half the
  // maximum times 4 is clamped to the maximum and stays there.
  const std::vector<Case> cases = {
      {"doubling", {.duration = milliseconds(100), .factor = 2.0, .steps = 4},
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600)}},
      // Reaching the cap ends the steps; the cap repeats.
      {"capped", {.duration = seconds(1), .factor = 2.0, .steps = 10, .cap = seconds(3)},
       {seconds(1), seconds(2), seconds(3), seconds(3)}},
      {"constant", {.duration = seconds(2), .factor = 0.0, .steps = 2}, {seconds(2), seconds(2), seconds(2)}},
      // Uncapped growth stops at the largest duration instead of overflowing.
      {"saturating", {.duration = Clock::Duration::max() / 2, .factor = 4.0, .steps = 3},
       {Clock::Duration::max() / 2, Clock::Duration::max(), Clock::Duration::max()}},
  };
  // Copies the case because Step changes the back-off it is called on.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::Duration> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(c.backoff.Step());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Backoff, JitterStaysWithinItsFraction) {
  Backoff b = kDefaultBackoff;  // 10, 50, 250 ms, up to 10% longer
  for (Clock::Duration base : {milliseconds(10), milliseconds(50), milliseconds(250)}) {
    Clock::Duration d = b.Step();
    EXPECT_GE(d, base);
    // Strictly below, since the random fraction excludes its upper end: the first pause lies in
    // [10 ms, 11 ms).
    EXPECT_LT(d, base + base / 10);
  }
  // The value is random, so the bounds are sampled many times.
  for (int i = 0; i < 100; ++i) {
    Clock::Duration d = Jitter(seconds(1), 0.5);
    EXPECT_GE(d, seconds(1));
    EXPECT_LT(d, milliseconds(1500));
  }
}

// Runs `body` on a thread while this one advances the fake clock to each
// scheduled call in turn, so the loop under test never waits for real time.
template <class F>
auto DriveClock(FakeClock& clock, F body) {
  // Declared before the future: on an early exit the future is destroyed first, and its destructor
  // waits for the thread that still writes this flag.
  std::atomic<bool> finished{false};
  auto f = std::async(std::launch::async, [&] {
    auto r = body();
    // Set only after body has returned; until then the driving loop has to keep advancing the
    // clock, or a pause would never end.
    finished = true;
    return r;
  });
  while (!finished) {
    // The 20 ms is real time. It bounds the wait for a scheduled call, so the loop gets back to
    // checking the flag when body finishes without pausing again.
    if (clock.WaitForPendingForTest(1, milliseconds(20))) clock.AdvanceToNextForTest();
  }
  return f.get();
}

// Gives each test a fresh fake clock and a base context bound to it, so time advanced in one test
// does not leak into another.
struct FakeTime : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context base = WithClockForTest(Context::Background(), clock);
};

using ExponentialBackoffTest = FakeTime;
using RetryTest = FakeTime;
using UntilTest = FakeTime;

// The informer's loop: 12 attempts, 11 doubling pauses from 100 ms, then the
// time-out without a pause.
TEST_F(ExponentialBackoffTest, AttemptsPausesAndTimeOut) {
  std::vector<Clock::TimePoint> attempts;
  auto r = DriveClock(*clock, [&] {
    return ExponentialBackoff(base, {.duration = milliseconds(100), .factor = 2.0, .steps = 12},
                              [&]() -> Result<bool> {
                                // Reads the fake clock, so the differences below are exact and
                                // need no tolerance.
                                attempts.push_back(clock->Now());
                                return false;
                              });
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWaitTimeout));
  ASSERT_EQ(attempts.size(), 12u);
  Clock::Duration want = milliseconds(100);
  for (size_t i = 1; i < attempts.size(); ++i, want *= 2) EXPECT_EQ(attempts[i] - attempts[i - 1], want) << i;
  // The eleventh pause is 100 ms doubled ten times: 100 * 1024 = 102400 ms.
  EXPECT_EQ(attempts[11] - attempts[10], milliseconds(102400));
}

TEST_F(ExponentialBackoffTest, EndsOnSuccessErrorOrContext) {
  int calls = 0;
  // The duration is left at zero, so nothing has to advance the clock between attempts. The third
  // call returns true with two steps still unused.
  EXPECT_TRUE(ExponentialBackoff(base, {.steps = 5}, [&]() -> Result<bool> { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);

  const Error boom = Error::New("boom");
  auto r = ExponentialBackoff(base, {.steps = 5}, [&]() -> Result<bool> { return Err(boom); });
  EXPECT_TRUE(r.error().Is(boom));

  // Zero steps still make one attempt.
  calls = 0;
  r = ExponentialBackoff(base, {.steps = 0}, [&]() -> Result<bool> {
    ++calls;
    return false;
  });
  EXPECT_TRUE(r.error().Is(kWaitTimeout));
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = WithCancel(base);
  // The loop needs its own thread because nobody advances the clock: it stays in its first 10 s
  // pause until the cancel. The capture c = ctx gives that thread its own copy of the context.
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return ExponentialBackoff(c, {.duration = seconds(10), .steps = 5}, []() -> Result<bool> { return false; });
  });
  // Waits until the pause is registered with the clock, so that the cancel lands during a pause
  // and not before the first attempt.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  cancel();
  EXPECT_TRUE(pending.get().error().Is(kCanceled));
}

// Each row scripts what successive calls return, then checks the outcome, the number of calls and
// which error comes back.
TEST_F(RetryTest, RetriesOnlyRetriableErrorsAndReturnsTheLast) {
  const Error transient = Error::New("transient");
  const Error fatal = Error::New("fatal");
  auto is_transient = [&](const Error& e) { return e.Is(transient); };
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> script;  // nullopt: success
    int steps;
    bool ok;
    int calls;
    // Points at the errors declared above, which outlive the table; null when the row succeeds.
    const Error* want;
  };
  // The fatal and zero-step rows have a success scripted second, so a wrong extra attempt would
  // show up as an unexpected success.
  const std::vector<Case> cases = {
      {"success after retries", {transient, transient, std::nullopt}, 5, true, 3, nullptr},
      {"fatal stops at once", {fatal, std::nullopt}, 5, false, 1, &fatal},
      {"attempts run out: the last error", {transient, transient, transient}, 3, false, 3, &transient},
      {"zero steps: one attempt", {transient, std::nullopt}, 0, false, 1, &transient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto r = RetryOnError(base, {.steps = c.steps}, is_transient, [&]() -> Result<void> {
      // The script is indexed by call, so a row needs at least as many entries as the attempts it
      // can cause.
      const auto& step = c.script[calls++];
      if (step) return Err(*step);
      return {};
    });
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
    if (c.want) {
      EXPECT_TRUE(r.error().Is(*c.want));
    }
  }
}

// Three pauses separate the four attempts, and the error returned is the one from fn, not the
// time-out.
TEST_F(RetryTest, DefaultBackoffPausesOnTheContextsClock) {
  std::vector<Clock::TimePoint> attempts;
  const Error e = Error::New("e");
  auto r = DriveClock(*clock, [&] {
    return RetryOnError(
        base, kDefaultBackoff, [](const Error&) { return true; },
        [&]() -> Result<void> {
          attempts.push_back(clock->Now());
          return Err(e);
        });
  });
  EXPECT_TRUE(r.error().Is(e));
  ASSERT_EQ(attempts.size(), 4u);
  const Clock::Duration bases[] = {milliseconds(10), milliseconds(50), milliseconds(250)};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], bases[i - 1]);
    // The jitter is 10%, so the upper bounds are 11 ms, 55 ms and 275 ms.
    EXPECT_LT(attempts[i] - attempts[i - 1], bases[i - 1] * 11 / 10);
  }
}

TEST_F(RetryTest, PollImmediateUntil) {
  std::vector<Clock::TimePoint> checks;
  auto r = DriveClock(*clock, [&] {
    return PollImmediateUntil(base, milliseconds(100), [&]() -> Result<bool> {
      checks.push_back(clock->Now());
      return checks.size() == 3;
    });
  });
  EXPECT_TRUE(r);
  ASSERT_EQ(checks.size(), 3u);
  // Checks fall at 0, 100 and 200 ms; there is no pause before the first or after the successful
  // third.
  EXPECT_EQ(checks[2] - checks[0], milliseconds(200));

  auto [ctx, cancel] = WithCancel(base);
  // Cancelled before the call, to show that the condition still runs once.
  cancel();
  int n = 0;
  r = PollImmediateUntil(ctx, milliseconds(100), [&]() -> Result<bool> {
    ++n;
    return false;
  });
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(n, 1);  // checked at once, then the wait sees the end
}

// fn takes 3 s of clock time (it advances the clock itself); the period is 10 s.
TEST_F(UntilTest, SlidingAndNonSlidingPeriods) {
  struct Case {
    const char* name;
    bool sliding;
    Clock::Duration spacing;
  };
  // Sliding adds the 3 s run to the 10 s period, giving 13 s between starts; non-sliding measures
  // from the start, giving 10 s.
  for (const Case& c : {Case{"sliding", true, seconds(13)}, Case{"non-sliding", false, seconds(10)}}) {
    SCOPED_TRACE(c.name);
    // A new context per case, because each run ends by cancelling its own.
    auto [ctx, cancel] = WithCancel(base);
    std::vector<Clock::TimePoint> starts;
    auto r = DriveClock(*clock, [&, c2 = ctx, cancel2 = cancel]() -> int {
      JitterUntil(c2, seconds(10), 0.0, c.sliding, [&] {
        starts.push_back(clock->Now());
        clock->AdvanceForTest(seconds(3));
        // Cancelling inside the fourth run lets that run finish; the wait after it then ends the
        // loop, so exactly four starts are recorded.
        if (starts.size() == 4) cancel2();
      });
      // DriveClock stores the body's result in a variable, so the body cannot return void.
      return 0;
    });
    (void)r;
    ASSERT_EQ(starts.size(), 4u);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], c.spacing) << i;
  }

  // An ended context runs nothing.
  auto [ctx, cancel] = WithCancel(base);
  cancel();
  int n = 0;
  // Unlike PollImmediateUntil, this loop looks at the context before its first run.
  Until(ctx, seconds(1), [&] { ++n; });
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace mv::com
