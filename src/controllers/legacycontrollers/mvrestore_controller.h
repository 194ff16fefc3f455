// MVRestoreReconciler restores a tenant's MVBackup into an instance: it
// creates the target MVInstance from the restore's instance template in the
// workloads namespace (annotated with the restore and backup it comes from),
// applies the engine's restore resource there once that instance is ready,
// adopts the engine-made main resource and lifts the instance's pause for
// engines that create it themselves, and copies the engine's progress into
// the restore's status until it is final. Deleting an MVRestore deletes its
// restore resource; the instance stays, unless it is a try of the operator's
// that never reached the restore's owner (below).
//
//   auto r = NewMVRestoreReconciler(mgr.GetClient(), mgr.GetScheme(), interval, cfg.workloads_namespace,
//                                   cfg.system_namespace);
//   if (auto s = r->SetupWithManager(mgr); !s) ...   // "unable to create MVRestore controller: %w"
//
// Outcome of a pass (runtime/reconcile.h): refusals (another owner's or
// type's backup, a backup gone or elsewhere, an instance made by others, a
// write the cluster refuses) end "Failed" with the reason and are not
// retried; a transient failure of a read, a list or a write is returned and
// retried with back-off, the phase untouched. A final phase ends the
// passes: a main resource the engine makes later still brings its restore
// back (a watch of the main kind), to be adopted and the pause lifted; a
// restore that failed before the engine made it leaves its instance paused
// and says so in its message, since lifted it would start empty. The status
// is written at the end of every pass when it differs from the stored one.
// A pass asks for the next after `requeue_after`; while it waits (the
// provisioning, the engine backup, the instance's readiness, the adoption)
// it asks for one after kRestoreWait at the latest, and every change of the
// target instance brings its restore back, so no wait depends on a timer
// alone.
//
// A restore reads only the engine backup its MVBackup controls, or one whose
// adoption by it the schedule controller has begun (the engine backup names
// it without a UID, and the schedule its label names adopts into it), or,
// under the MVBackup's status.metaName, a backup the engine synced from a
// location's storage ("sync-...", no MVBackup's) when the engine location
// it names is controlled by a backup location of the restore's owner and was
// made no later than the synced backup (a leftover of an earlier engine
// location of that name, someone else's perhaps, is refused): the
// MVBackup's name and status.metaName only say where to look, since an
// MVBackup's status is its tenant's to write. An engine backup that is not
// this MVBackup's in the cache is read once more from the API server before
// the restore is refused, so an owner record just written counts.
//
// An MVBackup the cache has not seen is not refused at once: a restore may be
// posted together with its backup. Where MVBackups are stored in the API
// server (BackupStore) a live read confirms the not-found; with the entity
// store, whose MVBackups only the cache holds, the restore waits until two
// of the kind's poll intervals have passed since it was first missed (no
// earlier than the restore's creation), then is refused. That wait says
// since when in the message, and a restart goes on from there, as below.
//
// A restore reuses only the instance it created itself (its annotations name
// this restore and this backup, and its owner and type are the restore's);
// any other instance of the template's name is refused. With the entity
// store the instance is created as the operator's (its try); the platform
// then records it as the operator's while the restore is another owner's
// (CommonReconciler::HandOverUnfinished), and the next pass creates it
// again, which the entity store takes up as its own try of that create and
// hands over; another's entity met instead is refused. That hand-over is
// made only while the restore lives by the platform's live record
// (SetEntityLookup): a try whose restore is gone, or being deleted, is
// deleted instead, since a pass's read may be older than a deletion posted
// while the create was under way. Before that create the try's platform id
// is recorded for the restore where only the operator writes
// (SetHandedTries). A restore that ends "Failed", or is deleted, before that
// hand-over is done deletes that try (dropOwnTry): nobody else would; a
// deleted one also deletes the try it handed over if that holds nothing
// (still paused, no engine resource): the instance of the recorded id only,
// whatever another instance's annotations say, and the record ends with the
// restore. A restore removed outright runs no pass any more: with the entity
// store a second controller ("mvrestoretry") passes over such tries and
// records, on the events of restored instances and of the restores their
// names come from, and once the platform confirms by a live read that a
// restore the cache does not hold is gone, deletes its try as above and
// ends its record.
//
// What another owner or a hand-over holds is waited for, not refused: an
// instance of the template's name that is being deleted, a backup the
// platform still records as the operator's (its hand-over to the restore's
// owner not done yet), and a create of the instance that the platform
// answers with a wait (its try's hand-over refused for now; past the bound
// the restore fails and the try goes). The wait says since when in the message (the
// operator's first sight of it: the deletion time is the other owner's
// content); a restart goes on from the time that message holds, so the
// bound counts across restarts. Once past kRestoreWaitBound the wait is
// logged as an error and ends the restore "Failed" with the reason.
//
// The restore and its
// backup must sit in the workloads namespace, where the instance and the
// engine's restore are made and the engine reads the backup; a restore
// elsewhere is refused before anything is made.
//
// One worker each: passes of restores never overlap, and a try's pass reads
// only what is constant once set up. Borrows the client and scheme, which
// must outlive it; the manager given to SetupWithManager must outlive it too.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/restore.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/legacycontrollers/common_reconciler.h"
#include "controllers/legacycontrollers/mvbackup_controller.h"
#include "controllers/pass.h"
#include "controllers/waits.h"
#include "kube/unstructured.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "client/client.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

// On a restored instance: where it comes from.
inline constexpr std::string_view kAnnotationRestoredFromBackupID = "tzl-mv-meta/restored-from-backup-id";
inline constexpr std::string_view kAnnotationRestoredFromBackupName = "tzl-mv-meta/restored-from-backup-name";
inline constexpr std::string_view kAnnotationRestoreID = pellix::v1alpha1::kAnnotationRestoreID;

// The longest a waiting restore goes without a pass.
inline constexpr std::chrono::seconds kRestoreWait{10};

// How long a restore may wait for what another owner or a hand-over holds
// (an instance of its name being deleted, its backup not yet handed to its
// owner) before the wait is logged as an error and the restore ends
// "Failed", saying why (the operator binary's MV_TEST_RESTORE_WAIT_BOUND
// sets another).
inline constinit WaitBound kRestoreWaitBound;

// Whether the platform still has the entity of `id` with no deletion marked
// on it, read live: false only when it answers that it has none or that its
// deletion is under way; a read that fails otherwise is an error.
using EntityLookup = std::function<Result<bool>(const Context& ctx, const std::string& id)>;

// The operator's record of the instance try each restore hands over to its
// owner: the try's platform id, by the instance's name and the restore's
// UID, kept where only the operator writes (with the entity store, holder
// records in the system namespace). An instance's annotations are its
// tenant's to write; the record is what says which instance is a
// restore's try.
class HandedTries {
 public:
  virtual ~HandedTries() = default;
  // By restore UID, the try id recorded under the instance name `name`.
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> Of(const Context& ctx,
                                                                      const std::string& name) = 0;
  // Records `try_id` as the try of the restore `restore_uid` under `name`, in
  // place of one recorded before.
  [[nodiscard]] virtual Result<void> Record(const Context& ctx, const std::string& name,
                                            const std::string& restore_uid, const std::string& try_id) = 0;
  // Ends that record (one of another try stays).
  [[nodiscard]] virtual Result<void> Forget(const Context& ctx, const std::string& name,
                                            const std::string& restore_uid, const std::string& try_id) = 0;
};

class MVRestoreReconciler final : public runtime::Reconciler {
 public:
  MVRestoreReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme,
                      std::chrono::nanoseconds requeue_after, std::string workloads_namespace,
                      std::string system_namespace, BackupStore store = BackupStore::kAPIServer,
                      std::chrono::nanoseconds backup_poll_interval = std::chrono::nanoseconds(0));

  // Registers the controller for MVRestore ("mvrestore", one worker, panic
  // recovery, the default rate limiter, a logger carrying "request"), with
  // the watch of MVInstances that brings back the restore a restored
  // instance names, and keeps the built controller for the restore-resource
  // watches added at run time.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // runtime::Reconciler: one pass over the restore the request names.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  CommonReconciler& common() { return common_; }
  // With the entity store: the live read that confirms a try's restore gone.
  // Set before SetupWithManager, which then also sets up the passes of the
  // tries; without it a try's restore is never taken for gone.
  void SetEntityLookup(EntityLookup lookup) { entity_lookup_ = std::move(lookup); }
  // With the entity store: the records of the tries handed over. Without
  // them no handed-over try is deleted.
  void SetHandedTries(std::shared_ptr<HandedTries> tries) { handed_tries_ = std::move(tries); }

 private:
  // The reconciler of the "mvrestoretry" controller: a pass of an instance.
  class TryPasses final : public runtime::Reconciler {
   public:
    explicit TryPasses(MVRestoreReconciler& restores) : restores_(restores) {}
    Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override {
      return restores_.reconcileTry(ctx, req);
    }

   private:
    MVRestoreReconciler& restores_;
  };

  using Instance = std::optional<pellix::v1alpha1::MVInstance>;

  Result<runtime::ReconcileResult> reconcileRestore(const Context& ctx, const log::Logger& log,
                                                    pellix::v1alpha1::MVRestore& restore);
  // The next pass, after `requeue_after`.
  runtime::ReconcileResult nextPass() const;
  // The next pass of a restore that waits: after kRestoreWait at the latest.
  runtime::ReconcileResult waitingPass() const;
  // The driver of a restore it can carry out; null, and the restore
  // "Failed", for an unknown type, a template of another type or resources
  // the driver refuses, or a restore outside the workloads namespace: a
  // retry cannot mend them.
  const maravels::legacy::Solution* acceptRestore(pellix::v1alpha1::MVRestore& restore);
  // A restore in a final phase: for an engine that makes the main resource
  // itself, the instance's take-over of it is finished (its pause lifted),
  // else a final phase copied before would leave the instance paused for good.
  Result<runtime::ReconcileResult> finishCompleted(const Context& ctx, const log::Logger& log,
                                                   const maravels::legacy::Solution& driver,
                                                   pellix::v1alpha1::MVRestore& restore);
  // The finalizer, so that the engine's restore goes with the restore.
  Result<void> addFinalizer(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVRestore& restore);
  // A failed step: a refusal ends the restore "Failed", with `what` before
  // the reason; a transient failure is returned and the status stays.
  Result<runtime::ReconcileResult> refusedOrRetried(pellix::v1alpha1::MVRestore& restore, std::string_view what,
                                                    const Error& err);
  // A wait for what another owner or a hand-over holds (`what`, IsWaiting):
  // the message says since when; once past kRestoreWaitBound the wait is
  // logged as an error (`overdue`) and the restore ends "Failed", `refused`
  // before why.
  Result<runtime::ReconcileResult> waitFor(const log::Logger& log, pellix::v1alpha1::MVRestore& restore,
                                           Waits& waits, const Error& what, std::string_view overdue,
                                           std::string_view refused);
  // A provisioning of the type refused: the restore "Failed" with why, as a
  // retry cannot mend it; any other failure is retried.
  Result<runtime::ReconcileResult> provisioningFailed(pellix::v1alpha1::MVRestore& restore, const Error& err);
  // The engine backup the restore reads, its name in `backup_name`. The
  // pass waits while its MVBackup is not in the cache, not handed over to
  // its owner, or the engine backup not listed yet; a backup that is not the
  // restore's to read is refused.
  Ending findEngineBackup(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVRestore& restore,
                          const pellix::v1alpha1::MVProvisioning& prov, std::string& backup_name);
  // The engine's restore resource from `backup_name` into the template's
  // instance; none, and the restore "Failed", when the driver builds none.
  std::optional<kube::Unstructured> buildEngineRestore(const maravels::legacy::Solution& driver,
                                                       pellix::v1alpha1::MVRestore& restore,
                                                       const std::string& backup_name);
  // The stored engine restore in `existing` when it is this restore's own
  // (its controller record names it): its name is anyone's to choose, and
  // another's is refused rather than waited for or copied from.
  Ending readEngineRestore(const Context& ctx, pellix::v1alpha1::MVRestore& restore,
                           const kube::Unstructured& restore_cr, std::optional<kube::Unstructured>& existing);
  // The instance the restore goes into, in `instance`: the one it made
  // (checkInstance), else one created now from the template, which the
  // next pass takes up (`wait`). One of its name being deleted is waited
  // for; any other is refused.
  Ending targetInstance(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                        pellix::v1alpha1::MVRestore& restore, Instance& instance, bool& wait);
  // The engine's restore created unless it exists; `wait` while the
  // instance is not ready for it.
  Ending createEngineRestore(const Context& ctx, const log::Logger& log, const Instance& instance,
                             pellix::v1alpha1::MVRestore& restore, const kube::Unstructured& restore_cr,
                             const std::optional<kube::Unstructured>& existing, bool& wait);
  // For an engine that makes the main resource itself: the instance takes
  // it over and its pause is lifted (`adopted`; `wait` until then). A
  // conflict with the engine's write is a race, tried again next pass.
  Ending adoptMainResource(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                           Instance& instance, pellix::v1alpha1::MVRestore& restore, bool& adopted, bool& wait);
  // The watch of the engine's restore, whose progress brings the restore
  // back; its failure is retried, the phase kept ("Failed" would end it).
  Result<void> watchEngineRestore(const Context& ctx, const log::Logger& log, const kube::Unstructured& restore_cr,
                                  pellix::v1alpha1::MVRestore& restore);
  // The restore's MVBackup; nullopt while the cache may not have seen it
  // yet, with the time left to wait in `wait` and since when in the
  // restore's message.
  Result<std::optional<pellix::v1alpha1::MVBackup>> findRestoreBackup(const Context& ctx,
                                                                      pellix::v1alpha1::MVRestore& restore,
                                                                      std::chrono::nanoseconds& wait);
  // The engine backup's name; empty while it is not listed.
  Result<std::string> checkBackup(const Context& ctx, const log::Logger& log,
                                  const pellix::v1alpha1::MVRestore& restore,
                                  const pellix::v1alpha1::MVBackup& backup);
  // Whether `engine` is what `backup` stands for: controlled by it, its
  // adoption by it under way, or, under its meta name, synced by the engine
  // from a location of the restore's owner (syncedFromOwnLocation).
  Result<bool> standsFor(const Context& ctx, const maravels::legacy::Solution& driver,
                         const kube::Unstructured& engine, const pellix::v1alpha1::MVBackup& backup,
                         const pellix::v1alpha1::MVRestore& restore);
  // Whether `engine` is nobody's backup that the engine synced from the
  // storage of an engine location that an MVBackupLocation of the restore's
  // owner controls (the location's owner record, which only the operator
  // writes), created no earlier than that engine location (MadeSince): one
  // synced before came from an earlier location of the name. The location
  // is read live before a "no".
  Result<bool> syncedFromOwnLocation(const Context& ctx, const maravels::legacy::Solution& driver,
                                     const kube::Unstructured& engine, const pellix::v1alpha1::MVRestore& restore);
  Result<Instance> checkInstance(const Context& ctx, const pellix::v1alpha1::MVRestore& restore);
  // `own_try`, when set: the instance the create is to take up, the
  // operator's own earlier try; another's entity met instead is refused.
  Result<void> processCreateInstance(const Context& ctx, const log::Logger& log,
                                     const maravels::legacy::Solution& driver,
                                     const pellix::v1alpha1::MVRestore& restore,
                                     const pellix::v1alpha1::MVInstance* own_try);
  // False while the instance is not ready for the restore resource.
  Result<bool> processCreateRestoreCR(const Context& ctx, const log::Logger& log, const Instance& instance,
                                      const pellix::v1alpha1::MVRestore& restore, kube::Unstructured restore_cr);
  // False while the engine-made main resource is not adopted and un-paused.
  Result<bool> processUpdateInstance(const Context& ctx, const log::Logger& log,
                                     const maravels::legacy::Solution& driver, Instance& instance,
                                     const pellix::v1alpha1::MVRestore& restore);
  // Says in the message of a failed restore that its instance stays paused
  // while the engine made no main resource for it (`paused`), and takes
  // that back once the instance is no longer paused.
  void notePaused(const maravels::legacy::Solution& driver, const pellix::v1alpha1::MVInstance& instance,
                  pellix::v1alpha1::MVRestore& restore, bool paused);
  // Watches the driver's main kind, so that the engine's making of it
  // brings the restore of a paused instance back ("failed to watch
  // resource: %w", transient).
  Result<void> watchMainResource(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver);
  Result<void> processStatus(const maravels::legacy::Solution& driver, const Instance& instance,
                             pellix::v1alpha1::MVRestore& restore, const kube::Unstructured* restore_cr);
  // A restore that failed or goes deletes the instance try it made and
  // never handed over to its owner (dropTry); one that goes (`going`) also
  // the try it handed over that holds nothing (handedOverEmpty). Any other
  // instance of the name stays.
  Result<void> dropOwnTry(const Context& ctx, const log::Logger& log, const pellix::v1alpha1::MVRestore& restore,
                          bool going);
  // Whether the restore still lives by the platform's live record
  // (EntityLookup); true without one, where no try is handed over.
  Result<bool> restoreLives(const Context& ctx, const pellix::v1alpha1::MVRestore& restore);
  // The try id recorded for `restore` as handed over; "" when none.
  Result<std::string> handedTry(const Context& ctx, const pellix::v1alpha1::MVRestore& restore);
  // Whether `instance` is the try of `recorded_id` (handedTry), handed to
  // its owner, that holds nothing (holdsNothing).
  Result<bool> handedOverEmpty(const Context& ctx, const pellix::v1alpha1::MVInstance& instance,
                               std::string_view recorded_id);
  // Whether `instance` is still no more than a restore's try: not being
  // deleted, still paused, and the engine's main resource of its name
  // absent (from the cache and the API server).
  Result<bool> holdsNothing(const Context& ctx, const pellix::v1alpha1::MVInstance& instance);
  // Marks `instance` deleted, logging `why`.
  Result<void> markDeleted(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance,
                           std::string_view why);
  // Whether `instance` is a try the operator made for the restore of
  // `restore_uid` and never handed over: the platform records the operator
  // as its owner and its restore id names that restore.
  bool isTryOf(const pellix::v1alpha1::MVInstance& instance, std::string_view restore_uid) const;
  // Deletes `instance` when it is such a try (isTryOf) that holds nothing
  // (holdsNothing); any other stays.
  Result<void> dropTry(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance,
                       std::string_view restore_uid, std::string_view why);
  // A pass of the instance name `req` names: of a restore gone, by the cache
  // and then the platform's live record, the try not handed over and the
  // one recorded as handed over are deleted if they hold nothing, and the
  // record ended.
  Result<runtime::ReconcileResult> reconcileTry(const Context& ctx, const runtime::Request& req);
  // The "mvrestoretry" controller, with the entity lookup only.
  Result<void> setUpTryPasses(runtime::Manager& mgr);
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVRestore& restore);

  CommonReconciler common_;
  const std::string workload_namespace_;  // constant after construction
  const std::string system_namespace_;
  const std::chrono::nanoseconds requeue_after_;
  log::Logger logger_;  // set by SetupWithManager, before the controller starts
  // The manager's client, for the watches' mappings; set by SetupWithManager.
  runtime::Client* reader_ = nullptr;
  runtime::Client* live_reader_ = nullptr;  // the manager's API reader, set by SetupWithManager
  const BackupStore store_;
  const std::chrono::nanoseconds backup_poll_interval_;
  // By restore key: its wait for an instance of its name to go, for its
  // backup's hand-over to its owner, and for its instance try's create and
  // hand-over.
  Waits instance_waits_;
  Waits handover_waits_;
  Waits try_waits_;
  EntityLookup entity_lookup_;  // set before SetupWithManager
  std::shared_ptr<HandedTries> handed_tries_;  // set before SetupWithManager
  std::unique_ptr<TryPasses> try_passes_;
};

// The reconciler with an empty set of watched kinds and a resource manager
// over `client` (field manager "maravels-operator", deletions checked again
// after 2 s). `store`: where MVBackups are kept; `backup_poll_interval`: with
// the entity store, the poll interval of the MVBackup entities (their
// "MVBackup" watch interval).
std::unique_ptr<MVRestoreReconciler> NewMVRestoreReconciler(runtime::Client& client,
                                                            const maravels::core::Registry& drivers,
                                                            const kube::Scheme& scheme,
                                                            std::chrono::nanoseconds requeue_after,
                                                            std::string_view workloads_namespace,
                                                            std::string_view system_namespace,
                                                            BackupStore store = BackupStore::kAPIServer,
                                                            std::chrono::nanoseconds backup_poll_interval =
                                                                std::chrono::nanoseconds(0));

}  // namespace mv::controllers::legacycontrollers
