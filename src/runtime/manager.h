// Manager owns what the controllers share (scheme, REST mapper, cache,
// client, uncached API reader) and runs every Runnable: it serves metrics and
// the health probes, starts the cache and waits for its sync, starts the
// runnables that need no leadership, runs leader election, and starts the
// rest once elected. Start blocks until its context ends or a runnable fails.
//
//   auto mgr = NewManager(rest_config, std::move(options));
//   if (!mgr) ...
//   (*mgr)->Add(RunnableFunc(...));
//   auto r = (*mgr)->Start(SetupSignalHandler());   // "Unable to run manager" on error
//
// Stopping (the context ends, a runnable returns an error, or leadership is
// lost): the runnables' context ends and the manager waits for them at most
// graceful_shutdown_timeout; then the cache and the servers stop. Start then
// returns the first runnable error, "leader election lost", or the
// grace-period error; runnables that outlived the grace period are joined
// when the manager is destroyed (so the caller should end the process
// without destroying it, when RunnablesRunning says so).
//
// Add and the check registrations may be called from any thread, before or
// after Start; Start is called once. Getters are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/cache.h"
#include "client/client.h"
#include "client/rest_mapper.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/log.h"
#include "kube/client/rest_config.h"
#include "runtime/healthz.h"
#include "runtime/runnable.h"

namespace mv::kube {
class Scheme;
}

namespace mv::runtime {

// What the manager hands its cache factory.
struct CacheOptions {
  const kube::Scheme* scheme = nullptr;
  RESTMapper* mapper = nullptr;
  // Resync period of the informers; nullopt: the cache's own default.
  std::optional<std::chrono::nanoseconds> sync_period;
  // Only this namespace is cached; "": all.
  std::string namespace_;
};

// What the manager hands its client factories.
struct ClientOptions {
  const kube::Scheme* scheme = nullptr;
  // null: the client finds kinds with a mapper of its own.
  RESTMapper* mapper = nullptr;
};

using NewCacheFunc = std::function<Result<std::unique_ptr<Cache>>(const kube::client::RESTConfig&, const CacheOptions&)>;
// The manager's client, reading from `cache` (which outlives it).
using NewClientFunc =
    std::function<Result<std::unique_ptr<Client>>(Cache& cache, const kube::client::RESTConfig&, const ClientOptions&)>;
// A client that talks to the API server directly.
using NewUncachedClientFunc =
    std::function<Result<std::unique_ptr<Client>>(const kube::client::RESTConfig&, const ClientOptions&)>;
using MapperProvider =
    std::function<Result<std::unique_ptr<RESTMapper>>(const kube::client::RESTConfig&)>;

// The controllers' defaults, as NewUnmanaged applies them.
struct ControllerDefaults {
  // "Kind.group" (the kind alone for the core group) -> workers.
  std::map<std::string, int> group_kind_concurrency;
  // 0: 2 minutes.
  std::chrono::nanoseconds cache_sync_timeout{0};
  std::optional<bool> recover_panic;
};

struct Options {
  // Required; borrowed, must outlive the manager.
  const kube::Scheme* scheme = nullptr;

  // Required: the API reader, and the writer under the default client.
  NewUncachedClientFunc new_uncached_client;
  // Required: the shared cache (the entity store's routing cache plugs in here).
  NewCacheFunc new_cache;
  // null: a client that reads from the cache and writes through an
  // uncached client (NewDelegatingClient).
  NewClientFunc new_client;
  // null: the API reader's own mapper.
  MapperProvider mapper_provider;

  // Resync period of the cache; nullopt: the cache's default.
  std::optional<std::chrono::nanoseconds> sync_period;
  std::string cache_namespace;

  // Leader election over a coordination.k8s.io/v1 Lease named
  // leader_election_id in leader_election_namespace (both required when on).
  bool leader_election = false;
  std::string leader_election_id;
  std::string leader_election_namespace;
  // Only "leases" is supported; "" means it.
  std::string leader_election_resource_lock;
  // 0: 15 s, 10 s and 2 s. The lease must outlast the renew deadline, which
  // must outlast 1.2 retry periods.
  std::chrono::nanoseconds lease_duration{0};
  std::chrono::nanoseconds renew_deadline{0};
  std::chrono::nanoseconds retry_period{0};
  // Give the lease up when stopping, so another replica takes over at once.
  bool leader_election_release_on_cancel = false;
  // "": the host name, "_" and a random UUID.
  std::string leader_election_identity;

  // Grace period for the runnables at shutdown; nullopt: 30 s; negative:
  // wait as long as they take.
  std::optional<std::chrono::nanoseconds> graceful_shutdown_timeout;

  ControllerDefaults controller;

  // "host:port" of /metrics; "0": not served. Loopback unless a host is
  // named: "" is "127.0.0.1:8080" and ":port" "127.0.0.1:port"
  // (MetricsBindAddress).
  std::string metrics_bind_address;
  // "host:port" of the health probes; "" or "0": not served.
  std::string health_probe_bind_address;
  // Paths of the probes; "": "/readyz" and "/healthz".
  std::string readiness_endpoint_name;
  std::string liveness_endpoint_name;

  // The manager's logger; controllers derive theirs from it.
  log::Logger logger = log::Log.WithName("controller");
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Takes ownership. A runnable added while the manager runs starts at once
  // (once elected when it needs leadership).
  [[nodiscard]] virtual Result<void> Add(std::unique_ptr<Runnable> runnable) = 0;
  [[nodiscard]] virtual Result<void> AddHealthzCheck(std::string name, Checker check) = 0;
  [[nodiscard]] virtual Result<void> AddReadyzCheck(std::string name, Checker check) = 0;
  [[nodiscard]] virtual Result<void> Start(const Context& ctx) = 0;

  // Reads come from the cache, writes go to the API server.
  virtual Client& GetClient() = 0;
  virtual Cache& GetCache() = 0;
  virtual const kube::Scheme& GetScheme() const = 0;
  virtual RESTMapper& GetRESTMapper() = 0;
  // Reads straight from the API server, without the cache.
  virtual Client& GetAPIReader() = 0;
  virtual const log::Logger& GetLogger() const = 0;
  virtual const ControllerDefaults& GetControllerOptions() const = 0;
  // Addresses as bound once Start has bound them ("" when not served): for
  // tests that bind port 0.
  virtual std::string MetricsAddress() const = 0;
  virtual std::string HealthProbeAddress() const = 0;
  // True while this replica holds the lease (always true once started
  // without leader election).
  virtual bool IsLeader() const = 0;
  // Runnables started and not yet returned: once Start has returned, those
  // that outlived the grace period, which destroying the manager waits for.
  virtual bool RunnablesRunning() const = 0;
};

// The address /metrics binds for a configured one: "" gives
// "127.0.0.1:8080", ":port" the loopback address with that port; "0" and an
// address that names its host stay as they are.
std::string MetricsBindAddress(std::string_view configured);

// Fills defaults, validates, then builds the mapper, the API reader, the
// cache and the client through the factories (their errors are returned).
[[nodiscard]] Result<std::unique_ptr<Manager>> NewManager(const kube::client::RESTConfig& config, Options options);

// A context that ends on the first SIGTERM or SIGINT; a second one ends the
// process at once with status 1. Later calls return the same context.
Context SetupSignalHandler();

// Joins the thread that watches for those signals, once the cancellation of
// one already received has run; from then on they have their default action.
// Call it before returning from main, so that the thread does not run
// beside the process's exit.
void StopSignalHandler();

}  // namespace mv::runtime
