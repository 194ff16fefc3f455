// MVArchivedClusterReconciler keeps an MVArchivedCluster and the BXR's
// archived cluster it controls (ArchivedMySQLCluster or
// ArchivedPostgresCluster of the same namespace and name, or of the name in
// "tzl-mv-meta/archived-cluster-name", which names the
// MVArchivedCluster as its controller in "tzl-mv-meta/owner-references") in
// step: the operator's spec.expiresAt is pushed to the BXR (the operator's
// side always wins; a record without one leaves the BXR's), the BXR's conditions, cluster spec, DatabaseConfig
// parameters, backup id, database name and upgrade history are copied into
// the status, and once the BXR deletes its archive at expiry the
// MVArchivedCluster is deleted. The record's finalizer, put on the archive
// it controls, holds the archive until the record has gone, so that its
// controller record (on the BXR's object, which only the operator writes;
// the record's own marks are its tenant's content) is there to read also
// when the expiry came while no operator ran. Deleting an MVArchivedCluster
// lets its archive go and deletes the DatabaseConfig the archive used
// before the finalizer goes; an archive being deleted whose record went
// otherwise is let go at its next event.
//
//   auto r = NewMVArchivedClusterReconciler(mgr.GetClient(), drivers);
//   if (auto s = r->SetupWithManager(mgr); !s) ...
//
// The DatabaseConfig's name is kept in the annotation
// "tzl-mv-meta/database-config-name" whenever it is known, so that the
// deletion finds it also when the archive's spec was not stored (stored
// only with a "storageSpace") and the BXR's archive is gone.
//
// A "not found" of the cache is confirmed with the manager's API reader
// before the record is taken for expired or its DatabaseConfig for gone.
//
// A record whose archive names no controller yet (the deletion that made it
// has still to hand the archive over) waits: "MVReconcileSucceeded" False
// "WaitingForArchive" says since when (this process first saw the wait; the
// record's own timestamps are its tenant's), and a wait that has lasted past
// kArchiveWaitBound (archive_waits.h) is logged as an error once. A record
// never made for an archive (a tenant's own) that finds none waits the same
// way, for one to be created, as does one whose archive went without the
// hold: past the bound it stays as it is and is not retried. A record whose archive another record controls (another owner's
// namesake) says "resource owner conflict" in its condition, is logged once
// per content, without a stack trace, and is not retried: the archive's
// events bring it back.
//
// Every pass ends with collectStatus and FinalUpdate (controllers/updates.h),
// which writes the object only when it changed. One worker; borrows the
// client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "client/client.h"
#include "controllers/bxrcontrollers/archive_waits.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/content_faults.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "kube/unstructured.h"
#include "maravels/bxr/solution.h"
#include "maravels/core/registry.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::bxrcontrollers {

// On the BXR's archived cluster: the UID of the instance whose deletion
// handed it over. On the MVArchivedCluster: the UID of the instance it was
// made for, so that an interrupted hand-over can take it up again.
inline constexpr std::string_view kAnnotationMVInstanceID = pellix::v1alpha1::kAnnotationMVInstanceID;
inline constexpr std::string_view kAnnotationDatabaseConfigName = "tzl-mv-meta/database-config-name";
// On an MVArchivedCluster named otherwise than the BXR's archived cluster it
// controls (its instance's name was another's record): the archived
// cluster's name. The archived cluster's controller record decides whether
// it is this record's.
inline constexpr std::string_view kAnnotationArchivedClusterName = "tzl-mv-meta/archived-cluster-name";

// The name of the MVArchivedCluster of the instance `instance_uid` named
// `name` when `name` is another's record: `name` (cut to fit) and a digest of
// the instance's UID and the UID of the BXR's archive `archived_uid`, the
// same for every pass; no other owner reads the archive's UID, so none can
// take the name beforehand.
std::string ArchiveNameOf(std::string_view name, std::string_view instance_uid, std::string_view archived_uid);
// The name the earlier release gave it instead ("<name>-<8 hex>", of the
// instance's UID alone), read for the records that release left.
std::string EarlierArchiveNameOf(std::string_view name, std::string_view instance_uid);

// The BXR's archived cluster of `driver` with the given namespace and name,
// empty (only its kind set).
kube::Unstructured EmptyArchivedCluster(const maravels::bxr::Solution& driver, std::string_view ns,
                                        std::string_view name);

// The name at databaseConfig.name of the archived cluster's recorded spec;
// "" when none (missing or not text). The spec's read error is "get Archived
// Cluster Spec failed, error: %w".
[[nodiscard]] Result<std::string> archivedDatabaseConfigName(const maravels::bxr::Solution& driver,
                                                             const kube::Unstructured& archived);

// The DatabaseConfig named by the archived cluster's spec, in the archived
// cluster's namespace; nullopt when no name is recorded or no such object
// exists. An unknown solution type is an error.
[[nodiscard]] Result<std::optional<kube::Unstructured>> getDatabaseConfig(const Context& ctx, runtime::Reader& client,
                                                                          const maravels::core::Registry& drivers,
                                                                          std::string_view solution_type,
                                                                          const kube::Unstructured& archived);

class MVArchivedClusterReconciler final : public runtime::Reconciler {
 public:
  // Borrows `client` and `drivers`, which must outlive it.
  MVArchivedClusterReconciler(runtime::Client& client, const maravels::core::Registry& drivers);

  // Registers the controller for MVArchivedCluster, watching
  // ArchivedPostgresCluster and ArchivedMySQLCluster for their controlling
  // MVArchivedCluster and the one of their own name; one worker, panic recovery, the default rate limiter,
  // a logger named "mvarchivedcluster" carrying "request".
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  // A pass past the read, before the status is collected and written: the
  // deletion road, or the request's check, the finalizer, the wait for the
  // BXR's archive (the record's deletion once it is gone) and the sync.
  Result<void> reconcileArchive(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVArchivedCluster& archive);
  // Fails when the type has no BXR driver (also set in the condition).
  Result<void> validateRequest(pellix::v1alpha1::MVArchivedCluster& archive) const;
  // nullopt: the BXR's archive is gone. One controlled by someone else is a
  // ResourceOwnerConflict.
  Result<std::optional<kube::Unstructured>> getArchivedCluster(const Context& ctx,
                                                               const pellix::v1alpha1::MVArchivedCluster& archive) const;
  // Pushes the expiry and holds the archive (the record's finalizer on it)
  // until the record has gone.
  Result<void> syncMVArchiveCluster(const Context& ctx, const pellix::v1alpha1::MVArchivedCluster& archive,
                                    kube::Unstructured& archived);
  // Takes the hold off the archive; written only when it was on.
  Result<void> letGo(const Context& ctx, kube::Unstructured& archived);
  // Lets go the archives of the request's name that the BXR is deleting and
  // that no record holds any more: the one they name as controller went
  // without its deletion (its entity deleted on the platform), is another
  // now, or follows another archive (its tenant changed its type or name).
  Result<void> releaseUnheld(const Context& ctx, const runtime::Request& req);
  Result<void> collectStatus(const Context& ctx, pellix::v1alpha1::MVArchivedCluster& archive) const;
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log,
                               pellix::v1alpha1::MVArchivedCluster& archive);

  runtime::Client& client_;
  const maravels::core::Registry& drivers_;
  resourcemanager::ResourceManager rm_;
  // The manager's API reader, set by SetupWithManager: the archive's "gone"
  // and the DatabaseConfig's are taken from it, not from a cache that lags.
  runtime::Client* live_reader_ = nullptr;
  log::Logger logger_;  // set by SetupWithManager, before the controller starts
  ArchiveWaits waits_;  // the records waiting for their hand-over; the worker's alone
  // What the archive's spec causes, logged once per spec: every pass meets it again.
  log::ContentFaults faults_;
};

std::unique_ptr<MVArchivedClusterReconciler> NewMVArchivedClusterReconciler(runtime::Client& client,
                                                                            const maravels::core::Registry& drivers);

}  // namespace mv::controllers::bxrcontrollers
