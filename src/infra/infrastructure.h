// Infrastructure is the provider role's tracker of the one BXR installation
// the operator serves (the one whose consumption operator the "Bexar Hub"
// provisioning installed), and the syncer that every 300 seconds brings the
// operator's view of it up to date:
//
//   auto infra = Infrastructure::New(ctx, {.infra_id = cfg.infra_id, .system_namespace = ns,
//                                          .cluster_id = cfg.cluster_id}, api_reader);
//   mgr.Add(RunnableFunc([&](const Context& c) { return (*infra)->RunSyncer(c, mgr.GetClient(), session); }));
//   adapter = mvinfrastructurepolicy::New(session, interval, [&] { return (*infra)->ID(); });
//
// A pass learns the id from the BXR's system configuration once the
// consumption operator's install reports "ReconcileSucceeded", mirrors the
// BXR's infrastructure policies (with their VM classes) and backup locations
// as MVInfrastructurePolicy and MVStorageLocation objects, hands the "Bexar
// Hub" provisioning's version to the BXR database types' provisionings, makes
// sure the BXR gateway holds the operator's two data-service policies,
// records in the system's MVOrgConfig "bxr-config" whether the BXR can send
// e-mail and, with the entity store, removes the entities this cluster
// wrote for an earlier BXR installation and the database-type provisionings
// of clusters that no longer have the BXR.
//
// Steps log their errors and the pass goes on; no failure ends the syncer.
// Every step but syncID does nothing while the id is unknown. A step that
// finds the BXR not provisioned or not installed yet (ErrBXRNotProvisioned,
// ErrBXRCONotInstalled), which a provider cluster is until its "Bexar Hub"
// provisioning has installed the consumption operator, logs its message at
// info level with the reason: it waits for the next pass, nothing failed.
//
// Thread-safety: ID may be called from any thread (the id is guarded by a
// mutex; the adapters and the recovery task read it from their own tasks).
// The steps and RunSyncer belong to the syncer's one task; passes never
// overlap. The settings never change after New.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apis/meta/annotations.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "rde/client/bad_entities.h"

namespace mv::runtime {
class Client;
}
namespace mv::rde::client {
class Client;
}

namespace mv::infra {

// Names this tracker reads and writes.
inline constexpr std::string_view kBXRInstallName = "tzl-mv-bexar-hub-install";
inline constexpr std::string_view kInstalledCondition = "ReconcileSucceeded";
using meta::kAnnotationSyncAt;
inline constexpr std::string_view kBexarHubType = "Bexar Hub";
inline constexpr std::string_view kBXRMySQLType = "BXR MySQL";
inline constexpr std::string_view kBXRPostgresType = "BXR Postgres";
inline constexpr std::string_view kDefaultBackupRepo = "default-provider-backup-repo";
inline constexpr std::string_view kDefaultLogRepo = "default-provider-log-repo";
inline constexpr std::string_view kGatewayPolicyNamespace = "bxr-system";
inline constexpr std::string_view kPostgresPolicyName = "tzl-mv-postgres-all";
inline constexpr std::string_view kMySQLPolicyName = "tzl-mv-mysql-all";
inline constexpr std::string_view kOrgConfigName = "bxr-config";

// No "Bexar Hub" provisioning with a version yet (triggerBexarHubVersionSync).
inline const Error ErrBXRNotProvisioned = Error::New("failed to find the MVProvisioning of BXR");

// A kind whose entities carry an infrastructure id (cleanup.cpp).
struct ScopedKind;

// The syncer's period.
inline constexpr Duration kSyncInterval = Duration::Seconds(300);

class Infrastructure {
 public:
  struct Options {
    // The configuration's infrastructure id; set, it is used as it is and
    // never read from the BXR.
    std::string infra_id;
    // Where the consumption operator's install, its values and the system's
    // organisation configuration live.
    std::string system_namespace;
    // This cluster's id: the stale-entity clean-up removes only entities
    // stamped with it ("tzl-mv-meta/cluster-id").
    std::string cluster_id;
  };

  // Without a fixed id, reads the id once through `api_reader` (a failure
  // is "unable to sync infra id: <error>"); an id still unknown is logged
  // and is no error. The reader is used only here.
  [[nodiscard]] static Result<std::unique_ptr<Infrastructure>> New(const Context& ctx, Options opts,
                                                                   runtime::Client& api_reader);

  // The current infrastructure id; empty until known.
  std::string ID() const;

  // Runs a pass at once and then one every kSyncInterval until `ctx` ends,
  // then returns without error. `client` is the manager's client; `session`
  // the entity client, or null without the entity store (the clean-up is
  // then skipped).
  [[nodiscard]] Result<void> RunSyncer(const Context& ctx, runtime::Client& client, rde::client::Client* session);

  // Passes every `d` instead of kSyncInterval (tests of the binary); call
  // before RunSyncer.
  void SetSyncIntervalForTest(Duration d) { sync_interval_ = d; }

  // One pass: the steps below in their order, each error logged.
  void Pass(const Context& ctx, runtime::Client& client, rde::client::Client* session);

  // ---- The steps of a pass.

  // The id from the first BxrSystemConfig's bxrProviderId, once the
  // consumption operator's install reports "ReconcileSucceeded". Without the
  // install, or before it succeeded, or without a system configuration,
  // nothing changes. An empty bxrProviderId is not taken: the previous id
  // stays (a warning is logged), so infrastructure-scoped lists never empty
  // all at once.
  [[nodiscard]] Result<void> syncID(const Context& ctx, runtime::Client& c);
  // MVInfrastructurePolicy mirrors of the BXR's InfrastructurePolicies, with
  // their VM classes' requests; orphans of this or no infrastructure deleted.
  [[nodiscard]] Result<void> syncInfrastructurePolicy(const Context& ctx, runtime::Client& c);
  // MVStorageLocation mirrors of the BXR's BackupLocations; the two default
  // locations labelled "tzl-mv/provider-location".
  [[nodiscard]] Result<void> syncStorageLocation(const Context& ctx, runtime::Client& c);
  // The "Bexar Hub" provisioning's version into the "BXR MySQL" and "BXR
  // Postgres" provisionings; a provisioning already at that version is not
  // written.
  [[nodiscard]] Result<void> triggerBexarHubVersionSync(const Context& ctx, runtime::Client& c);
  // The gateway's "tzl-mv-postgres-all" and "tzl-mv-mysql-all" in
  // "bxr-system" allow every infrastructure policy and backup location;
  // created when missing, replaced only when they differ.
  [[nodiscard]] Result<void> ensureBexarHubPolicyOnGateway(const Context& ctx, runtime::Client& c);
  // status.notifications.emailEnabled of MVOrgConfig "bxr-config" follows
  // the gateway's mail-server check; nothing without that configuration.
  [[nodiscard]] Result<void> syncSMTPSettingStatus(const Context& ctx, runtime::Client& c);
  // Deletes, through the entity client, the mirrored policies and locations
  // and the organisation configurations that this cluster wrote for another
  // infrastructure id than the current one, and this cluster's "BXR*"
  // provisionings once it positively has no "Bexar Hub" provisioning (in
  // any state; a pass that cannot read one of them deletes none, and no
  // other cluster's provisionings are touched). Only failed lists are
  // returned; failed conversions and deletions are logged and left to the
  // next pass.
  [[nodiscard]] Result<void> cleanupStaleRDEs(const Context& ctx, rde::client::Client& session);

 private:
  explicit Infrastructure(Options opts);

  // The clean-up's steps (cleanup.cpp).
  [[nodiscard]] Result<void> cleanupScopedKind(const Context& ctx, rde::client::Client& session,
                                               const ScopedKind& kind, const std::string& id);
  // Whether this cluster has the BXR: true while any "Bexar Hub"
  // provisioning entity of it exists, in whatever state; none when one of
  // them cannot be read (nobody can then tell).
  [[nodiscard]] Result<std::optional<bool>> hasBXR(const Context& ctx, rde::client::Client& session);
  [[nodiscard]] Result<void> cleanupDatabaseProvisionings(const Context& ctx, rde::client::Client& session);

  // Constant after construction.
  const std::string system_namespace_;
  const std::string cluster_id_;
  const log::Logger logger_;
  // The clean-up lists the same unconvertible entities on every pass.
  rde::client::BadEntities bad_{logger_};
  bool fixed_id_ = false;  // set in New, before the tracker is shared
  Duration sync_interval_ = kSyncInterval;  // set before the syncer runs

  mutable std::mutex lock_;  // guards id_
  std::string id_;
};

}  // namespace mv::infra
