/*
 * Checks that a derived context ends with its parent or by its own cancel, and that the wait for
 * several signals reports whether they or the stop came first. The waits in a second thread store
 * their answer in an atomic that starts at -1, distinct from false (0) and true (1).
 */
#include "informer/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>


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

TEST(WaitForCacheSync, ReturnsOnceEverySignalHasEnded) {
  EXPECT_TRUE(WaitForCacheSync(Context::Background(), {})) << "no informers: synced at once";

  auto [a, sync_a] = WithCancel(Context::Background());
  auto [b, sync_b] = WithCancel(Context::Background());
  sync_b();  // synced before the wait
  std::atomic<int> result{-1};
  std::thread waiter([&, a = a, b = b] { result = WaitForCacheSync(Context::Background(), {a, b}); });
  sync_a();
  waiter.join();
  EXPECT_EQ(result, 1);
}

TEST(WaitForCacheSync, FalseWhenStoppedFirst) {
  auto [never, keep] = WithCancel(Context::Background());
  auto [synced, sync] = WithCancel(Context::Background());
  sync();
  auto [stop, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread waiter([&, stop = stop, never = never, synced = synced] {
    result = WaitForCacheSync(stop, {synced, never});
  });
  // May run before or after the wait begins; `never` keeps one signal open either way, so the
  // result is false.
  cancel();
  waiter.join();
  EXPECT_EQ(result, 0) << "one signal still open";
  EXPECT_FALSE(WaitForCacheSync(stop, {never})) << "an ended stop returns at once";
  // The return value depends on the signals left, here 0, and not on whether the stop has ended.
  EXPECT_TRUE(WaitForCacheSync(stop, {synced})) << "ended signals win over an ended stop";
  keep();
}

}  // namespace
}  // namespace mv::informer::sync
