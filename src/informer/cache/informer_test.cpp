/*
 * Drives one informer over a fake lister/watcher: the test scripts lists and watch events,
 * recorders note what handlers receive, and a log sink and the metrics show the rest. Build
 * creates the informer, after which handlers and indexers can be added; Start runs it on its own
 * thread, and Stop cancels and joins. A cycle opens a watch and takes a list, then applies events
 * until the watch closes, the resync period passes or an error ends it. The back-off tests put a
 * fake clock in the context and step it from pause to pause.
 */
#include "informer/cache/informer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <thread>

#include "client/errors.h"
#include "com/clock.h"
#include "com/log/logger.h"
#include "com/log/value.h"
#include "informer/sync/sync.h"
#include "informertest/fake_lister_watcher.h"
#include "informertest/recorder.h"
#include "informertest/thing.h"
#include "logcapture/log_capture.h"

namespace mv::informer::cache {
namespace {

using informertest::FakeListerWatcher;
using informertest::MakeThing;
using informertest::Recorder;
using informertest::Recording;
using informertest::ValueOf;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using CaptureSink = ::mv::logcapture::LogCapture;

Result<std::string> InformerKey(const kube::Object& o) { return kube::NamespacedName(o); }

// Runs an informer over a fake lister/watcher on a thread of its own.
class InformerTest : public testing::Test {
 protected:
  // Split from Start so that a test can add handlers and indexers before the first list. A second
  // call replaces the informer, which must not be running then, since the thread reaches it
  // through informer_.
  void Build(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithKeyFunc(InformerKey), WithLogger(log::Logger(sink_))};
    for (auto& o : extra) opts.push_back(std::move(o));
    informer_ = NewGenericInformer(lw_, std::move(opts));
  }
  void Start(Context base = Context::Background()) {
    // Tests that need no options or handlers may skip Build.
    if (!informer_) Build();
    auto [ctx, cancel] = WithCancel(base);
    // Stored before the thread is created, because the thread reads it through the fixture.
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { informer_->Run(ctx_); });
  }
  void Stop() {
    // Cancel comes first: Run lasts until its context ends, so a join before it would hang. After
    // the join the thread is no longer joinable, which makes a repeated Stop harmless.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Also runs after a failed assertion, so the thread is joined before its destructor, which would
  // end the program if it were still joinable.
  void TearDown() override { Stop(); }

  bool WaitSynced() {
    // The bound of 10 seconds turns an informer that never syncs into a failed assertion instead
    // of a hang.
    auto [bounded, cancel] = WithTimeout(Context::Background(), 10s);
    const bool ok = sync::WaitForCacheSync(bounded, {informer_->Synced()});
    cancel();
    return ok;
  }
  std::shared_ptr<Recording> AddRecorder() {
    // The recording is shared: the informer owns the handler that writes it, while the test keeps
    // it for reading.
    auto rec = std::make_shared<Recording>();
    informer_->AddEventHandler(std::make_unique<Recorder>(rec));
    return rec;
  }
  std::vector<std::string> StoreValues() {
    std::vector<std::string> out;
    for (const ObjectPtr& o : informer_->GetStore().List()) out.push_back(kube::NamespacedName(*o) + "=" + ValueOf(o.get()));
    return out;
  }
  double Count(const metrics::CounterVec& v, std::initializer_list<std::string_view> labels) {
    // The metrics come as a const reference, and the cast is what lets WithLabelValues be called
    // on them. The labels must be given in the order of the metric's own.
    return const_cast<metrics::CounterVec&>(v).WithLabelValues(labels).Value();
  }
  // Waits (bounded) until the counter reaches `want`: the watch counts an
  // event after its queue took it, which can be after its handlers saw it.
  bool WaitCount(const metrics::CounterVec& v, std::initializer_list<std::string_view> labels, double want) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (Count(v, labels) >= want) return true;
      std::this_thread::yield();
    }
    return false;
  }
  double Gauge(const metrics::GaugeVec& v) { return const_cast<metrics::GaugeVec&>(v).WithLabelValues({informer_->kind()}).Value(); }
  // Waits (bounded) until the store holds exactly these entries.
  bool WaitStore(std::vector<std::string> want) {
    // Both sides are sorted, so the order in which the store returns its objects does not matter,
    // but an extra or missing entry does.
    std::sort(want.begin(), want.end());
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      auto got = StoreValues();
      std::sort(got.begin(), got.end());
      if (got == want) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // Shared with the informer, so both outlive it; tests that run several cases put in new ones for
  // each.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeListerWatcher> lw_ = std::make_shared<FakeListerWatcher>();
  std::unique_ptr<GenericInformer> informer_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

// This string is also the label value under which the tests below look up the informer's metrics.
TEST_F(InformerTest, KindNamesTheListerWatchersType) {
  Build();
  EXPECT_EQ(informer_->kind(), "*informertest.FakeListerWatcher");
  EXPECT_EQ(PrintedTypeName(*NewList(informertest::ThingGVK, {})), "*cache.List");
}

TEST_F(InformerTest, EmptyListSyncsWithoutNotifications) {
  Build();
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(WaitSynced());
  auto w = lw_->WaitForWatch(1);
  ASSERT_NE(w, nullptr);
  // An event round trip proves that nothing came before it.
  w->Send(kAdded, MakeThing("ns", "probe", "1"));
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_THAT(rec->Lines(), ElementsAre("add ns/probe 1"));
  EXPECT_EQ(Gauge(informer_->MetricsForTest().HasSynced), 1);
}

// Two listed items and five events give five notifications: the deletion of an object never seen
// and the error event without an object produce none, and the cycle goes on after both.
TEST_F(InformerTest, ListFirstThenWatchEventsInOrder) {
  lw_->SetList({MakeThing("ns", "a", "1"), MakeThing("ns", "b", "1")});
  Build();
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(WaitSynced());
  // Events can be sent only through a watch the informer has opened, so each such test first waits
  // for it.
  auto w = lw_->WaitForWatch(1);
  ASSERT_NE(w, nullptr);
  w->Send(kDeleted, MakeThing("ns", "ghost", "0"));  // never seen: dropped by the queue
  w->Send(kError, nullptr);                           // no object: ignored, even an error
  w->Send(kAdded, MakeThing("ns", "c", "1"));
  w->Send(kModified, MakeThing("ns", "a", "2"));
  w->Send(kDeleted, MakeThing("ns", "b", "1"));
  ASSERT_TRUE(rec->WaitFor(5));
  EXPECT_THAT(rec->Lines(), ElementsAre("add ns/a 1", "add ns/b 1", "add ns/c 1", "update ns/a 1->2", "delete ns/b 1"));
  EXPECT_THAT(StoreValues(), UnorderedElementsAre("ns/a=2", "ns/c=1"));
  const auto& m = informer_->MetricsForTest();
  const std::string k = informer_->kind();
  // Listed items are counted as "Sync" and watch events by their own type, so a and b count here
  // and c below.
  EXPECT_EQ(Count(m.EnqueuedEventsTotal, {k, "Sync"}), 2);
  EXPECT_EQ(Count(m.EnqueuedEventsTotal, {k, "Added"}), 1);
  // Two deletions, the ghost's and b's. The wait is needed because the handler may see b go before
  // the watch has counted it.
  EXPECT_TRUE(WaitCount(m.EnqueuedEventsTotal, {k, "Deleted"}, 2));
  EXPECT_EQ(Count(m.EnqueuedEventsTotal, {k, "Deleted"}), 2) << "the ghost's deletion was accepted, then dropped";
  EXPECT_EQ(Gauge(m.StoreItems), 2);
  EXPECT_EQ(lw_->ListCalls(), 1);
}

TEST_F(InformerTest, SyncedOnlyOnceTheLastListedItemIsInTheStore) {
  lw_->SetList({MakeThing("ns", "a", "1"), MakeThing("ns", "last", "1")});
  Build();
  // Storing "last" waits at its index function until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Index functions run while an object is being stored, so blocking here holds "last" after the
  // queue has given it up and before the store has it.
  ASSERT_TRUE(informer_->AddIndexers({{"gate", [&](const kube::Object& o) -> Result<std::vector<std::string>> {
                                         if (o.GetName() == "last") {
                                           std::unique_lock l(mu);
                                           entered = true;
                                           cv.notify_all();
                                           // Bounded, so that a test that never releases it does
                                           // not hold the informer's thread for good.
                                           cv.wait_for(l, 10s, [&] { return release; });
                                         }
                                         return std::vector<std::string>{};
                                       }}}));
  Start();
  {
    std::unique_lock l(mu);
    // From here "last" is known to be out of the queue and not yet stored.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  // Longer than the sync check's period: a queue that reported synced on
  // popping the last item would have made the informer synced by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(informer_->HasSynced());
  {
    std::lock_guard l(mu);
    // Set under the mutex the waiter checks it with, so the wake-up cannot be lost.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitSynced());
  EXPECT_THAT(StoreValues(), UnorderedElementsAre("ns/a=1", "ns/last=1"));
}

// Three items with two keys: "second" is dropped, so the store holds two objects, the duplicate
// counter is 1 and the log has one line for the whole list.
TEST_F(InformerTest, DuplicateKeysInAListKeepTheFirst) {
  lw_->SetList({MakeThing("ns", "a", "first"), MakeThing("ns", "a", "second"), MakeThing("ns", "b", "1")});
  Build();
  Start();
  ASSERT_TRUE(WaitSynced());
  EXPECT_THAT(StoreValues(), UnorderedElementsAre("ns/a=first", "ns/b=1"));
  EXPECT_EQ(Count(informer_->MetricsForTest().DuplicateKeysTotal, {informer_->kind(), "Sync"}), 1);
  EXPECT_EQ(sink_->Find("skipping 1 duplicate keys").size(), 1u);
}

TEST_F(InformerTest, ClosedWatchRelistsAtOnceAndResyncsEveryHandler) {
  lw_->SetList({MakeThing("ns", "a", "1"), MakeThing("ns", "b", "1"), MakeThing("ns", "same", "s")});
  Build();
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(WaitSynced());
  ASSERT_TRUE(rec->WaitFor(3));
  auto first = lw_->WaitForWatch(1);
  ASSERT_NE(first, nullptr);

  // Set before the watch is closed, because the next cycle lists at once and has to find the new
  // state.
  lw_->SetList({MakeThing("ns", "a", "2"), MakeThing("ns", "c", "1"), MakeThing("ns", "same", "s")});
  first->Send(kModified, MakeThing("ns", "b", "2"));  // applied before the cycle ends
  first->Close();
  // Three adds from the first list, one update of b from the watch and four notifications from the
  // second list make eight.
  ASSERT_TRUE(rec->WaitFor(8));
  std::vector<std::string> relist = rec->Since(4);
  EXPECT_EQ(rec->Lines()[3], "update ns/b 1->2");
  EXPECT_THAT(relist, UnorderedElementsAre("update ns/a 1->2", "add ns/c 1", "update ns/same s->s", "delete ns/b 2"));
  EXPECT_TRUE(first->WaitStopped()) << "the informer stops the watch of an ended cycle";
  ASSERT_NE(lw_->WaitForWatch(2), nullptr) << "a new cycle opens a new watch";
  EXPECT_EQ(lw_->ListCalls(), 2);
  EXPECT_TRUE(informer_->HasSynced());
}

// With a period of 20 ms the cycles end by themselves. The second list finds the same object and
// reports it as an update from 1 to 1, and the end of a cycle leaves no failure line.
TEST_F(InformerTest, ResyncPeriodEndsCyclesAsSuccess) {
  lw_->SetList({MakeThing("ns", "a", "1")});
  Build({WithResyncPeriod(20ms)});
  auto rec = AddRecorder();
  Start();
  // A fourth list call means that three cycles have ended.
  ASSERT_TRUE(lw_->WaitForListCalls(4));
  ASSERT_TRUE(rec->WaitFor(3));
  EXPECT_EQ(rec->Lines()[0], "add ns/a 1");
  EXPECT_EQ(rec->Lines()[1], "update ns/a 1->1");
  EXPECT_TRUE(sink_->Find("listWatch loop").empty()) << "a resync is no failure";
  EXPECT_FALSE(sink_->Find("returning due to resync").empty());
}

// Twenty events pass through one watch while the list count stays at 1, so it is not the number of
// events that ends a cycle.
TEST_F(InformerTest, WithoutResyncPeriodACycleLastsUntilItsWatchEnds) {
  Build();
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(WaitSynced());
  auto w = lw_->WaitForWatch(1);
  for (int i = 0; i < 20; ++i) w->Send(kAdded, MakeThing("ns", "x" + std::to_string(i), "1"));
  ASSERT_TRUE(rec->WaitFor(20));
  EXPECT_EQ(lw_->ListCalls(), 1);
  EXPECT_EQ(lw_->WatchCalls(), 1);
}

// Waits until `cycles` cycles have ended and the pause after the last is the
// only timer left.
void AwaitPause(GenericInformer& informer, com::FakeClock& clock, uint64_t cycles) {
  // Measured on the real clock: the fake one moves only when the test steps it, so a deadline on
  // it would never come.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       informer.SequenceForTest() < cycles && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  // Checked for equality, since a higher count would mean that the informer went on without
  // waiting for the pause.
  ASSERT_EQ(informer.SequenceForTest(), cycles);
  // The cycle is counted before its pause is known to be set; stepping the clock without a pending
  // timer could miss the pause.
  ASSERT_TRUE(clock.WaitForPendingForTest(1));
}

// The seconds between the watch calls, in order.
std::vector<double> WatchGaps(const FakeListerWatcher& lw) {
  // One gap fewer than there are calls, so 17 watch calls give 16 gaps. On the fake clock they are
  // exactly the pauses, as no other time passes.
  const auto times = lw.WatchTimes();
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  return gaps;
}

// The pauses double from 0.1 s: ten doublings reach 102.4 s at the eleventh failure, and the
// twelfth to fourteenth stay there. The fifteenth cycle succeeds, so the sixteenth, which fails
// again, is followed by 0.1 s.
TEST_F(InformerTest, FailedCyclesBackOffToTheCapAndStayThereUntilASuccess) {
  auto clock = std::make_shared<com::FakeClock>();
  lw_->SetWatchError(Error::New("connection refused"));
  Build();
  Start(WithClockForTest(Context::Background(), clock));
  // Fourteen failures, the last pause (after the fourteenth) ending with the
  // source back: the fifteenth cycle's watch opens and its list syncs.
  for (uint64_t cycles = 1; cycles <= 14; ++cycles) {
    AwaitPause(*informer_, *clock, cycles);
    // Cleared while the informer is still in its fourteenth pause, so the step that follows leads
    // straight into a working cycle.
    if (cycles == 14) lw_->SetWatchError(std::nullopt);
    clock->AdvanceToNextForTest();
  }
  ASSERT_TRUE(WaitSynced());
  // Said as the watch is back and its list in the store, not when the cycle
  // ends (a resync period later).
  EXPECT_TRUE(sink_->Await("listWatch loop recovered"));
  // Lost again when that cycle's watch ends: the pauses start from the first.
  lw_->SetWatchError(Error::New("connection refused again"));
  // The first watch that opened, although it is the fifteenth that was asked for.
  auto back = lw_->WaitForWatch(1);
  ASSERT_NE(back, nullptr);
  back->Close();
  // Cycle 15 ended with its watch and cycle 16 failed at once, so two more are counted when the
  // next pause begins.
  AwaitPause(*informer_, *clock, 16);
  clock->AdvanceToNextForTest();
  AwaitPause(*informer_, *clock, 17);
  Stop();

  const std::vector<double> gaps = WatchGaps(*lw_);
  ASSERT_EQ(gaps.size(), 16u);
  EXPECT_THAT(gaps, ElementsAre(0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2, 102.4, 102.4, 102.4, 102.4,
                                0,  // the success, followed at once by the next cycle
                                0.1));
  const auto& m = informer_->MetricsForTest();
  // Fourteen failures before the success and two after it.
  EXPECT_EQ(Count(m.RequestsFailedTotal, {informer_->kind()}), 16);

  // Each outage is one error line, without a stack trace, each retry one
  // debug line, and the success after them one info line more.
  std::vector<std::string> lines;
  for (const auto& l : sink_->Lines()) {
    if (!l.message.starts_with("listWatch loop")) continue;
    // The error text is either in the line's own error field or in a pair named "error"; joining
    // the two gives every line one form to compare.
    lines.push_back(std::to_string(l.level) + " " + l.message + ": " + l.error + l.Text("error"));
    if (l.level == log::kErrorLevel) EXPECT_FALSE(l.stack_trace);
  }
  // Fourteen lines for the first outage, one for the recovery and two for the second outage.
  ASSERT_EQ(lines.size(), 17u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "2 listWatch loop: processWatch: starting watch: connection refused");
  for (size_t i = 1; i < 14; ++i) EXPECT_EQ(lines[i], "-1 listWatch loop: processWatch: starting watch: connection refused");
  EXPECT_EQ(lines[14], "0 listWatch loop recovered: ");
  EXPECT_EQ(lines[15], "2 listWatch loop: processWatch: starting watch: connection refused again");
  EXPECT_EQ(lines[16], "-1 listWatch loop: processWatch: starting watch: connection refused again");
  const auto failures = sink_->Find("listWatch loop");
  // Index 1 is the second failure in a row, whose pause is 0.2 s.
  EXPECT_EQ(failures[1].Text("failures"), "2");
  EXPECT_EQ(failures[1].Text("retryIn"), "0.2");
  // The recovery line tells how many failures went before it.
  EXPECT_EQ(sink_->Find("listWatch loop recovered")[0].Text("failures"), "14");
}

// A back-off of its own in place of the default (the API server's watches).
TEST_F(InformerTest, FailedCyclesPauseAsTheirBackoffSays) {
  auto clock = std::make_shared<com::FakeClock>();
  lw_->SetWatchError(Error::New("connection refused"));
  // The pause doubles from 100 ms up to the cap: 0.1, 0.2, 0.4, and then 0.4 again where doubling
  // would give 0.8.
  Build({WithBackoff(com::Backoff{.duration = 100ms, .factor = 2.0, .steps = 1000, .cap = 400ms})});
  Start(WithClockForTest(Context::Background(), clock));
  for (uint64_t cycles = 1; cycles <= 4; ++cycles) {
    AwaitPause(*informer_, *clock, cycles);
    clock->AdvanceToNextForTest();
  }
  // The fifth failure's pause is awaited but not ended, so there are five watch calls and four
  // gaps.
  AwaitPause(*informer_, *clock, 5);
  Stop();
  EXPECT_THAT(WatchGaps(*lw_), ElementsAre(0.1, 0.2, 0.4, 0.4));
}

// Each case sends one event that ends the cycle with an error, and the informer must then open a
// new watch.
TEST_F(InformerTest, CycleEndingErrors) {
  struct Case {
    const char* what;
    std::function<void(FakeListerWatcher&, informertest::FakeWatch&)> script;
    std::string want;
  };
  // The error event's text names the object by kind, namespace and name only; its value,
  // "secret-value", must not appear in it.
  const Case cases[] = {
      {"error event", [](auto&, auto& w) { w.Send(kError, MakeThing("ns", "s", "secret-value")); },
       "processWatch: received error event for object: &{Kind:Thing Namespace:ns Name:s}"},
      {"unknown type", [](auto&, auto& w) { w.Send("SURPRISE", MakeThing("ns", "s", "1")); },
       "processWatch: unknown event type: SURPRISE"},
      {"bookmark reaching the informer", [](auto&, auto& w) { w.Send(kBookmark, MakeThing("ns", "s", "1")); },
       "processWatch: unknown event type: BOOKMARK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sink and the source are replaced before Build, which hands them to the informer;
    // otherwise a case would find the log lines and watch calls of the one before.
    sink_ = std::make_shared<CaptureSink>();
    lw_ = std::make_shared<FakeListerWatcher>();
    informer_.reset();
    Build();
    Start();
    auto w = lw_->WaitForWatch(1);
    ASSERT_NE(w, nullptr);
    // Synced before the script runs, so the only failure of the cycle is the one the event causes.
    ASSERT_TRUE(WaitSynced());
    c.script(*lw_, *w);
    ASSERT_TRUE(lw_->WaitForWatchCalls(2)) << "the next cycle follows the back-off pause";
    Stop();
    auto failures = sink_->Find("listWatch loop");
    ASSERT_FALSE(failures.empty());
    // The first line is compared, as it belongs to the cycle the script ended.
    EXPECT_EQ(failures[0].error, c.want);
  }
}

TEST_F(InformerTest, ListFailuresAreRetriedAndReadersKeepTheLastState) {
  lw_->SetList({MakeThing("ns", "a", "1")});
  Build();
  Start();
  ASSERT_TRUE(WaitSynced());
  auto w = lw_->WaitForWatch(1);
  // Set before the watch closes, so the very next list already fails.
  lw_->SetListError(Error::New("platform down"));
  w->Close();
  // One good list and two that failed or are failing: the third call shows that the second one's
  // failure has been dealt with, and the store must have survived it.
  ASSERT_TRUE(lw_->WaitForListCalls(3));
  EXPECT_THAT(StoreValues(), ElementsAre("ns/a=1"));
  EXPECT_TRUE(informer_->HasSynced()) << "synced stays true through failures";
  EXPECT_EQ(sink_->Find("listWatch loop")[0].error, "processList: listing: platform down");

  // The next good list replaces the kept state as a whole: b comes in and a goes.
  lw_->SetList({MakeThing("ns", "b", "1")});
  EXPECT_TRUE(WaitStore({"ns/b=1"}));
}

// Only the source's answer that it does not serve the kind empties the
// store; a NotFound about one listed object, or a refusal the source reports
// as NotFound, is a failed cycle that keeps what the store holds.
TEST(InformerNotServed, OnlyTheKindsOwnAbsenceEmptiesTheStore) {
  // Builds answers that differ only in the code and in the named object, the two things that
  // separate a kind that is not served from other NotFound answers.
  auto status = [](int32_t code, std::string name) {
    return StatusError(KubeStatus{.code = code,
                                  .reason = std::string(kReasonNotFound),
                                  .message = "gone",
                                  .details = StatusDetails{.name = std::move(name), .kind = "Thing"}});
  };
  struct Case {
    const char* name;
    Error err;
    bool emptied;
  };
  // A 404 without an object name and a missing kind match empty the store. The same 404 naming
  // "db1", a 403 with the NotFound reason and a plain error keep it.
  const std::vector<Case> cases = {
      {"404 on the collection", status(404, ""), true},
      {"no match", runtime::NewNoKindMatchError("example.com", "Thing", {"v1"}), true},
      {"NotFound of one listed object", Wrap(status(404, "db1"), "failed to get entity acls"), false},
      {"a refusal reported as NotFound", status(403, ""), false},
      {"a plain failure", Error::New("platform down"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CaptureSink>();
    auto lw = std::make_shared<FakeListerWatcher>();
    lw->SetList({MakeThing("ns", "a", "1")});
    auto informer = NewGenericInformer(lw, {WithKeyFunc(InformerKey), WithLogger(log::Logger(sink))});
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread run([&, ctx = ctx] { informer->Run(ctx); });
    auto [bounded, stop_wait] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(sync::WaitForCacheSync(bounded, {informer->Synced()}));
    stop_wait();
    // Set before the watch is closed, so that the second list is the first to meet the error.
    lw->SetListError(c.err);
    lw->WaitForWatch(1)->Close();
    // The third call is made only after the second list's error has been handled, so the store
    // below is in its final state for the case.
    ASSERT_TRUE(lw->WaitForListCalls(3));
    EXPECT_EQ(informer->GetStore().List().empty(), c.emptied);
    // Served turns false in just the cases that empty the store.
    EXPECT_EQ(informer->Served(), !c.emptied);
    EXPECT_EQ(sink->Find("listWatch loop").empty(), c.emptied) << "a failed cycle that keeps the store is an error";
    cancel();
    run.join();
  }
}

// A null list is not an error: like an empty one it removes what the store holds, so the handler
// sees a deleted.
TEST_F(InformerTest, NullListCountsAsEmpty) {
  lw_->SetList({MakeThing("ns", "a", "1")});
  Build();
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(WaitSynced());
  lw_->SetNullList();
  lw_->WaitForWatch(1)->Close();
  ASSERT_TRUE(rec->WaitFor(2));
  EXPECT_THAT(rec->Lines(), ElementsAre("add ns/a 1", "delete ns/a 1"));
}

TEST_F(InformerTest, HandlersAddedLateGetTheStoreFirst) {
  lw_->SetList({MakeThing("ns", "a", "1"), MakeThing("ns", "b", "1")});
  // The first list waits until the test has added a handler after Run began.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the first list back, which makes it certain that the early handler is added while Run is
  // active and the store still empty.
  lw_->SetListHook([&](const Context&) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return release; });
  });
  Build();
  Start();
  ASSERT_TRUE(lw_->WaitForListCalls(1));
  auto early = AddRecorder();  // Run has begun, the store is empty: nothing replayed
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // The hook holds references to this test's locals; clearing it keeps later lists from using
  // them.
  lw_->SetListHook({});
  ASSERT_TRUE(WaitSynced());
  ASSERT_TRUE(early->WaitFor(2));
  EXPECT_THAT(early->Lines(), UnorderedElementsAre("add ns/a 1", "add ns/b 1"));

  // The store holds a and b by now, so this handler is given an add for each, though they were
  // listed before it came.
  auto late = AddRecorder();
  ASSERT_TRUE(late->WaitFor(2));
  lw_->WaitForWatch(1)->Send(kModified, MakeThing("ns", "a", "2"));
  ASSERT_TRUE(late->WaitFor(3));
  EXPECT_EQ(late->Lines()[2], "update ns/a 1->2") << "the replay comes before any later change";
  const auto late_lines = late->Lines();
  // Only the place of the replay before later changes is fixed; the order within it is left open.
  EXPECT_THAT(std::vector(late_lines.begin(), late_lines.begin() + 2),
              UnorderedElementsAre("add ns/a 1", "add ns/b 1"));

  Stop();
  // Once Run has ended a handler is turned away with a log line and gets no replay, although the
  // store still holds its objects.
  auto refused = std::make_shared<Recording>();
  informer_->AddEventHandler(std::make_unique<Recorder>(refused));
  EXPECT_EQ(sink_->Find("handler was not added to shared informer because it has stopped already").size(), 1u);
  EXPECT_EQ(refused->Size(), 0u);
}

TEST_F(InformerTest, WatchLogNamesEventsWithoutTheirObjects) {
  Build();
  Start();
  ASSERT_TRUE(WaitSynced());
  auto rec = AddRecorder();
  // The value is a marker that must not turn up in the log; the checks below look for it in each
  // line's pairs and error.
  lw_->WaitForWatch(1)->Send(kAdded, MakeThing("ns", "creds", "s3cr3t-payload"));
  ASSERT_TRUE(rec->WaitFor(1));
  Stop();
  auto received = sink_->Find("received");
  ASSERT_EQ(received.size(), 1u);
  // Verbosity counts downwards as a level: V(2) is logged as -2.
  EXPECT_EQ(received[0].level, -2) << "verbosity 2";
  EXPECT_EQ(received[0].Value("event").value_or(""), "\"ADDED\"");
  EXPECT_EQ(received[0].Value("kind").value_or(""), "\"Thing\"");
  EXPECT_EQ(received[0].Value("key").value_or(""), "\"ns/creds\"");
  // Looks through all captured lines, not just the one about the event, as another line could
  // carry the object as well.
  for (const auto& line : sink_->Lines()) {
    for (const auto& [k, v] : line.pairs) EXPECT_EQ(v.find("s3cr3t"), std::string::npos) << line.message << " " << k;
    EXPECT_EQ(line.error.find("s3cr3t"), std::string::npos) << line.message;
  }
}

TEST_F(InformerTest, MetricsOfANewInformerAndTheQueueDepthGauge) {
  Build();
  const auto& m = informer_->MetricsForTest();
  const std::string k = informer_->kind();
  EXPECT_EQ(Count(m.RequestsTotal, {k}), 0);
  EXPECT_EQ(Count(m.RequestsFailedTotal, {k}), 0);
  EXPECT_EQ(Gauge(m.StoreItems), 0);
  EXPECT_EQ(Gauge(m.HasSynced), 0);
  EXPECT_EQ(Gauge(m.LastResync), 0);
  // The queue depth gauge belongs to a running cycle's queue, so nothing is gathered before Start,
  // one family while it runs and nothing again after Stop.
  EXPECT_TRUE(m.Gatherer()->Gather().empty());

  Start();
  ASSERT_TRUE(WaitSynced());
  auto families = m.Gatherer()->Gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "informer_queue_depth");
  EXPECT_EQ(families[0].metrics[0].labels, (metrics::Labels{{"kind", k}}));
  EXPECT_EQ(Count(m.RequestsTotal, {k}), 2) << "one watch, one list";
  EXPECT_GT(Gauge(m.LastResync), 1.6e9);
  Stop();
  EXPECT_TRUE(m.Gatherer()->Gather().empty()) << "unregistered with its cycle";
}

TEST_F(InformerTest, StoreRefusalsAreCountedAndLeaveTheStore) {
  Build();
  // Refusing to index an object refuses to store it, which gives the test a store error on demand.
  ASSERT_TRUE(informer_->AddIndexers({{"by-value", [](const kube::Object& o) -> Result<std::vector<std::string>> {
                                         if (ValueOf(&o) == "bad") return Err("cannot index");
                                         return std::vector<std::string>{ValueOf(&o)};
                                       }}}));
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(WaitSynced());
  auto w = lw_->WaitForWatch(1);
  w->Send(kAdded, MakeThing("ns", "x", "bad"));
  w->Send(kAdded, MakeThing("ns", "y", "good"));
  // y is sent after x, so once its notification is in, x has been dealt with too and a missing
  // line for it is final.
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_THAT(rec->Lines(), ElementsAre("add ns/y good"));
  EXPECT_THAT(StoreValues(), ElementsAre("ns/y=good"));
  // The refusal counts under the event's type, reaches no handler and does not end the cycle: y
  // still comes through the same watch.
  EXPECT_EQ(Count(informer_->MetricsForTest().StoreErrorsTotal, {informer_->kind(), "Added"}), 1);
  EXPECT_EQ(sink_->Find("handling deltas").size(), 1u);
  EXPECT_FALSE(informer_->AddIndexers({{"late", {}}})) << "the store holds objects now";
}

// The stop lands while a batch of one object's deltas is being applied: the
// rest of the batch is left to the next cycle, and that is no error line.
TEST_F(InformerTest, AStopInTheMiddleOfABatchLogsNoError) {
  Build();
  // The first pair tells the test that the index function has reached a value, the second lets
  // that function go on. Together they fix the order of steps without sleeping.
  std::promise<void> a_held, x_held;
  std::promise<void> release_a, release_x;
  std::shared_future<void> go_a = release_a.get_future().share(), go_x = release_x.get_future().share();
  ASSERT_TRUE(informer_->AddIndexers({{"by-value", [&](const kube::Object& o) -> Result<std::vector<std::string>> {
                                         if (ValueOf(&o) == "hold-a") {
                                           // A promise can be fulfilled once and throws the second
                                           // time, so each held value may reach this function only
                                           // once.
                                           a_held.set_value();
                                           go_a.wait();
                                         } else if (ValueOf(&o) == "hold-x") {
                                           x_held.set_value();
                                           go_x.wait();
                                         }
                                         return std::vector<std::string>{ValueOf(&o)};
                                       }}}));
  lw_->SetList({MakeThing("ns", "a", "hold-a")});
  Start();
  // The list is held while it is applied; the watch's events meanwhile
  // queue up, both of x under its key: one batch of two deltas.
  a_held.get_future().wait();
  auto w = lw_->WaitForWatch(1);
  w->Send(kAdded, MakeThing("ns", "x", "hold-x"));
  w->Send(kModified, MakeThing("ns", "x", "2"));
  // Both events of x must be queued before a is released; otherwise the first could be taken alone
  // and there would be no batch to interrupt.
  ASSERT_TRUE(WaitCount(informer_->MetricsForTest().EnqueuedEventsTotal, {informer_->kind(), "Updated"}, 1));
  release_a.set_value();
  x_held.get_future().wait();
  // Cancelled while the first delta of x is held in the store, so the stop is seen before the
  // second delta is applied.
  cancel_();
  release_x.set_value();
  Stop();
  EXPECT_EQ(sink_->Find("handling deltas").size(), 0u);
}

TEST_F(InformerTest, UnsupportedOperationsAndKeyFunctions) {
  Build();
  // A resync period for a single handler is refused; the period is an option of the informer as a
  // whole.
  EXPECT_FALSE(informer_->AddEventHandlerWithResyncPeriod(std::make_unique<ResourceEventHandlerFuncs>(), 1s));
  // This key function keeps the slash when the namespace is empty, "/x", unlike the one the
  // fixture uses, so the two cannot be mixed for one store.
  EXPECT_EQ(*ObjectMetaKeyFunc(*MakeThing("", "x", "")), "/x");
  EXPECT_EQ(*ObjectMetaKeyFunc(*MakeThing("ns", "x", "")), "ns/x");
  auto decorated = DecorateKeyFunc(InformerKey);
  EXPECT_EQ(*decorated(queue::DeletedFinalStateUnknown{"k", nullptr}), "k");
  // A list of deltas gets the key of the object it is about; an empty one has none and gives a key
  // error instead.
  EXPECT_EQ(*decorated(queue::Deltas{{queue::DeltaType::kAdded, MakeThing("a", "b", "")}}), "a/b");
  auto empty = decorated(queue::Deltas{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().As<queue::KeyError>()->Err.Is(queue::ErrZeroLengthDeltasObject));
}

TEST_F(InformerTest, StopEndsRunAndEveryWatch) {
  lw_->SetList({MakeThing("ns", "a", "1")});
  // The short period makes several cycles pass, so that the check for live watches covers ended
  // cycles as well as the one being stopped.
  Build({WithResyncPeriod(5ms)});
  auto rec = AddRecorder();
  Start();
  ASSERT_TRUE(lw_->WaitForListCalls(5));
  Stop();
  EXPECT_EQ(lw_->LiveWatches(), 0) << "every watch was destroyed";
  // Neither the resyncs nor the stop itself may be logged as a failed cycle.
  EXPECT_TRUE(sink_->Find("listWatch loop").empty());
  EXPECT_EQ(sink_->Find("done").empty(), false);
}

}  // namespace
}  // namespace mv::informer::cache
