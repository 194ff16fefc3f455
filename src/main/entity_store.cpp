/*
 * Logs in to the tzl service and builds the factories through which a manager's cache and client
 * reach entities kept there as Kubernetes-style objects. CreateTZLSession turns config and
 * credentials into a session, a tenant org id and an entity client, the inputs
 * NewCacheAndClientFunc needs to build one Adapters object shared by the closures it returns.
 * Kinds in the operator's own API group go through their adapter; other groups go to the default
 * cache or client. With a null session no adapters are built and the group list stays empty, so
 * the default side serves everything.
 */
#include "main/entity_store.h"

#include <cstdlib>

#include "apis/pellix/v1alpha1/group_version.h"
#include "client/errors.h"
#include "com/base64.h"
#include "com/log/log.h"
#include "com/strconv.h"
#include "controllers/sanitize.h"
#include "delegating/delegating.h"
#include "infra/infrastructure.h"
#include "informer/cache/informer_cache.h"
#include "maravels/legacy/solution.h"
#include "main/setup.h"
#include "notification/users_cache.h"
#include "rde/adapter/adapter.h"
#include "rde/adapter/mvarchivedcluster/mvarchivedcluster.h"
#include "rde/adapter/mvbackup/mvbackup.h"
#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"
#include "rde/adapter/mvbackupschedule/mvbackupschedule.h"
#include "rde/adapter/mvcluster/mvcluster.h"
#include "rde/adapter/mvconfig/mvconfig.h"
#include "rde/adapter/mvinfrastructurepolicy/mvinfrastructurepolicy.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/adapter/mvlogbundle/mvlogbundle.h"
#include "rde/adapter/mvmetricstarget/mvmetricstarget.h"
#include "rde/adapter/mvorgconfig/mvorgconfig.h"
#include "rde/adapter/mvprovisioning/mvprovisioning.h"
#include "rde/adapter/mvrestore/mvrestore.h"
#include "rde/adapter/mvstoragelocation/mvstoragelocation.h"
#include "rde/adapter/shape/leadership.h"
#include "rde/adapter/shape/shape.h"
#include "rde/adapter/watcher/watcher.h"
#include "runtime/api_server.h"
#include "runtime/delegating_client.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::main {

namespace v1alpha1 = pellix::v1alpha1;

// Maps an unset variable to an empty string, since building a std::string from a null pointer is
// undefined. Callers therefore cannot tell unset from empty, and CreateTZLSession treats both as
// absent.
std::string RealGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Works in three steps: build the client, log in by token or else by basic auth, then check the
// org the session landed in against the configured role. The org check decides tenant_org_id: the
// looked-up org for a system login in the tenant role, the session's own org for a tenant login,
// and left unset in the provider role.
Result<TZLSession> CreateTZLSession(const Context& ctx, const v1alpha1::TZLConfig& tzl, const Getenv& getenv) {
  const log::Logger logger = log::Log.WithName("main");
  tzlclient::Config cfg{
      .URL = tzl.client.url,
      .Insecure = tzl.client.insecure,
      .CABundle = std::string(tzl.client.ca_bundle.begin(), tzl.client.ca_bundle.end()),
      .Timeout = tzl.client.timeout,
      .TokenExpiration = tzl.client.token_expiration,
      .APIVersion = tzl.client.api_version,
      .ExcludeAlphaVersion = tzl.client.exclude_alpha_version,
  };
  auto client = tzlclient::New(std::move(cfg));
  if (!client) return Err(client.error());
  TZLSession out;
  out.client = std::move(*client);

  // The environment wins over the config file, and a token from either place wins over
  // TZL_BASIC_AUTH, which is then not even read.
  std::string token = getenv("TZL_API_TOKEN");
  if (token.empty()) token = tzl.api_token;
  // A placeholder, as Result needs a value or an error from the start. Each path below either
  // assigns it or returns, so this text does not reach the caller.
  Result<std::unique_ptr<tzlclient::Session>> session = Err("no login");
  if (!token.empty()) {
    if (tzl.provider) {
      session = out.client->LoginOAuth(ctx, token, "system");
    } else {
      // In the tenant role the token may belong to the tenant or to the system org, and only
      // trying tells which. If both logins fail, the caller gets the second error and the first is
      // only logged.
      session = out.client->LoginOAuth(ctx, token, tzl.org);
      if (!session) {
        logger.Info("Could not to login as tenant, try to login as provider", "err", session.error(), "org", tzl.org);
        session = out.client->LoginOAuth(ctx, token, "system");
      }
    }
  } else {
    const std::string basic = getenv("TZL_BASIC_AUTH");
    if (basic.empty()) {
      return Err("env TZL_API_TOKEN or TZL_BASIC_AUTH is required (or tzl.apiToken in the config file)");
    }
    auto decoded = com::Base64Decode(basic);
    // The value is a secret: the error names the variable, never the text.
    if (!decoded) return Err(Wrap(decoded.error(), "env TZL_BASIC_AUTH"));
    // The first colon ends the user part, so a password may contain colons but a user may not.
    // Decoded text "ann@acme:p:w" gives user "ann", org "acme" and password "p:w".
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Err("invalid basic auth string");
    const std::string user = decoded->substr(0, colon);
    const size_t at = user.find('@');
    if (at == std::string::npos) return Err("user without org name");
    session = out.client->Login(ctx, user.substr(0, at), decoded->substr(colon + 1), user.substr(at + 1));
  }
  if (!session) return Err(session.error());
  out.session = std::move(*session);

  const tzlclient::Reference org = out.session->Org();
  // Judges by the org the session reports, not by the one asked for, because the fallback above
  // may have logged in to system. The name is compared without regard to case.
  if (com::EqualFold(org.Name, "system")) {
    if (!tzl.provider) {
      // A tenant needs a real org to act in. Were tzl.org "system" let through, the lookup below
      // would scope the session to the system org itself.
      if (com::EqualFold(tzl.org, "system")) return Err("not support login with system org");
      auto orgs = out.session->ListOrgs(ctx, {{"name", tzl.org}});
      if (!orgs || orgs->empty()) return Err("failed to find org " + tzl.org);
      out.tenant_org_id = orgs->front().ID;
      // From here the system login acts in the tenant's context. It comes before the entity client
      // is made, so that client is built on a session already scoped.
      out.session->UseTenantContext(out.tenant_org_id);
      logger.Info("System user logged in tzl with tenant org context", "orgName", tzl.org, "orgID",
                  out.tenant_org_id);
    }
  } else {
    // The opposite mismatch: the provider role needs the system org, and a basic auth login can
    // land elsewhere because its org comes from the credential.
    if (tzl.provider) return Err("not allowed to run in provider mode");
    out.tenant_org_id = org.ID;
  }
  // The entity client is built on the session object that out.session owns. Returning out moves
  // the owning pointer, not the session, so the client's view of it stays valid; it must not
  // outlive that session.
  out.entities = rde::client::NewSessionClient(*out.session);
  logger.Info("Created tzl session", "tenantOrgID", out.tenant_org_id);
  // Comes after the last error return, so a rejected login does not reach the global user cache.
  notification::InitGlobalUserCache(*out.session);
  return out;
}

namespace {

// The kinds' adapters, built once and shared by the cache and the client.
class Adapters final : public rde::adapter::ClientFactory {
 public:
  // Builds the adapters in stages: create them, attach record sources while the concrete types are
  // still at hand, move them into by_kind_, then hand leadership and the holder store to those
  // derived from shape::Base. The infrastructure and drivers pointers are captured by callbacks
  // and not owned, so both must outlive this object.
  Adapters(const v1alpha1::OperatorConfig& config, const std::string& cluster_name, const std::string& tenant_org_id,
           rde::client::Client* session, infra::Infrastructure* infrastructure,
           std::shared_ptr<const rde::adapter::shape::ClusterRecords> records,
           std::shared_ptr<rde::adapter::shape::HolderStore> holders, const maravels::core::Registry* drivers,
           bool leader_election)
      : leadership_(std::make_shared<rde::adapter::shape::Leadership>()) {
    // A standby until the manager says otherwise (CacheAndClient::leadership).
    if (leader_election) leadership_->Follow([] { return false; });
    // Without a session by_kind_ and shaped_ stay empty: For then fails for any kind and Upkeep
    // has nothing to sweep. leadership_ exists all the same, so leadership() is never null.
    if (session == nullptr) return;
    const auto& rde = config.rde;
    // The provider role's scope; unset in the tenant role.
    rde::adapter::shape::InfraIDFunc infra_id;
    // Wrapped in a function so that ID() is asked at the time of use, not once during
    // construction. Whether the function is set also serves as the role test further down.
    if (infrastructure != nullptr) infra_id = [infrastructure] { return infrastructure->ID(); };
    const std::string& workloads = config.workloads_namespace;
    // Kept in a local instead of going straight into by_kind_, because SetNameRecords is called on
    // the concrete type below. Kinds that get no records here, such as MVProvisioning, are stored
    // at once.
    auto instances = rde::adapter::mvinstance::New(config.cluster_id, cluster_name, *session,
                                                   rde.WatchInterval("MVInstance"), workloads, infra_id);
    by_kind_.emplace_back(v1alpha1::MVProvisioningGVK,
                          rde::adapter::mvprovisioning::New(config.cluster_id, tenant_org_id, *session,
                                                            rde.WatchInterval("MVProvisioning"),
                                                            config.system_namespace));
    auto configs = rde::adapter::mvconfig::New(*session, rde.WatchInterval("MVConfig"), controllers::Sanitize);
    by_kind_.emplace_back(v1alpha1::MVClusterGVK, rde::adapter::mvcluster::New(config.cluster_id, *session));
    auto orgconfigs = rde::adapter::mvorgconfig::New(*session, rde.WatchInterval("MVOrgConfig"), infra_id,
                                                     config.system_namespace, config.cluster_id);
    auto locations = rde::adapter::mvbackuplocation::New(*session, rde.WatchInterval("MVBackupLocation"));
    auto schedules = rde::adapter::mvbackupschedule::New(config.cluster_id, workloads,
                                                         rde.WatchInterval("MVBackupSchedule"), *session);
    auto backups = rde::adapter::mvbackup::New(config.cluster_id, cluster_name, workloads,
                                               rde.WatchInterval("MVBackup"), *session);
    auto restores =
        rde::adapter::mvrestore::New(config.cluster_id, workloads, rde.WatchInterval("MVRestore"), *session);
    // The provider role's kinds; without a tracker (the tenant role) their
    // lists are empty.
    auto archives = rde::adapter::mvarchivedcluster::New(*session, rde.WatchInterval("MVArchivedCluster"), infra_id);
    auto bundles = rde::adapter::mvlogbundle::New(infra_id, rde.WatchInterval("MVLogBundle"), *session);
    auto targets = rde::adapter::mvmetricstarget::New(infra_id, rde.WatchInterval("MVMetricsTarget"), *session);
    // Who holds a name several entities share rests on the cluster objects
    // the operator made for it (tenant role: in the workloads namespace;
    // provider role: in the organisation's), and who holds an organisation's
    // settings of a type on the objects its driver writes from them, and
    // who holds an artifact on the objects the configuration controller
    // writes in the system namespace.
    if (records != nullptr && drivers != nullptr) {
      namespace a = rde::adapter;
      configs->SetArtifactRecords(records, a::mvconfig::ArtifactObjects(*drivers, config.system_namespace));
      // A type with no driver yields an empty list, so it has no objects to rest a claim on. The
      // driver is looked up at each call through the registry pointer.
      orgconfigs->SetTypeRecords(records, [drivers](const std::string& type, const std::string&) {
        const maravels::legacy::Solution* d = maravels::legacy::Find(*drivers, type);
        return d != nullptr ? d->DataObjects() : std::vector<kube::Unstructured>{};
      });
      // In the provider role the namespace is passed as empty, since the instances' objects sit in
      // the organisation's namespace and not in a single workloads namespace.
      instances->SetNameRecords(records, a::mvinstance::NamedObjects(*drivers, infra_id ? "" : workloads));
      locations->SetNameRecords(records, a::mvbackuplocation::NamedObjects(*drivers, workloads));
      schedules->SetNameRecords(records, a::mvbackupschedule::NamedObjects(*drivers, workloads));
      backups->SetNameRecords(records, a::mvbackup::NamedObjects(*drivers, workloads));
      restores->SetNameRecords(records, a::mvrestore::NamedObjects(*drivers, workloads));
      archives->SetNameRecords(records, a::mvarchivedcluster::NamedObjects(*drivers));
      bundles->SetNameRecords(records, a::mvlogbundle::NamedObjects());
      targets->SetNameRecords(records, a::mvmetricstarget::NamedObjects());
    }
    // The locals are empty after these moves, so any call on a concrete adapter type has to come
    // before this point.
    by_kind_.emplace_back(v1alpha1::MVConfigGVK, std::move(configs));
    by_kind_.emplace_back(v1alpha1::MVOrgConfigGVK, std::move(orgconfigs));
    by_kind_.emplace_back(v1alpha1::MVInstanceGVK, std::move(instances));
    by_kind_.emplace_back(v1alpha1::MVBackupLocationGVK, std::move(locations));
    by_kind_.emplace_back(v1alpha1::MVBackupScheduleGVK, std::move(schedules));
    by_kind_.emplace_back(v1alpha1::MVBackupGVK, std::move(backups));
    by_kind_.emplace_back(v1alpha1::MVRestoreGVK, std::move(restores));
    by_kind_.emplace_back(v1alpha1::MVArchivedClusterGVK, std::move(archives));
    by_kind_.emplace_back(v1alpha1::MVInfrastructurePolicyGVK,
                          rde::adapter::mvinfrastructurepolicy::New(
                              *session, rde.WatchInterval("MVInfrastructurePolicy"), infra_id));
    by_kind_.emplace_back(v1alpha1::MVStorageLocationGVK,
                          rde::adapter::mvstoragelocation::New(*session, rde.WatchInterval("MVStorageLocation"), infra_id));
    by_kind_.emplace_back(v1alpha1::MVLogBundleGVK, std::move(bundles));
    by_kind_.emplace_back(v1alpha1::MVMetricsTargetGVK, std::move(targets));
    // Only the leader writes records: a standby's lists give out what the
    // records say and hold the rest back.
    std::shared_ptr<rde::adapter::shape::HolderStore> gated;
    // The wrapper shares leadership_ with the adapters, so a change of leader takes effect without
    // rebuilding anything.
    if (holders) gated = std::make_shared<rde::adapter::shape::LeaderOnlyStore>(holders, leadership_);
    // Has to run after the last emplace_back, or a later adapter would miss its leadership and its
    // place in shaped_. Adapters not derived from shape::Base are skipped, and For still finds
    // them.
    for (const auto& [kind, adapter] : by_kind_) {
      if (auto* shaped = dynamic_cast<rde::adapter::shape::Base*>(adapter.get())) {
        shaped->SetLeadership(leadership_);
        if (gated) shaped->SetHolders(gated);
        shaped_.push_back(shaped);
      }
    }
    // An unset or empty variable keeps the default, and so does a negative duration. Zero is
    // accepted and passed on.
    if (const char* every = std::getenv(kEnvLeftoverInterval); every != nullptr && *every != '\0') {
      // Test-only, so a value that does not parse leaves the default.
      if (auto d = ParseDuration(every); d && d->ns >= 0) {
        for (const auto& [kind, adapter] : by_kind_) {
          if (auto* shaped = dynamic_cast<rde::adapter::shape::Base*>(adapter.get())) shaped->SetLeftoverIntervalForTest(*d);
        }
      }
    }
  }

  // rde::adapter::ClientFactory
  Result<std::shared_ptr<rde::adapter::Client>> For(const meta::GroupVersionKind& gvk) override {
    // Matches group, version and kind together, so a known kind under another version is not
    // found. A linear scan will do for such a short list.
    for (const auto& [kind, adapter] : by_kind_) {
      if (kind == gvk) return adapter;
    }
    // The same error type a REST mapper gives for an unknown kind, so callers can handle both
    // alike.
    return Err(runtime::NewNoKindMatchError(gvk.group, gvk.kind, {gvk.version}));
  }

  const std::shared_ptr<rde::adapter::shape::Leadership>& leadership() const { return leadership_; }

  // CacheAndClient::upkeep.
  Result<void> Upkeep(const Context& ctx) {
    // Tells each shaped adapter of the election before the first sweep of any of them, so it must
    // be run only once this process leads.
    for (auto* a : shaped_) a->Elected();
    // Each sweep costs at most a few requests per kind; once a second
    // spreads the look-ups of a poll's gone holders over the check
    // interval.
    do {
      // The wait comes after the sweep, so one round runs even if the context is already done. The
      // loop ends when WaitFor reports true, and that counts as success, not as an error.
      for (auto* a : shaped_) a->Sweep(ctx);
    } while (!ctx.WaitFor(std::chrono::seconds(1)));
    return {};
  }

 private:
  const std::shared_ptr<rde::adapter::shape::Leadership> leadership_;
  std::vector<std::pair<meta::GroupVersionKind, std::shared_ptr<rde::adapter::Client>>> by_kind_;
  // Plain pointers into objects that by_kind_ owns. They stay valid when that vector grows,
  // because the adapters live on the heap, but removing an entry there would leave one dangling
  // here.
  std::vector<rde::adapter::shape::Base*> shaped_;  // of by_kind_
};

// Gives the informer's store the same keys as the watcher's ObjectKey. If the two differed, an
// object could be stored under one key and looked up under another.
Result<std::string> storeKey(const kube::Object& obj) { return rde::adapter::watcher::ObjectKey(obj); }

}  // namespace

// Builds the shared state at once but leaves the cache and client to closures that the caller runs
// later. Each closure holds a shared_ptr to the Adapters, so it lives as long as any of them. The
// session, infrastructure and drivers are passed as plain pointers and stay the caller's to keep
// alive.
CacheAndClient NewCacheAndClientFunc(const v1alpha1::OperatorConfig& config, const std::string& cluster_name,
                                     const std::string& tenant_org_id, rde::client::Client* session,
                                     infra::Infrastructure* infrastructure, const maravels::core::Registry* drivers,
                                     bool leader_election) {
  std::shared_ptr<rde::adapter::shape::ClusterRecords> records;
  // Cluster records are matched against objects the drivers name, so both are needed. Holder
  // records below need only a session. Either pointer may thus be null in the result.
  if (session != nullptr && drivers != nullptr) records = std::make_shared<rde::adapter::shape::ClusterRecords>();
  std::shared_ptr<rde::adapter::shape::HolderRecords> holders;
  if (session != nullptr) holders = std::make_shared<rde::adapter::shape::HolderRecords>(config.system_namespace);
  auto adapters = std::make_shared<Adapters>(config, cluster_name, tenant_org_id, session, infrastructure, records,
                                             holders, drivers, leader_election);
  std::vector<std::string> groups;
  // This list is what steers the routing in both closures: empty means nothing goes to the
  // adapters.
  if (session != nullptr) groups.push_back(v1alpha1::GroupVersion.group);
  const std::optional<meta::Duration> sync_period = config.manager.sync_period;

  CacheAndClient out;
  out.cluster_records = records;
  out.holder_records = holders;
  out.leadership = adapters->leadership();
  // Left unset without a session, so a caller has to test upkeep before calling it.
  if (session != nullptr) out.upkeep = [adapters](const Context& ctx) { return adapters->Upkeep(ctx); };
  out.new_cache = [adapters, groups, sync_period](const kube::client::RESTConfig& rest,
                                                  const runtime::CacheOptions& opts)
      -> Result<std::unique_ptr<runtime::Cache>> {
    auto default_cache = runtime::NewCache(rest, opts);
    if (!default_cache) return Err(Wrap(default_cache.error(), "failed to create default cache"));
    // A session without a sync period is refused here, when the cache is built. With no session
    // the period may be missing, and the resync option below is then left out.
    if (!groups.empty() && !sync_period) return Err("the entity store needs syncPeriod: its caches resync on it");
    auto lister_watchers = std::make_shared<informer::cache::ClientFactoryFunc>(
        [adapters](const meta::GroupVersionKind& gvk) -> Result<std::shared_ptr<informer::cache::ListerWatcher>> {
          // Asked per kind, so an unknown kind fails with For's no-match error when its informer
          // is wanted, not when the cache is made.
          auto a = adapters->For(gvk);
          if (!a) return Err(a.error());
          // Only the pointer type changes: the informer and the client facade use the same adapter
          // object, and with it the same holder and leadership state.
          return std::shared_ptr<informer::cache::ListerWatcher>(std::move(*a));
        });
    std::vector<informer::cache::Option> informer_opts{informer::cache::WithKeyFunc(storeKey)};
    if (sync_period) informer_opts.push_back(informer::cache::WithResyncPeriod(sync_period->chrono()));
    auto rde_cache = informer::cache::NewInformerCache(
        lister_watchers, {informer::cache::WithCacheLogger(log::Log.WithName("informer")),
                          informer::cache::WithInformerOptions(std::move(informer_opts))});
    if (!opts.scheme) return Err("cache options: a scheme is required");
    return delegating::NewCache(*opts.scheme, std::move(*default_cache), std::move(rde_cache), groups);
  };
  out.new_client = [adapters, groups](runtime::Cache& cache, const kube::client::RESTConfig& rest,
                                      const runtime::ClientOptions& opts) -> Result<std::unique_ptr<runtime::Client>> {
    auto default_client = runtime::NewUncachedClient(rest, opts);
    if (!default_client) return Err(default_client.error());
    if (!opts.scheme) return Err("client options: a scheme is required");
    // The fallback mapper belongs to the default client, which is moved into the routing client
    // below. Only the owning pointer moves, so this reference stays good as long as the routing
    // client keeps the default client alive.
    runtime::RESTMapper& mapper = opts.mapper ? *opts.mapper : (*default_client)->rest_mapper();
    auto facade = rde::adapter::NewClient(adapters, *opts.scheme, mapper);
    auto routing =
        delegating::NewClient(*opts.scheme, mapper, std::move(*default_client), std::move(facade), groups);
    // Two layers: this one joins the cache with the routing client, which in turn picks the facade
    // or the default client by group. The cache is taken by reference and is not owned here.
    return runtime::NewDelegatingClient(cache, std::move(routing));
  };
  return out;
}

}  // namespace mv::main
