/*
 * Keeps each MVBackup in step with the engine's own backup object of the same namespace and name.
 * A pass for a live MVBackup finds the driver, reads the engine backup and copies its status. If
 * there is none, it creates one, or deletes the MVBackup when a start time shows that it already
 * ran. The finalizer is stored before an engine backup is created or followed, and reconcileDelete
 * removes it once that backup is gone. Steps report by changing the status in memory; a refusal
 * sets the failed phase without an error, while a returned error asks for another try.
 */
#include "controllers/legacycontrollers/mvbackup_controller.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "client/errors.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/labels.h"
#include "controllers/owner.h"
#include "controllers/tenant_pass.h"
#include "controllers/updates.h"
#include "controllers/waits.h"
#include "kube/scheme.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"

namespace mv::controllers::legacycontrollers {
namespace {

using pellix::v1alpha1::kMVBackupFinalizer;
using pellix::v1alpha1::kPhaseFailed;
using pellix::v1alpha1::MVBackup;
using pellix::v1alpha1::MVBackupStatus;
using resourcemanager::ResourceManager;

// Touches only phase and message of the object in memory; the start time and conditions stay as
// they were.
void SetFailed(MVBackup& backup, std::string message) {
  backup.status.phase = std::string(kPhaseFailed);
  backup.status.message = std::move(message);
}

// `err`, which the pass returns, also becomes the message.
Error FailWith(MVBackup& backup, Error err) {
  SetFailed(backup, err.Message());
  return err;
}

// The identity of the engine backup of `backup` (its kind, namespace, name).
std::optional<kube::Unstructured> EngineBackupOf(const maravels::legacy::Solution& driver, const MVBackup& backup) {
  // Without options the result serves as an identity only. It is empty for a solution type without
  // backups; backupDriver rules that out, so the reconcile steps after it dereference the result
  // unchecked.
  return driver.BuildBackup({backup.metadata.namespace_, backup.metadata.name}, {});
}

}  // namespace

// A controller reference with an empty uid was written before the MVBackup existed, as the API
// server assigns the uid on creation. Kind, API version and name are therefore what is left to
// match on.
bool IsAdoptionPending(const kube::Object& engine, std::string_view backup_name) {
  auto ref = eventhandler::GetControllerOf(engine);
  return ref && ref->uid.empty() && ref->kind == pellix::v1alpha1::MVBackupGVK.kind && ref->name == backup_name &&
         ref->api_version == pellix::v1alpha1::MVBackupGVK.APIVersion();
}

// All three must agree: the same instance, the same solution type and the same owner, where two
// objects without an owner also count as equal.
bool ScheduleAdoptsInto(const pellix::v1alpha1::MVBackupSchedule& schedule, const MVBackup& backup) {
  return backup.spec.instance_ref == schedule.spec.instance_ref &&
         backup.spec.solution_type == schedule.spec.solution_type && SameOwnerOrBothUnowned(backup, schedule);
}

runtime::PredicatePtr ClusterIDPredicate(std::string cluster_id) {
  return runtime::NewPredicateFuncs([id = std::move(cluster_id)](const kube::Object& obj) {
    // Presence is tested separately, so an object without the annotation never passes, even if the
    // configured id is empty.
    return kube::HasAnnotation(obj, meta::kAnnotationClusterID) && kube::Annotation(obj, meta::kAnnotationClusterID) == id;
  });
}

MVBackupReconciler::MVBackupReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                       const kube::Scheme& scheme, std::string workloads_namespace,
                                       runtime::PredicatePtr cluster_id_pd, BackupStore store)
    : common_(client, drivers, scheme, std::chrono::nanoseconds(0)),
      workloads_namespace_(std::move(workloads_namespace)),
      cluster_id_pd_(std::move(cluster_id_pd)),
      store_(store),
      logger_(log::Log.WithName("controller").WithName("mvbackup")),
      drivers_(drivers) {}

std::unique_ptr<MVBackupReconciler> NewMVBackupReconciler(runtime::Client& client,
                                                          const maravels::core::Registry& drivers,
                                                          const kube::Scheme& scheme,
                                                          std::string_view workloads_namespace,
                                                          runtime::PredicatePtr cluster_id_pd, BackupStore store) {
  return std::make_unique<MVBackupReconciler>(client, drivers, scheme, std::string(workloads_namespace),
                                              std::move(cluster_id_pd), store);
}

Result<void> MVBackupReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvbackup");
  // The reads below that go past the cache check this pointer and are skipped while it is null.
  live_reader_ = &mgr.GetAPIReader();
  common_.SetLiveReader(mgr.GetAPIReader());
  common_.SetReferencesLive(store_ == BackupStore::kAPIServer);
  // The engine backup a deletion removes may be newer than the cache.
  common_.rm().SetLiveReader(mgr.GetAPIReader());
  runtime::ControllerOptions opts;
  // Passes for different backups run one after another, so no two of them work on the reconciler's
  // shared state at once.
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  std::vector<runtime::PredicatePtr> predicates;
  // Without a cluster id predicate the controller takes events for every MVBackup it can see.
  if (cluster_id_pd_) predicates.push_back(cluster_id_pd_);
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVBackup>(), std::move(predicates))
                  .Named("mvbackup")
                  .WithOptions(std::move(opts))
                  .WithLogConstructor([base = logger_](const runtime::Request* req) {
                    return req != nullptr ? base.WithValues("request", req->String()) : base;
                  })
                  .Build(*this);
  if (!ctrl) return Err(ctrl.error());
  // Handed over only after Build, since there is no controller before it. Watches on engine kinds
  // are added later, during passes, because the kind depends on the solution type of each backup.
  common_.SetController(*ctrl, &mgr.GetCache());
  return {};
}

Result<runtime::ReconcileResult> MVBackupReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  return RunTenantPass<MVBackup>(
      ctx, req, common_.client(), logger_,
      {.kind = "MVBackup",
       .remove = [&](const log::Logger& log, MVBackup& backup) -> Result<void> {
         auto r = reconcileDelete(ctx, log, backup);
         SettleResourceWait(common_, backup);
         // The deletion steps return their errors without touching the status, so the message is
         // set here for all of them.
         if (!r) backup.status.message = r.error().Message();
         return r;
       },
       .reconcile =
           [&](const log::Logger& log, MVBackup& backup) {
             auto r = reconcileBackup(ctx, log, backup);
             SettleResourceWait(common_, backup);
             return r;
           }});
}

Result<void> MVBackupReconciler::addFinalizer(const Context& ctx, const log::Logger& log, MVBackup& backup) {
  // Makes the call repeatable: an existing finalizer costs no write, so both the create path and
  // the follow path can call it.
  if (runtime::ContainsFinalizer(backup, kMVBackupFinalizer)) return {};
  runtime::AddFinalizer(backup, kMVBackupFinalizer);
  log.Info("Adding finalizer");
  if (auto r = UpdateKeepingStatus(ctx, common_.client(), backup); !r) return Err(FailWith(backup, Wrap(r.error(), "failed to add finalizer")));
  return {};
}

Result<runtime::ReconcileResult> MVBackupReconciler::reconcileBackup(const Context& ctx, const log::Logger& log,
                                                                     MVBackup& backup) {
  const runtime::ReconcileResult done;
  // Comes first so that the condition is set however the pass ends, including the early returns
  // for an unsupported solution type.
  tellWhetherRestorable(log, backup);
  const maravels::legacy::Solution* driver = backupDriver(backup);
  if (driver == nullptr) return done;
  auto engine = readEngineBackup(ctx, *driver, backup);
  // Checked before the general error return. readEngineBackup hands this error on without marking
  // the backup failed, so the wait leaves the phase alone.
  if (!engine && runtime::IsNoMatchError(engine.error())) {
    // The engine operator is not installed yet (its instance may be coming
    // up with it): a wait, not a failure; the phase stays as it was.
    backup.status.message =
        common_.waitForKind(log, backup, EngineBackupOf(*driver, backup)->GroupVersionKind());
    return runtime::ReconcileResult{.requeue_after = kKindWait};
  }
  if (!engine) return Err(engine.error());
  if (*engine) {
    // An Ending with a value finishes the pass with that result or error; an empty one lets it go
    // on to the watch.
    if (Ending end = followEngineBackup(ctx, log, *driver, backup, **engine)) return *end;
    return watchEngineBackup(ctx, log, backup, **engine);
  }
  // Must come before the start time is tested: a cached MVBackup that lacks its start time would
  // otherwise be taken for one that never ran, and be backed up again.
  if (Ending end = readLiveStart(ctx, backup)) return *end;
  // The engine backup is absent here. With a start time it ran and has since gone, so the MVBackup
  // follows it; without one it is still to be created.
  if (backup.status.start_time) return removeRanBackup(ctx, log, backup);
  auto created = createBackup(ctx, log, *driver, backup);
  if (!created || !created->IsZero()) return created;
  // An empty result from createBackup can mean created or refused. A new backup that is refused
  // returns before the finalizer is added, and so has nothing to watch.
  if (!runtime::ContainsFinalizer(backup, kMVBackupFinalizer)) return done;  // refused
  return watchEngineBackup(ctx, log, backup, *EngineBackupOf(*driver, backup));
}

// Returns null after marking the backup failed, either for an unknown solution type or for one
// without backups. The caller then ends the pass without an error, so it is not retried as a
// failure.
const maravels::legacy::Solution* MVBackupReconciler::backupDriver(MVBackup& backup) const {
  const std::string& type = backup.spec.solution_type;
  const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, type);
  if (driver == nullptr) {
    SetFailed(backup, "solution type " + type + " is not supported");
    return nullptr;
  }
  if (!EngineBackupOf(*driver, backup)) {
    SetFailed(backup, "backup of solution type " + type + " is not supported");
    return nullptr;
  }
  return driver;
}

// An empty optional means the cached read found nothing, which reconcileBackup takes as create or
// remove. Errors also mark the backup failed, except for a kind the cluster does not serve.
Result<std::optional<kube::Unstructured>> MVBackupReconciler::readEngineBackup(const Context& ctx,
                                                                               const maravels::legacy::Solution& driver,
                                                                               MVBackup& backup) {
  const meta::GroupVersionKind gvk = EngineBackupOf(driver, backup)->GroupVersionKind();
  const runtime::ObjectKey key{backup.metadata.namespace_, backup.metadata.name};
  kube::Unstructured engine(gvk);
  if (auto got = common_.client().Get(ctx, key, engine); !got) {
    if (IsNotFound(got.error())) return std::optional<kube::Unstructured>{};
    if (runtime::IsNoMatchError(got.error())) return Err(got.error());
    // The read's kind is not kept: the text alone says what failed.
    return Err(FailWith(backup, Error::New("failed to get backup resource: " + got.error().Message())));
  }
  // Only a cached object that would be refused as foreign costs a read from the API server. If
  // that read finds nothing, the cached copy is still the one returned.
  if (!eventhandler::IsControlledBy(engine, backup) && !IsAdoptionPending(engine, backup.metadata.name) &&
      live_reader_ != nullptr) {
    // The schedule controller names the MVBackup on its engine backup before
    // it creates the MVBackup: the API server has it even when the cache
    // does not yet.
    kube::Unstructured live(gvk);
    auto again = live_reader_->Get(ctx, key, live);
    if (!again && !IsNotFound(again.error())) {
      return Err(FailWith(backup, Error::New("failed to get backup resource: " + again.error().Message())));
    }
    if (again) engine = std::move(live);
  }
  return std::optional<kube::Unstructured>(std::move(engine));
}

Ending MVBackupReconciler::followEngineBackup(const Context& ctx, const log::Logger& log,
                                              const maravels::legacy::Solution& driver, MVBackup& backup,
                                              const kube::Unstructured& engine) {
  if (!eventhandler::IsControlledBy(engine, backup)) {
    if (IsAdoptionPending(engine, backup.metadata.name)) {
      // The schedule controller is making this MVBackup the engine
      // backup's controller: its update comes back through the watch.
      log.Info("Waiting for the adoption of the backup resource");
      if (auto r = common_.watchResourceForOwner(ctx, log, engine, MVBackup()); !r) {
        return Err(Wrap(r.error(), "failed to watch resource"));
      }
      return runtime::ReconcileResult{};
    }
    // A same-named engine backup under other control is not taken over. Ending before addFinalizer
    // means this pass puts no claim on it that a later deletion would have to settle.
    SetFailed(backup, "existing backup resource not controlled");
    return runtime::ReconcileResult{};
  }
  // An engine backup made by the schedule controller arrives here without createBackup having run,
  // so the finalizer is ensured on this path too.
  if (auto r = addFinalizer(ctx, log, backup); !r) return Err(r.error());
  auto status = driver.BackupStatus(engine);
  if (!status) {
    // Retried: a status that cannot be read must not freeze unseen.
    log.Error(status.error(), "Unable to read the status of the backup resource");
    return Err(Wrap(status.error(), "failed to read backup status"));
  }
  // If the driver has no status to report yet, the previous one stays.
  if (*status) {
    // Replaces the whole status, which also clears the message of an earlier wait or failure. The
    // conditions are carried over because the driver does not supply them; without that, the one
    // set by tellWhetherRestorable would be lost.
    backup.status = MVBackupStatus{.phase = (*status)->phase,
                                   .message = (*status)->message,
                                   .engine_version = (*status)->engine_version,
                                   .start_time = (*status)->start_time,
                                   .completion_time = (*status)->completion_time,
                                   .meta_name = (*status)->meta_name,
                                   .conditions = std::move(backup.status.conditions)};
  }
  return std::nullopt;
}

Ending MVBackupReconciler::readLiveStart(const Context& ctx, MVBackup& backup) {
  if (backup.status.start_time || live_reader_ == nullptr || store_ != BackupStore::kAPIServer) return std::nullopt;
  MVBackup live;
  if (auto again = live_reader_->Get(ctx, {backup.metadata.namespace_, backup.metadata.name}, live); !again) {
    // The MVBackup itself is gone and the cache lags behind, so the pass ends quietly and creates
    // nothing for it.
    if (IsNotFound(again.error())) return runtime::ReconcileResult{};
    return Err(again.error());
  }
  // Takes the whole live object, not just the start time, so the removal that follows works on the
  // current version.
  if (live.status.start_time) backup = std::move(live);
  return std::nullopt;
}

Result<runtime::ReconcileResult> MVBackupReconciler::removeRanBackup(const Context& ctx, const log::Logger& log,
                                                                     MVBackup& backup) {
  // The finalizer goes before the delete, because the engine backup it guards no longer exists. If
  // the delete then fails, the start time leads the next pass back here.
  runtime::RemoveFinalizer(backup, kMVBackupFinalizer);
  if (auto r = UpdateKeepingStatus(ctx, common_.client(), backup); !r) return Err(Wrap(r.error(), "failed to remove finalizer"));
  log.Info("Deleting MVBackup");
  if (auto r = DeleteAsRead(ctx, common_.client(), backup); !r) {
    backup.status.message = r.error().Message();
    return Err(r.error());
  }
  return runtime::ReconcileResult{};
}

Result<runtime::ReconcileResult> MVBackupReconciler::watchEngineBackup(const Context& ctx, const log::Logger& log,
                                                                       MVBackup& backup,
                                                                       const kube::Unstructured& engine) {
  if (auto r = common_.watchResourceForOwner(ctx, log, engine, MVBackup()); !r) {
    Error err = Wrap(r.error(), "failed to watch resource");
    // Only the message changes: the engine backup may be running well, so a failed watch must not
    // turn the phase to failed.
    backup.status.message = err.Message();
    return Err(std::move(err));
  }
  return runtime::ReconcileResult{};
}

void MVBackupReconciler::tellWhetherRestorable(const log::Logger& log, MVBackup& backup) const {
  // An empty workloads namespace switches the check off.
  if (workloads_namespace_.empty() || backup.metadata.namespace_ == workloads_namespace_) return;
  const bool told = meta::SetStatusCondition(
      backup.status.conditions,
      meta::Condition{.type = std::string(pellix::v1alpha1::kConditionRestorable),
                      .status = std::string(meta::kConditionFalse),
                      .reason = std::string(pellix::v1alpha1::kReasonOutsideWorkloadsNamespace),
                      .message = "no restore can read this backup: restores read backups in namespace " +
                                 workloads_namespace_ + ", and it is in " + backup.metadata.namespace_});
  // Logged only when the condition changed, not on each pass over the same backup.
  if (told) log.Info("The backup is outside the workloads namespace, where restores read backups", "namespace",
                     workloads_namespace_);
}

Result<runtime::ReconcileResult> MVBackupReconciler::createBackup(const Context& ctx, const log::Logger& log,
                                                                  const maravels::legacy::Solution& driver,
                                                                  MVBackup& backup) {
  const runtime::ReconcileResult done;
  const std::string& ns = backup.metadata.namespace_;
  auto target = common_.resolveBackupTarget(ctx, log, driver, backup, workloads_namespace_,
                                            "unable to backup an instance not your own");
  if (!target) return Err(target.error());
  // A refusal is final: the phase becomes failed and no error is returned. A wait, tested next,
  // leaves the status alone and asks for another pass after the given time.
  if (target->refusal) {
    SetFailed(backup, *target->refusal);
    return done;
  }
  if (target->wait.count() != 0) return runtime::ReconcileResult{.requeue_after = target->wait};

  std::optional<kube::Unstructured> engine =
      driver.BuildBackup({ns, backup.metadata.name}, {.instance_name = target->instance.metadata.name,
                                                      .backup_location_name = target->location.metadata.name});
  // Taken before the owner reference is set because the error message below needs it.
  const std::string subject = ResourceManager::ChangeSetEntry(*engine, "").subject;
  if (auto r = eventhandler::SetControllerReference(backup, *engine, common_.scheme()); !r) {
    return Err(FailWith(backup, Wrap(r.error(), subject + " set owner reference failed, error")));
  }
  // An assignment, not an insertion: labels the driver may have put on the object are replaced.
  engine->GetMetadata().labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  // Control is established from here on: the finalizer goes first, so a
  // deletion racing the create still expires what is created.
  if (auto r = addFinalizer(ctx, log, backup); !r) return Err(r.error());
  if (auto r = common_.client().Create(ctx, *engine); !r) {
    Error err = Wrap(r.error(), "failed to create backup resource");
    // The cache had not seen the engine backup yet (the one created by the
    // pass before): look again rather than fail a backup that runs.
    if (IsAlreadyExists(r.error())) return Err(runtime::WaitError(err.Message()));
    // Both kinds of error set the failed phase, but only a retriable one is returned. After a
    // permanent one reconcileBackup still goes on to the watch, since the finalizer is in place by
    // then.
    SetFailed(backup, err.Message());
    if (errors::IsRetriableError(r.error())) return Err(std::move(err));
    return done;
  }
  return done;
}

Result<void> MVBackupReconciler::reconcileDelete(const Context& ctx, const log::Logger& log, MVBackup& backup) {
  // Without this finalizer there is no engine backup to settle, and the pass goes straight to the
  // final delete.
  if (runtime::ContainsFinalizer(backup, kMVBackupFinalizer)) {
    // A finalizer is only set for a type whose driver builds backups; a
    // driver gone since leaves nothing this pass could expire.
    const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, backup.spec.solution_type);
    std::optional<kube::Unstructured> identity;
    if (driver != nullptr) identity = EngineBackupOf(*driver, backup);
    if (identity) {
      kube::Unstructured engine(identity->GroupVersionKind());
      const runtime::ObjectKey key{backup.metadata.namespace_, backup.metadata.name};
      auto got = common_.client().Get(ctx, key, engine);
      // The cache may not show an engine backup made a moment ago; taken for
      // absent, it would outlive its MVBackup and refuse the name for good.
      if (!got && IsNotFound(got.error()) && live_reader_ != nullptr) got = live_reader_->Get(ctx, key, engine);
      // A kind the cluster does not serve holds no engine backup to expire.
      if (!got && !IsNotFound(got.error()) && !runtime::IsNoMatchError(got.error())) {
        // Any other read error leaves the finalizer in place, as the engine backup may still
        // exist.
        return Err(Error::New("failed to get backup resource: " + got.error().Message()));
      }
      // Only what this MVBackup controls is expired or deleted: a same-named
      // engine backup of someone else (a synced one, say) is left alone.
      if (got && eventhandler::IsControlledBy(engine, backup)) {
        // ExpireBackup edits the object in place, so a copy is needed to see whether it changed
        // anything.
        const kube::Unstructured before = engine;
        auto now = driver->ExpireBackup(engine);
        if (!now) return Err(now.error());
        resourcemanager::ChangeSetEntry entry;
        // True asks for the engine backup to be deleted now; false means the edits made to it have
        // to be stored instead.
        if (*now) {
          auto deleted = common_.rm().Delete(ctx, engine, &backup, maravels::legacy::kForeground);
          if (!deleted) return Err(Wrap(deleted.error(), "failed to delete Backup resource"));
          entry = *deleted;
        } else {
          // Once the expiry is stored, later passes find nothing to change and send no further
          // update while they wait.
          if (!runtime::SemanticDeepEqual(before, engine)) {
            log.Info("Updating backup for expiring", "name", engine.GetName());
            if (auto r = common_.client().Update(ctx, engine); !r) {
              return Err(Wrap(r.error(), "failed to update backup for expiring"));
            }
          }
          // Reported as configured, meaning still present, so that both branches are judged by the
          // one test below.
          entry = ResourceManager::ChangeSetEntry(engine, resourcemanager::kActionConfigured);
        }
        if (entry.action == resourcemanager::kActionConfigured) {
          // The error keeps the finalizer and brings the pass back. A later pass that no longer
          // finds the engine backup skips this block and removes the finalizer.
          return Err(StillExistsWhenDeleting(entry.subject));
        }
      }
    }
    log.Info("Expired backup resource, removing finalizer");
    runtime::RemoveFinalizer(backup, kMVBackupFinalizer);
    if (auto r = UpdateKeepingStatus(ctx, common_.client(), backup); !r) return Err(Wrap(r.error(), "failed to remove finalizer"));
  }
  // Finalizers set by others still hold the MVBackup, so the delete waits until the list is empty.
  if (backup.metadata.finalizers.empty()) {
    log.Info("Deleting MVBackup");
    if (auto r = DeleteAsRead(ctx, common_.client(), backup); !r) return Err(r.error());
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
