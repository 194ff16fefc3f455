// MVBackupReconciler turns each MVBackup of the tenant role into the engine's
// own backup resource, built by the instance's in-cluster driver next to the
// MVBackup (same namespace and name, the MVBackup recorded as its controller
// in the owner-references annotation), copies the engine's progress into the
// MVBackup status on every event of the engine backup, and on deletion lets
// the driver expire or delete the engine backup before the MVBackup goes. An
// engine backup that disappears after it started takes its MVBackup with it.
//
//   auto r = NewMVBackupReconciler(mgr.GetClient(), drivers, mgr.GetScheme(), cfg.workloads_namespace, pd);
//   if (auto s = r->SetupWithManager(mgr); !s) ...   // "unable to create MVBackup controller: %w"
//
// Outcome of a pass (runtime/reconcile.h): refusals a retry cannot mend (no
// driver, a driver without backups, an instance or location not found or
// not in the backup's namespace, another owner or solution type, a location
// whose engine objects belong to a same-named location, a same-named engine
// backup this MVBackup does not control) end the pass with phase "Failed"
// and the reason as message, without error. Failures of reads, lists,
// updates, watches, of the driver's status reading and retryable creates are
// returned and retried with the default back-off. The status is written at
// the end of every pass, only when it differs from the stored one.
//
// An engine backup whose controller reference names this MVBackup without a
// UID is being adopted by the schedule controller (IsAdoptionPending): the
// pass waits for it rather than failing. The cache may not have seen that
// reference yet when the new MVBackup arrives, so an engine backup that looks
// uncontrolled is read once more from the API server before it is refused,
// and so is the MVBackup before its missing engine backup is created, when
// the API server is where MVBackups are stored (BackupStore).
// Control comes first: the finalizer is set only once the engine backup is
// this MVBackup's (or is about to be created by it), and on deletion nothing
// is expired or deleted unless this MVBackup controls the engine backup.
//
// With the entity store, `cluster_id_pd` keeps to the MVBackups of this
// cluster (ClusterIDPredicate); none admits every MVBackup.
//
// One worker: passes never overlap, so the record's state takes no lock.
// Borrows the client and scheme, which must outlive it; the manager given to
// SetupWithManager must outlive it too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/legacycontrollers/common_reconciler.h"
#include "controllers/pass.h"
#include "kube/unstructured.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "runtime/manager.h"
#include "runtime/predicate.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

// True for objects whose "tzl-mv-meta/cluster-id" annotation is `cluster_id`
// exactly; an object without it does not pass.
runtime::PredicatePtr ClusterIDPredicate(std::string cluster_id);

// Whether the engine backup's controller reference names the MVBackup of
// `backup_name` without a UID yet: the schedule controller records the
// reference before it creates that MVBackup, and fills in the UID after.
bool IsAdoptionPending(const kube::Object& engine, std::string_view backup_name);

// Whether the schedule controller takes `backup`, the MVBackup of a scheduled
// engine backup's name, as that engine backup's controller: it is of the
// schedule's instance, solution type and owner. Otherwise the two clash.
bool ScheduleAdoptsInto(const pellix::v1alpha1::MVBackupSchedule& schedule, const pellix::v1alpha1::MVBackup& backup);

// Where MVBackups are stored. The API reader reads the API server only: with
// the entity store it holds no MVBackup, and a live read of one would answer
// not-found for every backup.
enum class BackupStore { kAPIServer, kEntityStore };

class MVBackupReconciler final : public runtime::Reconciler {
 public:
  MVBackupReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme,
                     std::string workloads_namespace, runtime::PredicatePtr cluster_id_pd,
                     BackupStore store = BackupStore::kAPIServer);

  // Registers the controller for MVBackup ("mvbackup", one worker, panic
  // recovery, the default rate limiter, a logger carrying "request"; the
  // cluster predicate on its events when set) and keeps the built controller
  // for the engine-backup watches added at run time.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // runtime::Reconciler: one pass over the MVBackup the request names; never
  // asks for a requeue.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  CommonReconciler& common() { return common_; }

 private:
  // A pass over a backup not being deleted: the driver's check, the engine
  // backup's read, and then following the engine backup, taking up the
  // start the API server has, removing a backup that ran and whose engine
  // backup is gone, or creating the engine backup; a result that asks to
  // look again while the instance takes up the location.
  Result<runtime::ReconcileResult> reconcileBackup(const Context& ctx, const log::Logger& log,
                                                   pellix::v1alpha1::MVBackup& backup);
  // The driver of a type that backs up; null, and the backup failed, for
  // another.
  const maravels::legacy::Solution* backupDriver(pellix::v1alpha1::MVBackup& backup) const;
  // The engine backup of the backup's name, none when absent; one the
  // cache shows without this backup's controller record nor a pending
  // adoption is read again from the API server, which may have the record.
  // A kind the cluster does not serve yet comes back as the read's error,
  // the status untouched: the caller waits.
  Result<std::optional<kube::Unstructured>> readEngineBackup(const Context& ctx,
                                                            const maravels::legacy::Solution& driver,
                                                            pellix::v1alpha1::MVBackup& backup);
  // The engine backup this backup controls: the finalizer, and its status
  // copied. Ends the pass on one another object controls (failed), or one
  // whose adoption is pending (watched), and on a status it cannot read.
  Ending followEngineBackup(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                            pellix::v1alpha1::MVBackup& backup, const kube::Unstructured& engine);
  // No engine backup and no start in hand: the backup as the API server has
  // it when it started, since a cache behind its own status write would run
  // it again. Ends the pass when it is gone.
  Ending readLiveStart(const Context& ctx, pellix::v1alpha1::MVBackup& backup);
  // A backup that ran and whose engine backup is gone goes too.
  Result<runtime::ReconcileResult> removeRanBackup(const Context& ctx, const log::Logger& log,
                                                   pellix::v1alpha1::MVBackup& backup);
  Result<runtime::ReconcileResult> watchEngineBackup(const Context& ctx, const log::Logger& log,
                                                     pellix::v1alpha1::MVBackup& backup,
                                                     const kube::Unstructured& engine);
  Result<runtime::ReconcileResult> createBackup(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                            pellix::v1alpha1::MVBackup& backup);
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVBackup& backup);
  Result<void> addFinalizer(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVBackup& backup);
  // A backup outside the workloads namespace says, in its "Restorable"
  // condition, that no restore can read it (restores read backups there),
  // and the first pass that says so logs it once.
  void tellWhetherRestorable(const log::Logger& log, pellix::v1alpha1::MVBackup& backup) const;

  CommonReconciler common_;
  const std::string workloads_namespace_;     // constant after construction
  const runtime::PredicatePtr cluster_id_pd_;  // constant after construction; may be null
  const BackupStore store_;                   // constant after construction
  log::Logger logger_;                        // set by SetupWithManager, before the controller starts
  runtime::Client* live_reader_ = nullptr;    // the manager's API reader, set by SetupWithManager
  const maravels::core::Registry& drivers_;   // borrowed; the drivers by type
};

// The reconciler with an empty set of watched kinds and a resource manager
// over `client` (field manager "maravels-operator", no deletion re-check).
std::unique_ptr<MVBackupReconciler> NewMVBackupReconciler(runtime::Client& client,
                                                          const maravels::core::Registry& drivers,
                                                          const kube::Scheme& scheme,
                                                          std::string_view workloads_namespace,
                                                          runtime::PredicatePtr cluster_id_pd,
                                                          BackupStore store = BackupStore::kAPIServer);

}  // namespace mv::controllers::legacycontrollers
