#include "rde/adapter/watcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "com/clock.h"
#include "com/log/log.h"
#include "informer/cache/informer.h"
#include "informertest/thing.h"
#include "logcapture/log_capture.h"

namespace mv::rde::adapter::watcher {
namespace {

using informertest::MakeThing;
using informertest::Thing;
using namespace std::chrono_literals;

// What the lister lists: the current items, with a count of lists and an
// optional gate that holds a list until opened.
class Source {
 public:
  void Set(std::vector<ObjectPtr> items) {
    std::lock_guard l(mu_);
    items_ = std::move(items);
  }
  void Fail(bool fail) {
    std::lock_guard l(mu_);
    fail_ = fail;
  }
  void Hold(bool hold) {
    std::lock_guard l(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  int Lists() const { return lists_.load(); }
  bool AwaitLists(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return lists_.load() >= n; });
  }
  bool AwaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return held_; });
  }
  ListFunc Lister() {
    return [this](const Context& ctx) -> Result<std::unique_ptr<informer::cache::List>> {
      std::unique_lock l(mu_);
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold_ || ctx.Done(); });
        held_ = false;
      }
      ++lists_;
      cv_.notify_all();
      if (fail_) return Err("list failed");
      return informer::cache::NewList(informertest::ThingGVK, items_);
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ObjectPtr> items_;
  bool fail_ = false, hold_ = false, held_ = false;
  std::atomic<int> lists_{0};
};

class WatcherTest : public ::testing::Test {
 protected:
  // A watcher that lists only when nudged (its interval is an hour).
  std::shared_ptr<Watcher> Start(Duration interval = Duration::Hours(1), DecryptFunc decrypt = {}) {
    auto w = Watcher::New(src_.Lister(), ctx_, interval);
    EXPECT_TRUE(w.has_value());
    if (decrypt) (*w)->SetDecrypt(std::move(decrypt));
    EXPECT_TRUE((*w)->Start().has_value());
    handle_ = (*w)->Handle();
    return *w;
  }
  WatchEvent Next(Watcher& w) {
    auto [ctx, cancel] = WithTimeout(ctx_, 10s);
    auto ev = w.ResultChan().Recv(ctx);
    cancel();
    EXPECT_TRUE(ev.has_value()) << "no event";
    return ev ? std::move(*ev) : WatchEvent{};
  }
  static std::string Value(const WatchEvent& ev) {
    const auto* t = dynamic_cast<const Thing*>(ev.object.get());
    return t ? t->GetName() + "=" + t->spec.value : "";
  }
  // Lists once more and waits until that list has been processed: the
  // marker's change is the next event, so nothing came before it.
  void ListAndExpectNothingBut(Watcher& w, std::vector<ObjectPtr> items, const std::string& marker_event) {
    src_.Set(std::move(items));
    w.Notify();
    auto ev = Next(w);
    EXPECT_EQ(ev.type + " " + Value(ev), marker_event);
  }

  Context ctx_ = Context::Background();
  Source src_;
  std::unique_ptr<informer::cache::WatchInterface> handle_;
};

TEST_F(WatcherTest, ListsAreComparedWithThePreviousOne) {
  src_.Set({MakeThing("ns", "a", "1"), MakeThing("ns", "b", "1")});
  auto w = Start();
  EXPECT_EQ(src_.Lists(), 1) << "the baseline is taken before Start returns";

  // The baseline emits nothing: the first event is the change after it.
  src_.Set({MakeThing("ns", "a", "2"), MakeThing("ns", "b", "1")});
  w->Notify();
  auto ev = Next(*w);
  EXPECT_EQ(ev.type + " " + Value(ev), "MODIFIED a=2");

  src_.Set({MakeThing("ns", "a", "2"), MakeThing("ns", "c", "1")});
  w->Notify();
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    ev = Next(*w);
    seen.insert(ev.type + " " + Value(ev));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ADDED c=1", "DELETED b=1"})) << "the deletion carries the last listed form";

  // Unchanged objects never yield an event.
  ListAndExpectNothingBut(*w, {MakeThing("ns", "a", "3"), MakeThing("ns", "c", "1")}, "MODIFIED a=3");
}

TEST_F(WatcherTest, PushesEmitAtOnceAndTheNextListComparesWithThem) {
  src_.Set({MakeThing("ns", "a", "1")});
  auto w = Start();

  w->NotifyWithObject(MakeThing("ns", "never-seen", "1"), true);
  auto ev = Next(*w);
  EXPECT_EQ(ev.type + " " + Value(ev), "DELETED never-seen=1");

  w->NotifyWithObject(MakeThing("ns", "a", "2"), false);
  ev = Next(*w);
  EXPECT_EQ(ev.type + " " + Value(ev), "MODIFIED a=2");

  // The list now holds what was pushed: no event for a, only the marker.
  ListAndExpectNothingBut(*w, {MakeThing("ns", "a", "2"), MakeThing("ns", "m", "1")}, "ADDED m=1");
  // A listed form that differs from the pushed one is a change again.
  ListAndExpectNothingBut(*w, {MakeThing("ns", "a", "1"), MakeThing("ns", "m", "1")}, "MODIFIED a=1");
}

TEST_F(WatcherTest, NudgesBeforeTheLoopReactsCauseOneList) {
  src_.Set({MakeThing("ns", "a", "1")});
  auto w = Start();
  src_.Hold(true);
  w->Notify();
  ASSERT_TRUE(src_.AwaitHeld());  // list 2 is running
  for (int i = 0; i < 10; ++i) w->Notify();
  src_.Hold(false);
  ASSERT_TRUE(src_.AwaitLists(3));
  ListAndExpectNothingBut(*w, {MakeThing("ns", "a", "2")}, "MODIFIED a=2");
  EXPECT_EQ(src_.Lists(), 4) << "ten nudges, one list";
}

// A decrypting watch records nothing at its baseline, so a poll before its
// consumer's list (the seed) would fetch every object again and report it
// beside that list, and the next poll would fetch it a third time: its ticks
// and nudges wait for the seed, and the list they asked for follows it at
// once, adding what the consumer does not hold, in full form. A consumer
// that never lists is waited for kSeedWait, then the watch polls on its own.
// On a fake clock: a tick fires only when the test moves it.
TEST_F(WatcherTest, WithDecryptPollsWaitForTheConsumersList) {
  auto clock = std::make_shared<com::FakeClock>();
  ctx_ = WithClockForTest(Context::Background(), clock);
  std::atomic<int> fetches{0};
  DecryptFunc decrypt = [&](const Context&, const kube::Object& obj) -> Result<ObjectPtr> {
    ++fetches;
    return MakeThing(obj.GetNamespace(), obj.GetName(), "full");
  };
  src_.Set({MakeThing("ns", "a", "masked"), MakeThing("ns", "b", "masked")});
  auto w = Start(Duration::Seconds(1), decrypt);
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  w->Notify();
  clock->AdvanceForTest(std::chrono::seconds(1));
  // The loop is back at its wait: the tick it took has been served.
  ASSERT_TRUE(clock->WaitForPendingForTest(1));
  EXPECT_EQ(src_.Lists(), 1) << "polled before the consumer's list";
  EXPECT_FALSE(w->ResultChan().TryRecv().has_value()) << "reported before the consumer's list";
  EXPECT_EQ(fetches.load(), 0);

  // The consumer holds b in full form; a is new to it.
  w->Seed({MakeThing("ns", "b", "masked")});
  auto ev = Next(*w);
  EXPECT_EQ(ev.type + " " + Value(ev), "ADDED a=full");
  EXPECT_EQ(src_.Lists(), 2);
  EXPECT_EQ(fetches.load(), 1) << "b, which the consumer holds, was fetched again";

  // Nobody lists: past the bound the watch polls on its own. A clock of its
  // own, so that the wait below is for its tick, not for a timer the first
  // watch still holds.
  auto lone_clock = std::make_shared<com::FakeClock>();
  Source alone;
  alone.Set({MakeThing("ns", "c", "masked")});
  auto lone = Watcher::New(alone.Lister(), WithClockForTest(Context::Background(), lone_clock), Duration::Seconds(1));
  ASSERT_TRUE(lone.has_value());
  (*lone)->SetDecrypt(decrypt);
  ASSERT_TRUE((*lone)->Start().has_value());
  auto lone_handle = (*lone)->Handle();
  ASSERT_TRUE(lone_clock->WaitForPendingForTest(1));
  lone_clock->AdvanceForTest(std::chrono::nanoseconds(kSeedWait.ns) + std::chrono::seconds(1));
  auto [wait, cancel] = WithTimeout(Context::Background(), 10s);
  auto alone_ev = (*lone)->ResultChan().Recv(wait);
  cancel();
  ASSERT_TRUE(alone_ev.has_value()) << "no poll past the bound";
  EXPECT_EQ(alone_ev->type + " " + Value(*alone_ev), "ADDED c=full");
}

// A pending fetch (its platform task still runs) is a wait: a poll tries it
// once and reports the object at the first poll its fetch ends; the list
// that waits on tasks tries it again when due, before its deadline, without
// holding a worker: the other objects are fetched meanwhile.
TEST(DecryptEach, APendingFetchIsTriedAgainWhenDueWithoutHoldingOthers) {
  auto clock = std::make_shared<com::FakeClock>();
  const Context ctx = WithClockForTest(Context::Background(), clock);
  std::vector<ObjectPtr> things;
  std::vector<const kube::Object*> objects;
  for (int i = 0; i < 6; ++i) {
    things.push_back(MakeThing("ns", (i < 4 ? "slow-" : "fast-") + std::to_string(i), "masked"));
    objects.push_back(things.back().get());
  }
  std::mutex mu;
  std::map<std::string, int> tries;
  const auto start = clock->Now();
  // A slow one is done at its third try, each try due 30 s after the last.
  DecryptFunc decrypt = [&](const Context& c, const kube::Object& obj) -> Result<ObjectPtr> {
    int n = 0;
    {
      std::lock_guard l(mu);
      n = ++tries[obj.GetName()];
    }
    if (obj.GetName().starts_with("slow-") && n < 3) {
      return Err(PendingError(c.clock().Now() + std::chrono::seconds(30), "still running"));
    }
    return MakeThing(obj.GetNamespace(), obj.GetName(), "full");
  };
  // A poll: each once, the fast ones done, the slow ones a wait.
  auto polled = DecryptEach(ctx, decrypt, objects, {.concurrency = 2, .await_tasks = false});
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]->GetName());
    if (i < 4) {
      ASSERT_FALSE(polled[i].has_value());
      EXPECT_TRUE(PendingUntil(polled[i].error()).has_value()) << polled[i].error().Message();
    } else {
      EXPECT_TRUE(polled[i].has_value());
    }
  }
  EXPECT_EQ(clock->Now(), start) << "a poll waited";

  // A list: the slow ones again at +30 s; their third try would be due
  // after the deadline (45 s), so the list ends then, with them pending.
  {
    std::lock_guard l(mu);
    tries.clear();
  }
  std::vector<Result<ObjectPtr>> listed;
  std::thread caller([&] { listed = DecryptEach(ctx, decrypt, objects, {.concurrency = 2}); });
  auto all_tried = [&](int n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (tries.size() == objects.size() &&
            std::ranges::all_of(tries, [&](const auto& t) { return !t.first.starts_with("slow-") || t.second >= n; })) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(all_tried(1)) << "two workers held by four slow ones kept the fast ones waiting";
  ASSERT_TRUE(clock->WaitForPendingForTest(2));
  clock->AdvanceForTest(std::chrono::seconds(30));
  ASSERT_TRUE(all_tried(2));
  caller.join();
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]->GetName());
    EXPECT_EQ(listed[i].has_value(), i >= 4);
    if (i < 4) {
      EXPECT_TRUE(PendingUntil(listed[i].error()).has_value()) << listed[i].error().Message();
    }
  }
  EXPECT_EQ(clock->Now(), start + std::chrono::seconds(30)) << "the list outlasted what it could fetch";
}

// Full forms are fetched side by side, never more at once than the limit,
// and all end by the batch's deadline: slow ones are cut off then, and those
// not started by then fail without being tried. One after another, each
// slow fetch (a platform task polled every 30 s) held the caller's list for
// its whole length. On a fake clock: the test moves it only once every
// worker waits on a slow fetch.
TEST(DecryptEach, RunsSideBySideWithinTheLimitAndEndsByTheDeadline) {
  auto clock = std::make_shared<com::FakeClock>();
  const Context ctx = WithClockForTest(Context::Background(), clock);
  std::vector<ObjectPtr> things;
  std::vector<const kube::Object*> objects;
  for (int i = 0; i < 12; ++i) {
    // Every third one is slow: it ends only with its context.
    things.push_back(MakeThing("ns", (i % 3 == 0 ? "slow-" : "fast-") + std::to_string(i), "masked"));
    objects.push_back(things.back().get());
  }
  std::atomic<int> running{0}, most{0}, calls{0};
  DecryptFunc decrypt = [&](const Context& c, const kube::Object& obj) -> Result<ObjectPtr> {
    ++calls;
    const int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (obj.GetName().starts_with("slow-")) c.Wait();
    --running;
    if (c.Done()) return Err(*c.Err());
    return MakeThing(obj.GetNamespace(), obj.GetName(), "full");
  };
  std::vector<Result<ObjectPtr>> out;
  std::thread caller([&] { out = DecryptEach(ctx, decrypt, objects, {.concurrency = 4, .deadline = Duration::Seconds(45)}); });
  // The four workers end up each on one of the four slow ones.
  for (int i = 0; i < 500 && !(running == 4 && calls == 10); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running.load(), 4);
  clock->AdvanceForTest(std::chrono::seconds(44));
  EXPECT_EQ(running.load(), 4) << "cut off before the deadline";
  clock->AdvanceForTest(std::chrono::seconds(1));
  caller.join();
  EXPECT_EQ(most.load(), 4) << "more at once than the limit";
  EXPECT_EQ(calls.load(), 10) << "the two not started by the deadline are not tried";
  ASSERT_EQ(out.size(), objects.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(objects[i]->GetName());
    if (i % 3 != 0 && i < 10) {
      ASSERT_TRUE(out[i].has_value()) << out[i].error().Message();
      EXPECT_EQ(dynamic_cast<const Thing&>(**out[i]).GetName(), objects[i]->GetName()) << "in their order";
      EXPECT_EQ(dynamic_cast<const Thing&>(**out[i]).spec.value, "full");
    } else {
      ASSERT_FALSE(out[i].has_value());
      EXPECT_TRUE(out[i].error().Is(kDeadlineExceeded)) << out[i].error().Message();
    }
  }
}

TEST_F(WatcherTest, TheWatcherEndsOnStopAndOnAFailedList) {
  auto capture = std::make_shared<logcapture::LogCapture>(log::kDebugLevel);
  log::SetLogger(log::Logger(capture));
  src_.Set({MakeThing("ns", "a", "1")});
  auto w = Start();
  w->Stop();
  auto ev = w->ResultChan().Recv(ctx_);
  ASSERT_FALSE(ev.has_value());
  EXPECT_TRUE(ev.error().Is(com::kChannelClosed));

  auto w2 = Start();
  src_.Fail(true);
  w2->Notify();
  ev = w2->ResultChan().Recv(ctx_);
  ASSERT_FALSE(ev.has_value());
  EXPECT_TRUE(ev.error().Is(com::kChannelClosed));
  // A push to an ended watcher returns at once, even with a full queue.
  for (size_t i = 0; i <= kQueueSize; ++i) w2->NotifyWithObject(MakeThing("ns", "x", "1"), false);

  auto failed = Watcher::New(src_.Lister(), ctx_, Duration::Seconds(1));
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE((*failed)->Start().has_value()) << "a failed baseline fails the watch";
  EXPECT_FALSE(Watcher::New(src_.Lister(), ctx_, Duration{}).has_value()) << "no watcher without an interval";

  // Both failures reach the consumer (a closed or a refused watch), which
  // reports them: no error line here, one at every retry of an outage.
  const auto lines = capture->Find("Failed to list objects");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::kInfoLevel);
  EXPECT_EQ(lines[0].Text("error"), "list failed");
  EXPECT_EQ(lines[1].level, log::kDebugLevel);
  for (const auto& l : capture->Lines()) EXPECT_LT(l.level, log::kWarnLevel) << l.String();
  log::SetLogger(log::Logger());
}

// The informer opens the watch, then lists, then applies the watch's events
// over its list. Whatever the platform does around the informer's list, the
// informer must end on what the platform holds. The lister/watcher is
// scripted like the kind adapters: Watch starts a watcher, List lists and
// hands the list to it (Seed); the platform changes exactly where each case
// says, with no timing left to chance.
TEST_F(WatcherTest, TheInformerEndsOnWhatThePlatformHolds) {
  struct Case {
    const char* name;
    std::string before_list;  // the entity's value just before the informer lists ("" unchanged)
    std::string after_list;   // ... just after it listed
  };
  const std::vector<Case> cases = {
      // Taken as the baseline, this change would never be reported.
      {"a change right after the informer's list", "", "2"},
      // In the informer's list, undone before the next poll: compared with
      // the baseline the poll shows nothing.
      {"a change between the baseline and the list, undone before the next poll", "2", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    class LW final : public informer::cache::ListerWatcher {
     public:
      LW(Source& src, const Case& c) : src_(src), c_(c) {}
      Result<std::unique_ptr<informer::cache::List>> List(const Context& ctx,
                                                          const informer::cache::ListOptions&) override {
        if (!c_.before_list.empty()) src_.Set({MakeThing("ns", "a", c_.before_list)});
        auto l = src_.Lister()(ctx);
        if (l && *l && w_) w_->Seed((*l)->Items);
        listed_ = true;
        src_.Set({MakeThing("ns", "a", c_.after_list)});
        cv_.notify_all();
        return l;
      }
      Result<std::unique_ptr<informer::cache::WatchInterface>> Watch(const Context& ctx,
                                                                      const informer::cache::ListOptions&) override {
        if (w_) return Err("one cycle only");
        // A list the watcher makes on its own (not inside Watch) waits
        // until the informer has listed: a baseline not taken before the
        // watch is handed out would see the change after the list.
        ListFunc gated = [this](const Context& c) {
          if (!in_watch_) {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return listed_.load() || c.Done(); });
          }
          return src_.Lister()(c);
        };
        auto w = Watcher::New(gated, ctx, Duration::Milliseconds(20));
        if (!w) return Err(w.error());
        in_watch_ = true;
        auto started = (*w)->Start();
        in_watch_ = false;
        if (!started) return Err(started.error());
        w_ = *w;
        return (*w)->Handle();
      }

     private:
      Source& src_;
      const Case& c_;
      std::shared_ptr<Watcher> w_;
      std::atomic<bool> in_watch_{false}, listed_{false};
      std::mutex mu_;
      std::condition_variable cv_;
    };
    Source src;
    src.Set({MakeThing("ns", "a", "1")});
    auto lw = std::make_shared<LW>(src, c);
    informer::cache::GenericInformer inf(lw, {informer::cache::WithKeyFunc(
                                                 [](const kube::Object& o) -> Result<std::string> { return ObjectKey(o); })});
    auto [ctx, cancel] = WithCancel(ctx_);
    std::thread run([&, c = ctx] { inf.Run(c); });
    const int lists = src.Lists();
    ASSERT_TRUE(src.AwaitLists(lists + 3)) << "polls after the informer's list";
    std::string held;
    for (int i = 0; i < 200 && held != c.after_list; ++i) {
      auto got = inf.GetStore().GetByKey("ns/a");
      const auto* t = got && *got ? dynamic_cast<const Thing*>(got->get()) : nullptr;
      held = t ? t->spec.value : "";
      if (held != c.after_list) std::this_thread::sleep_for(20ms);
    }
    cancel();
    run.join();
    EXPECT_EQ(held, c.after_list) << "the informer holds what the platform no longer does";
  }
}

}  // namespace
}  // namespace mv::rde::adapter::watcher
