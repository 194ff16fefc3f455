// MVBackupLocationReconciler makes every installed engine operator that
// supports backups know each MVBackupLocation: for each MVProvisioning whose
// install succeeded and whose installed version is recorded, it applies the
// engine's backup-location object that the type's in-cluster driver builds,
// and beside them it keeps the Secret with the bucket credentials. All of
// them carry the location's name, live in the workloads namespace and
// record the location as their controller (owner-references annotation).
//
//   MVBackupLocationReconciler r(mgr.GetClient(), drivers, mgr.GetScheme(), cfg.workloads_namespace, interval);
//   if (auto s = r.SetupWithManager(mgr); !s) ...   // "unable to create MVBackupLocation controller: %w"
//
// Outcome of a pass (runtime/reconcile.h): a pass that wrote everything asks
// for the next one after `requeue_after` (none when zero). A failure (listing
// provisionings, recording the owner, applying, writing the Secret) is logged
// at error level with the location's request and returned, so the location
// is retried with back-off; the objects after it wait for that retry. A
// refusal (an object of its name that another controls, content the server
// rejects, such as an oversized key) is logged once per location and
// refusal, without a stack trace, and looked at again at the next timed
// pass, not retried with back-off. A
// location whose secret key is empty or still the mask "******" writes
// nothing and looks again after `requeue_after`, saying so at info level
// ("Skip reconcile that secret access key not decypted yet"): the location
// waits for its key.
//
// A pass that writes nothing, as the timed pass of a settled location does,
// logs only at debug level (verbosity 1); one that writes an object says so
// at info level ("Applied resource", "CreateOrUpdated BackupLocation Secret",
// "Reconciled MVBackupLocation").
//
// Besides its own events, a change of a provisioning's install state (the
// "InstallSucceeded" status or the recorded version) brings back every
// location, so a location created before its engine was installed gets its
// engine location once the install is recorded.
//
// The credentials Secret is written only when it is absent or already
// controlled by this location: a Secret of that name that belongs to
// someone else (the operator's CA or image-pull Secret, say) is refused and
// left untouched. A same-named location of another namespace cannot own the
// workloads-namespace objects (owner and owned share a namespace) and is
// refused too. A CA bundle that is no UTF-8 text is refused before anything
// is written, one line per content (it would reach the engine locations
// with U+FFFD in place of its bytes). A refusal is said in the location's
// status ("ReconcileSucceeded" False, reason "Refused", the refusal's text)
// until it ends; the location sets no finalizer. Its engine
// locations and Secret go once it is gone: the pass that finds it gone, or
// the first pass of a location made again under its name, deletes those
// whose controller record names a location no longer listed. The Secrets
// and the engine locations of the kinds served at the start are watched, and
// bring back the location their controller record names: one deleted while
// no operator ran is found gone at the start.
//
// A backup the engine syncs from an engine location's storage is stamped,
// when a pass first sees it, with the location whose engine location it
// came from and that location's owner (kAnnotationSyncedFrom): what a
// restore judges it by, since the location may be deleted and made anew
// later, its engine location with it. Only one made since that engine
// location was is stamped (an older one came from an earlier location of
// the name), and only the operator writes the stamp, on a cluster object.
// The engine backups of each installed type are watched (from the first
// pass that applies that type's engine location): a backup synced, unstamped,
// brings back the location of the name it was synced under, so that it is
// stamped at its first sight, not at the next timed pass.
//
// One worker: passes never overlap. Borrows the client and scheme, which must
// outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/meta/group_version.h"
#include "client/cache.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/content_faults.h"
#include "com/log/logger.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "runtime/controller.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

// The credentials Secret's keys.
inline constexpr std::string_view kBackupLocationAccessKeyID = "accessKeyId";
inline constexpr std::string_view kBackupLocationSecretAccessKey = "secretAccessKey";

// The reason of the "ReconcileSucceeded" condition of a location refused.
inline constexpr std::string_view kReasonRefused = "Refused";

// The stamp of a synced engine backup: {"location": uid, "owner": the
// owner the platform records for that location}.
inline constexpr std::string_view kAnnotationSyncedFrom = "tzl-mv-meta/synced-from";

// The owner of the location the engine backup was stamped as synced from
// ("" for an unowned one); nullopt when it carries no stamp.
std::optional<std::string> SyncedForOwner(const kube::Object& engine_backup);

class MVBackupLocationReconciler final : public runtime::Reconciler {
 public:
  MVBackupLocationReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                             const kube::Scheme& scheme, std::string workloads_namespace,
                             std::chrono::nanoseconds requeue_after);

  // Registers the controller for MVBackupLocation ("mvbackuplocation", one
  // worker, panic recovery, the default rate limiter, a logger carrying
  // "request") with the watch of MVProvisionings that enqueues every
  // location when an install state changes.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // runtime::Reconciler: one pass over the location the request names.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  // The refusal (none: the pass wrote everything) into the location's
  // "ReconcileSucceeded" condition, written when it changed.
  void tellRefusal(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVBackupLocation& location,
                   const std::optional<Error>& refusal);
  // Deletes the engine locations and the Secret of `name` whose controller
  // record names a location that is gone (neither `current` nor any other
  // listed by the uid it records): they hold no backup data, and left in
  // place they would keep its credentials and refuse its name for good.
  Result<void> removeLeftovers(const Context& ctx, const log::Logger& log, const std::string& name,
                               const pellix::v1alpha1::MVBackupLocation* current);
  // Each sets `changed` when it wrote an object.
  Result<void> applyEngineLocations(const Context& ctx, const log::Logger& log,
                                    const pellix::v1alpha1::MVBackupLocation& location, bool& changed);
  // Stamps the backups the engine synced from `engine_location` (the
  // driver's, just applied) that carry no stamp yet.
  Result<void> stampSyncedBackups(const Context& ctx, const log::Logger& log,
                                  const pellix::v1alpha1::MVBackupLocation& location,
                                  const maravels::legacy::Solution& driver, const kube::Unstructured& engine_location);
  // Watches the driver's engine backups once: an unstamped synced one
  // brings back the location of the name it was synced under.
  Result<void> watchSyncedBackups(const log::Logger& log, const maravels::legacy::Solution& driver);
  Result<void> writeSecret(const Context& ctx, const log::Logger& log,
                           const pellix::v1alpha1::MVBackupLocation& location, bool& changed);
  // A write's failure as `msg`: a refusal (another's object of the name,
  // content the server rejects) once per location and refusal, without a
  // stack trace; any other at error level.
  template <class... Args>
  void logFailure(const log::Logger& log, const pellix::v1alpha1::MVBackupLocation& location, const Error& err,
                  std::string_view msg, Args&&... kvs);

  runtime::Client& client_;  // borrowed; constant after construction
  const kube::Scheme& scheme_;
  resourcemanager::ResourceManager rm_;
  const std::string workloads_namespace_;
  const std::chrono::nanoseconds requeue_after_;
  log::Logger logger_;  // set by SetupWithManager, before the worker starts
  runtime::Client* live_ = nullptr;  // the API server's, set by SetupWithManager; borrowed
  // The refusals logged, by location uid: once per refusal; a CA that is no
  // text apart, as it is cleared before the writes are tried.
  log::ContentFaults faults_;
  log::ContentFaults ca_faults_;
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
  // Set by SetupWithManager, before the worker starts; the manager's.
  runtime::Controller* controller_ = nullptr;
  runtime::Cache* cache_ = nullptr;
  std::set<meta::GroupVersionKind> synced_watches_;  // the worker's alone
};

// What a driver is given for a location.
maravels::legacy::BackupLocationConfig BackupLocationConfigOf(const pellix::v1alpha1::MVBackupLocation& location);

// Whether the provisioning's engine operator is installed: its first
// "InstallSucceeded" condition is "True" and its installed version is recorded.
bool ProvisioningInstalled(const pellix::v1alpha1::MVProvisioning& prov);

}  // namespace mv::controllers::legacycontrollers
