/*
 * Runs the manager against one in-memory API server shared by the fixture's tests, with a fake
 * cache standing in for the informers. A typical test builds Options from BaseOptions, creates a
 * manager, adds runnables or checks, and lets Running call Start on a thread of its own; it then
 * polls with Eventually, since the results come from other threads. Stopping goes through Running,
 * which cancels the context, joins the thread and hands back the result of Start. The server keeps
 * its objects from test to test, so each test that writes uses lease, namespace and object names
 * of its own. The signal tests do their work in child processes, because they end the process they
 * run in.
 */
#include "runtime/manager.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "runtime/test_support.h"
#include "apiserver/server.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "logcapture/log_capture.h"
#include "runtime/api_server.h"
#include "runtime/builder.h"
#include "runtime/leader_election.h"
#include "runtime/metrics.h"
#include "runtimetest/fake_cache.h"

namespace mv::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A process paused and woken: the time jumps first, then every call due by
// then runs, each seeing the new time. A FakeClock would run them at their
// own due times instead, as if the process had been awake throughout, so an
// elector woken at its next renewal could still renew before the deadline.
class PausingClock final : public com::Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Only records the call, even when its time has already passed: nothing runs before the next
  // Jump. Ids start at 1 and are not reused.
  TimerId Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    const TimerId id = ++last_id_;
    calls_.emplace(id, Call{when, std::move(fn)});
    return id;
  }
  // Returns false for a call that has already run or that Jump has already taken out of the map.
  // In the second case the call still runs, so a caller can't count on it being stopped.
  bool Unschedule(TimerId id) override {
    std::lock_guard l(mu_);
    return calls_.erase(id) > 0;
  }
  // Jumps by `d`, then runs the calls due (those they schedule as due wait
  // for the next jump).
  void Jump(Duration d) {
    // The due calls are moved out under the lock and run after it is released. They may call Now,
    // Schedule or Unschedule, which take the same mutex, and a std::mutex locked twice by one
    // thread would hang or worse.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu_);
      now_ += d;
      // The map is ordered by id, so due calls run in the order they were scheduled, not in the
      // order of their times: one set for +9 s and then one for +2 s run in that order after a
      // jump of 11 s.
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.when > now_) {
          ++it;
          continue;
        }
        due.push_back(std::move(it->second.fn));
        it = calls_.erase(it);
      }
    }
    for (auto& fn : due) fn();
  }

 private:
  struct Call {
    TimePoint when;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  // Starts 24 * 365 = 8760 hours past the zero of TimePoint and moves only through Jump, so real
  // time spent in a test counts for nothing here.
  TimePoint now_{std::chrono::hours(24 * 365)};
  TimerId last_id_ = 0;
  std::map<TimerId, Call> calls_;
};


// The body of `curl -s <url>`, or nullopt when curl cannot run.
std::optional<std::string> Curl(const std::string& url) {
  // The single quotes keep the shell from treating the question mark in "/healthz?verbose" as a
  // file pattern.
  const std::string cmd = "curl -s --max-time 10 '" + url + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // A shell that finds no curl exits with 127, and curl itself exits non-zero when it can't
  // connect; both give nullopt. An HTTP error status does not, since curl is run without its fail
  // option, so the body of a failing probe still comes back.
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// One in-memory API server for the whole file.
class ManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::apiserver::Server();
    ASSERT_TRUE(server_->Start().has_value());
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  // Options over the server with a fake cache (kept in `cache`).
  Options BaseOptions(runtimetest::FakeCache** cache = nullptr) {
    Options o;
    o.scheme = &scheme_;
    o.new_uncached_client = NewUncachedClient;
    // The lambda holds the address of the test's own pointer, so that variable must still exist
    // when NewManager calls the factory. The pointer it receives is borrowed: the unique_ptr
    // returned here is the owner.
    o.new_cache = [cache](const kube::client::RESTConfig&, const CacheOptions&) -> Result<std::unique_ptr<Cache>> {
      auto c = std::make_unique<runtimetest::FakeCache>();
      if (cache != nullptr) *cache = c.get();
      return std::unique_ptr<Cache>(std::move(c));
    };
    o.metrics_bind_address = "0";
    return o;
  }
  kube::client::RESTConfig Config() const { return {.host = server_->url()}; }

  // Runs mgr.Start on a thread of its own.
  struct Running {
    // Holds a reference, so the manager must outlive this object. Declare a Running after the
    // manager and after whatever its runnables capture: locals are destroyed in reverse order, so
    // the thread is then joined while all of that still exists.
    Manager& mgr;
    CancelFunc cancel;
    std::thread thread;
    Result<void> result;
    // Set after result, so a test can wait for Start to return by itself without cancelling it.
    // Read result through Stop, which joins the thread first.
    std::atomic<bool> done{false};
    // With `clock`, everything timed under the manager follows it.
    explicit Running(Manager& m, std::shared_ptr<com::Clock> clock = nullptr) : mgr(m) {
      auto [ctx, c] = WithCancel(clock ? WithClockForTest(Context::Background(), clock) : Context::Background());
      cancel = c;
      // Started in the constructor's body because the thread writes result and done, which are
      // declared after it and must be constructed first. The context is copied into the lambda
      // since the local one ends with the constructor.
      thread = std::thread([this, ctx = ctx] {
        result = mgr.Start(ctx);
        done = true;
      });
    }
    // Can be called again: the second call cancels a context that has already ended, finds nothing
    // to join and returns the same result. That is why the destructor can call it after a test
    // already has.
    Result<void> Stop() {
      cancel();
      if (thread.joinable()) thread.join();
      return result;
    }
    ~Running() { (void)Stop(); }
  };

  // Reads the lease straight from the server. An absent lease, a failed read and a lease without a
  // holder all give "", while a client that can't be built gives a text of its own, so that it
  // isn't taken for a released lease.
  std::string LeaseHolder(const std::string& name) {
    auto c = kube::client::Client::New(Config(), {.scheme = &scheme_});
    if (!c) return "<no client>";
    kube::Unstructured lease(kLease);
    if (!(*c)->Get(Context::Background(), {"default", name}, lease)) return "";
    return lease.Content()["spec"].value("holderIdentity", "");
  }

  static testing::apiserver::Server* server_;
  kube::Scheme scheme_;
};

testing::apiserver::Server* ManagerTest::server_ = nullptr;

TEST_F(ManagerTest, ValidatesOptions) {
  EXPECT_FALSE(NewManager(Config(), {}).has_value());
  auto o = BaseOptions();
  o.leader_election = true;
  EXPECT_FALSE(NewManager(Config(), o).has_value()) << "leader election needs an id";
  o.leader_election_id = "x";
  EXPECT_FALSE(NewManager(Config(), o).has_value()) << "and a namespace";
  // Starts again from valid options: the previous ones still lack a namespace and would be refused
  // for that, hiding what this case checks. Leader election is off here, so an unsupported lock is
  // refused even when it would not be used.
  o = BaseOptions();
  o.leader_election_resource_lock = "configmaps";
  EXPECT_FALSE(NewManager(Config(), o).has_value());
  o = BaseOptions();
  o.new_cache = [](const kube::client::RESTConfig&, const CacheOptions&) -> Result<std::unique_ptr<Cache>> {
    return Err("failed to create default cache boom");
  };
  auto m = NewManager(Config(), o);
  ASSERT_FALSE(m.has_value());
  // The whole message is compared, so NewManager has to pass a factory's error on without adding a
  // prefix.
  EXPECT_EQ(m.error().Message(), "failed to create default cache boom");
}

TEST_F(ManagerTest, RunnableErrorStopsEverythingAndIsReturned) {
  runtimetest::FakeCache* cache = nullptr;
  auto mgr = NewManager(Config(), BaseOptions(&cache));
  ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
  std::atomic<bool> sibling_stopped{false};
  std::atomic<bool> fail{false};
  ASSERT_TRUE((*mgr)->Add(RunnableFunc([&](const Context& ctx) -> Result<void> {
    ctx.Wait();
    sibling_stopped = true;
    return {};
  })));
  // The trailing false means the runnable needs no leadership; the one above leaves it out and
  // does need it. The loop also ends with the context, so that an assertion that returns early
  // does not leave Running joining a thread that never finishes.
  ASSERT_TRUE((*mgr)->Add(RunnableFunc(
      [&](const Context& ctx) -> Result<void> {
        while (!fail && !ctx.Done()) std::this_thread::sleep_for(milliseconds(1));
        return Err("registration failed");
      },
      false)));
  // Counted before Running adds its thread. The later check asks for at most this many, not
  // exactly as many, because threads counted here may have ended by then.
  const size_t threads_before = ThreadCount();
  Running run(**mgr);
  ASSERT_TRUE(Eventually([&] { return cache->Started(); })) << "the cache runs first";
  fail = true;
  ASSERT_TRUE(Eventually([&] { return run.done.load(); }));
  auto r = run.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "registration failed");
  EXPECT_TRUE(sibling_stopped);
  EXPECT_FALSE((*mgr)->RunnablesRunning()) << "a failed start's runnables have ended: the manager may be destroyed";
  EXPECT_FALSE(cache->Started()) << "the cache stops with the manager";
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_before; })) << "no thread outlives Start";
  // Once Start has returned, Add gives an error instead of keeping a runnable that would never be
  // run.
  EXPECT_FALSE((*mgr)->Add(RunnableFunc([](const Context&) -> Result<void> { return {}; })).has_value());
}

TEST_F(ManagerTest, RunnableAddedWhileRunningStartsAtOnce) {
  auto mgr = NewManager(Config(), BaseOptions());
  ASSERT_TRUE(mgr.has_value());
  Running run(**mgr);
  ASSERT_TRUE(Eventually([&] { return (*mgr)->IsLeader(); })) << "without leader election it leads at once";
  std::atomic<bool> ran{false};
  ASSERT_TRUE((*mgr)->Add(RunnableFunc([&](const Context&) -> Result<void> {
    ran = true;
    return {};
  })));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_TRUE(run.Stop().has_value()) << "a runnable that simply ends is no failure";
}

TEST_F(ManagerTest, GracePeriodBoundsTheWaitForRunnables) {
  auto o = BaseOptions();
  o.graceful_shutdown_timeout = milliseconds(100);
  auto mgr = NewManager(Config(), o);
  ASSERT_TRUE(mgr.has_value());
  std::atomic<bool> release{false};
  ASSERT_TRUE((*mgr)->Add(RunnableFunc([&](const Context& ctx) -> Result<void> {
    ctx.Wait();
    while (!release) std::this_thread::sleep_for(milliseconds(1));  // ignores the stop for a while
    return {};
  })));
  // The inner scope destroys Running before the checks below, leaving only the late runnable. The
  // 20 ms give the runnable time to start before the stop; it then holds on past the 100 ms grace
  // period because release is still false.
  auto r = [&] {
    Running run(**mgr);
    std::this_thread::sleep_for(milliseconds(20));
    return run.Stop();
  }();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed waiting for all runnables to end within grace period of 100ms: context deadline exceeded");
  EXPECT_TRUE((*mgr)->RunnablesRunning()) << "destroying the manager now would wait for the late runnable";
  // Destroying the manager joins the runnable, which loops until this is true. As release is
  // declared after mgr it would be destroyed first at the end of the test, so the manager is reset
  // explicitly while the flag still exists.
  release = true;
  EXPECT_TRUE(Eventually([&] { return !(*mgr)->RunnablesRunning(); }));
  mgr->reset();  // joins the late runnable
}

TEST_F(ManagerTest, ServesHealthReadinessAndMetrics) {
  auto o = BaseOptions();
  o.metrics_bind_address = "127.0.0.1:0";
  o.health_probe_bind_address = "127.0.0.1:0";
  auto mgr = NewManager(Config(), o);
  ASSERT_TRUE(mgr.has_value());
  ASSERT_TRUE((*mgr)->AddHealthzCheck("healthz", Ping()));
  std::atomic<bool> ready{false};
  // The check runs anew for each request, so flipping ready changes the next answer without
  // registering anything again.
  ASSERT_TRUE((*mgr)->AddReadyzCheck("readyz", [&]() -> Result<void> {
    if (!ready) return Err("not ready");
    return {};
  }));
  // Counts once up front so that the series with these labels is on the page. The metrics are
  // shared by the whole process, so the test looks for the labels and leaves the value open.
  GetRuntimeMetrics().reconcile_total.WithLabelValues({"curl-test", "success"}).Inc();
  Running run(**mgr);
  // Port 0 lets the system pick a free port, so the real addresses are known only after Start has
  // bound them; until then both getters return "".
  ASSERT_TRUE(Eventually([&] { return !(*mgr)->HealthProbeAddress().empty() && !(*mgr)->MetricsAddress().empty(); }));
  const std::string health = "http://" + (*mgr)->HealthProbeAddress();
  const std::string metrics = "http://" + (*mgr)->MetricsAddress();

  auto get = [](const std::string& url) -> std::string {
    if (auto body = Curl(url)) return *body;
    // No curl on this machine: the same request through a library client.
    const auto slash = url.find('/', 7);
    httplib::Client c(url.substr(0, slash));
    auto res = c.Get(url.substr(slash));
    return res ? res->body : "";
  };
  EXPECT_EQ(get(health + "/healthz"), "ok");
  EXPECT_EQ(get(health + "/healthz?verbose"), "[+]healthz ok\nhealthz check passed\n");
  // The check's own text, "not ready", must not reach the client: the body names the failed check
  // and nothing more.
  EXPECT_EQ(get(health + "/readyz"), "[-]readyz failed: reason withheld\nreadyz check failed\n");
  ready = true;
  EXPECT_EQ(get(health + "/readyz"), "ok");
  // A check's name after the endpoint asks for that check alone.
  EXPECT_EQ(get(health + "/readyz/readyz"), "ok");
  const std::string page = get(metrics + "/metrics");
  EXPECT_NE(page.find("controller_runtime_reconcile_total{controller=\"curl-test\",result=\"success\"} "),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("# TYPE controller_runtime_reconcile_total counter"), std::string::npos);
  EXPECT_TRUE(run.Stop().has_value());
}

// Metrics stay on the loopback address unless the configuration names
// another host, which is then said in the log.
TEST(MetricsBindAddress, LoopbackUnlessAHostIsNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "127.0.0.1:8080"},      {":9090", "127.0.0.1:9090"}, {"0", "0"},
      {"0.0.0.0:8080", "0.0.0.0:8080"}, {"[::1]:8080", "[::1]:8080"}, {"10.0.0.5:8080", "10.0.0.5:8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MetricsBindAddress(in), want) << in;
}

TEST_F(ManagerTest, MetricsBindLoopbackByDefault) {
  for (const auto& [address, host, warned] : {std::tuple{":0", "127.0.0.1:", false},
                                              std::tuple{"0.0.0.0:0", "0.0.0.0:", true}}) {
    // A new sink each round, so that a warning from one address is not counted for the other.
    auto sink = std::make_shared<logcapture::LogCapture>();
    auto o = BaseOptions();
    o.metrics_bind_address = address;
    o.logger = log::Logger(sink);
    auto mgr = NewManager(Config(), o);
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    Running run(**mgr);
    ASSERT_TRUE(Eventually([&] { return !(*mgr)->MetricsAddress().empty(); })) << address;
    EXPECT_TRUE((*mgr)->MetricsAddress().starts_with(host)) << address << " bound " << (*mgr)->MetricsAddress();
    // Counted as soon as the address is known, so the manager has to log the warning before it
    // publishes the address.
    const int warnings = sink->CountWhere([](const logcapture::LogLine& l) {
      return l.message.find("listens beyond the loopback address") != std::string::npos;
    });
    EXPECT_EQ(warnings > 0, warned) << address;
    EXPECT_TRUE(run.Stop().has_value());
  }
}

// Two managers campaign for one lease; only the leader runs what needs
// leadership, and the follower takes over when the leader stops.
TEST_F(ManagerTest, LeaderHandOverBetweenTwoManagers) {
  struct Replica {
    std::unique_ptr<Manager> mgr;
    std::atomic<bool> leading_work{false};
    std::atomic<bool> plain_work{false};
  };
  // Fills r instead of returning a manager because the ASSERT macros work only in functions that
  // return void. The times satisfy the option rules: 2 s exceeds 1 s, which exceeds 1.2 * 100 ms =
  // 120 ms.
  auto make = [&](Replica& r, const std::string& identity, bool release) {
    auto o = BaseOptions();
    o.leader_election = true;
    o.leader_election_id = "handover-lock";
    o.leader_election_namespace = "default";
    o.leader_election_identity = identity;
    o.leader_election_release_on_cancel = release;
    o.lease_duration = seconds(2);
    o.renew_deadline = seconds(1);
    o.retry_period = milliseconds(100);
    auto m = NewManager(Config(), o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    r.mgr = std::move(*m);
    ASSERT_TRUE(r.mgr->Add(RunnableFunc([&r](const Context& ctx) -> Result<void> {
      r.leading_work = true;
      ctx.Wait();
      r.leading_work = false;
      return {};
    })));
    ASSERT_TRUE(r.mgr->Add(RunnableFunc(
        [&r](const Context& ctx) -> Result<void> {
          r.plain_work = true;
          ctx.Wait();
          return {};
        },
        false)));
  };
  Replica a, b;
  make(a, "replica-a", /*release=*/false);
  make(b, "replica-b", /*release=*/false);

  auto run_a = std::make_unique<Running>(*a.mgr);
  ASSERT_TRUE(Eventually([&] { return a.leading_work.load(); }));
  EXPECT_EQ(LeaseHolder("handover-lock"), "replica-a");
  Running run_b(*b.mgr);
  // Waiting for the plain work first proves that B is up, so the two checks that follow show a
  // follower holding back and not a manager that has yet to start.
  ASSERT_TRUE(Eventually([&] { return b.plain_work.load(); })) << "work without leadership runs on every replica";
  EXPECT_FALSE(b.leading_work.load());
  EXPECT_FALSE(b.mgr->IsLeader());

  // A stops without releasing: B takes over once the lease has expired.
  EXPECT_TRUE(run_a->Stop().has_value());
  EXPECT_FALSE(a.leading_work.load());
  // The lease still names replica-a at this point. B has to let its 2 s run out without a renewal,
  // and tries again about every 100 ms.
  ASSERT_TRUE(Eventually([&] { return b.leading_work.load(); }));
  EXPECT_EQ(LeaseHolder("handover-lock"), "replica-b");
  EXPECT_TRUE(run_b.Stop().has_value());
}

// The stop cancels a renewal in flight on the client's side; the server may
// still apply it after the release has read the lease, and the release's
// write then conflicts: it reads again and releases.
TEST_F(ManagerTest, AReleaseThatMeetsItsOwnLateRenewalStillReleases) {
  // Shared with the hook by value, because the hook stays on the suite's server after this test
  // has returned. The name check in the hook keeps it from touching other tests' leases.
  auto refused = std::make_shared<std::atomic<int>>(0);
  server_->store().AddAdmissionHook([refused](const testing::apiserver::AdmissionRequest& req)
                                        -> std::optional<KubeStatus> {
    if (req.resource != "leases" || req.name != "late-renewal-lock" || std::string(req.operation) != "UPDATE") {
      return std::nullopt;
    }
    // An empty holder marks the release. Renewals carry "late-a" and leave at the first condition
    // without being counted. The first release gets 0 from fetch_add and is refused; the second
    // gets 1 and passes, which leaves the counter at 2.
    if ((*req.object)["spec"].value("holderIdentity", "") != "" || refused->fetch_add(1) > 0) return std::nullopt;
    return KubeStatus{.code = 409,
                      .reason = std::string(kReasonConflict),
                      .message = "Operation cannot be fulfilled on leases.coordination.k8s.io \"late-renewal-lock\": "
                                 "the object has been modified; please apply your changes to the latest version and "
                                 "try again"};
  });
  auto o = BaseOptions();
  o.leader_election = true;
  o.leader_election_id = "late-renewal-lock";
  o.leader_election_namespace = "default";
  o.leader_election_identity = "late-a";
  o.leader_election_release_on_cancel = true;
  // The renew deadline keeps its default of 10 s, so the lease must be longer than that.
  o.lease_duration = seconds(30);
  o.retry_period = milliseconds(100);
  auto m = NewManager(Config(), o);
  ASSERT_TRUE(m.has_value());
  auto run = std::make_unique<Running>(**m);
  ASSERT_TRUE(Eventually([&] { return (*m)->IsLeader(); }));
  EXPECT_TRUE(run->Stop().has_value());
  EXPECT_EQ(refused->load(), 2) << "the release was refused once, then written again";
  EXPECT_EQ(LeaseHolder("late-renewal-lock"), "") << "released";
}

TEST_F(ManagerTest, ReleaseOnCancelHandsOverAtOnceAndLostLeaseStopsTheManager) {
  auto make = [&](const std::string& identity) {
    auto o = BaseOptions();
    o.leader_election = true;
    o.leader_election_id = "release-lock";
    o.leader_election_namespace = "default";
    o.leader_election_identity = identity;
    o.leader_election_release_on_cancel = true;
    o.lease_duration = seconds(30);  // long: only a release lets the other in quickly
    o.renew_deadline = seconds(1);
    o.retry_period = milliseconds(100);
    auto m = NewManager(Config(), o);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  };
  auto a = make("release-a");
  auto b = make("release-b");
  auto run_a = std::make_unique<Running>(*a);
  ASSERT_TRUE(Eventually([&] { return a->IsLeader(); }));
  Running run_b(*b);
  EXPECT_TRUE(run_a->Stop().has_value());
  ASSERT_TRUE(Eventually([&] { return b->IsLeader(); }, seconds(5))) << "released: no need to wait 30 s";

  // Someone else writes the lease: B cannot renew and stops with the loss.
  auto c = kube::client::Client::New(Config(), {.scheme = &scheme_});
  ASSERT_TRUE(c.has_value());
  // B renews about every 100 ms, and a renewal between this read and the update makes the update
  // fail with a conflict. Each try therefore reads the lease afresh until one write gets in
  // between two renewals.
  ASSERT_TRUE(Eventually([&] {
    kube::Unstructured lease(kLease);
    if (!(*c)->Get(Context::Background(), {"default", "release-lock"}, lease)) return false;
    lease.MutableContent()["spec"]["holderIdentity"] = "intruder";
    return (*c)->Update(Context::Background(), lease).has_value();
  }));
  ASSERT_TRUE(Eventually([&] { return run_b.done.load(); }, seconds(10)));
  auto r = run_b.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kLeaderElectionLost)) << r.error().Message();
}

// A leader that finds on waking that its renew deadline has passed (the
// process was paused) stops leading at once, even though nobody took the
// lease: its controllers see it no longer leads before its elector runs,
// and the manager stops with the loss instead of renewing.
TEST_F(ManagerTest, LeaderPastItsRenewDeadlineStopsLeadingAtOnce) {
  auto o = BaseOptions();
  o.leader_election = true;
  o.leader_election_id = "pause-lock";
  o.leader_election_namespace = "default";
  o.leader_election_identity = "paused";
  auto mgr = NewManager(Config(), o);  // 15 s lease, 10 s renew deadline, 2 s retry
  ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
  auto clock = std::make_shared<PausingClock>();
  Running run(**mgr, clock);
  ASSERT_TRUE(Eventually([&] { return (*mgr)->IsLeader(); }));
  // The first renewal after the take (which wrote both times alike) has been
  // sent and stored.
  auto c = kube::client::Client::New(Config(), {.scheme = &scheme_});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(Eventually([&] {
    kube::Unstructured lease(kLease);
    if (!(*c)->Get(Context::Background(), {"default", "pause-lock"}, lease)) return false;
    const auto& spec = lease.Content()["spec"];
    return spec.value("renewTime", "") != spec.value("acquireTime", "");
  }));

  // 11 s is past the 10 s renew deadline but within the 15 s lease. On the server the lease still
  // belongs to this manager, so what ends leadership is the leader's own deadline and not another
  // holder.
  clock->Jump(seconds(11));  // the pause
  // Deliberately not polled: the answer has to be false as soon as the jump returns, whether or
  // not the elector's thread has run since.
  EXPECT_FALSE((*mgr)->IsLeader());
  // The elector's next round, whenever it wakes, ends leadership.
  EXPECT_TRUE(Eventually([&] {
    clock->Jump(seconds(1));
    return run.done.load();
  }));
  EXPECT_FALSE((*mgr)->IsLeader());
  auto r = run.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kLeaderElectionLost)) << r.error().Message();
}

TEST_F(ManagerTest, BuilderWiresForAndWatchesIntoTheManager) {
  runtimetest::FakeCache* cache = nullptr;
  auto o = BaseOptions(&cache);
  o.controller.group_kind_concurrency = {{"Widget.example.com", 3}};
  auto mgr = NewManager(Config(), o);
  ASSERT_TRUE(mgr.has_value());

  std::mutex mu;
  std::vector<Request> seen;
  ReconcileFunc rec([&](const Context&, const Request& req) -> Result<ReconcileResult> {
    // Reconciles run on the controller's workers, up to three at once here, so the list needs the
    // lock.
    std::lock_guard l(mu);
    seen.push_back(req);
    return ReconcileResult{};
  });
  EXPECT_FALSE(ControllerManagedBy(**mgr).Complete(rec).has_value()) << "For or Named is required";
  EXPECT_FALSE(ControllerManagedBy(**mgr)
                   .For(std::make_unique<kube::Unstructured>(kWidget))
                   .Owns(std::make_unique<kube::Unstructured>(kLease))
                   .Complete(rec)
                   .has_value())
      << "Owns needs the owner handler";

  meta::GroupVersionKind owner_kind;
  // OwnerHandler is called during Build with an object of the For kind, which is why owner_kind
  // can be checked before the manager starts. The name "widget" is the lower-cased kind, used
  // because Named was not called.
  auto built = ControllerManagedBy(**mgr)
                   .For(std::make_unique<kube::Unstructured>(kWidget), {GenerationChanged()})
                   .Owns(std::make_unique<kube::Unstructured>(kLease))
                   .OwnerHandler([&](const kube::Object& owner) {
                     owner_kind = owner.GroupVersionKind();
                     return std::make_shared<EnqueueRequestForObject>();
                   })
                   .Build(rec);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ((*built)->Name(), "widget");
  EXPECT_EQ(owner_kind, kWidget);
  EXPECT_EQ(GetRuntimeMetrics().max_concurrent_reconciles.WithLabelValues({"widget"}).Value(), 3);

  Running run(**mgr);
  auto& widgets = cache->InformerFor(kWidget);
  // The controller adds its handler to the informer only once it runs. Waiting for it first makes
  // sure the object added below is delivered to a handler as an event.
  ASSERT_TRUE(widgets.WaitForHandlers(1));
  auto w = std::make_shared<kube::Unstructured>(kWidget);
  w->GetMetadata().namespace_ = "ns";
  w->GetMetadata().name = "w1";
  widgets.Add(w);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !seen.empty();
  }));
  EXPECT_EQ(seen.front(), (Request{"ns", "w1"}));
  EXPECT_TRUE(run.Stop().has_value());
}

TEST_F(ManagerTest, ClientReadsFromTheCacheAndWritesToTheServer) {
  runtimetest::FakeCache* cache = nullptr;
  auto mgr = NewManager(Config(), BaseOptions(&cache));
  ASSERT_TRUE(mgr.has_value());
  const meta::GroupVersionKind cm_kind{"", "v1", "ConfigMap"};
  kube::Unstructured cm(cm_kind);
  cm.GetMetadata().namespace_ = "default";
  cm.GetMetadata().name = "client-test";
  ASSERT_TRUE((*mgr)->GetClient().Create(Context::Background(), cm)) << "writes reach the server";

  kube::Unstructured read(cm_kind);
  EXPECT_TRUE(IsNotFound((*mgr)->GetClient().Get(Context::Background(), {"default", "client-test"}, read).error()))
      << "reads come from the cache, which has not seen it";
  EXPECT_TRUE((*mgr)->GetAPIReader().Get(Context::Background(), {"default", "client-test"}, read))
      << "the API reader is uncached";
  // The copy put into the cache is the one read from the server, so it carries the server's uid.
  // The comparison at the end then shows that the client found this very object through the cache.
  cache->InformerFor(cm_kind).Add(std::make_shared<kube::Unstructured>(read));
  kube::Unstructured cached(cm_kind);
  EXPECT_TRUE((*mgr)->GetClient().Get(Context::Background(), {"default", "client-test"}, cached));
  EXPECT_EQ(cached.GetMetadata().uid, read.GetMetadata().uid);
}

TEST_F(ManagerTest, CacheFactoryBuildsACacheWithAClientOfItsOwn) {
  auto direct = kube::client::Client::New(Config(), {.scheme = &scheme_});
  ASSERT_TRUE(direct) << direct.error().Message();
  const meta::GroupVersionKind ns_kind{"", "v1", "Namespace"};
  const meta::GroupVersionKind cm_kind{"", "v1", "ConfigMap"};
  // Both namespaces get a ConfigMap with the same name, so a cache that ignored its namespace
  // option would list two where one is expected.
  for (const std::string ns : {"factory-a", "factory-b"}) {
    kube::Unstructured n(ns_kind);
    n.GetMetadata().name = ns;
    ASSERT_TRUE((*direct)->Create(Context::Background(), n));
    kube::Unstructured cm(cm_kind);
    cm.GetMetadata().namespace_ = ns;
    cm.GetMetadata().name = "x";
    ASSERT_TRUE((*direct)->Create(Context::Background(), cm));
  }

  auto made = NewCache(Config(), {.scheme = &scheme_, .sync_period = std::chrono::minutes(1), .namespace_ = "factory-a"});
  ASSERT_TRUE(made) << made.error().Message();
  auto [ctx, stop] = WithCancel(Context::Background());
  // The thread borrows the cache and the context, so it has to be joined before either goes away;
  // stop ends Start and join waits for it.
  std::thread runner([&, c = made->get()] { (void)c->Start(ctx); });
  kube::UnstructuredList list({"", "v1", "ConfigMapList"});
  // The cache fills in the background, so a List may fail or come back empty at first; polling
  // covers both.
  ASSERT_TRUE(Eventually([&] {
    auto r = (*made)->List(Context::Background(), list);
    return r && list.Len() > 0;
  }));
  ASSERT_EQ(list.Len(), 1u) << "only the cache's namespace";
  EXPECT_EQ(list.At(0).GetNamespace(), "factory-a");
  stop();
  runner.join();
  EXPECT_FALSE(NewCache(Config(), {}));  // no scheme
}

TEST(SignalHandler, FirstSignalEndsTheContextSecondExits) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, so the
  // child does not inherit a copy of a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells where the child stopped: 1 is the handler's own exit on the second signal,
  // 2 means the first signal did not end the context within 10 s, and 3 means the process lived on
  // past the second.
  EXPECT_EXIT(
      {
        const Context ctx = SetupSignalHandler();
        raise(SIGTERM);
        if (!ctx.WaitFor(seconds(10))) std::_Exit(2);
        raise(SIGINT);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "");
}

// Stop joins the watcher after the cancellation of a signal it was sent, so
// no thread of it runs beside the process's exit.
TEST(SignalHandler, StopJoinsTheWatcherAfterItsCancellation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes by step: 5, the probe thread stayed listed; 2, the setup did not add exactly one
  // thread; 3, the stop returned before the signal's cancellation had run; 4, the watcher was
  // still there afterwards; 0, all held. The signal is raised right before the stop, so the stop
  // has to wait for a cancellation that may not have begun.
  EXPECT_EXIT(
      {
        // A sanitizer's runtime starts a thread of its own at the first
        // thread the process makes: that one comes before the count. A
        // joined thread can still be listed for a moment (its joiner is
        // woken before it leaves the process), so the counts wait for it.
        pid_t joined = 0;
        std::thread([&] { joined = gettid(); }).join();
        const std::string task = "/proc/self/task/" + std::to_string(joined);
        if (!Eventually([&] { return access(task.c_str(), F_OK) != 0; }, seconds(10))) std::_Exit(5);
        const size_t before = ThreadCount();
        const Context ctx = SetupSignalHandler();
        if (ThreadCount() != before + 1) std::_Exit(2);
        raise(SIGTERM);
        StopSignalHandler();
        if (!ctx.Done()) std::_Exit(3);
        if (!Eventually([&] { return ThreadCount() == before; }, seconds(10))) std::_Exit(4);
        StopSignalHandler();  // a second stop changes nothing
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mv::runtime
