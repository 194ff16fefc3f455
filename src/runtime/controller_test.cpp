/*
 * Drives controllers inside the test process with a fake cache, a scripted reconciler and mostly a
 * fake clock, to check retries, metrics, logging, stopping and leadership. An object pushed into a
 * fake informer passes through the source's handler into the queue; a worker takes the request,
 * and the reconciler records the call before its behaviour decides the outcome. Tests then wait
 * for recorded calls, pending timers, queue state, counters or captured log lines. The behaviour
 * must be set before the controller starts, and the informer must have its handler before objects
 * are added. Tests about metrics and outages feed the queue directly instead.
 */
#include "runtime/controller.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "com/http/client.h"
#include "runtime/test_support.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "runtime/http_server.h"
#include "runtime/metrics.h"
#include "logcapture/log_capture.h"
#include "runtimetest/fake_cache.h"

namespace mv::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;


// No server raises the generation here, so callers set it by hand: an update passes 2 to differ
// from the object added with 1.
ObjectPtr Make(const meta::GroupVersionKind& gvk, std::string ns, std::string name, int64_t generation = 1,
               std::map<std::string, std::string> labels = {}) {
  auto u = std::make_shared<kube::Unstructured>(gvk);
  u->GetMetadata().namespace_ = std::move(ns);
  u->GetMetadata().name = std::move(name);
  u->GetMetadata().generation = generation;
  u->GetMetadata().labels = std::move(labels);
  return u;
}

// Records calls and answers with `behaviour` (success when unset).
class RecordingReconciler final : public Reconciler {
 public:
  // Workers read this without the lock, so it has to be set before the controller starts. `call`
  // starts at 1 and counts the passes of all requests together, not those of one request.
  std::function<Result<ReconcileResult>(const Context&, const Request&, size_t call)> behaviour;

  // The call is recorded before the behaviour runs, so WaitForCalls(n) returns once pass n has
  // begun, not when it has ended. Tests that need the outcome wait for what follows it, such as a
  // timer, a counter or the queue's failure count. The number is taken under the lock, so two
  // workers never get the same one.
  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) override {
    size_t n;
    {
      std::lock_guard l(mu_);
      calls_.push_back(req);
      n = calls_.size();
    }
    cv_.notify_all();
    return behaviour ? behaviour(ctx, req, n) : ReconcileResult{};
  }
  // `n` is a total since the reconciler was made, not a number of further calls. The wait returns
  // at once when it is already reached, and false when `bound` runs out.
  bool WaitForCalls(size_t n, milliseconds bound = seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return calls_.size() >= n; });
  }
  std::vector<Request> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> calls_;
};

// Holds every pass until Open.
class Gate {
 public:
  // The returned function keeps a pointer to the gate, which must outlive the passes. It ignores
  // the context, so a stop does not release a held pass: a test has to call Open before it joins
  // the controller.
  std::function<Result<ReconcileResult>(const Context&, const Request&, size_t)> Behaviour() {
    return [this](const Context&, const Request&, size_t) -> Result<ReconcileResult> {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_; });
      return ReconcileResult{};
    };
  }
  void Open() {
    {
      // The flag is changed under the mutex so that a pass cannot check it, miss the notification
      // and then sleep for good.
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset: after Open, later passes go straight through. A pass that is missing after that
  // was therefore not started, rather than held here.
  bool open_ = false;
};

class ControllerTest : public ::testing::Test {
 protected:
  // Reconciler, clock and scheme are always replaced by the fixture's own; the other options are
  // kept. A test that wants another controller name must set name_ first, because it is read here.
  void Build(ControllerOptions opts = {}) {
    opts.reconciler = &reconciler_;
    opts.clock = clock_;
    opts.scheme = &scheme_;
    auto c = NewController(name_, std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ctrl_ = std::move(*c);
  }
  void WatchWidgets() {
    ASSERT_TRUE(ctrl_->Watch(Kind(cache_, std::make_unique<kube::Unstructured>(kWidget),
                                  std::make_shared<EnqueueRequestForObject>())));
  }
  // Builds the controller with `opts`, watches widgets, starts it
  // and waits for the first pass over the widget ns/`name`.
  void StartWithWidget(const std::string& name, ControllerOptions opts = {}) {
    // A failed ASSERT in this helper only leaves the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well. On return the first pass has begun but may
    // still be running, which the tests with a Gate rely on.
    Build(std::move(opts));
    WatchWidgets();
    Start();
    ASSERT_TRUE(cache_.InformerFor(kWidget).WaitForHandlers(1));
    cache_.InformerFor(kWidget).Add(Make(kWidget, "ns", name));
    ASSERT_TRUE(reconciler_.WaitForCalls(1));
  }
  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { result_ = ctrl_->Start(ctx); });
  }
  // May be called again: the second cancel changes nothing, the join is skipped and the stored
  // result is returned. TearDown depends on this after tests that stop the controller themselves.
  Result<void> Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    return result_;
  }
  void TearDown() override { (void)Stop(); }

  std::string name_ = "widget";
  kube::Scheme scheme_;
  runtimetest::FakeCache cache_;
  RecordingReconciler reconciler_;
  std::shared_ptr<com::FakeClock> clock_ = std::make_shared<com::FakeClock>();
  // Declared after the scheme, the cache and the reconciler that it borrows, so it is destroyed
  // before them.
  std::unique_ptr<Controller> ctrl_;
  CancelFunc cancel_;
  std::thread runner_;
  Result<void> result_;
};

// Waiting for each pass before sending the next event ties every pass to one event. All three give
// the same request, since a request holds only namespace and name and does not say what happened.
TEST_F(ControllerTest, ReconcilesOnCreateUpdateAndDelete) {
  Build();
  WatchWidgets();
  Start();
  auto& inf = cache_.InformerFor(kWidget);
  ASSERT_TRUE(inf.WaitForHandlers(1));
  inf.Add(Make(kWidget, "ns", "a"));
  ASSERT_TRUE(reconciler_.WaitForCalls(1));
  inf.Update(Make(kWidget, "ns", "a", 2));
  ASSERT_TRUE(reconciler_.WaitForCalls(2));
  inf.Delete(Make(kWidget, "ns", "a", 2));
  ASSERT_TRUE(reconciler_.WaitForCalls(3));
  EXPECT_EQ(reconciler_.Calls(), (std::vector<Request>(3, Request{"ns", "a"})));
  EXPECT_TRUE(Stop().has_value());
}

TEST_F(ControllerTest, RequeueAfterThenErrorBackOffThenForget) {
  // Call 1 asks for a 30 s delay, calls 2 and 3 fail, and call 4 succeeds.
  reconciler_.behaviour = [](const Context&, const Request&, size_t call) -> Result<ReconcileResult> {
    if (call == 1) return ReconcileResult{.requeue_after = seconds(30)};
    if (call <= 3) return Err("not yet");
    return ReconcileResult{};
  };
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("a"));

  Queue& q = ctrl_->GetQueue();
  const Request a{"ns", "a"};
  // The delay is armed only after Reconcile has returned. Advancing the fake clock before that
  // would start the 30 s from the new time, and the next pass would never come.
  ASSERT_TRUE(clock_->WaitForPendingForTest(1));  // the requeue-after delay
  EXPECT_EQ(q.NumRequeues(a), 0) << "requeue_after is no failure";
  clock_->AdvanceForTest(seconds(30));
  ASSERT_TRUE(reconciler_.WaitForCalls(2));

  // Errors: 5 ms, then 10 ms.
  ASSERT_TRUE(clock_->WaitForPendingForTest(1));
  EXPECT_TRUE(Eventually([&] { return q.NumRequeues(a) == 1; }));
  // 4 ms and then 1 ms test the 5 ms delay from both sides: nothing runs before it is over, and
  // the pass comes exactly when it is.
  clock_->AdvanceForTest(milliseconds(4));
  EXPECT_EQ(reconciler_.Calls().size(), 2u);
  EXPECT_EQ(clock_->PendingForTest(), 1u) << "still waiting after 4 ms";
  clock_->AdvanceForTest(milliseconds(1));
  ASSERT_TRUE(reconciler_.WaitForCalls(3));
  ASSERT_TRUE(clock_->WaitForPendingForTest(1));
  EXPECT_TRUE(Eventually([&] { return q.NumRequeues(a) == 2; }));
  // The second error doubles the delay to 10 ms, so 9 ms must leave the timer pending and 1 ms
  // more fires it.
  clock_->AdvanceForTest(milliseconds(9));
  EXPECT_EQ(clock_->PendingForTest(), 1u);
  clock_->AdvanceForTest(milliseconds(1));
  ASSERT_TRUE(reconciler_.WaitForCalls(4));
  EXPECT_TRUE(Eventually([&] { return q.NumRequeues(a) == 0; })) << "success forgets the history";
  EXPECT_EQ(clock_->PendingForTest(), 0u);
}

TEST_F(ControllerTest, TerminalErrorIsNotRetried) {
  auto& terminal = GetRuntimeMetrics().terminal_reconcile_errors.WithLabelValues({"terminal-test"});
  // The counters belong to the whole process, so the test compares with the value from before
  // instead of expecting 1.
  const double before = terminal.Value();
  name_ = "terminal-test";
  reconciler_.behaviour = [](const Context&, const Request&, size_t) -> Result<ReconcileResult> {
    return Err(TerminalError(Error::New("spec is invalid")));
  };
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("a"));
  // The counter moves after the reconciler has returned, so it is polled; WaitForCalls would come
  // back too early.
  EXPECT_TRUE(Eventually([&] { return terminal.Value() == before + 1; }));
  EXPECT_EQ(clock_->PendingForTest(), 0u);
  EXPECT_EQ(ctrl_->GetQueue().NumRequeues({"ns", "a"}), 0);
}

// Each way a pass ends is counted under its own result; only a real failure
// counts as an error. A wait (WaitError, wrapped or not) or a conflict is an
// expected requeue: an alert on the errors counter must not fire on a
// healthy system.
TEST(ControllerMetrics, EachOutcomeIsCountedUnderItsOwnResult) {
  using Outcome = std::function<Result<ReconcileResult>()>;
  struct Case {
    std::string name;
    Outcome outcome;
    std::string result;
    double errors;
  };
  const std::vector<Case> cases = {
      {"outcome-success", [] { return ReconcileResult{}; }, "success", 0},
      {"outcome-requeue", [] { return ReconcileResult{.requeue = true}; }, "requeue", 0},
      {"outcome-requeue-after", [] { return ReconcileResult{.requeue_after = seconds(30)}; }, "requeue_after", 0},
      {"outcome-wait", [] { return Err(WaitError("instance still coming up")); }, "requeue", 0},
      {"outcome-wrapped-wait",
       [] { return Err(Wrap(WaitError("backup still running"), "failed to restore")); }, "requeue", 0},
      {"outcome-error", [] { return Err("connection refused"); }, "error", 1},
      {"outcome-conflict", [] { return Err(NewConflict("widgets", "a", "the object has been modified")); },
       "requeue", 0},
      {"outcome-terminal", [] { return Err(TerminalError(Error::New("spec is invalid"))); }, "error", 1},
  };
  // The wait below sums all four results. An outcome counted under the wrong one still ends the
  // wait, and the check of each result then names it, instead of a timeout that explains nothing.
  const std::vector<std::string> results = {"success", "error", "requeue", "requeue_after"};
  RuntimeMetrics& m = GetRuntimeMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller borrows this reconciler, which in turn refers to the case. Both outlive it,
    // because the runner is joined within the same loop turn.
    ReconcileFunc reconciler([&c](const Context&, const Request&) { return c.outcome(); });
    // The fake clock never moves: a requeue waits for good, so one pass only.
    auto ctrl = NewController(c.name, {.reconciler = &reconciler, .clock = std::make_shared<com::FakeClock>()});
    ASSERT_TRUE(ctrl.has_value()) << ctrl.error().Message();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread runner([&, ctx = ctx] { (void)(*ctrl)->Start(ctx); });
    (*ctrl)->GetQueue().Add(kA);
    auto total = [&] {
      double n = 0;
      for (const auto& r : results) n += m.reconcile_total.WithLabelValues({c.name, r}).Value();
      return n;
    };
    EXPECT_TRUE(Eventually([&] { return total() == 1; }));
    cancel();
    runner.join();
    // Read after the join, so no worker can still change the counters. Each case has a controller
    // name of its own, which keeps its counts apart from the others.
    for (const auto& r : results) {
      EXPECT_EQ(m.reconcile_total.WithLabelValues({c.name, r}).Value(), r == c.result ? 1 : 0) << r;
    }
    EXPECT_EQ(m.reconcile_errors.WithLabelValues({c.name}).Value(), c.errors);
  }
}

TEST_F(ControllerTest, RecoversFromPanicAndRetries) {
  name_ = "panic-test";
  auto& panics = GetRuntimeMetrics().reconcile_panics.WithLabelValues({"panic-test"});
  const double before = panics.Value();
  reconciler_.behaviour = [](const Context&, const Request&, size_t call) -> Result<ReconcileResult> {
    // Nothing sets recover_panic here, so this covers the default for a controller without a
    // manager.
    if (call == 1) throw std::runtime_error("nil map");
    return ReconcileResult{};
  };
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("a"));
  ASSERT_TRUE(clock_->WaitForPendingForTest(1)) << "a panic is retried like an error";
  // 5 ms is the first step of the back-off, the same as after a returned error.
  clock_->AdvanceForTest(milliseconds(5));
  ASSERT_TRUE(reconciler_.WaitForCalls(2));
  EXPECT_EQ(panics.Value(), before + 1);
  EXPECT_TRUE(Stop().has_value());
}

TEST_F(ControllerTest, WithoutRecoveryAPanicStopsTheController) {
  reconciler_.behaviour = [](const Context&, const Request&, size_t) -> Result<ReconcileResult> {
    throw std::runtime_error("nil map");
  };
  Build({.recover_panic = false});
  WatchWidgets();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Start blocks the test's own thread until the exception ends it, so the widget has to come from
  // a second thread, which first waits for the handler to be registered.
  std::thread feeder([&] {
    if (cache_.InformerFor(kWidget).WaitForHandlers(1)) cache_.InformerFor(kWidget).Add(Make(kWidget, "ns", "a"));
  });
  auto r = ctrl_->Start(ctx);  // returns by itself: the exception ends it
  feeder.join();
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("nil map"), std::string::npos) << r.error().Message();
}

// A watch added from inside a reconcile, as the controllers that write
// engine objects do, with a bounded wait for its sync.
TEST_F(ControllerTest, WatchAddedAtRunTimeSyncsWithTimeout) {
  // Marked unsynced before the controller starts, so that the first wait inside the reconcile has
  // to run into its timeout.
  cache_.InformerFor(kGadget).SetSynced(false);
  Result<void> first_wait, second_wait;
  // Made outside the behaviour and shared, because Watch and both waits must be given the same
  // source.
  SourcePtr gadgets = Kind(cache_, std::make_unique<kube::Unstructured>(kGadget),
                           std::make_shared<EnqueueRequestsFromMapFunc>([](const Context&, const kube::Object& o) {
                             return std::vector<Request>{{o.GetNamespace(), o.GetMetadata().labels.at("owner")}};
                           }));
  reconciler_.behaviour = [&](const Context&, const Request& req, size_t call) -> Result<ReconcileResult> {
    // Only the first pass adds the watch. The second one, which the gadget causes, must not
    // register it again.
    if (call == 1) {
      if (auto r = ctrl_->Watch(gadgets); !r) return Err(r.error());
      // Nobody advances the fake clock in this test, so these 300 ms pass in real time.
      first_wait = ctrl_->WaitForWatchSync(gadgets, milliseconds(300));
      cache_.InformerFor(kGadget).SetSynced(true);
      // A wait that timed out leaves the source registered, so the same source can be waited for
      // again once it is synced.
      second_wait = ctrl_->WaitForWatchSync(gadgets, seconds(10));
    }
    (void)req;
    return ReconcileResult{};
  };
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("w"));
  ASSERT_TRUE(cache_.InformerFor(kGadget).WaitForHandlers(1)) << "the new watch starts at once";
  cache_.InformerFor(kGadget).Add(Make(kGadget, "ns", "g", 1, {{"owner", "w2"}}));
  ASSERT_TRUE(reconciler_.WaitForCalls(2));
  // The gadget is named "g", but the map function takes the name from its label, which gives
  // ns/w2. With the default of one worker this second pass begins only after the first has ended,
  // so both wait results are complete when they are read below.
  EXPECT_EQ(reconciler_.Calls()[1], (Request{"ns", "w2"}));
  EXPECT_FALSE(first_wait.has_value()) << "an unsynced watch times out";
  EXPECT_TRUE(second_wait.has_value()) << second_wait.error().Message();
}

TEST_F(ControllerTest, GracefulStopFinishesTheRequestInHand) {
  Gate gate;
  reconciler_.behaviour = gate.Behaviour();
  // With two workers, one is held by the gate and the other is idle, so the stop has to end a busy
  // and a waiting worker alike.
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("a", {.max_concurrent_reconciles = 2}));
  // The stop must come while the pass is still held; with the gate opened first, the pass could be
  // over before the stop began.
  cancel_();
  gate.Open();
  EXPECT_TRUE(Stop().has_value());
  EXPECT_TRUE(ctrl_->GetQueue().ShuttingDown());
  cache_.InformerFor(kWidget).Add(Make(kWidget, "ns", "late"));  // ignored, no crash
  EXPECT_EQ(reconciler_.Calls().size(), 1u);
}

// Requests still queued when the stop comes are dropped, not run on an
// ended context (where every pass would fail and log).
TEST_F(ControllerTest, StopDropsWhatIsStillQueued) {
  Gate gate;
  reconciler_.behaviour = gate.Behaviour();
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("a"));
  cache_.InformerFor(kWidget).Add(Make(kWidget, "ns", "b"));
  cache_.InformerFor(kWidget).Add(Make(kWidget, "ns", "c"));
  // The default single worker is held on "a", so "b" and "c" stay in the queue. Len counts only
  // these two waiting requests, not the one in hand.
  ASSERT_TRUE(Eventually([&] { return ctrl_->GetQueue().Len() == 2; }));
  // Cancelled before the gate opens: the other way round, the freed worker could take "b" before
  // the stop arrived.
  cancel_();
  gate.Open();
  EXPECT_TRUE(Stop().has_value());
  EXPECT_EQ(reconciler_.Calls().size(), 1u);
}

// A pass the stop cuts short fails with the stop's cancellation: that is
// no fault, and a restart the operator asked for logs no error line.
TEST_F(ControllerTest, AFailureOfAPassTheStopCutShortIsNoError) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  Gate gate;
  auto hold = gate.Behaviour();
  reconciler_.behaviour = [&](const Context& ctx, const Request& req, size_t n) -> Result<ReconcileResult> {
    (void)hold(ctx, req, n);
    // The cancel comes before the gate opens, so the context has already ended here. Its error is
    // wrapped the way a failed request would report it, so the controller must recognise the
    // cancellation beneath the added text.
    if (ctx.Done()) return Err(Wrap(*ctx.Err(), "Put \"http://api/widgets/a\""));
    return ReconcileResult{};
  };
  ControllerOptions opts;
  opts.logger = log::Logger(capture);
  ASSERT_NO_FATAL_FAILURE(StartWithWidget("a", std::move(opts)));
  cancel_();
  gate.Open();
  EXPECT_TRUE(Stop().has_value());
  EXPECT_EQ(capture->Count("Reconciler error"), 0);
  // This line shows that the pass really failed and was logged under the other message; the zero
  // above alone would also hold if it had succeeded.
  EXPECT_EQ(capture->Count("Reconcile cut short by the stop"), 1);
}

// Passes failed because no API server answers (a request refused at the
// port, as while it restarts) are one outage: an error line without a
// stack trace when it starts, a debug line per retry, an info line once a
// server answers a pass; never a "Reconciler error". A pass in the middle
// that the cache alone served (it asked no server) neither ends the run nor
// so starts a second one.
TEST(ControllerOutage, PassesTheServersAbsenceFailsAreOneOutage) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  auto client = com::http::Client::New({});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // Port 0 lets the system pick a free port; the real one is read back through address().
  auto server = HTTPServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  (*server)->Handle("/apis", [](const HTTPRequest&) { return HTTPReply{200, "{}"}; });
  auto [serving, stop_serving] = WithCancel(Context::Background());
  std::thread serve([&, ctx = serving] { (void)(*server)->Serve(ctx); });
  const std::string back = "http://" + (*server)->address() + "/apis/grafana";

  // Passes 1, 3 and 4 are refused, pass 2 asks no server and pass 5 gets an answer. That makes
  // kAway - 1 = 3 failures in one outage.
  constexpr size_t kAway = 4;
  constexpr size_t kFromCache = 2;  // the pass that asked no server
  std::atomic<size_t> passes = 0;
  ReconcileFunc reconciler([&](const Context& ctx, const Request&) -> Result<ReconcileResult> {
    const size_t n = ++passes;
    if (n == kFromCache) return ReconcileResult{.requeue_after = milliseconds(1)};
    auto r = (*client)->Do(ctx, {.url = n <= kAway ? "http://127.0.0.1:1/apis/grafana" : back});
    if (r) return ReconcileResult{};
    // Wrapped twice, so the refused connection must be recognised through the added context and
    // not only as the outermost error.
    return Err(Wrap(Wrap(r.error(), "failed to get grafana"), "failed to discover grafana"));
  });
  // No clock is given, so the retries run on the real one and the test needs no advancing.
  auto ctrl = NewController("outage", {.reconciler = &reconciler, .logger = log::Logger(capture)});
  ASSERT_TRUE(ctrl.has_value()) << ctrl.error().Message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { (void)(*ctrl)->Start(ctx); });
  (*ctrl)->GetQueue().Add(kA);
  EXPECT_TRUE(capture->Await("API server reachable again"));
  // The controller is stopped before the server, so that no pass can meet a server that has just
  // gone away.
  cancel();
  runner.join();
  stop_serving();
  serve.join();

  EXPECT_EQ(capture->Count("Reconciler error"), 0);
  const auto started = capture->Find("API server unreachable, retrying");
  ASSERT_EQ(started.size(), kAway - 1);
  // The first of the three lines reports the start of the outage with its error; the two after it
  // must be below level 0, which makes them debug lines.
  EXPECT_FALSE(started[0].error.empty());
  EXPECT_FALSE(started[0].stack_trace);
  for (size_t i = 1; i < started.size(); ++i) EXPECT_LT(started[i].level, 0) << "a debug line: " << started[i].String();
  const auto ended = capture->Find("API server reachable again");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Text("failures"), std::to_string(kAway - 1));
}

// Once the replica no longer leads, nothing more is reconciled: neither
// what was queued nor what arrives.
TEST_F(ControllerTest, ReconcilesNothingOnceNotLeading) {
  // Atomic because a worker reads it through opts.leading while the test changes it.
  std::atomic<bool> leading{true};
  ControllerOptions opts;
  opts.leading = [&] { return leading.load(); };
  Build(std::move(opts));
  WatchWidgets();
  Start();
  auto& inf = cache_.InformerFor(kWidget);
  ASSERT_TRUE(inf.WaitForHandlers(1));
  inf.Add(Make(kWidget, "ns", "a"));
  ASSERT_TRUE(reconciler_.WaitForCalls(1));
  leading = false;
  inf.Update(Make(kWidget, "ns", "a", 2));
  inf.Add(Make(kWidget, "ns", "b"));
  // Proving that nothing happens needs a bounded wait: 300 ms in which neither the update of "a"
  // nor the new "b" may be reconciled. Losing the lead does not make Start fail, so the Stop below
  // still returns success.
  EXPECT_FALSE(reconciler_.WaitForCalls(2, milliseconds(300)));
  EXPECT_TRUE(Stop().has_value());
}

// Watch itself succeeds, because a source registered before the start is started only by Start,
// which then returns the error. The context never ends, so Start has to return by itself. A second
// Start is refused even though the first one failed.
TEST_F(ControllerTest, SourceFailureFailsStartAndStartingTwiceFails) {
  cache_.FailKind(kWidget, Error::New("no kind match"));
  Build();
  WatchWidgets();
  auto r = ctrl_->Start(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("no kind match"), std::string::npos);
  EXPECT_FALSE(ctrl_->Start(Context::Background()).has_value());
}

// A source whose cache gives up because the controller is being stopped
// (the informer's first sync cancelled) is a clean stop, not a failure that
// would fail the manager.
TEST_F(ControllerTest, SourceFailingBecauseOfTheStopIsACleanStop) {
  cache_.FailKind(kWidget, Error::New("failed waiting for Widget Informer to sync: context canceled"));
  Build();
  WatchWidgets();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before Start is called. The source fails here as in the test above, and only the ended
  // context turns that failure into a success.
  cancel();
  EXPECT_TRUE(ctrl_->Start(ctx).has_value());
}

TEST(NewController, ValidatesAndInjects) {
  RecordingReconciler rec;
  EXPECT_FALSE(NewController("", {.reconciler = &rec}).has_value());
  EXPECT_FALSE(NewController("x", {}).has_value());

  // A handler that also takes a scheme. It keeps the address it was given, so the test can tell
  // the controller's own scheme from a copy, and it can refuse the injection on demand.
  struct Injected final : EventHandler, SchemeInjectable {
    const kube::Scheme* got = nullptr;
    bool fail = false;
    Result<void> InjectScheme(const kube::Scheme& s) override {
      got = &s;
      if (fail) return Err("expected exactly 1 kind for OwnerType");
      return {};
    }
    void Create(const Context&, const CreateEvent&, Queue&) override {}
    void Update(const Context&, const UpdateEvent&, Queue&) override {}
    void Delete(const Context&, const DeleteEvent&, Queue&) override {}
    void Generic(const Context&, const GenericEvent&, Queue&) override {}
  };
  kube::Scheme scheme;
  runtimetest::FakeCache cache;
  auto c = NewController("x", {.reconciler = &rec, .scheme = &scheme});
  ASSERT_TRUE(c.has_value());
  auto h = std::make_shared<Injected>();
  // The controller is never started here, so the injection, and any error from it, must happen
  // within Watch.
  ASSERT_TRUE((*c)->Watch(Kind(cache, std::make_unique<kube::Unstructured>(kWidget), h)));
  EXPECT_EQ(h->got, &scheme);
  auto bad = std::make_shared<Injected>();
  bad->fail = true;
  EXPECT_FALSE((*c)->Watch(Kind(cache, std::make_unique<kube::Unstructured>(kWidget), bad)).has_value())
      << "an injection error fails the registration";
}

}  // namespace
}  // namespace mv::runtime
