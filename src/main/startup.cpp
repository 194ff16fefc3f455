#include "main/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "bxr-apis/api/register.h"
#include "com/duration.h"
#include "com/http/url.h"
#include "com/json.h"
#include "com/log/log.h"
#include "com/log/options.h"
#include "com/yaml.h"
#include "infra/infrastructure.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/client/rest_config.h"
#include "kube/scheme.h"
#include "main/entity_store.h"
#include "main/manager_config.h"
#include "main/setup.h"
#include "maravels/core/registry.h"
#include "maravels/maravels.h"
#include "packaging/common/conversions.h"
#include "packaging/credmint2/v1alpha1/register.h"
#include "packaging/datapackaging/v1alpha1/register.h"
#include "packaging/packaging/v1alpha1/register.h"
#include "runtime/api_server.h"
#include "runtime/healthz.h"
#include "runtime/manager.h"
#include "setup/setup.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::main {

namespace v1alpha1 = pellix::v1alpha1;

namespace {

// No command-line flag sets what the file sets: the flags are the cluster
// connection and the log's.
constexpr std::string_view kConfigHelp =
    "The controller will load its initial configuration from this file. Omit this flag to use the default "
    "configuration values. No command-line flag overrides a setting of this file.";

// What the process reads besides its flags and the configuration file.
constexpr std::string_view kEnvironmentHelp = R"(Environment:
  TZL_API_TOKEN               refresh token of the TZL platform, read with the entity store enabled;
                              when unset, apiToken of the configuration's tzl section
  TZL_BASIC_AUTH              base64 of user@organisation:password, used when no token is given
  MV_SERVICE_ACCOUNT_CA_FILE  the cluster's CA bundle for the registration's preflight, for a run
                              outside a pod (default: the pod's service account CA)
  KUBECONFIG                  kubeconfig files (":" between them) when --kubeconfig is not given
  KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT
                              else the pod's API server, with the pod's service account
  HOME                        else $HOME/.kube/config
  MV_TEST_*                   settings of the project's tests (shorter waits, the client's
                              throttle, the start-up requests' limit); never set in a deployment)";

// Each request of start-up to the API server has this limit, so that a
// server that takes the connection and never answers ends the start with
// its address instead of holding it for good.
constexpr std::chrono::seconds kStartupRequestTimeout{30};

// The limit of start-up requests: MV_TEST_STARTUP_REQUEST_TIMEOUT when set
// (tests), else kStartupRequestTimeout.
Result<std::chrono::milliseconds> StartupRequestTimeout() {
  const std::string text = RealGetenv(kEnvStartupRequestTimeout);
  if (text.empty()) return std::chrono::milliseconds(kStartupRequestTimeout);
  auto d = ParseDuration(text);
  if (!d || d->ns <= 0) return Err(std::string(kEnvStartupRequestTimeout) + " is not a positive duration: " + text);
  return std::chrono::duration_cast<std::chrono::milliseconds>(d->chrono());
}

// The cluster's CA bundle is the service account's; MV_SERVICE_ACCOUNT_CA_FILE
// names another one for an operator run outside a pod (tests, local runs).
setup::PreflightOptions PreflightOptionsFromEnv() {
  setup::PreflightOptions opts;
  if (std::string file = RealGetenv("MV_SERVICE_ACCOUNT_CA_FILE"); !file.empty()) opts.ca_file = std::move(file);
  return opts;
}

}  // namespace

Result<void> AddToScheme(kube::Scheme& scheme, packaging::common::Conversions& conversions) {
  if (auto r = kube::builtin::AddToScheme(scheme); !r) return r;
  if (auto r = v1alpha1::AddToScheme(scheme); !r) return r;
  if (auto r = packaging::packaging::v1alpha1::AddToScheme(scheme); !r) return r;
  if (auto r = packaging::datapackaging::v1alpha1::AddToScheme(scheme, conversions); !r) return r;
  if (auto r = packaging::credmint2::v1alpha1::AddToScheme(scheme); !r) return r;
  return bxrapis::api::RegisterTypesToScheme(scheme);
}

Result<void> SetDefaults(const Context& ctx, v1alpha1::OperatorConfig& config, runtime::Client& reader) {
  if (!config.cluster_id.empty()) return {};
  kube::builtin::Namespace ns;
  if (auto r = reader.Get(ctx, {.namespace_ = "", .name = "kube-system"}, ns); !r) return r;
  config.cluster_id = ns.metadata.uid;
  log::Log.WithName("main").Info("Set clusterID by kube-system namespace UID", "UID", config.cluster_id);
  return {};
}

Result<std::string> GetClusterName(const Context& ctx, const std::string& cluster_id, runtime::Client& reader,
                                   rde::client::Client* session) {
  if (std::string_view(cluster_id).starts_with(setup::kCAPTZLClusterPrefix)) {
    if (session == nullptr) return std::string(kDefaultClusterName);
    auto entity = session->GetDefinedEntity(ctx, cluster_id);
    if (!entity) return Err(Wrap(entity.error(), "failed to get captzlcluster entity"));
    return entity->Name;
  }
  kube::builtin::ConfigMap cm;
  if (auto r = reader.Get(ctx, {.namespace_ = "kube-system", .name = "kubeadm-config"}, cm); !r) {
    if (!IsNotFound(r.error())) return Err(Wrap(r.error(), "failed to get kubeadm-config"));
  }
  for (const auto& [key, value] : cm.data) {
    auto doc = com::ParseYaml(value);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("clusterName");
    if (it != doc->end() && it->is_string()) return it->template get<std::string>();
  }
  return std::string(kDefaultClusterName);
}

maravels::core::Config DriverConfig(const v1alpha1::OperatorConfig& config) {
  return {
      .provider = config.tzl.provider,
      .image_pull_secret = "tzl-mv-image-creds",
      .registry_creds_secret_export = config.registry_creds_secret,
      .ca_secret = "tzl-mv-ca-key-pair",
      .package_install_service_account = "tzl-mv-package-install",
      .grafana_namespace = config.grafana.namespace_,
      .grafana_folder_path = config.grafana.folder_path,
      .workloads_namespace = config.workloads_namespace,
      .prometheus_username = config.prometheus.username,
      .prometheus_password = config.prometheus.password,
  };
}

int Run(int argc, char** argv) {
  // Shared by the manager, the API reader and every client for the life of
  // the process.
  static kube::Scheme scheme;
  static packaging::common::Conversions conversions;
  if (auto r = AddToScheme(scheme, conversions); !r) {
    std::fprintf(stderr, "maravels-operator: register types: %s\n", r.error().Message().c_str());
    return 1;
  }

  CLI::App app{"The maravels operator"};
  std::string config_file;
  std::string kubeconfig;
  log::Options log_opts;
  app.add_option("--config", config_file, std::string(kConfigHelp));
  app.add_option("--kubeconfig", kubeconfig,
                 "Path of one kubeconfig file (KUBECONFIG takes several, \":\" between them). Only required if "
                 "out-of-cluster.");
  log::BindFlags(app, log_opts);
  app.footer(std::string(kEnvironmentHelp));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help prints and succeeds; a bad option is a failed start like any other.
    return app.exit(e) == 0 ? 0 : 1;
  }
  auto backend = log::NewLogger(log_opts);
  if (!backend) {
    std::fprintf(stderr, "maravels-operator: %s\n", backend.error().Message().c_str());
    return 1;
  }
  log::SetLogger(*backend);
  const log::Logger logger = log::Log.WithName("main");
  // A failed step is the one line that says which and why; where in the
  // program it failed tells an operator nothing more.
  auto fail = [&logger](const Error& err, std::string_view step) {
    logger.ErrorWithoutStack(err, "Unable to " + std::string(step));
    return 1;
  };

  logger.Info("Build info", "version", std::string(kVersion));
  const Context ctx = Context::Background();

  v1alpha1::OperatorConfig config;
  runtime::Options options;
  options.scheme = &scheme;
  options.new_uncached_client = runtime::NewUncachedClient;
  options.new_cache = runtime::NewCache;
  // A stopping leader gives its lease up once its controllers have ended,
  // so that another replica takes over at once instead of after the lease.
  options.leader_election_release_on_cancel = true;
  if (!config_file.empty()) {
    std::vector<std::string> unknown_keys;
    auto loaded = v1alpha1::LoadOperatorConfig(config_file, &unknown_keys);
    // Told before a refusal they may have caused (a misspelt required setting).
    for (const std::string& key : unknown_keys) {
      logger.Warn("Unknown key in the config file, ignored", "file", config_file, "key", key);
    }
    if (!loaded) return fail(loaded.error(), "load the config file");
    config = std::move(*loaded);
    ApplyManagerConfiguration(options, config.manager);
    // Redacted: apiToken, the Prometheus password and the credentials of
    // URLs never reach the log.
    v1alpha1::OperatorConfig redacted = config.Redacted();
    redacted.tzl.client.url = com::http::URLWithoutUserInfo(redacted.tzl.client.url);
    redacted.telemetry.sc_api_url = com::http::URLWithoutUserInfo(redacted.telemetry.sc_api_url);
    auto text = json::Marshal(redacted);
    logger.Info("Loaded config from file", "file", config_file, "config",
                log::RawJson{text ? std::move(*text) : std::string("{}")});
  }

  auto rest = kube::client::GetConfig(kubeconfig);
  if (!rest) {
    logger.ErrorWithoutStack(rest.error(), "Unable to find the cluster connection settings");
    return 1;
  }
  if (const char* qps = std::getenv(kEnvClientQPS); qps != nullptr && *qps != '\0') {
    char* end = nullptr;
    const float value = std::strtof(qps, &end);
    if (end == qps || *end != '\0' || value == 0) {
      logger.ErrorWithoutStack(Error::New(std::string(kEnvClientQPS) + " is not a non-zero number: " + qps),
                   "Unable to find the cluster connection settings");
      return 1;
    }
    rest->qps = value;
  }
  // The reader finds kinds through a discovery mapper of its own, read
  // lazily; an unreachable server shows at the first read, and a silent one
  // when a request's limit is over.
  auto limit = StartupRequestTimeout();
  if (!limit) return fail(limit.error(), "create api reader");
  kube::client::RESTConfig startup_rest = *rest;
  if (startup_rest.timeout.count() == 0) startup_rest.timeout = *limit;
  auto reader = runtime::NewUncachedClient(startup_rest, {.scheme = &scheme});
  if (!reader) return fail(reader.error(), "create api reader");
  if (auto r = SetDefaults(ctx, config, **reader); !r) return fail(r.error(), "set config defaults");

  // Shared by every task and adapter for the life of the process.
  static std::optional<TZLSession> tzl;
  if (config.rde.enabled) {
    tzlclient::SetLogger(log::Log.WithName("tzlclient"));
    auto opened = CreateTZLSession(ctx, config.tzl);
    if (!opened) return fail(opened.error(), "create tzl session");
    tzl = std::move(*opened);
    if (!config.tzl.provider) {
      if (auto r = setup::Preflight(ctx, **reader, config, *tzl->entities, PreflightOptionsFromEnv()); !r) {
        return fail(r.error(), "check preflight");
      }
    }
  } else {
    logger.Info("RDE based CR reconciling is not enabled, fallback to CR In-Cluster mode");
  }
  rde::client::Client* session = tzl ? tzl->entities.get() : nullptr;

  auto cluster_name = GetClusterName(ctx, config.cluster_id, **reader, session);
  if (!cluster_name) return fail(cluster_name.error(), "get cluster name");

  // Shared by the syncer, the adapters and the recovery task for the life of
  // the process.
  static std::unique_ptr<infra::Infrastructure> infrastructure;
  if (config.tzl.provider) {
    auto tracker = infra::Infrastructure::New(
        ctx, {.infra_id = config.infra_id, .system_namespace = config.system_namespace, .cluster_id = config.cluster_id},
        **reader);
    if (!tracker) return fail(tracker.error(), "create infrastructure");
    infrastructure = std::move(*tracker);
  }

  auto factories = NewCacheAndClientFunc(config, *cluster_name, tzl ? tzl->tenant_org_id : "", session,
                                         infrastructure.get(), &maravels::Default(), options.leader_election);
  options.new_cache = std::move(factories.new_cache);
  options.new_client = std::move(factories.new_client);
  options.logger = log::Log.WithName("controller");
  auto mgr = runtime::NewManager(*rest, std::move(options));
  if (!mgr) return fail(mgr.error(), "start manager");
  std::unique_ptr<runtime::Manager> manager = std::move(*mgr);
  // Live reads: a cache's not-found proves nothing of who controls an object.
  if (factories.cluster_records) factories.cluster_records->Bind(manager->GetAPIReader());
  // Read through the cache: a list costs no request per shared name.
  if (factories.holder_records) factories.holder_records->Bind(manager->GetCache(), manager->GetAPIReader());
  // Only the leader writes what the lists decide: a standby's caches, or
  // the caches of one that lost its lease and is stopping, poll all the same.
  if (factories.leadership && options.leader_election) {
    factories.leadership->Follow([m = manager.get()] { return m->IsLeader(); });
  }
  if (factories.upkeep) {
    if (auto r = manager->Add(runtime::RunnableFunc(factories.upkeep)); !r) return fail(r.error(), "add the entity store's upkeep");
  }

  if (auto r = maravels::Register(manager->GetClient(), DriverConfig(config)); !r) {
    return fail(r.error(), "register maravels");
  }
  if (auto r = SetUpRunnables(config, *manager, infrastructure.get(), session, tzl ? tzl->tenant_org_id : "",
                              *cluster_name, *rest);
      !r) {
    return fail(r.error(), "set up runnables");
  }
  // Lives as long as the manager: released with it when runnables outlive it.
  auto reconcilers = std::make_unique<Reconcilers>();
  if (auto r = SetUpReconcilers(config, *manager, maravels::Default(), *reconcilers,
                                session != nullptr ? session->User().ID : std::string(), session,
                                factories.holder_records);
      !r)
    return fail(r.error(), "set up reconcilers");
  if (auto r = manager->AddHealthzCheck("healthz", runtime::Ping()); !r) return fail(r.error(), "set up health check");
  if (auto r = manager->AddReadyzCheck("readyz", runtime::Ping()); !r) return fail(r.error(), "set up ready check");
  if (auto r = manager->AddReadyzCheck("cache-sync", runtime::CacheSynced(manager->GetCache())); !r) {
    return fail(r.error(), "set up ready check");
  }

  logger.Info("starting manager");
  auto run = manager->Start(runtime::SetupSignalHandler());
  runtime::StopSignalHandler();
  if (!run) {
    if (run.error().As<setup::RestartRequested>() != nullptr) {
      // Asked for by the operator itself: the next start runs with what
      // this one put in place.
      logger.Info("Stopped for a restart", "reason", run.error().Message());
    } else {
      fail(run.error(), "run manager");
    }
    // Runnables that outlived the grace period would be joined by the
    // manager's destructor; the process ends instead. Otherwise everything
    // has stopped and is destroyed as after a clean stop: left for the exit,
    // a sanitizer's leak check would report the whole manager and hold the
    // exit up for as long as it takes.
    if (manager->RunnablesRunning()) {
      (void)manager.release();
      (void)reconcilers.release();
    }
    return 1;
  }
  return 0;
}

}  // namespace mv::main
