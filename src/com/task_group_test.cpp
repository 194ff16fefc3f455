#include "com/task_group.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace mv::com {
namespace {

using std::chrono::seconds;

// A task that runs until its context ends, bounded so that a fault fails the
// test instead of hanging it.
Result<void> RunUntilDone(const Context& ctx, std::atomic<bool>* saw_cancel) {
  if (!ctx.WaitFor(seconds(30))) return Err("never cancelled");
  if (saw_cancel) *saw_cancel = ctx.Err()->Is(kCanceled);
  return {};
}

TEST(TaskGroup, AllSucceed) {
  TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    group.Go([&](const Context&) -> Result<void> {
      ++ran;
      return {};
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(group.context().Done());  // Wait ends the group's context
}

TEST(TaskGroup, FirstFailureCancelsTheOthersAndIsReturned) {
  struct Case {
    const char* name;
    bool throws;
    const char* want;
  };
  const Error first = Error::New("first");
  for (const Case& c : {Case{"error", false, "first"}, Case{"exception", true, "task panicked: boom"}}) {
    SCOPED_TRACE(c.name);
    TaskGroup group(Context::Background());
    std::atomic<bool> a{false}, b{false};
    group.Go([&](const Context& ctx) { return RunUntilDone(ctx, &a); });
    group.Go([&](const Context& ctx) { return RunUntilDone(ctx, &b); });
    // A later failure, after the cancel, does not replace the first.
    group.Go([&](const Context& ctx) -> Result<void> {
      (void)ctx.WaitFor(seconds(30));
      return Err("second");
    });
    group.Go([&](const Context&) -> Result<void> {
      if (c.throws) throw std::runtime_error("boom");
      return Err(first);
    });
    auto r = group.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    if (!c.throws) {
      EXPECT_TRUE(r.error().Is(first));
    }
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
  }
}

TEST(TaskGroup, ParentCancelReachesTasksAndNestedTasksAreJoined) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<bool> outer{false}, inner{false};
  group.Go([&](const Context& ctx) -> Result<void> {
    group.Go([&](const Context& c) { return RunUntilDone(c, &inner); });
    return RunUntilDone(ctx, &outer);
  });
  cancel();
  EXPECT_TRUE(group.Wait());
  EXPECT_TRUE(outer);
  EXPECT_TRUE(inner);
}

// A long-lived group that starts short tasks now and then (the provisioning
// controller's delayed checks) joins the returned ones as it goes instead of
// holding a thread for each until Wait.
TEST(TaskGroup, ReturnedTasksAreJoinedByTheNextGo) {
  TaskGroup group(Context::Background());
  std::atomic<bool> saw_cancel{false};
  group.Go([&](const Context& ctx) { return RunUntilDone(ctx, &saw_cancel); });  // stays running
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    group.Go([&](const Context&) -> Result<void> {
      done = true;
      return {};
    });
    while (!done) std::this_thread::yield();
  }
  // Without reaping 51 threads would be held until Wait; with it only the
  // long one and the few whose return the last Go has not seen yet.
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (group.ThreadsForTest() > 3 && std::chrono::steady_clock::now() < end) {
    group.Go([](const Context&) -> Result<void> { return {}; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(group.ThreadsForTest(), 3u);
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group(Context::Background());
    group.Go([&](const Context& ctx) -> Result<void> {
      auto r = RunUntilDone(ctx, nullptr);
      finished = true;
      return r;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace mv::com
