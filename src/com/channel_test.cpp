/*
 * Exercises the channel's queue order, its close and context rules, and the choice Select makes
 * among ready cases. Several tests start a blocking call with std::async and then close, cancel or
 * send from the test thread. Unless a fake clock is waited on, nothing forces the call to block
 * first, because both orders must give the same result.
 */
#include "com/channel.h"

#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mv::com {
namespace {

using std::chrono::seconds;

// A context that ends on its own if a test hangs, so a fault fails instead
// of blocking the suite.
Context Bounded() { return WithTimeout(Context::Background(), seconds(30)).first; }

TEST(Channel, BoundedQueueInOrder) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.Send(Bounded(), "b"));
  // Size 2 has reached capacity 2, so the value is refused at once and the size stays 2.
  auto full = ch.TrySend("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kChannelFull));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(*ch.Recv(Bounded()), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_FALSE(ch.Closed());
}

TEST(Channel, UnboundedNeverBlocksASender) {
  Channel<int> ch(kUnbounded);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // a ready send goes ahead even with an ended context
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.Send(ctx, i));
  EXPECT_EQ(ch.Size(), 10000u);
  // Recv looks at the queue before the context, so the ended context does not matter while a value
  // is there.
  EXPECT_EQ(*ch.Recv(ctx), 0);
}

TEST(Channel, CloseSemantics) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<int> queued;
  };
  for (const Case& c : {Case{"empty bounded", 1, {}}, Case{"drain bounded", 3, {1, 2, 3}},
                        Case{"drain unbounded", kUnbounded, {4, 5}}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(c.capacity);
    for (int v : c.queued) ASSERT_TRUE(ch.TrySend(v));
    ch.Close();
    ch.Close();  // idempotent
    EXPECT_TRUE(ch.Closed());
    // In the bounded drain case the queue is full, 3 of 3, yet Send does not wait: a closed
    // channel counts as ready to send, and the close is tested before the push.
    auto send = ch.Send(Bounded(), 9);
    ASSERT_FALSE(send);
    EXPECT_TRUE(send.error().Is(kChannelClosed));
    EXPECT_TRUE(ch.TrySend(9).error().Is(kChannelClosed));
    for (int v : c.queued) {
      auto r = ch.Recv(Bounded());
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, v);
    }
    auto end = ch.Recv(Bounded());
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(kChannelClosed));
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> empty(1), full(1);
  // `full` holds its single value, so the Send below has no room and only the close can end it.
  ASSERT_TRUE(full.TrySend(1));
  auto recv = std::async(std::launch::async, [&] { return empty.Recv(Bounded()); });
  auto send = std::async(std::launch::async, [&] { return full.Send(Bounded(), 2); });
  empty.Close();
  full.Close();
  auto r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kChannelClosed));
  auto s = send.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kChannelClosed));
  EXPECT_EQ(*full.Recv(Bounded()), 1);  // the queued value survives the close
}

TEST(Channel, ContextEndIsToldApartFromClose) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClockForTest(Context::Background(), clock);
  Channel<int> ch(1);

  auto [ctx, cancel] = WithTimeout(base, seconds(5));
  auto recv = std::async(std::launch::async, [&, c = ctx] { return ch.Recv(c); });
  // Waits in real time until the fake clock holds a scheduled call, so that the advance has
  // something to run. The advance runs due calls on this thread, and the five seconds pass without
  // a sleep.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  clock->AdvanceForTest(seconds(5));
  auto r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));

  // Fills the only slot. Nobody receives until the send has returned, so the cancel alone can end
  // it.
  ASSERT_TRUE(ch.TrySend(1));
  auto [canceled, cancel2] = WithCancel(base);
  auto send = std::async(std::launch::async, [&, c = canceled] { return ch.Send(c, 2); });
  cancel2();
  auto s = send.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kCanceled));
  EXPECT_FALSE(s.error().Is(kChannelClosed));
  // A value that is there wins over the ended context.
  EXPECT_EQ(*ch.Recv(canceled), 1);
}

// Four producers push the distinct values 0 to 7999 through four slots to three consumers, so both
// sides can block. One value lost or delivered twice would change the sum, which should be 8000 *
// 7999 / 2 = 31996000.
TEST(Channel, ProducersAndConsumersLoseNothing) {
  Channel<int> ch(4);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::future<long>> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.push_back(std::async(std::launch::async, [&] {
      long sum = 0;
      Context ctx = Bounded();
      while (auto v = ch.Recv(ctx)) sum += *v;
      return sum;
    }));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      Context ctx = Bounded();
      // ASSERT_TRUE needs a function that returns void, as this lambda does; a failure ends this
      // producer only.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(ctx, p * kEach + i));
    });
  }
  // The producers must be done before the close, or their remaining sends would fail. The close
  // then ends each consumer's loop once the queue is drained.
  for (auto& t : producers) t.join();
  ch.Close();
  long total = 0;
  for (auto& c : consumers) total += c.get();
  const long n = kProducers * kEach;
  EXPECT_EQ(total, n * (n - 1) / 2);
}

TEST(Select, RunsTheReadyCase) {
  Channel<int> a(1), b(1);
  int got_a = 0;
  std::optional<int> got_b;
  ASSERT_TRUE(b.TrySend(7));
  // Channel a is open and empty, so its case is never ready and its function, which dereferences
  // the optional unchecked, does not run.
  auto r = Select(Bounded(), {RecvCase(a, [&](std::optional<int> v) { got_a = *v; }),
                              RecvCase(b, [&](std::optional<int> v) { got_b = v; })});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(got_b, 7);
  EXPECT_EQ(got_a, 0);

  // Nothing ready: the non-blocking form runs nothing.
  EXPECT_EQ(TrySelect({RecvCase(a, [](std::optional<int>) {}), RecvCase(b, [](std::optional<int>) {})}),
            std::nullopt);

  // A closed channel is ready and hands nullopt.
  b.Close();
  // Starts from a value, so that the nullopt checked below can only have come from the case.
  got_b = 1;
  EXPECT_EQ(TrySelect({RecvCase(a, [](std::optional<int>) {}), RecvCase(b, [&](std::optional<int> v) { got_b = v; })}),
            1u);
  EXPECT_EQ(got_b, std::nullopt);
}

TEST(Select, BlocksUntilAnotherThreadSends) {
  Channel<int> a(1);
  Channel<std::string> b(kUnbounded);
  std::string got;
  auto sel = std::async(std::launch::async, [&] {
    // The same channel twice must not confuse the waiter bookkeeping.
    return Select(Bounded(), {RecvCase(a, [](std::optional<int>) {}), RecvCase(b, [&](auto v) { got = *v; }),
                              RecvCase(a, [](std::optional<int>) {})});
  });
  // If this comes before the select looks, its first scan finds the value; if after, the push
  // signals the registered waiter. Either way the result is index 1.
  ASSERT_TRUE(b.Send(Bounded(), "x"));
  auto r = sel.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(got, "x");
}

TEST(Select, ContextEndIsAnImplicitCase) {
  Channel<int> a(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Channel a stays empty and open, which leaves the context's end as the only candidate.
  auto sel = std::async(std::launch::async, [&, c = ctx] { return Select(c, {RecvCase(a, [](auto) {})}); });
  cancel();
  auto r = sel.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  // With no cases the ended context is the only candidate, so this returns its error at once; with
  // a live context it would wait for the end.
  auto none = Select(ctx, {});
  ASSERT_FALSE(none);
}

// Every ready case, the ended context included, is picked about equally
// often. The bounds are many standard deviations wide.
TEST(Select, PicksUniformlyAmongReadyCases) {
  constexpr int kRounds = 4000;
  struct Case {
    const char* name;
    bool ctx_ended;
    size_t channels;
  };
  for (const Case& c : {Case{"two channels", false, 2}, Case{"three channels and an ended context", true, 3}}) {
    SCOPED_TRACE(c.name);
    // Held by pointer because a channel cannot be moved and each case keeps its address; growing
    // the vector then moves only the pointers.
    std::vector<std::unique_ptr<Channel<int>>> chans;
    std::vector<SelectCase> cases;
    for (size_t i = 0; i < c.channels; ++i) {
      chans.push_back(std::make_unique<Channel<int>>(kUnbounded));
      // One value for each round, so a channel cannot run dry even if it were picked every time,
      // and the set of ready cases stays the same throughout.
      for (int k = 0; k < kRounds; ++k) ASSERT_TRUE(chans.back()->TrySend(k));
      cases.push_back(RecvCase(*chans.back(), [](std::optional<int>) {}));
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.ctx_ended) cancel();
    const size_t outcomes = c.channels + (c.ctx_ended ? 1 : 0);
    std::vector<int> counts(outcomes, 0);
    for (int k = 0; k < kRounds; ++k) {
      auto r = Select(ctx, cases);
      // An error means the context was picked and goes in the slot after the channels. That slot
      // exists only when the context has ended; otherwise the channels are always ready and no
      // error arises.
      ++counts[r ? *r : c.channels];
    }
    // Two outcomes expect 2000 picks each, with bounds of 1500 and 2500; four outcomes expect
    // 1000, with bounds of 750 and 1250.
    const double expected = double(kRounds) / outcomes;
    for (size_t i = 0; i < outcomes; ++i) {
      EXPECT_GT(counts[i], expected * 0.75) << "outcome " << i;
      EXPECT_LT(counts[i], expected * 1.25) << "outcome " << i;
    }
  }
}

}  // namespace
}  // namespace mv::com
