// CommonReconciler is what the tenant controllers that write engine objects
// share (instances, backups, backup schedules, restores): the manager's
// client and scheme, the resource manager, the controller they were built
// into, and the set of kinds that controller already watches. On it:
// checkProvisioning makes sure a maravel type's engine operator is asked for
// before it is used; watchResourceForOwner starts, once per kind, a watch
// whose events of owned objects come back to their owner; findBackup and
// findBackupLocation resolve a reference by id, else by name; and
// resolveBackupTarget finds what a backup or schedule backs up.
//
//   auto prov = common.checkProvisioning(ctx, log, instance.spec.solution_type, system_namespace);
//   if (!prov) {
//     if (AsProvisioningError(prov.error())) { /* into status, no retry */ }
//     return Err(prov.error());
//   }
//
// One per controller, never shared: it is used only from that controller's
// single worker, so nothing here locks. SetController is called once by the
// controller's SetupWithManager, before the manager starts it. Borrows the
// client and scheme, which must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "apis/meta/group_version.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "apis/pellix/v1alpha1/id_ref.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "client/cache.h"
#include "client/client.h"
#include "client/rest_mapper.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "controllers/waits.h"
#include "kube/object.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "runtime/controller.h"
#include "runtime/equality.h"
#include "runtime/handler.h"

namespace mv::kube {
class Scheme;
}

namespace mv::controllers::legacycontrollers {

// The payload of a refusal of checkProvisioning: the type cannot be
// provisioned now. Callers write it into the status of the resource they
// reconcile instead of returning it to their queue. Its error text is the
// message unchanged; it is found through wrapping.
struct ProvisioningError {
  std::string message;
};
[[nodiscard]] Error NewProvisioningError(std::string message);
// The payload when `err` is, or wraps, a provisioning error; nullptr otherwise.
const ProvisioningError* AsProvisioningError(const Error& err);

// The refusals of checkProvisioning.
inline constexpr std::string_view kMsgProvisionedByOthers =
    "Unable to provision, the solution may be already provisioned by non-tzl-mv";
inline constexpr std::string_view kMsgMVConfigNotFound = "MVConfig not found";
inline constexpr std::string_view kMsgNoPackageVersion = "No package version found in MVConfig artifacts";

// A reference as the status messages print it: "{ID:<id> Name:<name>}".
std::string RefText(const pellix::v1alpha1::IDRef& ref);

// Whether `ref` names `obj`: by UID when it holds an id, else by name.
bool RefNames(const pellix::v1alpha1::IDRef& ref, const kube::Object& obj);

// How a backup or schedule ends up with its location (bindBackupLocation).
struct LocationBinding {
  enum class Outcome {
    kRefused,          // `message` says why; nothing was written
    // The instance was just given the location, or its engine resource does
    // not name it yet: the caller ends its pass and looks again after
    // kLocationWait, so the engine never starts without its location.
    kWaitForInstance,
    // The instance's engine resource is absent, or not recorded as its own
    // yet: `message` says since when (IsResourceWaitMessage), for the
    // caller's status; it looks again after kLocationWait.
    kWaitForResource,
    // The cluster does not serve the engine's kind yet: `message` says since
    // when (waitForKind); the caller looks again after kKindWait.
    kWaitForKind,
    kRebound,          // the instance names another location: `location`; the caller records it
    kBound,            // go on with `location`
  };
  Outcome outcome = Outcome::kRefused;
  std::string message;
  pellix::v1alpha1::MVBackupLocation location;
};

// How long a backup or schedule waits for the instance's engine resource to
// name its location before it looks again.
inline constexpr std::chrono::seconds kLocationWait{2};
// How soon a backup or schedule whose engine kind is not served yet looks
// again: nothing announces the kind's arrival.
inline constexpr std::chrono::seconds kKindWait{5};

// What a backup or schedule backs up (resolveBackupTarget): the instance and
// the location to go on with, unless the pass ends here.
struct BackupTarget {
  // Set when the pass is refused: why, for the caller's status.
  std::optional<std::string> refusal;
  bool not_own = false;  // refused because the instance is another owner's
  std::chrono::seconds wait{0};  // not zero: the pass ends and looks again after it
  pellix::v1alpha1::MVInstance instance;
  pellix::v1alpha1::MVBackupLocation location;
};

// How long a backup or schedule may wait for its instance's engine resource
// before the wait is logged as an error (the operator binary's
// MV_TEST_RESOURCE_WAIT_BOUND sets another).
inline constinit WaitBound kResourceWaitBound;

// Whether `message` is the text of a wait for the instance's engine
// resource (kWaitForResource): a status that moves on drops it.
bool IsResourceWaitMessage(std::string_view message);

// How long watchResourceForOwner waits for a new watch's first sync.
inline constexpr std::chrono::seconds kWatchSyncTimeout{120};

class CommonReconciler;

// After a pass of a backup or schedule (any road): ends its wait for the
// instance's engine resource unless the pass just waited, and then drops
// that wait's text from its status, which moves on.
template <class T>
void SettleResourceWait(CommonReconciler& common, T& obj);

class CommonReconciler {
 public:
  // A fresh record: no watched kinds, no controller yet, and a resource
  // manager over `client` with the field manager "maravels-operator" and
  // the given deletion-check delay (0: none).
  CommonReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme,
                   std::chrono::nanoseconds deletion_check_delay);
  CommonReconciler(const CommonReconciler&) = delete;
  CommonReconciler& operator=(const CommonReconciler&) = delete;

  // The drivers by type, handed in at set-up.
  const maravels::core::Registry& drivers() const { return drivers_; }

  // The controller built for this reconciler and the cache its watches read
  // from; both borrowed from the manager, which outlives the reconciler's use.
  void SetController(runtime::Controller* controller, runtime::Cache* cache);

  // The MVProvisioning of `solution_type`: the first one listed in any
  // namespace when one exists. Otherwise, when the type's engine kind is
  // not served by the cluster (a no-match answer of the REST mapper), one
  // named "tzl-mv-<sanitised type>" is created in `ns` with the version of
  // the first "PackageRepository"/"ChartRepository" artifact of the type's
  // MVConfig, and returned as built (no status): an AlreadyExists answer
  // counts as success. Provisioning errors (AsProvisioningError): the kind
  // is already served (someone else installed the engine), no MVConfig, no
  // usable artifact version, no driver for the type. Other failures are
  // returned: listing ("failed to list MVProvisioning: %w", "failed to list
  // MVConfig: %w"), any other answer of the mapper ("failed to map %s: %w"),
  // and creating ("failed to create MVProvisioning: %w").
  [[nodiscard]] Result<pellix::v1alpha1::MVProvisioning> checkProvisioning(const Context& ctx,
                                                                           const log::Logger& logger,
                                                                           std::string_view solution_type,
                                                                           std::string_view ns);

  // Makes sure the controller watches the kind of `object` (through the
  // scheme; an Unstructured names its own), with EnqueueRequestForOwner for
  // owners of the kind of `owner_type` (controller references only, in the
  // owned object's namespace). A kind already recorded returns at once.
  // Otherwise the watch is added ("%s watch failed, error: %w", the kind not
  // recorded), the kind recorded and "Setup new watch" logged, and its
  // first sync awaited for at most kWatchSyncTimeout ("%s watch for sync
  // failed, error: %w", the kind stays recorded). %s is the kind's text
  // "group/version, Kind=kind".
  [[nodiscard]] Result<void> watchResourceForOwner(const Context& ctx, const log::Logger& logger,
                                                   const kube::Object& object, const kube::Object& owner_type);
  // The same for any handler: the kind of `object` is watched once, its
  // events going to `handler` (watchResourceForOwner's messages and wait).
  [[nodiscard]] Result<void> watchResource(const Context& ctx, const log::Logger& logger, const kube::Object& object,
                                           runtime::EventHandlerPtr handler);
  // At set-up, after SetController and before the controller starts: the
  // same watch, started with the controller (whose start awaits its first
  // sync), when `mapper` finds the kind served; a kind not served, or one
  // the mapper cannot answer for (logged), is left to a later watchResource.
  [[nodiscard]] Result<void> watchFromStart(const Context& ctx, const log::Logger& logger, runtime::RESTMapper& mapper,
                                            const kube::Object& object, runtime::EventHandlerPtr handler);

  // The first MVBackup / MVBackupLocation listed (all namespaces) whose UID
  // is `id`, or, only when `id` is empty, whose name is `name`; nullopt when
  // none ("failed to list MVBackup: %w" / "failed to list MVBackupLocation:
  // %w" on a list failure). `reader`, when given, is read instead of the
  // client (a live reader, past the cache).
  [[nodiscard]] Result<std::optional<pellix::v1alpha1::MVBackup>> findBackup(const Context& ctx, std::string_view id,
                                                                             std::string_view name,
                                                                             runtime::Reader* reader = nullptr);
  [[nodiscard]] Result<std::optional<pellix::v1alpha1::MVBackupLocation>> findBackupLocation(const Context& ctx,
                                                                                             std::string_view id,
                                                                                             std::string_view name);

  // How the instance's engine resource (the driver's main kind under the
  // instance's namespace and name) stands to the instance, by its controller
  // record; confirmed through the live reader when it does not name the
  // instance (eventhandler::ReadStanding). `engine` holds it when it exists.
  [[nodiscard]] Result<eventhandler::Standing> engineResourceStanding(const Context& ctx,
                                                                      const maravels::legacy::Solution& driver,
                                                                      const pellix::v1alpha1::MVInstance& instance,
                                                                      kube::Unstructured& engine);

  // The instance `ref` names, in namespace `ns` only: by UID (found
  // elsewhere counts as not found), else by name in `ns`; nullopt when none.
  // The finder's list error is returned.
  [[nodiscard]] Result<std::optional<pellix::v1alpha1::MVInstance>> findInstance(const Context& ctx,
                                                                                const pellix::v1alpha1::IDRef& ref,
                                                                                std::string_view ns);

  // Binds `location` to the instance through the driver
  // (MutateBackupLocation), storing the instance when the driver changed it,
  // or rebinds to the location the instance already names (LocationBinding
  // says which). Nothing is written before the instance's engine resource is
  // known to be its own by its controller record (engineResourceStanding):
  // the engine backs up whatever cluster bears the instance's name, so
  // another object's resource refuses, and an absent or unrecorded one is a
  // wait of `waiter` (Waits, kResourceWaitBound). An engine location in
  // `workloads_namespace` that another location controls refuses too: the
  // engine would back up into that location's bucket. Failures of reads and
  // of the instance's update are returned; a refusal is an outcome.
  [[nodiscard]] Result<LocationBinding> bindBackupLocation(const Context& ctx, const log::Logger& logger,
                                                           const maravels::legacy::Solution& driver,
                                                           pellix::v1alpha1::MVInstance& instance,
                                                           const pellix::v1alpha1::MVBackupLocation& location,
                                                           std::string_view workloads_namespace,
                                                           const kube::Object& waiter);
  // What `obj` (an MVBackup or MVBackupSchedule) backs up: the instance its
  // instance_ref names in its own namespace, of its owner
  // (SameOwnerOrBothUnowned: a tenant backs up only its own instances) and
  // of its solution type, and the location its backup_location_ref names,
  // bound to that instance (bindBackupLocation). A refusal is written into
  // `refusal` (`not_own` set when the instance is another owner's, with
  // `not_own` as the text); a wait sets `wait`, leaving the state as it was;
  // a rebinding is recorded in `obj`'s spec (UpdateKeepingStatus). Failures
  // of the reads and of that update are returned.
  template <class T>
  [[nodiscard]] Result<BackupTarget> resolveBackupTarget(const Context& ctx, const log::Logger& logger,
                                                         const maravels::legacy::Solution& driver, T& obj,
                                                         std::string_view workloads_namespace,
                                                         std::string_view not_own);

  // The wait of `waiter` for the cluster to serve `gvk` (its engine
  // operator not installed yet): a wait of the same kind as
  // bindBackupLocation's, the same start, bound and end; the text for its
  // status ("waiting for resource kind ... to be served since ...").
  std::string waitForKind(const log::Logger& logger, const kube::Object& waiter, const meta::GroupVersionKind& gvk);

  // Ends the resource wait of the object `key` ("namespace/name") unless its
  // pass just waited (then true): called once after every pass of a caller
  // of bindBackupLocation, whichever road it took (SettleResourceWait).
  bool settleResourceWait(const std::string& key) { return resource_waits_.Settle(key); }

  // The entity store's session user ("urn:pellix:user:..."): the owner the
  // platform records for an object the operator creates until the create
  // hands it to its tenant, as "tzl-mv-meta/entity-owner-id" (which the
  // entity store sets from the platform's record on every read). Empty
  // without the entity store, where no create hands anything over. Set at
  // set-up, before the controller starts.
  void SetOperatorUser(std::string id) { operator_user_ = std::move(id); }
  const std::string& operator_user() const { return operator_user_; }
  // Whether `made` is the operator's own create whose hand-over to the owner
  // of `meant_for` is not done: the platform records the operator's user as
  // its owner, and `meant_for` belongs to another. Decided by that record
  // alone, never by content; only a create again, which the entity store
  // takes up when it is its own try of that create, finishes it.
  bool HandOverUnfinished(const kube::Object& made, const kube::Object& meant_for) const;
  // Whether the platform records the operator's user as the owner of `obj`
  // (never without the entity store).
  bool OperatorsOwn(const kube::Object& obj) const;

  // The API server's reader, which confirms the standings read from the
  // cache (the manager's, which outlives the reconciler); none by default.
  void SetLiveReader(runtime::Reader& reader) { live_reader_ = &reader; }
  // Whether the live reader holds the instances and locations references
  // name (not with the entity store, whose platform holds them): only then
  // is a reference the cache does not show looked for there.
  void SetReferencesLive(bool live) { references_live_ = live; }
  runtime::Reader* live_reader() const { return live_reader_; }

  runtime::Client& client() { return client_; }
  const kube::Scheme& scheme() const { return scheme_; }
  resourcemanager::ResourceManager& rm() { return rm_; }
  runtime::Controller* controller() const { return controller_; }
  const std::set<meta::GroupVersionKind>& watches() const { return watches_; }

  void SetWatchSyncTimeoutForTest(std::chrono::nanoseconds timeout) { watch_sync_timeout_ = timeout; }

 private:
  // The watch of `object`'s kind registered and recorded, with "Setup new
  // watch" logged; null when the kind is recorded already.
  Result<runtime::SourcePtr> addWatch(const log::Logger& logger, const kube::Object& object,
                                      runtime::EventHandlerPtr handler);
  runtime::Client& client_;  // constant after construction
  const kube::Scheme& scheme_;
  resourcemanager::ResourceManager rm_;
  // Set once by SetController, before the controller starts.
  runtime::Controller* controller_ = nullptr;
  runtime::Cache* cache_ = nullptr;
  runtime::Reader* live_reader_ = nullptr;  // set at set-up, before the controller starts
  bool references_live_ = true;             // set at set-up, before the controller starts
  std::string operator_user_;               // set at set-up, before the controller starts
  // Only grows; touched by the controller's worker alone.
  std::set<meta::GroupVersionKind> watches_;
  std::chrono::nanoseconds watch_sync_timeout_ = kWatchSyncTimeout;
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
  Waits resource_waits_;  // of bindBackupLocation's waiters; the worker's alone
};

template <class T>
void SettleResourceWait(CommonReconciler& common, T& obj) {
  if (common.settleResourceWait(obj.metadata.namespace_ + "/" + obj.metadata.name)) return;
  if (IsResourceWaitMessage(obj.status.message)) obj.status.message.clear();
}

}  // namespace mv::controllers::legacycontrollers
