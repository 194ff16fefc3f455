/*
 * Checks the context tree from outside: who ends, with which error, when callbacks run and what
 * stays scheduled. Several cases put a fake clock under Background, so a deadline fires on the
 * test's own thread when the clock is advanced, and PendingForTest shows leftover timer entries.
 * Where a case needs another thread to have got far enough, it waits for a pending entry or a
 * promise before it goes on. The last case leaves the race open and checks an outcome that holds
 * for each interleaving.
 */
#include "com/context.h"

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mv {
namespace {

using com::FakeClock;
using std::chrono::hours;
using std::chrono::seconds;

// root -> child -> grandchild (with a deadline), root -> sibling.
struct Tree {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::map<std::string, Context> ctx;
  std::map<std::string, CancelFunc> cancel;

  Tree() {
    // The base itself can never end: its parent is Background and it has no cancel or deadline. It
    // just puts the fake clock under everything built from it.
    Context base = WithClockForTest(Context::Background(), clock);
    Add("root", WithCancel(base));
    Add("child", WithCancel(ctx["root"]));
    // The one timer entry of the tree belongs to this context, so PendingForTest is 1 until it
    // ends.
    Add("grandchild", WithTimeout(ctx["child"], hours(1)));
    Add("sibling", WithCancel(ctx["root"]));
  }
  void Add(const std::string& name, std::pair<Context, CancelFunc> p) {
    ctx[name] = p.first;
    cancel[name] = p.second;
  }
};

TEST(Context, CancellationReachesDescendantsOnly) {
  struct Case {
    std::string cancel;
    std::vector<std::string> ended;
  };
  const std::vector<Case> cases = {
      {"root", {"root", "child", "grandchild", "sibling"}},
      {"child", {"child", "grandchild"}},
      {"grandchild", {"grandchild"}},
      {"sibling", {"sibling"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cancel " + c.cancel);
    Tree t;
    t.cancel[c.cancel]();
    // The second call finds the error already set and returns without running anything.
    t.cancel[c.cancel]();  // idempotent
    for (const auto& [name, ctx] : t.ctx) {
      bool want = std::find(c.ended.begin(), c.ended.end(), name) != c.ended.end();
      EXPECT_EQ(ctx.Done(), want) << name;
      if (want) {
        ASSERT_TRUE(ctx.Err()) << name;
        EXPECT_TRUE(ctx.Err()->Is(kCanceled)) << name;
        EXPECT_EQ(ctx.Err()->Message(), "context canceled");
      } else {
        EXPECT_FALSE(ctx.Err()) << name;
      }
    }
    // The grandchild's deadline entry goes with it.
    if (c.cancel != "sibling") {
      EXPECT_EQ(t.clock->PendingForTest(), 0u);
    }
  }
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClockForTest(Context::Background(), clock);
  auto [canceled, cancel] = WithCancel(base);
  cancel();
  auto [expired, cancel2] = WithTimeout(base, seconds(1));
  clock->AdvanceForTest(seconds(1));
  ASSERT_TRUE(expired.Done());

  struct Parent {
    const char* name;
    Context ctx;
    const Error& want;
  };
  for (const Parent& p : {Parent{"canceled", canceled, kCanceled}, Parent{"expired", expired, kDeadlineExceeded}}) {
    SCOPED_TRACE(p.name);
    // The timeout child must not leave an entry behind. Under the canceled parent it is ended
    // before the point where a timer would be scheduled; under the expired one the parent's
    // earlier deadline turns it into a plain cancel child.
    std::vector<Context> children = {WithCancel(p.ctx).first, WithTimeout(p.ctx, hours(1)).first,
                                     WithClockForTest(p.ctx, clock)};
    for (const Context& c : children) {
      ASSERT_TRUE(c.Done());
      EXPECT_TRUE(c.Err()->Is(p.want));
    }
  }
  EXPECT_EQ(clock->PendingForTest(), 0u);
}

TEST(Context, DeadlineFiresOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClockForTest(Context::Background(), clock);
  const auto t0 = clock->Now();
  auto [ctx, cancel] = WithTimeout(base, seconds(5));
  // Has no timer of its own: it copies the deadline and is ended by the callback it registered in
  // ctx.
  auto [child, cancel_child] = WithCancel(ctx);
  // A later deadline under an earlier one keeps the earlier.
  auto [later, cancel_later] = WithTimeout(ctx, seconds(50));
  EXPECT_EQ(ctx.Deadline(), t0 + seconds(5));
  EXPECT_EQ(child.Deadline(), t0 + seconds(5));
  EXPECT_EQ(later.Deadline(), t0 + seconds(5));
  EXPECT_FALSE(base.Deadline());

  int fired = 0;
  DoneCallback reg = ctx.OnDone([&] { ++fired; });
  clock->AdvanceForTest(seconds(4));
  EXPECT_FALSE(ctx.Done());
  // 4s + 1s reaches the deadline exactly, which counts as due. The callback runs inside this call,
  // on this thread, so fired needs no lock.
  clock->AdvanceForTest(seconds(1));
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(fired, 1);
  for (const Context* c : {&ctx, &child, &later}) {
    EXPECT_TRUE(c->Err()->Is(kDeadlineExceeded));
    EXPECT_EQ(c->Err()->Message(), "context deadline exceeded");
  }
  // The first end is the one kept.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(base.Done());

  // t0 is 5s in the past by now, so the context is ended during construction and no timer is
  // scheduled.
  auto [past, cancel_past] = WithDeadline(base, t0);
  EXPECT_TRUE(past.Err()->Is(kDeadlineExceeded));
}

TEST(Context, RealDeadlineEndsWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  std::promise<void> fired;
  // set_value can wake the test before the callback has returned. reg is declared after fired and
  // so destroyed first, and its Stop waits for the callback, which keeps the promise alive until
  // then.
  DoneCallback reg = ctx.OnDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(Context, WaitForUsesTheContextsClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(WithClockForTest(Context::Background(), clock));

  auto timed_out = std::async(std::launch::async, [&] { return ctx.WaitFor(seconds(10)); });
  // The entry shows that WaitFor has read the clock and fixed its end at 10s. Advancing before
  // that would move the end to 20s, and timed_out.get() would block for good.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  clock->AdvanceForTest(seconds(10));
  EXPECT_FALSE(timed_out.get());

  auto ended = std::async(std::launch::async, [&] { return ctx.WaitFor(hours(1)); });
  auto waited = std::async(std::launch::async, [&] { ctx.Wait(); });
  // Only the timed wait leaves an entry. The Wait thread may not have started when cancel runs,
  // which is fine: OnDone on an ended context notifies at once and woke stays set.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  cancel();
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(waited.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ctx.WaitFor(hours(1)));  // ended: returns at once
  EXPECT_EQ(clock->PendingForTest(), 0u);

  EXPECT_FALSE(Context::Background().WaitFor(std::chrono::milliseconds(1)));
}

TEST(Context, OnDoneRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  DoneCallback ra = ctx.OnDone([&] { ++a; });
  DoneCallback rb = ctx.OnDone([&] { ++b; });
  EXPECT_TRUE(rb.Stop());
  // The first Stop cleared the registration, so there is nothing left to remove.
  EXPECT_FALSE(rb.Stop());
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(ra.Stop());  // it ran

  int late = 0;
  DoneCallback rl = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: at once

  int never = 0;
  DoneCallback rn = Context::Background().OnDone([&] { ++never; });
  // Background hands out an empty registration, since it can never end.
  EXPECT_FALSE(rn.Stop());
  EXPECT_EQ(never, 0);
}

TEST(Context, StopWaitsForARunningCallbackButNotForItself) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  // Declared ahead of its callback because the callback refers to it by name to stop itself.
  DoneCallback self;
  DoneCallback slow = ctx.OnDone([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  self = ctx.OnDone([&] { EXPECT_FALSE(self.Stop()); });  // must not deadlock

  std::thread canceller([&, c = cancel] { c(); });
  entered.get_future().wait();
  std::atomic<bool> saw_finished{false};
  // Holds on either timing: Stop waits if the callback is still running, and if it has returned
  // already, finished is set.
  std::thread stopper([&] {
    slow.Stop();
    saw_finished = finished.load();
  });
  std::this_thread::yield();
  release.set_value();
  stopper.join();
  canceller.join();
  EXPECT_TRUE(saw_finished);
}

TEST(Context, ConcurrentCancelsEndEveryContext) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own slot without a lock.
    std::vector<Context> made(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, r = root] {
        auto [c, cancel] = WithCancel(r);
        auto [d, cancel_d] = WithTimeout(c, hours(1));
        // Keeping d keeps c alive too, as a child owns its parent, so the weak links from root
        // still lead to d.
        made[i] = d;
        if (i % 2 == 0) cancel();
      });
    }
    cancel_root();
    for (auto& t : threads) t.join();
    // A context linked before root ended is reached by root's callbacks; one created later is born
    // ended. Even-numbered threads also cancel c themselves, with the same error, so kCanceled
    // holds in every order.
    for (const Context& c : made) {
      EXPECT_TRUE(c.Done());
      EXPECT_TRUE(c.Err()->Is(kCanceled));
    }
  }
}

}  // namespace
}  // namespace mv
