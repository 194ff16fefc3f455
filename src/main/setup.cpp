/*
 * Wires the operator's background tasks and controllers into a runtime manager. What is added
 * depends on the role and on whether an entity-store session and an infrastructure tracker are
 * given. Both set-up functions stop at the first registration that fails and return an error
 * naming the task or controller, leaving the earlier ones registered. Environment variables that
 * shorten or lengthen waits are read during set-up, so changing them later has no effect on
 * running tasks.
 */
#include "main/setup.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "com/duration.h"
#include "com/log/log.h"
#include "controllers/bxrcontrollers/archive_waits.h"
#include "controllers/bxrcontrollers/dynamic_reconciler.h"
#include "controllers/bxrcontrollers/publishing.h"
#include "controllers/commoncontrollers/mvcluster_controller.h"
#include "controllers/commoncontrollers/mvconfig_controller.h"
#include "controllers/commoncontrollers/mvprovisioning_controller.h"
#include "controllers/legacycontrollers/mvbackup_controller.h"
#include "controllers/legacycontrollers/mvbackupschedule_controller.h"
#include "controllers/legacycontrollers/mvbackuplocation_controller.h"
#include "controllers/legacycontrollers/mvinstance_controller.h"
#include "controllers/legacycontrollers/mvorgconfig_controller.h"
#include "controllers/legacycontrollers/mvrestore_controller.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "infra/infrastructure.h"
#include "main/startup.h"
#include "metering/metering.h"
#include "notification/recipients.h"
#include "rde/adapter/shape/tables.h"
#include "rde/adapter/steps.h"
#include "recovery/recovery.h"
#include "runtime/runnable.h"
#include "setup/setup.h"
#include "telemetry/telemetry.h"

namespace mv::main {

namespace cc = controllers::commoncontrollers;
namespace lc = controllers::legacycontrollers;
namespace rm = controllers::resourcemanager;
namespace bxrcontrollers = controllers::bxrcontrollers;

namespace {

// A test-only duration setting: nullopt when `env` is unset or empty;
// "<what>: <env> is not a positive duration: <text>" when it is no positive
// Go duration.
Result<std::optional<Duration>> PositiveTestDuration(const char* env, std::string_view what) {
  // The result has two layers: the outer one fails on bad text, the inner one is empty when
  // nothing was set. Callers therefore test `!x` first and then `*x` before they override a
  // default.
  const char* text = std::getenv(env);
  if (text == nullptr || *text == '\0') return std::optional<Duration>{};
  auto d = ParseDuration(text);
  // Text that parses can still be refused: "0s" and "-5s" are errors, "5s" is not.
  if (!d || d->ns <= 0) {
    return Err(std::string(what) + ": " + env + " is not a positive duration: " + text);
  }
  return std::optional<Duration>(*d);
}

}  // namespace

// Wraps `fn` so that an exception is logged with `message` and the task then ends as if it had
// succeeded, which keeps one faulty task from stopping the manager. Nothing here starts it again.
// An error that `fn` returns, as opposed to throws, is passed on unchanged.
std::unique_ptr<runtime::Runnable> GuardedTask(std::string message, std::function<Result<void>(const Context&)> fn) {
  return runtime::RunnableFunc([message = std::move(message), fn = std::move(fn)](const Context& ctx) -> Result<void> {
    try {
      return fn(ctx);
    } catch (const std::exception& e) {
      log::Log.WithName("main").Error(Error::New(e.what()), message);
    } catch (...) {
      // Catches thrown values that do not derive from std::exception, which would otherwise escape
      // the guard.
      log::Log.WithName("main").Error(Error::New("unknown fault"), message);
    }
    return {};
  });
}

// A null `infrastructure` or `session` leaves out the tasks that depend on it. The task lambdas
// copy the configuration and strings they use, but hold `mgr` by reference and `session` and
// `infrastructure` as plain pointers, so these three must outlive the running tasks.
Result<void> SetUpRunnables(const pellix::v1alpha1::OperatorConfig& config, runtime::Manager& mgr,
                            infra::Infrastructure* infrastructure, rde::client::Client* session,
                            const std::string& tenant_org_id, const std::string& cluster_name,
                            const kube::client::RESTConfig& rest_config) {
  // Tasks, in order: infrastructure syncer (provider role), cluster-entity
  // clean-up, cluster registration, metering, telemetry (entity store),
  // then as they land alert synchroniser, recovery, notification sync
  // (entity store and provider role).
  auto add = [&mgr](const char* name, std::unique_ptr<runtime::Runnable> task) -> Result<void> {
    // The task's name goes in front of the manager's own error, so a failed start tells which task
    // was refused.
    if (auto r = mgr.Add(std::move(task)); !r) return Err(Wrap(r.error(), std::string("unable to add runnable ") + name));
    return {};
  };
  if (infrastructure != nullptr) {
    auto every = PositiveTestDuration(kEnvInfraSyncInterval, "unable to add runnable Infrastructure.RunSyncer");
    if (!every) return Err(every.error());
    // Set before the syncer is added, so the interval cannot change under a running syncer.
    if (*every) infrastructure->SetSyncIntervalForTest(**every);
    // This block depends on the tracker alone, so `session` may be null here and is passed on as
    // it is. The manager's client is fetched when the task runs, not during set-up.
    auto syncer = GuardedTask("Infrastructure.RunSyncer panic recovered", [infrastructure, session, &mgr](const Context& ctx) {
      return infrastructure->RunSyncer(ctx, mgr.GetClient(), session);
    });
    if (auto r = add("Infrastructure.RunSyncer", std::move(syncer)); !r) return r;
  }
  if (session != nullptr) {
    // One-shot and unguarded: an error stops the manager (the registration's
    // does on purpose, so that the process restarts with its entity).
    if (auto r = add("setup.ConfigCAPTZLCluster", runtime::RunnableFunc([config, session](const Context& ctx) {
                       return setup::ConfigCAPTZLCluster(ctx, config, *session);
                     }));
        !r) {
      return r;
    }
    if (auto r = add("setup.SyncMVCluster",
                     runtime::RunnableFunc([id = config.cluster_id, cluster_name, session, tenant_org_id](const Context& ctx) {
                       return setup::SyncMVCluster(ctx, id, cluster_name, *session, tenant_org_id);
                     }));
        !r) {
      return r;
    }
    auto metering = GuardedTask("metering.Run panic recovered", [config, session, infrastructure, rest_config,
                                                                 &mgr](const Context& ctx) {
      metering::Config mc{.cluster_id = config.cluster_id,
                          .k8s_client = &mgr.GetClient(),
                          .rde_client = session,
                          .kube_config = rest_config,
                          .target_ns = config.workloads_namespace,
                          .interval = config.metering.interval,
                          .retention_limit = config.metering.retention_limit,
                          .provider = config.tzl.provider};
      // Given as a callback, so the ID is asked for while metering runs instead of being fixed at
      // this point. Without a tracker the callback is left unset.
      if (infrastructure != nullptr) mc.infra_id = [infrastructure] { return infrastructure->ID(); };
      return metering::Run(ctx, std::move(mc));
    });
    if (auto r = add("metering.Run", std::move(metering)); !r) return r;
    auto telemetry = GuardedTask("telemetry.Run panic recovered", [config, session, infrastructure,
                                                                   tenant_org_id](const Context& ctx) {
      telemetry::Config tc{.tzl_host = config.tzl.client.url,
                           .cluster_id = config.cluster_id,
                           .client = session,
                           .interval = config.telemetry.interval,
                           .sc_api_url = config.telemetry.sc_api_url,
                           .provider = config.tzl.provider,
                           .version = std::string(kVersion),
                           .org_name = config.tzl.org,
                           .org_id = tenant_org_id};
      if (infrastructure != nullptr) tc.infra_id = [infrastructure] { return infrastructure->ID(); };
      return telemetry::Run(ctx, std::move(tc));
    });
    if (auto r = add("telemetry.Run", std::move(telemetry)); !r) return r;
  }
  // Both conditions are needed: a provider without a session gets none of these three tasks. The
  // task objects are built now and held by shared_ptr, because the std::function that wraps each
  // lambda has to be copyable and the object must live as long as its task.
  if (session != nullptr && config.tzl.provider) {
    auto alerts = std::make_shared<alert::Manager>(alert::Config{
        .k8s_client = &mgr.GetClient(),
        .rde_client = session,
        .system_namespace = config.system_namespace,
        .interval = std::chrono::nanoseconds(config.alert.interval.ns)});
    if (auto r = add("alert.Run", GuardedTask("alert.Run panic recovered",
                                              [alerts](const Context& ctx) { return alerts->Run(ctx); }));
        !r) {
      return r;
    }
    // Unlike the callbacks for metering and telemetry, this one is set even without a tracker and
    // then yields an empty ID.
    auto orphans = std::make_shared<recovery::Manager>(recovery::Config{
        .infra_id = [infrastructure] { return infrastructure != nullptr ? infrastructure->ID() : std::string(); },
        .scheme = &mgr.GetScheme(),
        .k8s_client = &mgr.GetClient(),
        .rde_client = session,
        .system_namespace = config.system_namespace,
        .interval = std::chrono::nanoseconds(config.recovery.interval.ns)});
    if (auto r = add("recovery.Run", GuardedTask("recovery.Run panic recovered",
                                                 [orphans](const Context& ctx) { return orphans->Run(ctx); }));
        !r) {
      return r;
    }
    auto task = std::make_shared<notification::Manager>(notification::Config{
        .k8s_client = &mgr.GetClient(),
        .system_namespace = config.system_namespace,
        .interval = std::chrono::nanoseconds(config.notification.interval.ns)});
    if (auto r = add("notification.Run", GuardedTask("notification.Run panic recovered",
                                                     [task](const Context& ctx) { return task->Run(ctx); }));
        !r) {
      return r;
    }
  }
  return {};
}

namespace {

// Registers `r` and keeps it; the error names the controller's kind.
template <class R>
Result<void> Register(std::unique_ptr<R> r, runtime::Manager& mgr, Reconcilers& out, const char* kind) {
  if (auto s = r->SetupWithManager(mgr); !s) {
    return Err(Wrap(s.error(), std::string("unable to create ") + kind + " controller"));
  }
  // Reached only after a successful set-up. On failure `r` is destroyed on return and `out` stays
  // as it was.
  out.all.push_back(std::move(r));
  return {};
}

// The entity store's polling period of `kind`, also the requeue period of
// the backup-location and restore controllers; zero when not configured.
std::chrono::nanoseconds WatchInterval(const pellix::v1alpha1::OperatorConfig& config,
                                       pellix::v1alpha1::WatchedKind kind) {
  return std::chrono::nanoseconds(config.rde.WatchInterval(kind).ns);
}

// The restores' records of the instance tries they handed over, as holder
// records: the key {instance name, restore UID} held by the try's id.
class HeldTries final : public lc::HandedTries {
 public:
  explicit HeldTries(std::shared_ptr<rde::adapter::shape::HolderStore> store) : store_(std::move(store)) {}

  Result<std::map<std::string, std::string>> Of(const Context& ctx, const std::string& name) override {
    // The table is read without a filter and narrowed to the instance here, so the cost grows with
    // the records of all instances. With {db, u1} held by t1, {db, u2} by t2 and {web, u3} by t3,
    // asking for "db" gives u1 to t1 and u2 to t2.
    auto held = store_->Read(ctx, kTable);
    if (!held) return Err(held.error());
    std::map<std::string, std::string> out;
    for (const auto& [key, id] : *held) {
      if (key.space == name) out.emplace(key.name, id);
    }
    return out;
  }
  Result<void> Record(const Context& ctx, const std::string& name, const std::string& restore_uid,
                      const std::string& try_id) override {
    const rde::adapter::shape::HolderKey key{name, restore_uid};
    // A claim reports who holds the key afterwards, which need not be this try. Only one key is
    // asked for, so the first failure is the one that matters.
    auto claimed = store_->Claim(ctx, kTable, {{key, try_id}});
    if (!claimed.failed.empty()) return Err(claimed.failed.front().second);
    const std::string before = claimed.holders[key];
    // The key was free or already held by this try, so recording the same try twice is harmless.
    if (before == try_id) return {};
    // An earlier try of the restore, gone since: the new one takes its place.
    auto now = store_->Hand(ctx, kTable, key, before, try_id);
    if (!now) return Err(now.error());
    if (*now != try_id) return Err("the record of " + key.String() + " kept changing");
    return {};
  }
  Result<void> Forget(const Context& ctx, const std::string& name, const std::string& restore_uid,
                      const std::string& try_id) override {
    const rde::adapter::shape::HolderKey key{name, restore_uid};
    // The request names the try as well as the key, so it says whose hold is to end. The key is
    // passed as a pointer to a local and is valid only during the call.
    if (auto r = store_->Release(ctx, kTable, try_id, &key); !r) return Err(r.error());
    return {};
  }

 private:
  static constexpr std::string_view kTable = rde::adapter::shape::tables::kMVRestoreTries;
  const std::shared_ptr<rde::adapter::shape::HolderStore> store_;
};

}  // namespace

// MVConfig, MVCluster and MVProvisioning are registered in both roles. The provider role then adds
// DynamicReconciler and returns, while the tenant role goes on to the six legacy controllers.
// `entities` and `holders` may be null and affect only the restore controller. On an error `out`
// keeps the controllers registered so far.
Result<void> SetUpReconcilers(const pellix::v1alpha1::OperatorConfig& config, runtime::Manager& mgr,
                              const maravels::core::Registry& drivers, Reconcilers& out,
                              const std::string& operator_user, rde::client::Client* entities,
                              std::shared_ptr<rde::adapter::shape::HolderStore> holders) {
  runtime::Client& client = mgr.GetClient();
  if (auto r = Register(std::make_unique<cc::MVConfigReconciler>(client, drivers, config.system_namespace,
                                                                 config.registry_creds_secret),
                        mgr, out, "MVConfig");
      !r) {
    return r;
  }
  if (auto r = Register(
          std::make_unique<cc::MVClusterReconciler>(client, drivers, config.ingress.namespace_, std::string(kVersion),
                                                    std::chrono::nanoseconds(config.keepalive_interval.ns),
                                                    config.tzl.provider, config.tzl.api_token_name),
          mgr, out, "MVCluster");
      !r) {
    return r;
  }
  // A create that meets AlreadyExists reads again past the cache, which may
  // not show the object yet.
  rm::ResourceManager provisioning_rm = rm::New(client, std::string(rm::kFieldManager), std::chrono::seconds(2));
  // Has to come before the next statement, which moves the resource manager into the reconciler.
  provisioning_rm.SetLiveReader(mgr.GetAPIReader());
  auto provisioning = std::make_unique<cc::MVProvisioningReconciler>(client, drivers, std::move(provisioning_rm),
                                                                     config.system_namespace, config.grafana);
  // Parsed here and not by PositiveTestDuration because zero is allowed: "0s" sets a delay of
  // zero, and only negative or unreadable text is refused.
  if (const char* delay = std::getenv(kEnvInstalledVersionCheckDelay); delay != nullptr && *delay != '\0') {
    auto d = ParseDuration(delay);
    if (!d || d->ns < 0) {
      return Err(std::string("unable to create MVProvisioning controller: ") + kEnvInstalledVersionCheckDelay +
                 " is not a duration: " + delay);
    }
    provisioning->SetDoubleCheckDelayForTest(std::chrono::nanoseconds(d->ns));
  }
  if (auto r = Register(std::move(provisioning), mgr, out, "MVProvisioning"); !r) return r;
  if (config.tzl.provider) {
    constexpr std::string_view kStarter = "unable to create DynamicReconciler controller";
    // This setting and the next belong to the namespace, not to a reconciler object, so they apply
    // to the whole process. Both are put in place before the controller is built.
    auto in_use = PositiveTestDuration(kEnvBindingInUseRequeue, kStarter);
    if (!in_use) return Err(in_use.error());
    if (*in_use) bxrcontrollers::SetBindingInUseRequeueForTest((*in_use)->chrono());
    auto bound = PositiveTestDuration(kEnvArchiveWaitBound, kStarter);
    if (!bound) return Err(bound.error());
    if (*bound) bxrcontrollers::kArchiveWaitBound.SetForTest((*bound)->chrono());
    // The provider role ends here; none of the controllers below is registered in it.
    return Register(std::make_unique<bxrcontrollers::DynamicReconciler>(client, drivers, config.system_namespace), mgr,
                    out, "DynamicReconciler");
  }
  if (auto r = Register(
          lc::NewMVInstanceReconciler(client, drivers, mgr.GetScheme(), config.system_namespace, config.grafana), mgr,
          out, "MVInstance");
      !r) {
    return r;
  }
  if (auto r = Register(std::make_unique<lc::MVOrgConfigReconciler>(client, drivers, mgr.GetScheme()), mgr, out,
                        "MVOrgConfig");
      !r) {
    return r;
  }
  if (auto r = Register(
          std::make_unique<lc::MVBackupLocationReconciler>(client, drivers, mgr.GetScheme(), config.workloads_namespace,
                                                           WatchInterval(config, "MVBackupLocation")),
          mgr, out, "MVBackupLocation");
      !r) {
    return r;
  }
  // Also a process-wide bound. A bad value is reported under MVBackupSchedule, the controller
  // built next.
  auto resource_bound = PositiveTestDuration(kEnvResourceWaitBound, "unable to create MVBackupSchedule controller");
  if (!resource_bound) return Err(resource_bound.error());
  if (*resource_bound) lc::kResourceWaitBound.SetForTest((*resource_bound)->chrono());
  auto schedules = lc::NewMVBackupScheduleReconciler(client, drivers, mgr.GetScheme(), config.workloads_namespace);
  // These setters must run before Register, which takes ownership and leaves `schedules` null.
  schedules->common().SetOperatorUser(operator_user);
  schedules->common().SetReferencesLive(!config.rde.enabled);
  if (auto r = Register(std::move(schedules), mgr, out, "MVBackupSchedule"); !r) return r;
  // Two choices hang together on `rde.enabled`: with it, backups are filtered by this cluster's ID
  // and kept in the entity store; without it, there is no filter and the API server holds them.
  // Changing one without the other would mix the two modes.
  if (auto r = Register(lc::NewMVBackupReconciler(client, drivers, mgr.GetScheme(), config.workloads_namespace,
                                                  config.rde.enabled ? lc::ClusterIDPredicate(config.cluster_id)
                                                                     : nullptr,
                                                  config.rde.enabled ? lc::BackupStore::kEntityStore
                                                                     : lc::BackupStore::kAPIServer),
                        mgr, out, "MVBackup");
      !r) {
    return r;
  }
  auto restore_bound = PositiveTestDuration(kEnvRestoreWaitBound, "unable to create MVRestore controller");
  if (!restore_bound) return Err(restore_bound.error());
  if (*restore_bound) lc::kRestoreWaitBound.SetForTest((*restore_bound)->chrono());
  // The restores' own interval and the backups' interval have the same type and are told apart
  // only by position, so swapping them would still compile.
  auto restores = lc::NewMVRestoreReconciler(client, drivers, mgr.GetScheme(), WatchInterval(config, "MVRestore"),
                                             config.workloads_namespace, config.system_namespace,
                                             config.rde.enabled ? lc::BackupStore::kEntityStore
                                                                : lc::BackupStore::kAPIServer,
                                             WatchInterval(config, "MVBackup"));
  restores->common().SetOperatorUser(operator_user);
  restores->common().SetReferencesLive(!config.rde.enabled);
  if (entities != nullptr) {
    // Tells whether the entity is still there: true while it exists unmarked, false once it is
    // gone or being deleted, and an error when the read failed for another reason. Content such as
    // {"metadata": {"deletionTimestamp": "..."}} gives false, the same content without the
    // timestamp gives true. `entities` is held as a plain pointer and must outlive the controller.
    restores->SetEntityLookup([entities](const Context& ctx, const std::string& id) -> Result<bool> {
      auto got = entities->GetDefinedEntity(ctx, id);
      if (got) {
        // A deletion under way is marked in the content's metadata.
        if (!got->Entity.has_value() || !got->Entity.value().is_object()) return true;
        const nlohmann::json& entity = got->Entity.value();
        const auto md = entity.find("metadata");
        // Without metadata there is no sign of a deletion, so the entity counts as present, just
        // as one without readable content does.
        if (md == entity.end() || !md->is_object()) return true;
        const auto mark = md->find("deletionTimestamp");
        // A mark that is present but null counts as no mark.
        return mark == md->end() || mark->is_null();
      }
      // 403 too is how the platform answers a read of an entity it no longer has.
      Error err = rde::adapter::FromTZLError(pellix::v1alpha1::MVRestoreGVK.GroupKind(), id, "", got.error(),
                                             rde::adapter::Access::kRead);
      // Only not-found becomes false. Other failures, a lost connection for instance, stay errors,
      // so that an entity is not taken for gone because it could not be read.
      if (IsNotFound(err)) return false;
      return Err(std::move(err));
    });
  }
  // Without a store the controller is given no record of handed-over tries. Like the setters
  // above, this must precede Register, which moves the controller away.
  if (holders != nullptr) restores->SetHandedTries(std::make_shared<HeldTries>(std::move(holders)));
  return Register(std::move(restores), mgr, out, "MVRestore");
}

}  // namespace mv::main
