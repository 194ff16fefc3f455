// MVBackupScheduleReconciler turns each MVBackupSchedule of the tenant role
// into the engine's own backup schedule, built by the instance's in-cluster
// driver next to it (same namespace and name, the schedule recorded as its
// controller, the schedule text handed over unchanged), and adopts every
// backup the engine's schedule makes: a labelled engine backup without an
// owner gets an MVBackup of its own name with the schedule's instance,
// location, type and owner, which then controls it, so that the backup
// controller reports and expires it like any other. A disabled schedule, a
// refused one and a deleted one have their engine schedule removed, so that
// no engine schedule goes on making backups nothing adopts; adopted backups
// stay.
//
//   auto r = NewMVBackupScheduleReconciler(mgr.GetClient(), mgr.GetScheme(), cfg.workloads_namespace);
//   if (auto s = r->SetupWithManager(mgr); !s) ...   // "unable to create MVBackupSchedule controller: %w"
//
// The status holds `state` ("Enabled", "Disabled", "Error") and `message`,
// written at the end of every pass when it differs from the stored one.
// Refusals that only a change can mend (no driver, no schedules, an instance or
// location not found or not usable, another owner, type or namespace, an
// engine that rejects the schedule) end "Error" without being returned, once
// the engine schedule is gone. Changes of instances and locations bring
// back the schedules they may mend: those that name them, and for a
// location every refused one. Failures of reads, updates, watches,
// retryable applies and of the adoption are returned and retried with the
// default back-off. While the instance's engine resource does not name the
// location yet, the pass looks again after kLocationWait.
//
// An engine backup whose name an MVBackup of another instance, type or owner
// holds is left unadopted and kept, never deleted or expired: the engine
// schedule keeps running, the other backups are adopted, and the message of
// the "Enabled" state names the three oldest such clashes, and how many there
// are, for as long as they last. Once
// the name is free (that MVBackup deleted, or one of this schedule's
// instance, type and owner now) the backup is adopted like any other: the
// MVBackup's events bring the schedule back. The owner is the one the
// entity store records for each entity, so no tenant's object can stop
// another's schedule, be adopted by it or cost it a backup. Beyond undoing
// an adoption it had begun and recording its claim, once, a clash writes
// nothing, so such a schedule settles.
//
// An MVBackup that the platform records as the operator's own while the
// schedule is another owner's (CommonReconciler::HandOverUnfinished) is a
// create of this controller whose hand-over to that owner was cut short: it
// is created again, which the entity store takes up as its own try of that
// create and hands over, or answers AlreadyExists for any other create's
// entity (a clash then). What its content says decides nothing. A try of the
// earlier version, whose create named no engine backup, is created again as
// it was made when it is of the schedule's instance and type. A hand-over
// the platform refuses again is a wait: the message says since when, the
// pass is retried with back-off, and past its bound (15 min) one error
// line says it is overdue.
//
// A clash's engine backup records whom it is kept for (kAnnotationKeptFor),
// so that the schedule's end loses nothing: once the schedule is gone (or
// another of its name has come), the kept backup is handed to that owner
// when its name is free, with the schedule's instance, location and type.
// Any request of the name looks at its kept backups (handOverKept); the
// MVBackups in their way bring it back when they change. The scheduled
// backups are watched from the controller's start, whatever schedules
// exist, so that after a restart their first listing brings back every
// name a backup is kept for.
//
// Adoption records the pending controller reference on the engine backup
// before the MVBackup exists (IsAdoptionPending), so the backup controller
// never takes the new MVBackup's engine backup for someone else's.
//
// The engine labels a backup with its schedule's name alone, which any
// owner of the namespace may choose, and an earlier schedule of the name
// (another owner's, deleted since) may have left backups nothing adopted.
// Only backups made by the engine schedule whose controller record names
// this schedule are its to adopt or end: none created before that engine
// schedule was (OwnEngineScheduleSince, MadeSince). Such a leftover is left
// as it is.
//
// One worker: passes never overlap, so the record's state takes no lock.
// Borrows the client and scheme, which must outlive it; the manager given to
// SetupWithManager must outlive it too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "com/time.h"
#include "controllers/legacycontrollers/common_reconciler.h"
#include "controllers/pass.h"
#include "controllers/waits.h"
#include "kube/unstructured.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

// The claim on an engine backup kept for a schedule's owner while another
// owner's MVBackup holds its name: the schedule's uid, the owner the
// platform records for it, its type, instance and location. Only the
// operator writes it, on a cluster object no tenant writes.
inline constexpr std::string_view kAnnotationKeptFor = "tzl-mv-meta/kept-for";

// When the engine schedule of `schedule` (the driver's, of the schedule's
// namespace and name) was created, while its controller record names the
// schedule; nullopt when there is none of its own. Read through `reader`,
// and through `live` (when given) when the first read does not show it as
// the schedule's. Only the API server sets that time, and only the operator
// writes the record.
[[nodiscard]] Result<std::optional<Time>> OwnEngineScheduleSince(const Context& ctx, runtime::Reader& reader,
                                                                 runtime::Reader* live,
                                                                 const maravels::legacy::Solution& driver,
                                                                 const pellix::v1alpha1::MVBackupSchedule& schedule);

// Whether a labelled engine backup may have been made by an engine schedule
// created at `since`: it was created then or later (the API server's times
// have whole seconds, so one of the same second counts).
bool MadeSince(const kube::Object& engine_backup, Time since);

// How long a refused hand-over of a scheduled backup is waited for before it
// is logged as overdue.
inline constinit WaitBound kHandOverWaitBound;

class MVBackupScheduleReconciler final : public runtime::Reconciler {
 public:
  MVBackupScheduleReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                             const kube::Scheme& scheme, std::string workloads_namespace);
  ~MVBackupScheduleReconciler() override;

  // Registers the controller for MVBackupSchedule ("mvbackupschedule", one
  // worker, panic recovery, the default rate limiter, a logger carrying
  // "request"), watches the scheduled engine backups (by label) from its
  // start where their kind is served, and keeps the built controller for the
  // watches added at run time (engine schedules by owner, and scheduled
  // backups of a kind served later).
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // runtime::Reconciler: one pass over the schedule the request names.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  CommonReconciler& common() { return common_; }

 private:
  // A pass over a schedule not being deleted: the driver's check, the
  // finalizer, then a disabled schedule's engine schedule deleted, or the
  // target's check, the scheduled backups' read, the engine schedule's apply
  // and the scheduled backups' adoption.
  Result<runtime::ReconcileResult> reconcileSchedule(const Context& ctx, const log::Logger& log,
                                                     pellix::v1alpha1::MVBackupSchedule& schedule);
  // The driver of a type that schedules backups; null, and the schedule in
  // error, for another.
  const maravels::legacy::Solution* scheduleDriver(pellix::v1alpha1::MVBackupSchedule& schedule) const;
  Result<void> addFinalizer(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVBackupSchedule& schedule);
  // A disabled schedule: its engine schedule goes, and it says "Disabled".
  Result<runtime::ReconcileResult> disableSchedule(const Context& ctx, const log::Logger& log,
                                                   const maravels::legacy::Solution& driver,
                                                   pellix::v1alpha1::MVBackupSchedule& schedule);
  // Deletes the engine schedule of `schedule`; "configured" (still there)
  // comes back as the retry error.
  Result<resourcemanager::ChangeSetEntry> deleteEngineSchedule(const Context& ctx,
                                                               const maravels::legacy::Solution& driver,
                                                               const pellix::v1alpha1::MVBackupSchedule& schedule);
  // A labelled engine backup without an owner of its own (or with an
  // adoption this controller began), the MVBackup of its name when one is
  // stored, whether that MVBackup is not the schedule's to adopt, and whether
  // it is this controller's create whose hand-over is not done.
  struct ScheduledBackup {
    kube::Unstructured engine;
    std::optional<pellix::v1alpha1::MVBackup> existing;
    bool clash = false;
    bool unfinished = false;
  };
  class ClashIndex;

  // The scheduled backups to adopt (listScheduledBackups), each clashing
  // one kept for the schedule's owner; the schedule's clashes opened.
  Result<std::vector<ScheduledBackup>> readScheduledBackups(const Context& ctx, const log::Logger& log,
                                                            const maravels::legacy::Solution& driver,
                                                            const pellix::v1alpha1::MVBackupSchedule& schedule);
  // The engine schedule aimed at `target`, applied and watched, and the
  // schedule "Enabled". Ends the pass on a failure: a retriable apply's is
  // returned, any other refuses the schedule.
  Ending applyEngineSchedule(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                             pellix::v1alpha1::MVBackupSchedule& schedule, const BackupTarget& target);
  // Adopts the scheduled backups; the clashes and a refused hand-over (waited
  // for, and its error the pass's) are named in the status message.
  Result<runtime::ReconcileResult> adoptScheduledBackups(const Context& ctx, const log::Logger& log,
                                                         pellix::v1alpha1::MVBackupSchedule& schedule,
                                                         std::vector<ScheduledBackup>& scheduled);

  // Refuses the schedule ("Error" with `message`) once the engine schedule it
  // controls is gone; "configured" (still there) comes back as the retry error.
  Result<runtime::ReconcileResult> refuse(const Context& ctx, const log::Logger& log,
                                          const maravels::legacy::Solution& driver,
                                          pellix::v1alpha1::MVBackupSchedule& schedule, std::string message,
                                          std::string_view deleted_line = "Deleted backup schedule resource for refused schedule");
  Result<void> watchScheduledBackup(const Context& ctx, const log::Logger& log, const kube::Unstructured& backup,
                                    const std::string& label);
  // The schedule's labelled engine backups still to adopt, read without a
  // write: those made since its own engine schedule was created (`since`;
  // none without one). Starts the label watch.
  Result<std::vector<ScheduledBackup>> listScheduledBackups(const Context& ctx, const log::Logger& log,
                                                            const maravels::legacy::Solution& driver,
                                                            const pellix::v1alpha1::MVBackupSchedule& schedule,
                                                            std::optional<Time> since);
  // `engine` with the MVBackup of its name, if any: a try of this
  // controller whose hand-over to `schedule`'s owner was cut short, or a
  // clash with another's.
  Result<ScheduledBackup> withMVBackup(const Context& ctx, kube::Unstructured engine,
                                       const pellix::v1alpha1::MVBackupSchedule& schedule);
  // Records on the clashing engine backup that it is kept for `schedule`'s
  // owner (kAnnotationKeptFor), undoing an adoption this controller began.
  Result<void> keepFor(const Context& ctx, kube::Unstructured& engine,
                       const pellix::v1alpha1::MVBackupSchedule& schedule);
  // Hands the engine backups labelled with the request's name and kept for
  // a schedule other than the one of that name now (gone, or a namesake) to
  // their owner once their names are free, as that schedule would have.
  Result<void> handOverKept(const Context& ctx, const log::Logger& log, const runtime::Request& req);
  // Adopts the engine backup into the MVBackup of its name, created unless
  // the listing found one to take. The clash found only by the create (an
  // MVBackup the listing had not seen yet, or another's entity that an
  // unfinished hand-over's create meets), when there is one.
  Result<std::optional<std::string>> adoptBackup(const Context& ctx, const log::Logger& log,
                                                 pellix::v1alpha1::MVBackupSchedule& schedule,
                                                 ScheduledBackup& scheduled);
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log,
                               pellix::v1alpha1::MVBackupSchedule& schedule);

  CommonReconciler common_;
  const std::string workloads_namespace_;  // constant after construction
  log::Logger logger_;                     // set by SetupWithManager, before the controller starts
  // The MVBackups in the way of each schedule's backups, as its last pass
  // found them; shared with the MVBackup watch's handler.
  const std::shared_ptr<ClashIndex> clashes_;
  Waits handover_waits_;  // of refused hand-overs, by schedule; the worker's alone
};

// The reconciler with an empty set of watched kinds and a resource manager
// over `client` (field manager "maravels-operator", no deletion re-check).
std::unique_ptr<MVBackupScheduleReconciler> NewMVBackupScheduleReconciler(runtime::Client& client,
                                                                          const maravels::core::Registry& drivers,
                                                                          const kube::Scheme& scheme,
                                                                          std::string_view workloads_namespace);

}  // namespace mv::controllers::legacycontrollers
