/*
 * Builds the clients and the cache, then starts and stops what runs on them in a fixed order.
 * NewManager fills defaults and calls Init; Start brings up servers, cache, runnables that need no
 * lease and then, through BecomeLeader, the rest. Each stage has its own task group and cancel
 * function, so Shutdown can end runnables first, then the elector, the cache and the servers. A
 * failing task reports through Fail, which keeps the first error and cancels the context Start
 * waits on. The lock mu_ orders Add, BecomeLeader and Shutdown, so no runnable starts once the
 * stop has begun.
 */
#include "runtime/manager.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "com/log/log.h"
#include "com/task_group.h"
#include "runtime/delegating_client.h"
#include "runtime/http_server.h"
#include "runtime/leader_election.h"
#include "runtime/metrics.h"

namespace mv::runtime {

namespace {

using std::chrono::nanoseconds;

// The three lease defaults stand in for settings that are not positive. Together they meet the
// elector's check: 15s > 10s > 1.2 * 2s = 2.4s.
constexpr auto kDefaultLeaseDuration = std::chrono::seconds(15);
constexpr auto kDefaultRenewDeadline = std::chrono::seconds(10);
constexpr auto kDefaultRetryPeriod = std::chrono::seconds(2);
constexpr auto kDefaultGracefulShutdown = std::chrono::seconds(30);
constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1:8080";

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(std::string_view host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

std::string WithSlash(std::string path) { return path.starts_with('/') ? path : "/" + path; }

// "/readyz" -> "readyz": the name the check replies carry.
std::string EndpointName(const std::string& path) {
  // Trailing slashes are skipped: in "/a/readyz/" the name ends at index 8, the slash before it is
  // at 2, and substr(3, 6) gives "readyz". A path with nothing but slashes comes back unchanged.
  auto pos = path.find_last_not_of('/');
  if (pos == std::string::npos) return path;
  auto start = path.find_last_of('/', pos);
  return path.substr(start == std::string::npos ? 0 : start + 1, pos - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string DurationText(nanoseconds d) {
  return Duration::Nanoseconds(d.count()).String();
}

// The handler keeps a reference to `checks`, which must outlive the server. It passes on what
// follows the route: for "/readyz", a path of "/readyz/ping" gives "/ping". A path shorter than
// the route would make substr throw, so the handler belongs under that same route.
HTTPHandler CheckHandler(const CheckSet& checks, std::string route) {
  return [&checks, route = std::move(route)](const HTTPRequest& req) {
    std::set<std::string> exclude;
    for (auto& v : req.Values("exclude")) exclude.insert(v);
    return checks.Serve(std::string_view(req.path).substr(route.size()), req.Has("verbose"), exclude);
  };
}

// Init must succeed before the getters are used, since they dereference what it sets. Start works
// once; after a stop, Add refuses new runnables.
class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(Options opts)
      : opts_(std::move(opts)),
        logger_(opts_.logger),
        healthz_(EndpointName(opts_.liveness_endpoint_name)),
        readyz_(EndpointName(opts_.readiness_endpoint_name)) {}

  // All stages are cancelled before any is joined. The groups then join in reverse order of
  // declaration: elector, runnables, caches, servers. After Shutdown this cancels a second time,
  // and a cancel function is empty if Start never reached its stage.
  ~ManagerImpl() override {
    // Joins whatever outlived a grace period; the groups are destroyed
    // (joined) before the members their tasks use.
    for (auto* cancel : {&cancel_runnables_, &cancel_elector_, &cancel_caches_, &cancel_servers_}) {
      if (*cancel) (*cancel)();
    }
  }

  Result<void> Init(const kube::client::RESTConfig& config) {
    const ClientOptions copts{.scheme = opts_.scheme, .mapper = nullptr};
    if (opts_.mapper_provider) {
      auto m = opts_.mapper_provider(config);
      if (!m) return Err(Wrap(m.error(), "failed to create RESTMapper"));
      owned_mapper_ = std::move(*m);
      mapper_ = owned_mapper_.get();
    }
    ClientOptions with_mapper = copts;
    with_mapper.mapper = mapper_;
    auto reader = opts_.new_uncached_client(config, with_mapper);
    if (!reader) return Err(Wrap(reader.error(), "failed to create API reader"));
    api_reader_ = std::move(*reader);
    // With no provider, the reader's own mapper serves the cache and the client as well, so
    // api_reader_ must live as long as they do.
    if (mapper_ == nullptr) mapper_ = &api_reader_->rest_mapper();
    with_mapper.mapper = mapper_;

    auto cache = opts_.new_cache(config, CacheOptions{.scheme = opts_.scheme,
                                                      .mapper = mapper_,
                                                      .sync_period = opts_.sync_period,
                                                      .namespace_ = opts_.cache_namespace});
    if (!cache) return Err(cache.error());
    cache_ = std::move(*cache);

    if (opts_.new_client) {
      auto c = opts_.new_client(*cache_, config, with_mapper);
      if (!c) return Err(c.error());
      client_ = std::move(*c);
    } else {
      auto writer = opts_.new_uncached_client(config, with_mapper);
      if (!writer) return Err(writer.error());
      client_ = NewDelegatingClient(*cache_, std::move(*writer));
    }
    return {};
  }

  // Manager
  Result<void> Add(std::unique_ptr<Runnable> runnable) override {
    if (!runnable) return Err("cannot add a nil runnable");
    std::lock_guard l(mu_);
    if (stopping_) return Err("cannot add runnable: the manager is shutting down");
    Runnable* r = runnable.get();
    runnables_.push_back(std::move(runnable));
    // Before Start the runnable is only stored, and one that needs the lease stays stored until
    // BecomeLeader; later additions start at once.
    if (running_phase_ && (!r->NeedLeaderElection() || elected_)) StartRunnableLocked(r);
    return {};
  }

  Result<void> AddHealthzCheck(std::string name, Checker check) override {
    return healthz_.Add(std::move(name), std::move(check));
  }
  Result<void> AddReadyzCheck(std::string name, Checker check) override {
    return readyz_.Add(std::move(name), std::move(check));
  }

  Client& GetClient() override { return *client_; }
  Cache& GetCache() override { return *cache_; }
  const kube::Scheme& GetScheme() const override { return *opts_.scheme; }
  RESTMapper& GetRESTMapper() override { return *mapper_; }
  Client& GetAPIReader() override { return *api_reader_; }
  const log::Logger& GetLogger() const override { return logger_; }
  const ControllerDefaults& GetControllerOptions() const override { return opts_.controller; }
  std::string MetricsAddress() const override {
    std::lock_guard l(mu_);
    return metrics_address_;
  }
  std::string HealthProbeAddress() const override {
    std::lock_guard l(mu_);
    return health_address_;
  }
  // With leader election off there is no elector, and this is true once BecomeLeader has run.
  bool IsLeader() const override {
    std::lock_guard l(mu_);
    // The elector's own view turns false at the renew deadline, before its
    // thread notices: a replica that wakes from a pause reconciles nothing.
    return elected_ && (elector_ == nullptr || elector_->IsLeader());
  }
  bool RunnablesRunning() const override {
    std::lock_guard l(mu_);
    return running_ > 0;
  }

  Result<void> Start(const Context& ctx) override {
    {
      std::lock_guard l(mu_);
      if (started_) return Err("manager already started");
      started_ = true;
    }
    auto [ictx, icancel] = WithCancel(ctx);
    {
      std::lock_guard l(mu_);
      stop_ = icancel;
    }

    // Servers first, so probes answer while the rest starts; they stop last.
    auto [sctx, scancel] = WithCancel(Context::Background());
    cancel_servers_ = scancel;
    servers_ = std::make_unique<com::TaskGroup>(sctx);
    if (auto r = StartServers(); !r) return Shutdown(false, r.error());

    // Not derived from ctx either, so the cache keeps running while runnables finish after a stop.
    auto [cctx, ccancel] = WithCancel(Context::Background());
    cancel_caches_ = ccancel;
    caches_ = std::make_unique<com::TaskGroup>(cctx);
    caches_->Go([this](const Context& c) -> Result<void> {
      auto r = cache_->Start(c);
      if (!r) Fail(Wrap(r.error(), "cache"));
      return {};
    });
    // Waits on ictx, so a cache failure or a stop ends the wait. In that case Shutdown reports the
    // first error, or success when ctx simply ended.
    if (!cache_->WaitForCacheSync(ictx)) {
      if (ctx.Done() || FirstError()) return Shutdown(false, std::nullopt);
      return Shutdown(false, Error::New("failed to wait for caches to sync"));
    }

    // Derived from ictx, so runnables hear of a stop before Shutdown runs. The group must exist
    // before running_phase_ is set, because Add then starts tasks in it.
    auto [rctx, rcancel] = WithCancel(ictx);
    cancel_runnables_ = rcancel;
    runnables_group_ = std::make_unique<com::TaskGroup>(rctx);
    {
      // One lock covers the flag and the loop: a runnable added before it is started by the loop,
      // one added after it is started by Add, and neither happens twice.
      std::lock_guard l(mu_);
      running_phase_ = true;
      for (auto& r : runnables_) {
        if (!r->NeedLeaderElection()) StartRunnableLocked(r.get());
      }
    }
    if (opts_.leader_election) {
      // A failure here finds plain runnables already running; Shutdown then waits for them without
      // a time limit.
      if (auto r = StartLeaderElection(ctx); !r) return Shutdown(false, r.error());
    } else {
      BecomeLeader();
    }

    ictx.Wait();
    return Shutdown(true, std::nullopt);
  }

 private:
  Result<void> StartServers() {
    // "0" turns the metrics server off; an empty value has become the default address in
    // NewManager. The probe server below is off for both "" and "0".
    if (opts_.metrics_bind_address != "0") {
      auto srv = HTTPServer::Listen(opts_.metrics_bind_address);
      if (!srv) return Err(Wrap(srv.error(), "failed to start metrics server"));
      (*srv)->Handle("/metrics", [](const HTTPRequest&) {
        return HTTPReply{200, metrics::WriteText(MetricsRegistry().Gather()),
                         "text/plain; version=0.0.4; charset=utf-8"};
      });
      {
        std::lock_guard l(mu_);
        metrics_address_ = (*srv)->address();
      }
      logger_.Info("Starting metrics server", "bindAddress", (*srv)->address());
      if (!IsLoopback((*srv)->host())) {
        logger_.Info("The metrics server listens beyond the loopback address, as metrics.bindAddress asks: "
                     "whoever reaches it can read the metrics", "bindAddress", (*srv)->address());
      }
      servers_list_.push_back(std::move(*srv));
    }
    if (!opts_.health_probe_bind_address.empty() && opts_.health_probe_bind_address != "0") {
      auto srv = HTTPServer::Listen(opts_.health_probe_bind_address);
      if (!srv) return Err(Wrap(srv.error(), "failed to start health probe server"));
      (*srv)->Handle(opts_.readiness_endpoint_name, CheckHandler(readyz_, opts_.readiness_endpoint_name));
      (*srv)->Handle(opts_.liveness_endpoint_name, CheckHandler(healthz_, opts_.liveness_endpoint_name));
      {
        std::lock_guard l(mu_);
        health_address_ = (*srv)->address();
      }
      logger_.Info("Starting health probe server", "bindAddress", (*srv)->address());
      servers_list_.push_back(std::move(*srv));
    }
    // Serving starts only after both listeners are bound. Tasks hold plain pointers, valid while
    // servers_list_ owns the servers, and a server that fails while running stops the manager
    // through Fail.
    for (auto& srv : servers_list_) {
      HTTPServer* s = srv.get();
      servers_->Go([this, s](const Context& c) -> Result<void> {
        if (auto r = s->Serve(c); !r) Fail(r.error());
        return {};
      });
    }
    return {};
  }

  Result<void> StartLeaderElection(const Context& run_ctx) {
    LeaderElectionConfig cfg{
        .namespace_ = opts_.leader_election_namespace,
        .name = opts_.leader_election_id,
        .identity = opts_.leader_election_identity,
        .lease_duration = opts_.lease_duration,
        .renew_deadline = opts_.renew_deadline,
        .retry_period = opts_.retry_period,
        .release_on_cancel = opts_.leader_election_release_on_cancel,
        .on_started_leading = [this](const Context&) { BecomeLeader(); },
        .on_stopped_leading = [this] {
          // Runs on the elector's thread, so the elector must not be joined while mu_ is held.
          std::lock_guard l(mu_);
          elected_ = false;
        },
        .on_new_leader = {},
        .logger = logger_.WithName("leaderelection"),
    };
    auto elector = LeaderElector::New(*api_reader_, std::move(cfg));
    if (!elector) return Err(Wrap(elector.error(), "failed to create leader elector"));
    {
      std::lock_guard l(mu_);
      elector_ = std::move(*elector);
    }
    // The lease outlives the runnables: it is renewed while they finish and
    // released (when so configured) only once they have ended (Shutdown).
    // It keeps the run context's clock, not its end.
    auto [ectx, ecancel] = WithCancel(WithClockForTest(Context::Background(), run_ctx.clock_ptr()));
    cancel_elector_ = ecancel;
    elector_group_ = std::make_unique<com::TaskGroup>(ectx);
    elector_group_->Go([this](const Context& c) -> Result<void> {
      if (auto r = elector_->Run(c); !r) {
        // Controllers and tasks cannot start twice in one process: the
        // process ends, and its restart campaigns afresh.
        logger_.Error(r.error(), "Leadership lost: stopping every controller and task; the process exits so that "
                                 "its restart campaigns for the lease again");
        Fail(r.error());
      }
      return {};
    });
    return {};
  }

  void BecomeLeader() {
    std::lock_guard l(mu_);
    // The elector is cancelled only after the wait for runnables, so it can win the lease during a
    // stop. Starting tasks then would raise running_ after Shutdown had stopped counting.
    if (stopping_) return;
    elected_ = true;
    for (auto& r : runnables_) {
      if (r->NeedLeaderElection()) StartRunnableLocked(r.get());
    }
  }

  // Needs mu_ held. The count goes up before the task exists, or Shutdown could see 0 while it is
  // still starting.
  void StartRunnableLocked(Runnable* r) {
    ++running_;
    runnables_group_->Go([this, r](const Context& c) -> Result<void> {
      Result<void> res;
      // Turns an exception into an error, so a runnable that throws leads to an orderly stop and
      // running_ is still lowered.
      try {
        res = r->Start(c);
      } catch (const std::exception& e) {
        res = Err(std::string("runnable panicked: ") + e.what());
      } catch (...) {
        res = Err("runnable panicked");
      }
      Finished(res);
      return {};
    });
  }

  void Finished(const Result<void>& res) {
    // Fail locks mu_ itself, so it is called before the lock below. A runnable that returns
    // success leaves the manager running.
    if (!res) Fail(res.error());
    std::lock_guard l(mu_);
    --running_;
    idle_.notify_all();
  }

  void Fail(const Error& err) {
    CancelFunc stop;
    {
      std::lock_guard l(mu_);
      // Later errors are dropped. One that a runnable returns because it was told to stop counts
      // too, if it is the first.
      if (!first_error_) first_error_ = err;
      stop = stop_;
    }
    if (stop) stop();
  }

  std::optional<Error> FirstError() const {
    std::lock_guard l(mu_);
    return first_error_;
  }

  // Stops everything in order and returns the outcome.
  Result<void> Shutdown(bool graceful, std::optional<Error> start_error) {
    std::optional<Error> grace_error;
    {
      std::unique_lock l(mu_);
      stopping_ = true;
    }
    if (cancel_runnables_) cancel_runnables_();
    if (runnables_group_) {
      logger_.Info("Stopping and waiting for runnables");
      const auto timeout = opts_.graceful_shutdown_timeout.value_or(nanoseconds(0));
      std::unique_lock l(mu_);
      // Without `graceful`, or with a negative timeout, this waits without limit, and the comma
      // expression yields true. A timeout of 0 checks once and moves on; 30s gives up after 30s if
      // running_ is still above 0.
      const bool done = timeout.count() < 0 || !graceful
                            ? (idle_.wait(l, [&] { return running_ == 0; }), true)
                            : idle_.wait_for(l, timeout, [&] { return running_ == 0; });
      l.unlock();
      if (done) {
        (void)runnables_group_->Wait();
      } else {
        // What needed the lease may still run: keep it until it expires.
        if (elector_) elector_->KeepLease();
        grace_error = Error::New("failed waiting for all runnables to end within grace period of " +
                                 DurationText(timeout) + ": " + kDeadlineExceeded.Message());
        logger_.Error(*grace_error, "error received after stop sequence was engaged");
      }
    }
    // Run reads the keep flag after this cancel ends the renewal, so KeepLease has to be called
    // above. Cancelling also ends a campaign that has not won.
    if (cancel_elector_) cancel_elector_();
    if (elector_group_) (void)elector_group_->Wait();
    logger_.Info("Stopping and waiting for caches");
    if (cancel_caches_) cancel_caches_();
    if (caches_) (void)caches_->Wait();
    logger_.Info("Stopping and waiting for HTTP servers");
    if (cancel_servers_) cancel_servers_();
    if (servers_) (void)servers_->Wait();
    logger_.Info("Wait completed, proceeding to shutdown the manager");

    // A start-up error wins over a task's failure, and that over an overrun grace period: if one
    // runnable failed and another overstayed, the failure is returned.
    if (start_error) return Err(*start_error);
    if (auto first = FirstError()) return Err(*first);
    if (grace_error) return Err(*grace_error);
    return {};
  }

  // Constant after construction (Init fills the pointers once).
  const Options opts_;
  const log::Logger logger_;
  std::unique_ptr<RESTMapper> owned_mapper_;
  RESTMapper* mapper_ = nullptr;
  std::unique_ptr<Client> api_reader_;
  // Declared before client_, which may refer to it and so is destroyed first.
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<Client> client_;
  CheckSet healthz_;  // does its own locking
  CheckSet readyz_;

  // Written by Start only, before the tasks that read them exist.
  std::vector<std::unique_ptr<HTTPServer>> servers_list_;
  CancelFunc cancel_servers_, cancel_caches_, cancel_runnables_, cancel_elector_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable idle_;
  // Entries are not removed while tasks run, since each task holds a plain pointer to its
  // runnable.
  std::vector<std::unique_ptr<Runnable>> runnables_;
  bool started_ = false;
  bool running_phase_ = false;  // runnables are being started
  bool elected_ = false;
  bool stopping_ = false;
  int running_ = 0;             // runnables (and the elector) not yet returned
  std::optional<Error> first_error_;
  CancelFunc stop_;
  std::string metrics_address_;
  std::string health_address_;
  std::unique_ptr<LeaderElector> elector_;  // set once, by Start

  // Last: destroyed (cancelled and joined) before everything their tasks use.
  std::unique_ptr<com::TaskGroup> servers_;
  std::unique_ptr<com::TaskGroup> caches_;
  std::unique_ptr<com::TaskGroup> runnables_group_;
  std::unique_ptr<com::TaskGroup> elector_group_;
};

}  // namespace

std::string MetricsBindAddress(std::string_view configured) {
  if (configured.empty()) return std::string(kDefaultMetricsAddress);
  if (configured.starts_with(':')) return "127.0.0.1" + std::string(configured);
  return std::string(configured);
}

Result<std::unique_ptr<Manager>> NewManager(const kube::client::RESTConfig& config, Options o) {
  if (o.scheme == nullptr) return Err("manager options: a scheme is required");
  if (!o.new_uncached_client) return Err("manager options: an uncached client factory is required");
  if (!o.new_cache) return Err("manager options: a cache factory is required");
  // Each duration is defaulted on its own; with leader election on, LeaderElector::New checks in
  // Start how they fit together. A lease of 8s with the default 10s deadline passes here and fails
  // there.
  if (o.lease_duration.count() <= 0) o.lease_duration = kDefaultLeaseDuration;
  if (o.renew_deadline.count() <= 0) o.renew_deadline = kDefaultRenewDeadline;
  if (o.retry_period.count() <= 0) o.retry_period = kDefaultRetryPeriod;
  if (!o.leader_election_resource_lock.empty() && o.leader_election_resource_lock != "leases") {
    return Err("leader election resource lock \"" + o.leader_election_resource_lock +
               "\" is not supported; use \"leases\"");
  }
  if (o.leader_election) {
    if (o.leader_election_id.empty()) return Err("LeaderElectionID must be configured");
    if (o.leader_election_namespace.empty()) {
      return Err("unable to find leader election namespace: not running in-cluster, please specify "
                 "LeaderElectionNamespace");
    }
  }
  if (o.leader_election_identity.empty()) o.leader_election_identity = DefaultLeaderElectionIdentity();
  // Only an unset value is replaced: 0 and negative values keep their meaning in Shutdown.
  if (!o.graceful_shutdown_timeout) o.graceful_shutdown_timeout = kDefaultGracefulShutdown;
  o.metrics_bind_address = MetricsBindAddress(o.metrics_bind_address);
  o.readiness_endpoint_name = WithSlash(o.readiness_endpoint_name.empty() ? "readyz" : o.readiness_endpoint_name);
  o.liveness_endpoint_name = WithSlash(o.liveness_endpoint_name.empty() ? "healthz" : o.liveness_endpoint_name);
  if (o.controller.cache_sync_timeout.count() <= 0) o.controller.cache_sync_timeout = std::chrono::minutes(2);
  auto mgr = std::make_unique<ManagerImpl>(std::move(o));
  if (auto r = mgr->Init(config); !r) return Err(r.error());
  return std::unique_ptr<Manager>(std::move(mgr));
}

}  // namespace mv::runtime
