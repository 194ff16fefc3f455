#include "controllers/legacycontrollers/mvrestore_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/finders.h"
#include "controllers/labels.h"
#include "controllers/legacycontrollers/mvbackup_controller.h"
#include "controllers/legacycontrollers/mvbackuplocation_controller.h"
#include "controllers/legacycontrollers/mvbackupschedule_controller.h"
#include "controllers/legacycontrollers/mvinstance_controller.h"
#include "controllers/owner.h"
#include "controllers/tenant_pass.h"
#include "controllers/updates.h"
#include "controllers/waits.h"
#include "kube/scheme.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"
#include "runtime/handler.h"
#include "runtime/predicate.h"

namespace mv::controllers::legacycontrollers {
namespace {

using pellix::v1alpha1::kMVRestoreFinalizer;
using pellix::v1alpha1::kPhaseFailed;
using pellix::v1alpha1::MVInstance;
using pellix::v1alpha1::MVRestore;
using pellix::v1alpha1::MVRestoreList;
using pellix::v1alpha1::MVRestoreStatus;
using resourcemanager::ResourceManager;

void SetFailed(MVRestore& restore, std::string message) {
  restore.status.phase = std::string(kPhaseFailed);
  restore.status.message = std::move(message);
}

// Marks a failure that a retry cannot mend (another owner's or type's
// backup, a backup gone or elsewhere, an instance made by others, a write the
// cluster refuses): the restore ends "Failed". Every other failure of a step
// is transient and returned, so that the queue retries it with back-off: a
// phase "Failed" would end the restore for good.
struct RestoreRefusal {};
Error Refused(std::string message) { return Error::WithPayload(std::move(message), RestoreRefusal{}); }
bool IsRefused(const Error& err) { return err.As<RestoreRefusal>() != nullptr; }
// What a restore waits for rather than refusing it, up to kRestoreWaitBound:
// an instance of the template's name that is still being deleted (its
// deletion time is its owner's content, so the wait counts from this
// process's first sight of it), or its backup not yet handed to its owner.
struct RestoreWait {};
Error Waiting(std::string what) { return Error::WithPayload(std::move(what), RestoreWait{}); }
bool IsWaiting(const Error& err) { return err.As<RestoreWait>() != nullptr; }
Error Going(const MVInstance& instance) {
  return Waiting("instance " + instance.metadata.uid + " of the same name is being deleted");
}
// An instance of the template's name that the platform records as the
// operator's while the restore is another owner's: a create of this
// controller whose hand-over was cut short, created again.
struct OwnTry {
  MVInstance instance;
};
const MVInstance* OwnTryOf(const Error& err) {
  const OwnTry* own = err.As<OwnTry>();
  return own != nullptr ? &own->instance : nullptr;
}
Error CreatedByOthers(const MVInstance& instance) {
  return Refused("instance " + instance.metadata.uid + " is already created by others");
}
// The create of the restore's instance answered a wait (the platform refuses
// the try's hand-over to the restore's owner for now): one of the restore's
// waits, saying what the platform answered.
Error CreateWaits(const MVRestore& restore, const Error& err) {
  return Waiting("instance " + restore.spec.instance_template.metadata.name +
                 " is not yet created and handed to the restore's owner (" + err.Message() + ")");
}

// A write's failure is a refusal unless a retry may mend it.
Error RefusedUnlessRetriable(const Error& err) {
  return IsRefused(err) || errors::IsRetriableError(err) ? err : Refused(err.Message());
}

// The restore that `instance` names in its restore-id annotation.
std::vector<runtime::Request> RestoreOf(const Context& ctx, runtime::Reader& reader, const log::Logger& log,
                                        const kube::Object& instance) {
  std::vector<runtime::Request> out;
  const std::string uid = Annotation(instance, kAnnotationRestoreID);
  if (uid.empty()) return out;
  MVRestoreList list;
  if (auto r = reader.List(ctx, list); !r) {
    log.Error(r.error(), "Failed to list MVRestore");
    return out;
  }
  for (const auto& restore : list.Items()) {
    if (restore.metadata.uid == uid) out.push_back(runtime::RequestForObject(restore));
  }
  return out;
}

// When the wait whose message begins `waiting` began, as an earlier pass
// wrote it into the restore's status: a restart goes on with that wait
// rather than starting it again. The status is its own tenant's to write,
// which moves only that restore's wait; a time still to come is no start.
Time RecordedSince(const MVRestore& restore, std::string_view waiting, Time now) {
  const std::string_view message = restore.status.message;
  if (!message.starts_with(waiting)) return Time();
  auto since = ParseRFC3339(message.substr(waiting.size()));
  if (!since || *since > now) return Time();
  return *since;
}

// The message of a restore that waits for the cache to show its MVBackup,
// before the start of that wait.
std::string BackupUnseen(const pellix::v1alpha1::IDRef& ref) {
  return "MVBackup {" + ref.id + " " + ref.name + "} is not found yet, waiting since ";
}

bool ConditionTrue(const MVInstance& instance, std::string_view type) {
  const meta::Condition* c = meta::FindStatusCondition(instance.status.conditions, type);
  return c != nullptr && c->status == meta::kConditionTrue;
}

}  // namespace

MVRestoreReconciler::MVRestoreReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                         const kube::Scheme& scheme, std::chrono::nanoseconds requeue_after,
                                         std::string workloads_namespace, std::string system_namespace,
                                         BackupStore store, std::chrono::nanoseconds backup_poll_interval)
    : common_(client, drivers, scheme, std::chrono::seconds(2)),
      workload_namespace_(std::move(workloads_namespace)),
      system_namespace_(std::move(system_namespace)),
      requeue_after_(requeue_after),
      logger_(log::Log.WithName("controller").WithName("mvrestore")),
      store_(store),
      backup_poll_interval_(backup_poll_interval),
      instance_waits_(kRestoreWaitBound),
      handover_waits_(kRestoreWaitBound),
      try_waits_(kRestoreWaitBound) {}

std::unique_ptr<MVRestoreReconciler> NewMVRestoreReconciler(runtime::Client& client,
                                                            const maravels::core::Registry& drivers,
                                                            const kube::Scheme& scheme,
                                                            std::chrono::nanoseconds requeue_after,
                                                            std::string_view workloads_namespace,
                                                            std::string_view system_namespace,
                                                            BackupStore store,
                                                            std::chrono::nanoseconds backup_poll_interval) {
  return std::make_unique<MVRestoreReconciler>(client, drivers, scheme, requeue_after, std::string(workloads_namespace),
                                               std::string(system_namespace), store, backup_poll_interval);
}

Result<void> MVRestoreReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvrestore");
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // A restored instance brings back the restore its annotation names.
  reader_ = &mgr.GetClient();
  auto by_instance = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [reader = reader_, log = logger_](const Context& ctx, const kube::Object& obj) {
        return RestoreOf(ctx, *reader, log, obj);
      });
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVRestore>())
                  .Watches(std::make_unique<MVInstance>(), by_instance)
                  .Named("mvrestore")
                  .WithOptions(std::move(opts))
                  .WithLogConstructor([base = logger_](const runtime::Request* req) {
                    return req != nullptr ? base.WithValues("request", req->String()) : base;
                  })
                  .Build(*this);
  if (!ctrl) return Err(ctrl.error());
  common_.SetController(*ctrl, &mgr.GetCache());
  // Its engine resource may be deleted right after it was applied.
  common_.rm().SetLiveReader(mgr.GetAPIReader());
  live_reader_ = &mgr.GetAPIReader();
  return setUpTryPasses(mgr);
}

Result<runtime::ReconcileResult> MVRestoreReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  return RunTenantPass<MVRestore>(
      ctx, req, common_.client(), logger_,
      {.kind = "MVRestore",
       .log_object =
           [](const MVRestore& restore) {
             // The template's Secrets stay out of the log.
             MVRestore redacted = restore;
             std::erase_if(redacted.spec.instance_template.spec.additional_resources,
                           [](const kube::Unstructured& u) { return u.GetKind() == "Secret"; });
             return ObjectLogValue(redacted);
           },
       .remove = [&](const log::Logger& log, MVRestore& restore) { return reconcileDelete(ctx, log, restore); },
       .reconcile =
           [&](const log::Logger& log, MVRestore& restore) -> Result<runtime::ReconcileResult> {
             auto result = reconcileRestore(ctx, log, restore);
             if (restore.status.phase == kPhaseFailed) {
               if (auto r = dropOwnTry(ctx, log, restore, /*going=*/false); !r) return Err(r.error());
             }
             return result;
           }});
}

Result<runtime::ReconcileResult> MVRestoreReconciler::reconcileRestore(const Context& ctx, const log::Logger& log,
                                                                      MVRestore& restore) {
  const maravels::legacy::Solution* driver = acceptRestore(restore);
  if (driver == nullptr) return runtime::ReconcileResult{};
  if (driver->IsRestoreCompleted(restore.status.phase)) return finishCompleted(ctx, log, *driver, restore);
  if (auto r = addFinalizer(ctx, log, restore); !r) return Err(r.error());

  auto prov = common_.checkProvisioning(ctx, log, restore.spec.solution_type, system_namespace_);
  if (!prov) return provisioningFailed(restore, prov.error());
  std::string backup_name;
  if (Ending end = findEngineBackup(ctx, log, restore, *prov, backup_name)) return *end;
  std::optional<kube::Unstructured> restore_cr = buildEngineRestore(*driver, restore, backup_name);
  if (!restore_cr) return nextPass();
  std::optional<kube::Unstructured> existing;
  if (Ending end = readEngineRestore(ctx, restore, *restore_cr, existing)) return *end;

  Instance instance;
  bool wait = false;
  if (Ending end = targetInstance(ctx, log, *driver, restore, instance, wait)) return *end;
  if (Ending end = createEngineRestore(ctx, log, instance, restore, *restore_cr, existing, wait)) return *end;
  bool main_adopted = driver->CanRestoreMainResource();
  if (Ending end = adoptMainResource(ctx, log, *driver, instance, restore, main_adopted, wait)) return *end;

  if (auto r = watchEngineRestore(ctx, log, *restore_cr, restore); !r) return Err(r.error());
  if (auto r = processStatus(*driver, instance, restore, existing ? &*existing : nullptr); !r) return Err(r.error());
  if (!main_adopted && instance && driver->IsRestoreCompleted(restore.status.phase)) {
    notePaused(*driver, *instance, restore, true);
    return runtime::ReconcileResult{};
  }
  return wait ? waitingPass() : nextPass();
}

runtime::ReconcileResult MVRestoreReconciler::nextPass() const {
  return runtime::ReconcileResult{.requeue_after = requeue_after_};
}

runtime::ReconcileResult MVRestoreReconciler::waitingPass() const {
  return runtime::ReconcileResult{
      .requeue_after = requeue_after_.count() > 0 ? std::min<std::chrono::nanoseconds>(requeue_after_, kRestoreWait)
                                                  : std::chrono::nanoseconds(kRestoreWait)};
}

const maravels::legacy::Solution* MVRestoreReconciler::acceptRestore(MVRestore& restore) {
  const std::string& type = restore.spec.solution_type;
  const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), type);
  const std::string& template_type = restore.spec.instance_template.spec.solution_type;
  if (driver == nullptr) {
    SetFailed(restore, "solution type " + type + " is not supported");
    return nullptr;
  }
  if (template_type != type) {
    SetFailed(restore, "solution type " + type + " is not mattching in instance template " + template_type);
    return nullptr;
  }
  if (auto r = ValidateInstanceResources(restore.spec.instance_template.spec, *driver); !r) {
    SetFailed(restore, r.error().Message());
    return nullptr;
  }
  // The instance and the engine's restore are made in the workloads
  // namespace, and an owner reference never crosses namespaces: a restore
  // elsewhere could only leave an instance behind that nothing restores.
  if (restore.metadata.namespace_ != workload_namespace_) {
    SetFailed(restore, "restore " + restore.metadata.namespace_ + "/" + restore.metadata.name +
                           " is not in namespace " + workload_namespace_ + ", where its instance and restore are made");
    return nullptr;
  }
  return driver;
}

Result<runtime::ReconcileResult> MVRestoreReconciler::finishCompleted(const Context& ctx, const log::Logger& log,
                                                                     const maravels::legacy::Solution& driver,
                                                                     MVRestore& restore) {
  const runtime::ReconcileResult none;
  if (driver.CanRestoreMainResource()) return none;
  auto instance = checkInstance(ctx, restore);
  if (!instance && !IsRefused(instance.error()) && !IsWaiting(instance.error()) && !OwnTryOf(instance.error())) {
    return Err(instance.error());
  }
  if (!instance || !*instance) return none;
  if (auto r = watchMainResource(ctx, log, driver); !r) return Err(r.error());
  auto adopted = processUpdateInstance(ctx, log, driver, *instance, restore);
  if (!adopted) return Err(adopted.error());
  notePaused(driver, **instance, restore, !*adopted);
  // Ended either way: a main resource the engine makes later brings the
  // restore back through the watch of its kind, no timer is needed.
  return none;
}

Result<void> MVRestoreReconciler::addFinalizer(const Context& ctx, const log::Logger& log, MVRestore& restore) {
  if (!runtime::AddFinalizer(restore, kMVRestoreFinalizer)) return {};
  log.Info("Adding finalizer");
  if (auto r = UpdateKeepingStatus(ctx, common_.client(), restore); !r) {
    return Err(Wrap(r.error(), "failed to add finalizer"));
  }
  return {};
}

Result<runtime::ReconcileResult> MVRestoreReconciler::refusedOrRetried(MVRestore& restore, std::string_view what,
                                                                      const Error& err) {
  if (!IsRefused(err)) return Err(err);
  SetFailed(restore, std::string(what) + err.Message());
  return nextPass();
}

Result<runtime::ReconcileResult> MVRestoreReconciler::waitFor(const log::Logger& log, MVRestore& restore,
                                                             Waits& waits, const Error& what,
                                                             std::string_view overdue, std::string_view refused) {
  const std::string key = restore.metadata.namespace_ + "/" + restore.metadata.name;
  const Time now = Time::Now();
  const std::string waiting = what.Message() + ", waiting since ";
  const Waits::Mark mark = waits.Wait(key, restore.metadata.uid, RecordedSince(restore, waiting, now), now);
  const std::string since = mark.since.RFC3339();
  if (!mark.overdue) {
    restore.status.message = waiting + since;
    return waitingPass();
  }
  waits.End(key);
  Error err = Refused(what.Message() + " since " + since + ", past the restore's wait of " +
                      Duration::From(waits.bound()).String());
  LogOverdue(log, mark, err, overdue, waits.bound(), "restore", key);
  return refusedOrRetried(restore, refused, err);
}

Result<runtime::ReconcileResult> MVRestoreReconciler::provisioningFailed(MVRestore& restore, const Error& err) {
  const ProvisioningError* pe = AsProvisioningError(err);
  if (pe == nullptr) return Err(err);
  SetFailed(restore, pe->message);
  return nextPass();
}

Ending MVRestoreReconciler::findEngineBackup(const Context& ctx, const log::Logger& log, MVRestore& restore,
                                             const pellix::v1alpha1::MVProvisioning& prov, std::string& backup_name) {
  std::chrono::nanoseconds unseen_wait{0};
  auto backup = findRestoreBackup(ctx, restore, unseen_wait);
  if (backup && !*backup) {
    log.Info("MVBackup not in the cache yet, waiting for it", "backupRef", RefText(restore.spec.backup_ref));
    return runtime::ReconcileResult{.requeue_after = std::min<std::chrono::nanoseconds>(unseen_wait, kRestoreWait)};
  }
  auto name = backup ? checkBackup(ctx, log, restore, **backup) : Result<std::string>(Err(backup.error()));
  if (!name && IsWaiting(name.error())) {
    return waitFor(log, restore, handover_waits_, name.error(), "The hand-over of the restore's backup is overdue",
                   "Error: unable to find MVBackup. details: unable to restore from a backup not your own: ");
  }
  handover_waits_.End(restore.metadata.namespace_ + "/" + restore.metadata.name);
  if (!name) {
    const meta::Condition* installed =
        meta::FindStatusCondition(prov.status.conditions, pellix::v1alpha1::kConditionInstallSucceeded);
    if (installed == nullptr || installed->status != meta::kConditionTrue) {
      log.Info("provisioning is not ready");
      return waitingPass();
    }
    return refusedOrRetried(restore, "Error: unable to find MVBackup. details: ", name.error());
  }
  if (name->empty()) {
    restore.status.message = std::string(pellix::v1alpha1::kMessageSourceBackupNotFound);
    return waitingPass();
  }
  backup_name = std::move(*name);
  return std::nullopt;
}

std::optional<kube::Unstructured> MVRestoreReconciler::buildEngineRestore(const maravels::legacy::Solution& driver,
                                                                          MVRestore& restore,
                                                                          const std::string& backup_name) {
  const kube::Unstructured* resource = restore.spec.instance_template.spec.resource
                                           ? &*restore.spec.instance_template.spec.resource
                                           : nullptr;
  std::optional<kube::Unstructured> restore_cr = driver.BuildRestore(
      {workload_namespace_, restore.metadata.name},
      {.source_backup_name = backup_name,
       .target_instance_name = restore.spec.instance_template.metadata.name,
       .resource = resource != nullptr ? *resource : kube::Unstructured()});
  if (!restore_cr) {
    SetFailed(restore, "Error: unable to build restore CR. details: solution type " + restore.spec.solution_type +
                           " is not supported");
  }
  return restore_cr;
}

Ending MVRestoreReconciler::readEngineRestore(const Context& ctx, MVRestore& restore,
                                              const kube::Unstructured& restore_cr,
                                              std::optional<kube::Unstructured>& existing) {
  kube::Unstructured stored(restore_cr.GroupVersionKind());
  auto standing = eventhandler::ReadStanding(ctx, common_.client(), live_reader_,
                                             {restore_cr.GetNamespace(), restore_cr.GetName()}, stored, restore);
  if (!standing) {
    return refusedOrRetried(restore, "Error: unable to find restore resource. details: ", standing.error());
  }
  if (*standing == eventhandler::Standing::kOwn) {
    existing = std::move(stored);
  } else if (*standing != eventhandler::Standing::kAbsent) {
    return refusedOrRetried(restore, "Error: unable to create restore resources. details: ",
                            Refused(ResourceManager::ChangeSetEntry(restore_cr, "").subject +
                                    " is already associated with a different object"));
  }
  return std::nullopt;
}

Ending MVRestoreReconciler::targetInstance(const Context& ctx, const log::Logger& log,
                                           const maravels::legacy::Solution& driver, MVRestore& restore,
                                           Instance& instance, bool& wait) {
  auto checked = checkInstance(ctx, restore);
  if (!checked && IsWaiting(checked.error())) {
    return waitFor(log, restore, instance_waits_, checked.error(),
                   "The deletion of the instance of the restore's name is overdue",
                   "Error: unable to find MVInstance. details: ");
  }
  const std::string key = restore.metadata.namespace_ + "/" + restore.metadata.name;
  instance_waits_.End(key);
  // The operator's own try of this create, not handed over yet: the create
  // again takes it up and hands it over (or meets another's entity, refused).
  const MVInstance* own_try = checked ? nullptr : OwnTryOf(checked.error());
  if (!checked && own_try == nullptr) {
    return refusedOrRetried(restore, "Error: unable to find MVInstance. details: ", checked.error());
  }
  if (own_try == nullptr) instance = std::move(*checked);
  if (instance) {
    try_waits_.End(key);
    return std::nullopt;
  }
  if (own_try != nullptr) {
    // The pass's read may be older than a deletion posted while the create
    // was under way: handed over then, the try would be its owner's, and
    // no rule that drops a restore's try would see it again.
    auto lives = restoreLives(ctx, restore);
    if (!lives) return Err(lives.error());
    if (!*lives) {
      MVInstance gone = *own_try;
      if (auto r = dropTry(ctx, log, gone, restore.metadata.uid, "Deleting the instance try of a restore that is gone"); !r) {
        return Err(r.error());
      }
      return runtime::ReconcileResult{};
    }
    // Recorded before the create hands it over: once its owner's, its
    // content no longer says whose try it is.
    if (handed_tries_ != nullptr && isTryOf(*own_try, restore.metadata.uid)) {
      if (auto r = handed_tries_->Record(ctx, own_try->metadata.name, restore.metadata.uid, own_try->metadata.uid); !r) {
        return Err(Wrap(r.error(), "failed to record the restore's instance try"));
      }
    }
  } else if (entity_lookup_) {
    // No try yet: a cache behind the restore's deletion would have each
    // pass make a try that the next one deletes, until it caught up.
    auto lives = restoreLives(ctx, restore);
    if (!lives) return Err(lives.error());
    if (!*lives) return runtime::ReconcileResult{};
  }
  log.V(1).Info("creating MVInstnace from template");
  auto created = processCreateInstance(ctx, log, driver, restore, own_try);
  if (!created && (runtime::IsWaitError(created.error()) || IsWaiting(created.error()))) {
    // Bounded like the restore's other waits: past the bound the restore
    // ends "Failed" and its try, still the operator's, goes (dropOwnTry).
    const bool unseen = IsWaiting(created.error());
    return waitFor(log, restore, try_waits_, unseen ? created.error() : CreateWaits(restore, created.error()),
                   unseen ? "The instance that holds the restore's name is not shown past the bound"
                          : "The hand-over of the restore's instance is overdue",
                   "Error: unable to create MVIntance. details: ");
  }
  try_waits_.End(key);
  if (!created) {
    return refusedOrRetried(restore, "Error: unable to create MVIntance. details: ",
                            RefusedUnlessRetriable(created.error()));
  }
  log.V(1).Info("Created MVInstnace from template");
  wait = true;  // the new instance is taken up by the next pass
  return std::nullopt;
}

Ending MVRestoreReconciler::createEngineRestore(const Context& ctx, const log::Logger& log, const Instance& instance,
                                                MVRestore& restore, const kube::Unstructured& restore_cr,
                                                const std::optional<kube::Unstructured>& existing, bool& wait) {
  if (existing) return std::nullopt;
  log.V(1).Info("Creating solution restore resources");
  auto ready = processCreateRestoreCR(ctx, log, instance, restore, restore_cr);
  if (!ready) {
    return refusedOrRetried(restore, "Error: unable to create restore resources. details: ",
                            RefusedUnlessRetriable(ready.error()));
  }
  log.V(1).Info("Created solution restore resources");
  wait = wait || !*ready;
  return std::nullopt;
}

Ending MVRestoreReconciler::adoptMainResource(const Context& ctx, const log::Logger& log,
                                              const maravels::legacy::Solution& driver, Instance& instance,
                                              MVRestore& restore, bool& adopted, bool& wait) {
  if (driver.CanRestoreMainResource()) return std::nullopt;
  if (auto r = watchMainResource(ctx, log, driver); !r) {
    restore.status.message = r.error().Message();
    return Err(r.error());
  }
  log.V(1).Info("Updating MVInstance main resource");
  auto updated = processUpdateInstance(ctx, log, driver, instance, restore);
  if (!updated) {
    if (IsConflict(updated.error())) {
      // The engine wrote the resource after the read it was adopted from:
      // the next pass adopts what it reads then. A race, not a fault.
      log.Info("retriable error", "error", updated.error().Message());
      return nextPass();
    }
    return refusedOrRetried(restore, "Error: unable to update main resources in MVInstance. details: ",
                            RefusedUnlessRetriable(updated.error()));
  }
  log.V(1).Info("Updated MVInstance main resource");
  adopted = *updated;
  wait = wait || !*updated;
  return std::nullopt;
}

Result<void> MVRestoreReconciler::watchEngineRestore(const Context& ctx, const log::Logger& log,
                                                     const kube::Unstructured& restore_cr, MVRestore& restore) {
  if (auto r = common_.watchResourceForOwner(ctx, log, restore_cr, MVRestore()); !r) {
    // Retried: the phase stays, since "Failed" would end the restore.
    Error err = Wrap(r.error(), "failed to watch resource");
    restore.status.message = err.Message();
    return Err(std::move(err));
  }
  return {};
}

void MVRestoreReconciler::notePaused(const maravels::legacy::Solution& driver, const MVInstance& instance,
                                     MVRestore& restore, bool paused) {
  // A restore that failed before the engine made the instance's main
  // resource leaves the instance paused: lifted, the instance controller
  // would start an empty one from the template as if restored.
  const std::string note = "instance " + instance.metadata.name + " stays paused, since the engine made no " +
                           driver.MainGVK().kind + " for it";
  std::string& message = restore.status.message;
  const bool noted = message.ends_with(note);
  if (!paused || restore.status.phase != kPhaseFailed) {
    // Made after all and taken over: the note no longer holds.
    if (noted) message.resize(message.size() - note.size() - (message.size() > note.size() ? 2 : 0));
    return;
  }
  if (!noted) message = message.empty() ? note : message + "; " + note;
}

Result<void> MVRestoreReconciler::watchMainResource(const Context& ctx, const log::Logger& log,
                                                    const maravels::legacy::Solution& driver) {
  if (reader_ == nullptr) return {};  // not set up: nothing to enqueue to
  // A main resource the engine makes, whenever it does, brings back the
  // restore of the paused instance of its name.
  auto handler = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [reader = reader_, log = logger_](const Context& ctx, const kube::Object& obj) {
        MVInstance instance;
        if (!reader->Get(ctx, {obj.GetNamespace(), obj.GetName()}, instance) ||
            !meta::HasAnnotation(instance.metadata, kAnnotationResourcePaused)) {
          return std::vector<runtime::Request>{};
        }
        return RestoreOf(ctx, *reader, log, instance);
      });
  if (auto r = common_.watchResource(ctx, log, kube::Unstructured(driver.MainGVK()), std::move(handler)); !r) {
    return Err(Wrap(r.error(), "failed to watch resource"));
  }
  return {};
}

Result<std::optional<pellix::v1alpha1::MVBackup>> MVRestoreReconciler::findRestoreBackup(
    const Context& ctx, MVRestore& restore, std::chrono::nanoseconds& wait) {
  const pellix::v1alpha1::IDRef& ref = restore.spec.backup_ref;
  auto found = common_.findBackup(ctx, ref.id, ref.name);
  if (!found) return Err(found.error());
  if (*found) {
    // The wait for it, if any, is over.
    if (restore.status.message.starts_with(BackupUnseen(ref))) restore.status.message.clear();
    return found;
  }
  Error missing = Refused("unable to find MVBackup by id: {" + ref.id + " " + ref.name + "}");
  if (store_ == BackupStore::kAPIServer) {
    // Posted together with the restore, it may be stored but not cached yet.
    if (live_reader_ == nullptr) return Err(std::move(missing));
    auto live = common_.findBackup(ctx, ref.id, ref.name, live_reader_);
    if (!live) return Err(live.error());
    if (!*live) return Err(std::move(missing));
    return live;
  }
  // Only the cache holds the entity store's MVBackups: it has had its chance
  // once a poll that began after the restore was posted has also finished.
  // Counted from the first miss, which is no earlier than the restore's
  // creation (its timestamp is the tenant's to write), and kept in the
  // restore's status like its other waits, so that a restart goes on with
  // it (RecordedSince).
  const Time now = Time::Now();
  const std::string waiting = BackupUnseen(ref);
  Time since = RecordedSince(restore, waiting, now);
  if (since.IsZero()) since = now;
  // The start has whole seconds: the bound is rounded up to them and the
  // wait ends once a whole second more has passed, never before the bound.
  const auto end = since.chrono() + std::chrono::ceil<std::chrono::seconds>(2 * backup_poll_interval_) +
                   std::chrono::seconds(1);
  const auto left = end - std::chrono::system_clock::now();
  if (left <= std::chrono::nanoseconds(0)) return Err(std::move(missing));
  restore.status.message = waiting + since.RFC3339();
  wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  return std::nullopt;
}

Result<std::string> MVRestoreReconciler::checkBackup(const Context& ctx, const log::Logger& log,
                                                     const MVRestore& restore,
                                                     const pellix::v1alpha1::MVBackup& backup) {
  // A backup the schedule controller made for the restore's owner is the
  // operator's by the platform's record until its hand-over is done.
  if (common_.HandOverUnfinished(backup, restore)) {
    return Err(Waiting("MVBackup " + backup.metadata.namespace_ + "/" + backup.metadata.name +
                       " is still the operator's, not yet handed over to its owner"));
  }
  if (!SameOwnerOrBothUnowned(backup, restore)) return Err(Refused("unable to restore from a backup not your own"));
  if (backup.spec.solution_type != restore.spec.solution_type) {
    return Err(Refused("backup " + backup.metadata.name + " is of solution type " + backup.spec.solution_type +
                       ", not " + restore.spec.solution_type));
  }
  // The engine's restore reads its backup beside itself.
  if (backup.metadata.namespace_ != workload_namespace_) {
    return Err(Refused("backup " + backup.metadata.namespace_ + "/" + backup.metadata.name + " is not in namespace " +
                       workload_namespace_ + ", where the restore reads it"));
  }
  const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), restore.spec.solution_type);
  std::optional<kube::Unstructured> kind = driver->BuildBackup({}, {});
  if (!kind) return Err(Refused("backup of solution type " + restore.spec.solution_type + " is not supported"));
  const meta::GroupVersionKind gvk = kind->GroupVersionKind();
  kube::UnstructuredList list(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
  runtime::ListOptions opts;
  opts.namespace_ = workload_namespace_;
  if (auto r = common_.client().List(ctx, list, opts); !r) return Err(Wrap(r.error(), "failed to list backup resource"));
  // Only what the MVBackup stands for is restored. Its name and its
  // status.metaName say where to look, never whose it is: the status is the
  // tenant's to write, and an engine backup of either name may be anyone's
  // (synced from storage, another MVBackup's, another owner's).
  const std::string& meta_name = backup.status.meta_name;
  const kube::Unstructured* uncontrolled = nullptr;
  for (kube::Unstructured& engine : list.items) {
    if (engine.GetName() != backup.metadata.name && (meta_name.empty() || engine.GetName() != meta_name)) continue;
    if (engine.GetKind().empty()) engine.SetGroupVersionKind(gvk);
    auto ours = standsFor(ctx, *driver, engine, backup, restore);
    if (ours && !*ours && live_reader_ != nullptr) {
      // The owner record the schedule controller has just written may not
      // be in the cache yet: the refusal would be final.
      kube::Unstructured live(gvk);
      auto got = live_reader_->Get(ctx, {engine.GetNamespace(), engine.GetName()}, live);
      if (!got && !IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to get backup resource"));
      if (got) ours = standsFor(ctx, *driver, live, backup, restore);
    }
    if (!ours) return Err(ours.error());
    if (*ours) return engine.GetName();
    if (uncontrolled == nullptr) uncontrolled = &engine;
  }
  if (uncontrolled != nullptr) {
    const std::string subject =
        "backup resource " + gvk.kind + "/" + uncontrolled->GetNamespace() + "/" + uncontrolled->GetName();
    if (uncontrolled->GetName() == meta_name && !eventhandler::GetControllerOf(*uncontrolled) &&
        !driver->SyncedBackupLocation(*uncontrolled).empty()) {
      return Err(Refused(subject + " is synchronised from a backup location not your own"));
    }
    return Err(Refused(subject + " is not controlled by MVBackup " + backup.metadata.namespace_ + "/" +
                       backup.metadata.name));
  }
  log.Info("Unable to find backup resource by name " + backup.metadata.name + " or metaname " + meta_name);
  return std::string();
}

Result<bool> MVRestoreReconciler::standsFor(const Context& ctx, const maravels::legacy::Solution& driver,
                                           const kube::Unstructured& engine, const pellix::v1alpha1::MVBackup& backup,
                                           const MVRestore& restore) {
  // Only the operator writes an engine backup's owner record and the engine
  // its schedule label: a cluster object, no entity a tenant writes.
  if (eventhandler::IsControlledBy(engine, backup)) return true;
  const std::string& meta_name = backup.status.meta_name;
  if (!meta_name.empty() && engine.GetName() == meta_name && meta_name != backup.metadata.name) {
    return syncedFromOwnLocation(ctx, driver, engine, restore);
  }
  // The schedule controller names the MVBackup of the engine backup's own
  // name before it exists, and completes the record unless that MVBackup
  // clashes with the schedule, or the engine backup is older than the
  // schedule's engine schedule (an earlier namesake's): the same rules
  // decide here.
  if (engine.GetName() != backup.metadata.name || !IsAdoptionPending(engine, backup.metadata.name)) return false;
  const std::string label = driver.BackupFromScheduleLabel();
  const auto& labels = engine.GetMetadata().labels;
  auto it = label.empty() ? labels.end() : labels.find(label);
  if (it == labels.end()) return false;
  pellix::v1alpha1::MVBackupSchedule schedule;
  auto got = common_.client().Get(ctx, {engine.GetNamespace(), it->second}, schedule);
  if (!got) {
    if (IsNotFound(got.error())) return false;
    return Err(Wrap(got.error(), "failed to get MVBackupSchedule"));
  }
  if (!ScheduleAdoptsInto(schedule, backup)) return false;
  auto since = OwnEngineScheduleSince(ctx, common_.client(), live_reader_, driver, schedule);
  if (!since) return Err(Wrap(since.error(), "failed to get backup schedule resource"));
  return *since && MadeSince(engine, **since);
}

Result<bool> MVRestoreReconciler::syncedFromOwnLocation(const Context& ctx, const maravels::legacy::Solution& driver,
                                                       const kube::Unstructured& engine, const MVRestore& restore) {
  if (eventhandler::GetControllerOf(engine)) return false;  // made for someone: never a synced one
  const std::string name = driver.SyncedBackupLocation(engine);
  if (name.empty()) return false;
  // Stamped when the location controller first saw it: by the owner of the
  // location it came from then, whatever became of that location since.
  if (std::optional<std::string> owner = SyncedForOwner(engine)) return *owner == RecordedOwner(restore);
  std::optional<kube::Unstructured> kind = driver.BuildBackupLocation({engine.GetNamespace(), name}, {}, "");
  if (!kind) return false;
  // The engine location's controller record, written by the location
  // controller, and its creation; nullopt when it names no MVBackupLocation.
  struct Record {
    meta::OwnerReference controller;
    Time created;
  };
  auto record = [&](runtime::Reader& reader) -> Result<std::optional<Record>> {
    kube::Unstructured location(kind->GroupVersionKind());
    if (auto r = reader.Get(ctx, {engine.GetNamespace(), name}, location); !r) {
      if (IsNotFound(r.error())) return std::optional<Record>{};
      return Err(Wrap(r.error(), "failed to get backup location resource"));
    }
    auto ref = eventhandler::GetControllerOf(location);
    if (!ref || ref->api_version != pellix::v1alpha1::MVBackupLocationGVK.APIVersion() ||
        ref->kind != pellix::v1alpha1::MVBackupLocationGVK.kind) {
      return std::optional<Record>{};
    }
    return std::optional<Record>(Record{*ref, location.GetMetadata().creation_timestamp});
  };
  auto found = record(common_.client());
  if (found && !*found && live_reader_ != nullptr) found = record(*live_reader_);
  if (!found) return Err(found.error());
  if (!*found) return false;
  // A backup synced before this engine location was made came from the
  // storage of an earlier one of its name, whoever held that: only the API
  // server sets both times, and only the operator writes the record.
  if (!MadeSince(engine, (*found)->created)) return false;
  // By the UID the record names: a location's name is anyone's to take.
  auto location = common_.findBackupLocation(ctx, (*found)->controller.uid, "");
  if (!location) return Err(location.error());
  return *location && SameOwnerOrBothUnowned(**location, restore);
}

Result<MVRestoreReconciler::Instance> MVRestoreReconciler::checkInstance(const Context& ctx,
                                                                        const MVRestore& restore) {
  auto found =
      FindMVInstanceNN(ctx, common_.client(), workload_namespace_, restore.spec.instance_template.metadata.name);
  if (!found) return Err(found.error());
  if (!*found) return Instance{};
  // Only the instance this restore made, of this backup, owner and type.
  auto ours = [&](const MVInstance& instance) {
    return Annotation(instance, kAnnotationRestoreID) == restore.metadata.uid &&
           Annotation(instance, kAnnotationRestoredFromBackupID) == restore.spec.backup_ref.id &&
           Annotation(instance, kAnnotationRestoredFromBackupName) == restore.spec.backup_ref.name &&
           SameOwnerOrBothUnowned(instance, restore) && instance.spec.solution_type == restore.spec.solution_type;
  };
  MVInstance& instance = **found;
  if (!instance.metadata.deletion_timestamp && !ours(instance) && store_ == BackupStore::kAPIServer &&
      live_reader_ != nullptr) {
    // The refusal is final: the cache may not have seen the deletion of the
    // instance that held the name, or its end.
    MVInstance live;
    auto got = live_reader_->Get(ctx, {instance.metadata.namespace_, instance.metadata.name}, live);
    if (!got && !IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to get MVInstance"));
    if (!got) return Instance{};
    instance = std::move(live);
  }
  // A name is held by an instance that lives; one being deleted frees it.
  if (instance.metadata.deletion_timestamp) return Err(Going(instance));
  if (ours(instance)) return found;
  if (common_.HandOverUnfinished(instance, restore)) {
    return Err(Error::WithPayload("instance " + instance.metadata.uid + " is still the operator's", OwnTry{instance}));
  }
  return Err(CreatedByOthers(instance));
}

Result<void> MVRestoreReconciler::processCreateInstance(const Context& ctx, const log::Logger& log,
                                                        const maravels::legacy::Solution& driver,
                                                        const MVRestore& restore, const MVInstance* own_try) {
  MVInstance instance;
  instance.type_meta.api_version = pellix::v1alpha1::MVInstanceGVK.APIVersion();
  instance.type_meta.kind = pellix::v1alpha1::MVInstanceGVK.kind;
  instance.metadata.name = restore.spec.instance_template.metadata.name;
  instance.metadata.namespace_ = workload_namespace_;
  instance.spec.solution_type = restore.spec.solution_type;
  instance.spec.resource = restore.spec.instance_template.spec.resource;
  instance.spec.additional_resources = restore.spec.instance_template.spec.additional_resources;
  auto& ann = instance.metadata.annotations;
  ann[std::string(kAnnotationRestoredFromBackupID)] = restore.spec.backup_ref.id;
  ann[std::string(kAnnotationRestoredFromBackupName)] = restore.spec.backup_ref.name;
  ann[std::string(kAnnotationRestoreID)] = restore.metadata.uid;
  // With the entity store a new try is made the operator's: only the create
  // again that takes it up hands it to the restore's owner, once the restore
  // is read live (targetInstance).
  std::string owner = Annotation(restore, meta::kAnnotationEntityOwnerID);
  if (own_try == nullptr && !owner.empty() && !common_.operator_user().empty()) owner = common_.operator_user();
  ann[std::string(meta::kAnnotationEntityOwnerID)] = owner;
  if (!driver.CanRestoreMainResource()) ann[std::string(kAnnotationResourcePaused)] = "";

  log.Info("Creating MVInstance", "type", instance.spec.solution_type, "object",
           ObjectLogValue(radactMVInstance(instance)));
  if (auto r = common_.client().Create(ctx, instance); !r) {
    if (IsAlreadyExists(r.error())) {
      log.Info("MVInstance already exists", "namespace", instance.metadata.namespace_, "name", instance.metadata.name);
      // Not the operator's try of this create after all: another's entity.
      if (own_try != nullptr) return Err(CreatedByOthers(*own_try));
      // An entity the cache does not show holds the name (one not resolved,
      // or not listed yet): waited for until the cache shows it or it goes.
      return Err(Waiting("instance " + instance.metadata.name + " already exists and is not shown yet"));
    }
    return Err(Wrap(r.error(), "failed to create MVInstance"));
  }
  return {};
}

Result<bool> MVRestoreReconciler::processCreateRestoreCR(const Context& ctx, const log::Logger& log,
                                                         const Instance& instance, const MVRestore& restore,
                                                         kube::Unstructured restore_cr) {
  if (!instance) return false;
  const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), instance->spec.solution_type);
  if (driver == nullptr) return false;
  const std::string_view condition = driver->CanRestoreMainResource()
                                         ? pellix::v1alpha1::kConditionReady
                                         : pellix::v1alpha1::kConditionReconcileSucceeded;
  if (!ConditionTrue(*instance, condition)) return false;

  const std::string subject = ResourceManager::ChangeSetEntry(restore_cr, "").subject;
  if (auto r = eventhandler::SetControllerReference(restore, restore_cr, common_.scheme()); !r) {
    return Err(Refused(Wrap(r.error(), subject + " set owner reference failed, error").Message()));
  }
  restore_cr.GetMetadata().labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  auto entry = common_.rm().Apply(ctx, restore_cr, &restore);
  if (!entry) return Err(Wrap(entry.error(), "failed to apply resource"));
  if (entry->action != resourcemanager::kActionUnchanged) {
    log.Info("Applied resource", "change set", entry->subject + " " + entry->action);
  }
  return true;
}

Result<bool> MVRestoreReconciler::processUpdateInstance(const Context& ctx, const log::Logger& log,
                                                        const maravels::legacy::Solution& driver, Instance& instance,
                                                        const MVRestore& restore) {
  if (!instance) return false;
  kube::Unstructured main(driver.MainGVK());
  auto got = common_.client().Get(ctx, {workload_namespace_, restore.spec.instance_template.metadata.name}, main);
  if (!got) {
    if (IsNotFound(got.error())) return false;
    return Err(got.error());
  }
  if (!eventhandler::IsControlledBy(main, *instance)) {
    main.GetMetadata().managed_fields.clear();
    const std::string subject = ResourceManager::ChangeSetEntry(main, "").subject;
    if (auto r = eventhandler::SetControllerReference(*instance, main, common_.scheme()); !r) {
      return Err(Refused(Wrap(r.error(), subject + " set owner reference failed, error").Message()));
    }
    auto entry = common_.rm().Apply(ctx, main, nullptr);
    if (!entry) return Err(Wrap(entry.error(), "failed to apply resource"));
    if (entry->action != resourcemanager::kActionUnchanged) {
      log.Info("Applied resource", "change set", entry->subject + " " + entry->action);
    }
  }
  if (instance->metadata.annotations.erase(std::string(kAnnotationResourcePaused)) > 0) {
    if (auto r = common_.client().Update(ctx, *instance); !r) return Err(r.error());
  }
  return true;
}

Result<void> MVRestoreReconciler::processStatus(const maravels::legacy::Solution& driver, const Instance& instance,
                                                MVRestore& restore, const kube::Unstructured* restore_cr) {
  auto status = driver.RestoreStatus(restore_cr);
  if (!status) return Err(status.error());
  const maravels::legacy::RestoreStatus s = status->value_or(maravels::legacy::RestoreStatus{});
  restore.status = MVRestoreStatus{.target_instance_id = instance ? instance->metadata.uid : std::string(),
                                   .phase = s.phase,
                                   .start_time = s.start_time,
                                   .completion_time = s.completion_time,
                                   .message = s.message};
  return {};
}

Result<void> MVRestoreReconciler::dropOwnTry(const Context& ctx, const log::Logger& log, const MVRestore& restore,
                                             bool going) {
  const std::string& name = restore.spec.instance_template.metadata.name;
  std::string recorded;
  if (going) {
    auto handed = handedTry(ctx, restore);
    if (!handed) return Err(handed.error());
    recorded = std::move(*handed);
  }
  auto found = FindMVInstanceNN(ctx, common_.client(), workload_namespace_, name);
  if (!found) return Err(found.error());
  if (*found) {
    MVInstance& instance = **found;
    if (common_.HandOverUnfinished(instance, restore)) {
      // Still the operator's while the restore is another owner's: not
      // handed over.
      if (auto r = dropTry(ctx, log, instance, restore.metadata.uid,
                           "Deleting the instance try the restore never handed over");
          !r) {
        return r;
      }
    } else if (going && SameOwnerOrBothUnowned(instance, restore)) {
      // Handed over, it is its owner's; one still paused with no engine
      // resource holds only the name once its restore goes (that restore's
      // engine restore gone first, nothing makes one for it any more). A
      // failed restore's stays paused: its engine may still make it.
      auto empty = handedOverEmpty(ctx, instance, recorded);
      if (!empty) return Err(empty.error());
      if (*empty) {
        if (auto r = markDeleted(ctx, log, instance,
                                 "Deleting the instance try handed over as its restore went, which holds nothing");
            !r) {
          return r;
        }
      }
    }
  }
  // The restore ends here, and its record with it.
  if (recorded.empty()) return {};
  if (auto r = handed_tries_->Forget(ctx, name, restore.metadata.uid, recorded); !r) {
    return Err(Wrap(r.error(), "failed to forget the restore's instance try"));
  }
  return {};
}

Result<bool> MVRestoreReconciler::restoreLives(const Context& ctx, const MVRestore& restore) {
  if (!entity_lookup_) return true;
  auto lives = entity_lookup_(ctx, restore.metadata.uid);
  if (!lives) return Err(Wrap(lives.error(), "failed to read the restore live"));
  return lives;
}

Result<std::string> MVRestoreReconciler::handedTry(const Context& ctx, const MVRestore& restore) {
  if (handed_tries_ == nullptr) return std::string();
  auto recorded = handed_tries_->Of(ctx, restore.spec.instance_template.metadata.name);
  if (!recorded) return Err(Wrap(recorded.error(), "failed to read the restore's instance try"));
  auto it = recorded->find(restore.metadata.uid);
  return it != recorded->end() ? it->second : std::string();
}

Result<bool> MVRestoreReconciler::handedOverEmpty(const Context& ctx, const MVInstance& instance,
                                                  std::string_view recorded_id) {
  // The try of the record, handed over: the platform no longer records the
  // operator as its owner.
  if (recorded_id.empty() || instance.metadata.uid != recorded_id || common_.operator_user().empty() ||
      common_.OperatorsOwn(instance)) {
    return false;
  }
  return holdsNothing(ctx, instance);
}

Result<bool> MVRestoreReconciler::holdsNothing(const Context& ctx, const MVInstance& instance) {
  // Only the pause its restore set keeps the instance controller from
  // making the main resource: lifted, or never set (an engine that restores
  // into a running instance), the instance is no longer a mere try.
  if (instance.metadata.deletion_timestamp || !meta::HasAnnotation(instance.metadata, kAnnotationResourcePaused)) {
    return false;
  }
  const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), instance.spec.solution_type);
  if (driver == nullptr || driver->CanRestoreMainResource()) return false;
  // Absent from the cache, and from the API server: the engine's make may be
  // on its way to the cache. One of the name that exists is the restore's
  // work, whoever's record it carries.
  for (runtime::Reader* reader : {static_cast<runtime::Reader*>(&common_.client()), static_cast<runtime::Reader*>(live_reader_)}) {
    if (reader == nullptr) continue;
    kube::Unstructured main(driver->MainGVK());
    auto got = reader->Get(ctx, {instance.metadata.namespace_, instance.metadata.name}, main);
    if (got) return false;
    if (!IsNotFound(got.error()) && !errors::IsNoMatchError(got.error())) {
      return Err(Wrap(got.error(), "failed to get main resource"));
    }
  }
  return true;
}

bool MVRestoreReconciler::isTryOf(const MVInstance& instance, std::string_view restore_uid) const {
  // The platform's record says the operator's own, not handed over; its
  // restore id, of which its create's key was made, says made for this
  // restore: of the operator's entities only it writes that content.
  // Another's try is another restore's; one being deleted goes already.
  return !instance.metadata.deletion_timestamp && common_.OperatorsOwn(instance) && !restore_uid.empty() &&
         Annotation(instance, kAnnotationRestoreID) == restore_uid;
}

Result<void> MVRestoreReconciler::dropTry(const Context& ctx, const log::Logger& log, MVInstance& instance,
                                          std::string_view restore_uid, std::string_view why) {
  if (!isTryOf(instance, restore_uid)) return {};
  // The operator's own restore leaves its finished instance the operator's
  // too: only what it holds tells it from a try.
  auto empty = holdsNothing(ctx, instance);
  if (!empty) return Err(empty.error());
  if (!*empty) return {};
  return markDeleted(ctx, log, instance, why);
}

Result<void> MVRestoreReconciler::markDeleted(const Context& ctx, const log::Logger& log, MVInstance& instance,
                                              std::string_view why) {
  log.Info(std::string(why), "instance", instance.metadata.uid, "name", instance.metadata.name);
  // Marked, as its tenant would delete it: the instance controller removes
  // what it made for it, then the entity goes. A hand-over the cache has not
  // seen yet makes the write a conflict, and the next pass reads it.
  instance.metadata.deletion_timestamp = Time::Now();
  if (auto r = common_.client().Update(ctx, instance); !r) {
    if (IsNotFound(r.error())) return {};
    return Err(Wrap(r.error(), "failed to delete the restore's instance try"));
  }
  return {};
}

Result<runtime::ReconcileResult> MVRestoreReconciler::reconcileTry(const Context& ctx, const runtime::Request& req) {
  const runtime::ReconcileResult none;
  const log::Logger log = logger_.WithName("try").WithValues("request", req.String());
  std::optional<MVInstance> instance{MVInstance()};
  if (auto r = common_.client().Get(ctx, req.Key(), *instance); !r) {
    if (!IsNotFound(r.error())) return Err(Wrap(r.error(), "failed to get MVInstance"));
    instance.reset();
  }
  // The operator's own try names its restore (its content is the
  // operator's); a handed-over one only the record does.
  const std::string own_restore = instance ? Annotation(*instance, kAnnotationRestoreID) : std::string();
  const bool own = instance && isTryOf(*instance, own_restore);
  std::map<std::string, std::string> recorded;
  if (handed_tries_ != nullptr) {
    auto of = handed_tries_->Of(ctx, req.name);
    if (!of) return Err(Wrap(of.error(), "failed to read the instance tries of restores"));
    recorded = std::move(*of);
  }
  if (!own && recorded.empty()) return none;
  // While the cache holds a restore, that restore's own passes decide. The
  // cache may not hold one just posted: only the platform's answer says
  // gone. One it still has comes back to the cache, and its event here.
  MVRestoreList restores;
  if (auto r = common_.client().List(ctx, restores); !r) return Err(Wrap(r.error(), "failed to list MVRestore"));
  auto gone = [&](const std::string& uid) -> Result<bool> {
    for (const MVRestore& restore : restores.Items()) {
      if (restore.metadata.uid == uid) return false;
    }
    auto exists = entity_lookup_(ctx, uid);
    if (!exists) return Err(Wrap(exists.error(), "failed to read the restore of an instance try"));
    return !*exists;
  };
  if (own) {
    auto g = gone(own_restore);
    if (!g) return Err(g.error());
    if (*g) {
      if (auto r = dropTry(ctx, log, *instance, own_restore, "Deleting the instance try of a restore that is gone"); !r) {
        return Err(r.error());
      }
    }
  }
  for (const auto& [restore_uid, try_id] : recorded) {
    auto g = gone(restore_uid);
    if (!g) return Err(g.error());
    if (!*g) continue;
    // Handed over as its restore went: one that holds nothing goes too.
    if (instance) {
      auto empty = handedOverEmpty(ctx, *instance, try_id);
      if (!empty) return Err(empty.error());
      if (*empty) {
        if (auto r = markDeleted(ctx, log, *instance,
                                 "Deleting the instance try handed over as its restore went, which holds nothing");
            !r) {
          return Err(r.error());
        }
      }
    }
    if (auto r = handed_tries_->Forget(ctx, req.name, restore_uid, try_id); !r) {
      return Err(Wrap(r.error(), "failed to forget the instance try of a restore that is gone"));
    }
  }
  return none;
}

Result<void> MVRestoreReconciler::setUpTryPasses(runtime::Manager& mgr) {
  if (!entity_lookup_) return {};
  try_passes_ = std::make_unique<TryPasses>(*this);
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // The instances made for a restore (the annotation only says where a
  // record may be), and the instance each restore names, whatever becomes
  // of the restore (a removal included).
  auto tries = runtime::NewPredicateFuncs(
      [](const kube::Object& obj) { return !Annotation(obj, kAnnotationRestoreID).empty(); });
  auto by_restore = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [ns = workload_namespace_](const Context&, const kube::Object& obj) {
        std::vector<runtime::Request> out;
        if (const auto* restore = dynamic_cast<const MVRestore*>(&obj)) {
          const std::string& name = restore->spec.instance_template.metadata.name;
          if (!name.empty()) out.push_back(runtime::Request{ns, name});
        }
        return out;
      });
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVInstance>(), {tries})
                  .Watches(std::make_unique<MVRestore>(), by_restore)
                  .Named("mvrestoretry")
                  .WithOptions(std::move(opts))
                  .Build(*try_passes_);
  if (!ctrl) return Err(ctrl.error());
  return {};
}

Result<void> MVRestoreReconciler::reconcileDelete(const Context& ctx, const log::Logger& log, MVRestore& restore) {
  instance_waits_.End(restore.metadata.namespace_ + "/" + restore.metadata.name);
  handover_waits_.End(restore.metadata.namespace_ + "/" + restore.metadata.name);
  try_waits_.End(restore.metadata.namespace_ + "/" + restore.metadata.name);
  if (runtime::ContainsFinalizer(restore, kMVRestoreFinalizer)) {
    const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), restore.spec.solution_type);
    std::optional<kube::Unstructured> identity;
    if (driver != nullptr) identity = driver->BuildRestore({restore.metadata.namespace_, restore.metadata.name}, {});
    if (identity) {
      auto deleted = common_.rm().Delete(ctx, *identity, &restore, driver->DeletionPropagation());
      if (!deleted) return Err(Wrap(deleted.error(), "failed to delete restore resource"));
      if (deleted->action == resourcemanager::kActionConfigured) {
        return Err(StillExistsWhenDeleting(deleted->subject));
      }
      log.Info("Deleted MVRestore resource", "change set", deleted->subject + " " + deleted->action);
    }
    if (auto r = dropOwnTry(ctx, log, restore, /*going=*/true); !r) return r;
    log.Info("Removing finalizer");
    runtime::RemoveFinalizer(restore, kMVRestoreFinalizer);
    if (auto r = UpdateKeepingStatus(ctx, common_.client(), restore); !r) {
      // Gone already (a pass side by side removed it): nothing left to do.
      if (IsNotFound(r.error())) return {};
      return Err(Wrap(r.error(), "failed to remove finalizer"));
    }
  }
  if (restore.metadata.finalizers.empty()) {
    log.Info("Deleting MVRestore");
    if (auto r = DeleteAsRead(ctx, common_.client(), restore); !r) return Err(r.error());
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
