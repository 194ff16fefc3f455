// MVInstanceReconciler turns each MVInstance of a BXR cluster type ("BXR
// MySQL", "BXR Postgres") into the BXR's objects in the instance's
// namespace: it validates the request against the type's BXR driver, makes
// sure an existing cluster of the instance's name is the instance's own and
// that a restore from another cluster is allowed to the instance's owner,
// lets the driver adjust the requested cluster (a running newer version is
// kept), applies the additional resources and then the cluster by
// server-side apply (owner recorded in the owner-references annotation),
// prunes additional Secrets and DatabaseConfigs the instance no longer names,
// strips Secret "stringData" from the stored instance, records what it
// applied in "tzl-mv-meta/last-applied-resources", syncs the e-mail
// recipients, and reports the cluster's state in the status.
//
//   auto r = NewMVInstanceReconciler(mgr.GetClient(), drivers, mgr.GetScheme(), system_namespace);
//   if (auto s = r->SetupWithManager(mgr); !s) ...
//
// Every pass that gets past the paused check ends with the status step
// (collectStatus, then FinalUpdate of controllers/updates.h), the only place
// that writes the instance, and only when it changed (or when a deleted instance lost its
// last finalizer). Refusals a retry cannot mend end the pass without error
// with the reason in "ReconcileSucceeded"; other failures are returned and
// retried with the moderate rate limiter. The controller never asks for a
// delayed pass: it comes back on watch events (the instance, the BXR's
// clusters and DatabaseConfigs, Secrets; each mapped to the instance that
// controls it).
//
// A tenant's cluster may not carry the label
// "bxr.zorvane.com/override-workload-namespace" (the BXR would place the
// cluster's workloads where it says): such a request is refused as invalid.
// The owner named "system" is no longer trusted by name: the system owner is
// the operator's own session user or the system organisation, by id. A
// restore's source is the BXR's object of the requested name, the archived
// cluster when there is one, else the cluster: the BXR restores from it. Its
// entity is the one its controller record names: the MVArchivedCluster of
// that UID, whatever its name (ArchiveNameOf when the instance's name was
// another's record), else the MVInstance of the name, counted only when it
// is the cluster's controller. The access that entity's full-control users
// grant is the restore's; a namesake, whose name is any owner's to choose,
// grants nothing.
//
// Deletion (an instance with a deletion timestamp) goes through
// reconcileDelete (mvinstance_delete.cpp), which confirms every "not found"
// of the cache (the cluster gone, no archive) and an earlier instance's
// archive with the manager's API reader before it deletes a DatabaseConfig
// or lets the finalizer go: the cluster; when the BXR
// archived it, an MVArchivedCluster in the tenant's organisation (owned by
// the instance's owner) that takes over the BXR's archive and its
// DatabaseConfig (checkOrCreateMVArchivedCluster); the additional resources;
// the "tzl-mv/target-deleted" label on the instance's log-bundle requests;
// then the finalizer. Archive failures are reported under "ArchiveFailed", the
// wait for the BXR's record of the archived cluster under "WaitingForArchive",
// whose message says since when (the archive's creation) and which is logged
// as an error once it has lasted past kArchiveWaitBound (archive_waits.h).
// While the instance is being deleted its "Ready" is "False" ("Deleting").
// Once its cluster's deletion was issued, the deletion goes on to its end
// even when the instance's content (the tenant's to write, with the entity
// store) loses its deletion timestamp: the operator's own records say it
// began (this process's memory of the cluster's deletion, the instance's
// cluster being deleted, the BXR's archive marked with the instance's UID);
// the timestamp is put back and written with the instance.
//
// One worker: passes never overlap. Borrows the client, the driver registry
// and the scheme, which must outlive it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "controllers/bxrcontrollers/archive_waits.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/content_faults.h"
#include "com/time.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "kube/unstructured.h"
#include "maravels/bxr/solution.h"
#include "maravels/core/registry.h"
#include "runtime/controller.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::kube {
class Scheme;
}

namespace mv::controllers::bxrcontrollers {

using meta::kAnnotationPaused;
inline constexpr std::string_view kAnnotationLastAppliedResources = "tzl-mv-meta/last-applied-resources";
using meta::kAnnotationFullControlUsers;
// On a log-bundle request whose instance was deleted (its value is empty).
inline constexpr std::string_view kLabelLogBundleTargetDeleted = "tzl-mv/target-deleted";
// A label of the BXR that places a cluster's workloads; never a tenant's.
inline constexpr std::string_view kLabelOverrideWorkloadNamespace = "bxr.zorvane.com/override-workload-namespace";

// Reasons of the instance's conditions.
inline constexpr std::string_view kReasonSolutionTypeNotSupported = "SolutionTypeNotSupported";
inline constexpr std::string_view kReasonNotAuthorized = "NotAuthorized";
inline constexpr std::string_view kReasonRedactInstanceError = "RedactInstanceError";
inline constexpr std::string_view kReasonApplyResource = "ApplyResource";
inline constexpr std::string_view kReasonDeleteResource = "DeleteResource";
// The archive hand-over failed (a fault to retry, not a refusal).
inline constexpr std::string_view kReasonArchiveFailed = "ArchiveFailed";
// The deletion waits for the BXR to record the archived cluster's spec; an
// archived-cluster record waits for its archive to be handed over.
inline constexpr std::string_view kReasonWaitingForArchive = "WaitingForArchive";
inline constexpr std::string_view kReasonDeleting = "Deleting";
inline constexpr std::string_view kReasonResourceStatusSynced = "ResourceStatusSynced";
inline constexpr std::string_view kReasonResourceStatusUnknown = "ResourceStatusUnknown";
inline constexpr std::string_view kReasonResourceStatusError = "ResourceStatusError";
inline constexpr std::string_view kReasonConfigApplied = "ConfigApplied";
inline constexpr std::string_view kReasonUpdateEmailError = "UpdateEmailError";

// The error for a BXR object that another owner controls; its text is
// `message`. Recognised by its type (AsResourceOwnerConflict), also through
// wrapping.
struct ResourceOwnerConflict {
  std::string message;
};
[[nodiscard]] Error NewResourceOwnerConflict(std::string message = "resource owner conflict");
bool isResourceOwnerConflictError(const Error& err);

// Whether `owner_id` may use an object whose full-control users are `users`
// (ids joined by ","): the system owner always, anyone else when listed.
bool validUserAccess(std::string_view users, std::string_view owner_id, bool system_owner);

// Blanks, in place, the default user's password and every Secret's data.
void redactMVInstanceStatusNoCopy(pellix::v1alpha1::MVInstanceStatus& status);
// A copy for log lines: additional Secrets dropped, the status redacted.
pellix::v1alpha1::MVInstance redactMVInstance(const pellix::v1alpha1::MVInstance& instance);

class MVInstanceReconciler final : public runtime::Reconciler {
 public:
  MVInstanceReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme,
                       std::string system_namespace);

  // Registers the controller for MVInstance (every event), watching
  // PostgresCluster, MySQLCluster, DatabaseConfig and Secret for their
  // controlling instance; one worker, panic recovery, the moderate rate
  // limiter, a logger named "mvinstance" carrying "request".
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  // A step's failure and whether the pass returns it (retried) or ends.
  struct Failure {
    Error error;
    bool retry = false;
  };
  using Step = std::expected<void, Failure>;

  // A pass past the read and the paused check: the deletion road, or the
  // request's check, the main resource's read, the restore's permissions, the
  // finalizer, redaction, the resources' sync, the applied record and the
  // notifications; the caller collects and writes the status.
  Result<void> reconcileInstance(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  // An object of the instance's names that another owner controls, or none
  // does (`object` names it): logged once per content; a
  // ResourceOwnerConflict, which the pass turns into a rate-limited retry.
  Result<void> ownerConflict(const log::Logger& log, const pellix::v1alpha1::MVInstance& instance, const Error& err,
                             const std::string& object);
  Result<void> validateRequest(pellix::v1alpha1::MVInstance& instance) const;
  Result<void> validateResources(const pellix::v1alpha1::MVInstance& instance,
                                 const maravels::bxr::Solution& driver) const;
  // nullopt: no main object. A found object the instance does not control
  // is a ResourceOwnerConflict.
  Result<std::optional<kube::Unstructured>> getExistingMainResource(const Context& ctx,
                                                                    const pellix::v1alpha1::MVInstance& instance,
                                                                    const maravels::bxr::Solution& driver) const;
  Result<void> validateRestorePermissions(const Context& ctx, const pellix::v1alpha1::MVInstance& instance,
                                          const maravels::bxr::Solution& driver,
                                          const std::optional<kube::Unstructured>& main) const;
  Result<void> redactInstance(pellix::v1alpha1::MVInstance& instance, const maravels::bxr::Solution& driver,
                              const std::optional<kube::Unstructured>& main) const;
  Step syncResources(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance,
                     const maravels::bxr::Solution& driver, bool main_existed);
  Step syncResource(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance,
                    const maravels::bxr::Solution& driver, const kube::Unstructured& object);
  Result<kube::Unstructured> mutateResource(const pellix::v1alpha1::MVInstance& instance,
                                            const maravels::bxr::Solution& driver,
                                            const kube::Unstructured& object) const;
  Result<void> pruneResources(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  // Once the resources are synced: Secret payloads out of the stored
  // instance, then the last-applied annotation. False: the pass ends (logged).
  Result<bool> recordApplied(const log::Logger& log, pellix::v1alpha1::MVInstance& instance) const;

  // The status step (mvinstance_status.cpp).
  Result<void> collectStatus(const Context& ctx, pellix::v1alpha1::MVInstance& instance,
                             const maravels::bxr::Solution& driver) const;

  // The deletion road (mvinstance_delete.cpp).
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  // What the deletion found of the instance's archive.
  struct ArchiveHandOver {
    // The BXR's archived cluster went to the instance's MVArchivedCluster
    // (now or before).
    bool archived = false;
    // The DatabaseConfig the MVArchivedCluster controls, which stays; ""
    // when none: the instance's DatabaseConfigs go as without an archive.
    std::string database_config;
  };
  Result<ArchiveHandOver> checkOrCreateMVArchivedCluster(const Context& ctx, const log::Logger& log,
                                                         const pellix::v1alpha1::MVInstance& instance);
  // The MVArchivedCluster for the instance and the BXR's `archived`: a new
  // one, or the one an earlier pass made for this instance (same
  // "tzl-mv-meta/mvinstance-id"), under the instance's name or, when that is
  // another's, its own (ArchiveNameOf).
  Result<pellix::v1alpha1::MVArchivedCluster> createMVArchivedCluster(const Context& ctx, const log::Logger& log,
                                                                      const pellix::v1alpha1::MVInstance& instance,
                                                                      const kube::Unstructured& archived,
                                                                      Time expires);
  // Moves the archive's DatabaseConfig, while the instance controls it, to
  // the MVArchivedCluster; the name of the archive's DatabaseConfig once the
  // MVArchivedCluster controls it (moved now or before), "" otherwise.
  Result<std::string> handOverDatabaseConfig(const Context& ctx, const log::Logger& log,
                                      const pellix::v1alpha1::MVInstance& instance,
                                      const pellix::v1alpha1::MVArchivedCluster& archive,
                                      const kube::Unstructured& archived);
  // Whether the deletion of the instance got past its cluster before, by
  // the operator's own records (never by the instance's content).
  Result<bool> deletionBegun(const Context& ctx, const pellix::v1alpha1::MVInstance& instance) const;
  // Marks the instance's log-bundle requests as target-deleted: those of
  // its owner and organisation by the platform's record that name it.
  Result<void> labelLogBundles(const Context& ctx, const log::Logger& log,
                               const pellix::v1alpha1::MVInstance& instance);

  // Whether the owner id is the system owner (the operator's own user or
  // organisation).
  bool isSystemOwner(std::string_view owner_id) const;
  // Watches the archive kind `gvk` (the instances of the archives' names),
  // once, from the first archive a deletion meets.
  void watchArchives(const log::Logger& log, const meta::GroupVersionKind& gvk);

  runtime::Client& client_;
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
  const kube::Scheme& scheme_;
  resourcemanager::ResourceManager rm_;
  // The manager's API reader, set by SetupWithManager: the deletion road
  // takes "gone" and "not archived" from it, never from a cache that may lag.
  runtime::Client* live_reader_ = nullptr;
  const std::string system_namespace_;
  log::Logger logger_;  // set by SetupWithManager, before the controller starts
  // Touched only by the one worker. By "namespace/name": the UID of the
  // instance whose cluster's deletion this process issued, until the
  // instance is gone.
  std::map<std::string, std::string> deleting_;
  ArchiveWaits archive_waits_;  // the deletions waiting for the archive's record
  // Set by SetupWithManager; the archive kinds watched so far (watchArchives).
  runtime::Controller* controller_ = nullptr;
  runtime::Cache* cache_ = nullptr;
  std::set<std::string> archive_watches_;
  // What an instance's spec causes (invalid, not authorised, refused without
  // a retry), logged once per spec: every pass meets it again.
  log::ContentFaults faults_;
};

std::unique_ptr<MVInstanceReconciler> NewMVInstanceReconciler(runtime::Client& client,
                                                              const maravels::core::Registry& drivers,
                                                              const kube::Scheme& scheme,
                                                              std::string_view system_namespace);

}  // namespace mv::controllers::bxrcontrollers
