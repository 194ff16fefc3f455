// Engines plays, inside the test process and on an in-memory Store, the
// cluster controllers that act on what the operator writes:
//
// - the package-installation controller: a PackageInstall reports
//   "Reconciling", then after a delay "ReconcileSucceeded" with the installed
//   `version` (the newest Package of its namespace whose refName and version
//   constraints match) or "ReconcileFailed" with `usefulErrorMessage`; a
//   success serves the kinds its package brings (CustomResourceDefinitions of
//   the package catalog) and creates the package's system namespace; deleting
//   the install removes them again, unless another installed install of the
//   same package holds them. A PackageRepository gets one Package per version
//   its image offers (the repository catalog), owned by the repository.
// - the MySQL engine operator, while its kinds are served: MySQLVersion
//   objects for the engine versions it offers, and for each MySQL resource
//   its Services (owned by the resource, so the garbage collector removes
//   them), then, after a delay, status.phase "Running" with the
//   "ReconcilePaused" condition, status.dbVersion and status.image. A change
//   of spec.version waits for the annotation
//   "mysql.with.sql.morvik.zorvane.com/update" ("ReconcilePaused" True,
//   reason "UpdateRequired") and then updates after the same delay; once an
//   update has started, removing the annotation does not stop it.
// - the PostgreSQL engine operator, while its kinds are served:
//   PostgresVersion objects ("14.5") for the versions it offers, and for
//   each Postgres its Service (postgresql/5432, owned by the resource) with
//   Endpoints, then status.currentState "Pending" and, after a delay,
//   "Running" with status.dbVersion (spec.version, else the newest offer;
//   "Failed" for a version it does not offer).
// - the MongoDB engine operator, while its kind is served: for each MongoDB
//   the headless Service "<name>-svc" (mongodb/27017, owned) with Endpoints
//   naming each member, then status.phase "Pending" and, after a delay,
//   "Running" with status.version and status.link (the Ops Manager project's
//   page). While the project ConfigMap (spec.opsManager.configMapRef.name)
//   or the credentials Secret (spec.credentials) is missing from the
//   resource's namespace, the phase is "Failed" with status.message.
// - the MongoDB community operator, while its kind is served: for each
//   MongoDBCommunity the headless Service "<name>-svc" (mongodb/27017,
//   owned) with Endpoints naming each member, then status.phase "Pending"
//   with status.message and, after a delay, "Running" with status.version
//   (spec.version). While the metrics password Secret it names
//   (spec.prometheus.passwordSecretRef.name) is missing from its namespace,
//   it stays "Pending" and says so.
// - the Quolm broker operator, while its kind is served: the Deployment
//   quolm-system/quolm-cluster-operator comes with its package (its
//   DEFAULT_QUOLM_IMAGE names the default broker image); for each
//   QuolmoCluster the Service "<name>" (amqp/5672, amqps/5671), the headless
//   "<name>-nodes" with Endpoints and the Secret "<name>-default-user", all
//   owned (a Service or Secret of those names that is already there is
//   adopted: its data and labels stay), then the conditions
//   "ClusterAvailable" ("False", after a delay "True") and
//   "ReconcileSuccess". Pods created in quolm-system stand in for the
//   version probe: they run, and after a delay terminate with the version of
//   their image as message ("3.13.7\n"; an image it does not know, or every
//   image while SetProbePodsNeverStart holds, never starts). As the kubelet
//   does, a pod that has not ended once its spec.activeDeadlineSeconds have
//   passed fails ("Failed", reason "DeadlineExceeded"; a running container
//   is killed, exit code 137).
// - the Confluent operator, while its kinds are served: for each Kafka the
//   Service "<name>" (9092, owned), then status.phase "PROVISIONING" and,
//   after a delay, "RUNNING", each with the condition
//   "platform.confluent.io/cluster-ready" and its message; with
//   spec.listeners.external.externalAccess.loadBalancer.domain also the
//   advertised external endpoints of the brokers and of the bootstrap. A
//   licence Secret that spec.license.secretRef names and the namespace lacks
//   keeps it "PROVISIONING".
// - the engines' backups, while their kinds are served: a MySQLBackup whose
//   location (MySQLBackupLocation of spec.location.name, in any namespace:
//   the operator keeps them in its workloads namespace) and instance
//   (spec.instance.name beside it) exist reports status.phase "Running" with
//   status.dbversion and timeStarted, then after a delay "Succeeded" with
//   timeCompleted, or "Failed" while SetBackupError holds a message. A
//   PostgresBackup takes its location from its instance's Postgres
//   (spec.backupLocation.name) and reports the same phases with the integer
//   status.postgresVersion, status.restoreLabel and status.stanzaName
//   ("<instance>-<the Postgres's uid>"), a failure as the condition
//   "BackupFailed"; once "Succeeded" and marked spec.expire, it deletes
//   itself after a delay. A backup whose location or instance is missing
//   fails at once. A PostgresBackup that succeeds is kept in its location's
//   storage (the location's endpoint, bucket and path), until it expires;
//   deleting the object alone leaves it there. Each PostgresBackupLocation
//   with spec.backupSync.enabled lists its storage, as the engine's backup
//   sync does: a stored backup that no PostgresBackup of any namespace
//   stands for (the same status.restoreLabel and status.stanzaName) comes
//   back beside the location as the Succeeded PostgresBackup
//   "sync-<label>-<first eight hex digits of the stanza's UUID>" (lower
//   case), naming the location in spec.backupLocation.name, with no owner.
// - the BXR's consumption operator: its install (package
//   "consumption-operator.bxr.dostrel.zorvane.com") serves the BXR's kinds and
//   BexarHubVersion, creates "bexar-hub-system" with the ConfigMap
//   "bxr-consumption-cluster-info" and the BexarHubVersion objects
//   (ConsumptionOperatorContents); the BXR's own objects are the test's.
// - the engines' schedules: a MySQLBackupSchedule or PostgresBackupSchedule
//   fires when a test sets its annotation kFireScheduleAnnotation to a new
//   value (never by the clock): it creates the engine backup
//   "<schedule>-<value>" beside it, labelled with the engine's
//   scheduled-from label naming the schedule, with the spec of
//   spec.backupTemplate.spec and no owner. A schedule text that is not five
//   cron fields (or a "@" shorthand) is refused on create and update with
//   422 Invalid, as the engines' admission webhooks do.
// - the engines' restores: a MySQLRestore needs its Succeeded source backup
//   (spec.backup.name beside it), creates the MySQL of
//   spec.instanceTemplate (its name and spec, no owner) unless it exists,
//   once the restore_instance delay has passed (no status until then),
//   and reports "Running", then after a delay "Succeeded" (or "Failed" while
//   SetRestoreError holds a message), each with a message and the two
//   times. A PostgresRestore needs its Succeeded source backup
//   (spec.sourceBackup.name) and its target Postgres (spec.targetInstance.name)
//   and then reports the same phases. A missing source or target fails it
//   at once.
// - the BXR's database clusters, while their kinds are served: for each
//   MySQLCluster and PostgresCluster the password Secret "<name>-password"
//   ("password", "ca.crt"; owned by the cluster), then the status: "Ready"
//   False and, after a delay, True, the connection (host, port, dbname,
//   username, passwordRef), upgradeStatus.currentVersion (the requested
//   version, never lowered), availableUpgrades (the approved
//   BexarHubVersions newer than it), lastSuccessfulBackup once ready,
//   alertLevel ("OK"; while the cluster carries kBXRAlertLevelAnnotation,
//   its value: the BXR's summary of the alerts a test plays on the
//   gateway) and, for Postgres, requestedReplicationSlots (one per
//   spec.replicationSlots entry, each with its credentials Secret).
//   Each cluster carries the BXR's archive finalizer: deleting it leaves its
//   ArchivedMySQLCluster / ArchivedPostgresCluster of the same namespace and
//   name (unless one is there already) with spec.expiresAt (the archive
//   delay on) and the status the archived-cluster controller reads (the
//   cluster spec, backupId, databaseName, upgradeStatus, conditions),
//   written bxr_archive_record after the cluster went (or what the cluster's
//   kBXRArchiveRecordDelayAnnotation says); an archive goes once its
//   spec.expiresAt has passed (wall clock).
// - the BXR's bindings (InfrastructurePolicyBinding, BackupLocationBinding,
//   served with the BXR's kinds): a delete is refused with "... cannot be
//   deleted, as it is being used by <cluster>" while a MySQLCluster or
//   PostgresCluster of the binding's namespace names the bound policy
//   (spec.infrastructurePolicy.name) or location (spec.backupLocation.name).
// - the certificate manager: a Certificate (cert-manager.io/v1) gets its
//   spec.secretName Secret ("tls.crt", "tls.key", "ca.crt", signed by a test
//   authority) and a "Ready" condition; it is issued again when its spec
//   changes.
// - the BXR's log bundles and metrics targets, while their kinds are served
//   (bxr_observability.cpp): a LogBundle whose target cluster exists records
//   its collection start, then after a delay its completion, expiry and the
//   Secret "<name>-logs" in logSecretRef ("Ready" True); a MetricsTarget is
//   "Ready" while the Secrets and ConfigMap it names are there and usable.
//
//   apiserver::Server server;                  // or a Store and a Collector
//   engines::Engines engines(server.store());
//   ASSERT_TRUE(engines.Start(ctx));           // ctx's clock times every delay
//   engines.SetRepositoryPackages("*", engines::OffersOfDefaultPackages({"1.10.1"}));
//   engines.FailNextInstall("install failed for a test");
//   ...
//   engines.Stop();
//
// - every engine operator runs its resource's pods (pods.cpp): one per
//   member, node, broker or instance ("<name>-<i>"; a sharded MongoDB's
//   shards, config servers and routers), labelled as the real operator
//   labels them (the labels each driver claims pods by for metering), their
//   containers asking for what the resource asks for; the kubelet's part
//   (Running, Ready) and the metrics server's (each pod's usage is what its
//   containers request, served as pod metrics) are played too.
//
// Delays run on the clock of the context given to Start: with a FakeClock a
// test advances them (each pending delay is one scheduled call). Like the real
// controllers the doubles are level-based: each pass reads the store and moves
// an object one step, so a restart picks everything up again.
//
// Start and Stop belong to one owner; the setters may be called from any
// thread at any time. Borrows the store, which must outlive this.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/store.h"
#include "com/context.h"
#include "com/error.h"
#include "engines/catalog.h"
#include "engines/reactor.h"
#include "engines/test_ca.h"

namespace mv::testing::engines {

struct EngineDelays {
  using Duration = std::chrono::nanoseconds;
  Duration install = std::chrono::seconds(1);     // "Reconciling" to the outcome
  Duration uninstall = Duration::zero();          // deletion to the finalizer's release
  Duration repository = Duration::zero();         // a repository's "Reconciling" to its packages
  Duration retry = std::chrono::seconds(30);      // a failed install tries again; 0: only on a change
  Duration mysql_ready = std::chrono::seconds(1);  // a new MySQL (or an update) to "Running"
  Duration mysql_delete = Duration::zero();       // > 0: a MySQL is held by a finalizer that long
  Duration postgres_ready = std::chrono::seconds(1);  // a new Postgres to "Running"
  Duration mongodb_ready = std::chrono::seconds(1);   // a new MongoDB (or one whose references appear) to "Running"
  Duration community_ready = std::chrono::seconds(1);  // a new MongoDBCommunity to "Running"
  Duration quolm_ready = std::chrono::seconds(1);      // a new QuolmoCluster to "ClusterAvailable"
  Duration kafka_ready = std::chrono::seconds(1);      // a new Kafka to "RUNNING"
  Duration probe = std::chrono::seconds(1);            // a pod in quolm-system from running to terminated
  Duration certificate = Duration::zero();        // a Certificate to its Secret
  Duration backup = std::chrono::seconds(1);          // a backup's "Running" to its outcome
  Duration backup_expire = std::chrono::seconds(1);   // an expired PostgresBackup to its deletion
  Duration restore = std::chrono::seconds(1);         // a restore's "Running" to its outcome
  Duration restore_instance = Duration::zero();       // a new MySQLRestore to the MySQL it makes
  Duration log_bundle = std::chrono::seconds(1);      // a BXR LogBundle's collection, start to completion
  Duration bxr_ready = std::chrono::seconds(1);       // a new BXR MySQL or Postgres cluster to "Ready"
  Duration bxr_archive = std::chrono::hours(24 * 7);  // a deleted BXR cluster's archive to its spec.expiresAt
  // A deleted BXR cluster's archive to the status that records the cluster
  // (its spec among it); the cluster goes at once, so the archive is there
  // without its record meanwhile.
  Duration bxr_archive_record = Duration::zero();
};

struct EnginesOptions {
  EngineDelays delays;
  // Serve the platform kinds (PlatformKinds) at Start, as a cluster with the
  // package-installation, secret-export and certificate controllers would.
  bool serve_platform_kinds = true;
  // Serve the BXR's kinds (BXRKinds) at Start, as a provider cluster with the
  // BXR installed.
  bool serve_bxr_kinds = false;
  // Play the BXR's database clusters (status, password Secret), log bundles
  // and metrics targets; off for tests that read back the BXR's objects
  // exactly as written.
  bool run_bxr_clusters = true;
  std::vector<CatalogPackage> packages = DefaultPackages();
  std::vector<EngineVersionOffer> mysql_versions = DefaultMySQLVersions();
  std::vector<EngineVersionOffer> postgres_versions = DefaultPostgresVersions();
  // The broker version of each image the probe pods know; an image with a
  // tag and no entry reports its tag.
  std::map<std::string, std::string> quolm_versions = {{kQuolmDefaultImage, "3.13.7"}, {kQuolmOlderImage, "3.12.4"}};
};

// Names the doubles write, for tests that look at them.
// On a BXR database cluster: the alert level its status reports.
inline constexpr const char* kBXRAlertLevelAnnotation = "engines.testing.local/alert-level";
// On a BXR database cluster (Go duration text): how long after the cluster
// went its archive's record is written, instead of bxr_archive_record.
inline constexpr const char* kBXRArchiveRecordDelayAnnotation = "engines.testing.local/archive-record-delay";
inline constexpr const char* kInstallFinalizer = "finalizers.packageinstall.packaging.lunex.dev/delete";
inline constexpr const char* kMySQLFinalizer = "mysql.with.sql.morvik.zorvane.com/finalizer";
inline constexpr const char* kMySQLUpdateAnnotation = "mysql.with.sql.morvik.zorvane.com/update";
// Set to a new value on an engine backup schedule, fires it once.
inline constexpr const char* kFireScheduleAnnotation = "engines.testing.local/fire";
// The BXR keeps its clusters until it has archived them.
inline constexpr const char* kBXRArchiveFinalizer = "databases.bexarhubs.zorvane.com/archive";
inline constexpr const char* kRepositoryRefAnnotation = "packaging.lunex.dev/package-repository-ref";

// The bindings in use, as the BXR's admission of binding deletions sees them
// (bxr_bindings.cpp).
struct BindingUse;
std::shared_ptr<BindingUse> NewBindingUse();
apiserver::AdmissionHook BindingDeletionAdmission(std::shared_ptr<BindingUse> use);

struct PodShape;  // objects.h

class Engines {
 public:
  explicit Engines(apiserver::Store& store, EnginesOptions opts = {});
  ~Engines();
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // Serves the platform kinds (when asked), then starts watching; returns
  // at once. Fails when the test authority cannot be made or a platform
  // definition is refused.
  [[nodiscard]] Result<void> Start(const Context& ctx);
  // Joins every thread; pending delays are dropped. Idempotent.
  void Stop();

  // Switches. Each takes effect on the next pass of what it concerns.
  void SetDelays(EngineDelays delays);
  EngineDelays delays() const;
  // The next install attempt to finish fails with `message` (once).
  void FailNextInstall(std::string message);
  // Every install of package `ref_name` fails with `message` until it is set
  // to "" again; installs of that package are tried again at once.
  void SetInstallError(const std::string& ref_name, std::string message);
  // The packages a repository whose fetch image is `image` offers; "*" stands
  // for every image without an entry of its own. Repositories are synced again.
  void SetRepositoryPackages(const std::string& image, std::vector<PackageOffer> offers);
  // What installing package `ref_name` brings (replaces a catalog entry).
  void SetPackageContents(const std::string& ref_name, PackageContents contents);
  // The MySQLVersion objects the MySQL operator keeps.
  void SetMySQLVersions(std::vector<EngineVersionOffer> versions);
  // The PostgresVersion objects the PostgreSQL operator keeps.
  void SetPostgresVersions(std::vector<EngineVersionOffer> versions);
  // While true, no pod of quolm-system starts (its image cannot be pulled).
  void SetProbePodsNeverStart(bool never);

  // While not empty, every engine backup that completes fails with `message`.
  void SetBackupError(std::string message);
  // While not empty, every engine restore that completes fails with `message`.
  void SetRestoreError(std::string message);
  // While false, the BXR deletes its database clusters without archiving
  // them (on by default).
  void SetBXRArchiving(bool archiving);
  // While true, the BXR writes nothing of its database clusters (no status,
  // no password Secret), as before its operator has looked at them.
  void SetBXRClustersHeld(bool held);

  // The authority that signs the certificates (valid after Start).
  const TestCA* certificate_authority() const { return ca_.get(); }

  // True once no work is queued or running (pending delays do not count).
  bool WaitIdleForTest(std::chrono::milliseconds bound) { return reactor_.WaitIdleForTest(bound); }

 private:
  using TimePoint = com::Clock::TimePoint;
  // One object's progress through a delayed attempt. A new fingerprint (the
  // attempt's inputs: uid, generation, choice, switches) starts a new attempt.
  struct Attempt {
    std::string uid;
    std::string fingerprint;
    TimePoint due{};
    bool done = false;
    bool failed = false;
    std::optional<TimePoint> retry_at;
    int retries = 0;
    std::optional<TimePoint> delete_at;
    int64_t successes = 0;
    int64_t failures = 0;
  };
  struct MySQLState {
    std::string uid;
    std::optional<TimePoint> ready_at;
    std::optional<TimePoint> update_at;
    std::string update_to;  // the version an update under way goes to
    std::optional<TimePoint> delete_at;
  };
  // A resource that turns ready a delay after it was first seen (or, for
  // MongoDB, after its references appeared).
  struct ReadyState {
    std::string uid;
    std::optional<TimePoint> ready_at;
  };
  // What the engine operators announce as version objects of their own.
  struct VersionKind {
    apiserver::GroupVersionResource gvr;
    std::string api_version;
    std::string kind;
    std::string manager;
  };
  // A Service an engine operator keeps for one of its resources; with host
  // names, also its Endpoints, one address per name (addresses are kept
  // across passes).
  struct ServiceShape {
    std::string name;
    nlohmann::json labels;
    nlohmann::json selector;
    nlohmann::json ports;
    bool headless = false;
    std::vector<std::string> hostnames;
    nlohmann::json endpoint_ports;
  };

  void Handle(const WorkKey& key);
  void OnDefinition(const WorkKey& key);
  void ReconcileInstall(const std::string& ns, const std::string& name);
  void ReconcileInstallsIn(const std::string& ns);
  void ReconcileRepository(const std::string& ns, const std::string& name);
  void ReconcileMySQL(const std::string& ns, const std::string& name);
  void ReconcileMySQLVersions();
  void ReconcilePostgres(const std::string& ns, const std::string& name);
  void ReconcilePostgresVersions();
  void ReconcileMongoDB(const std::string& ns, const std::string& name);
  void ReconcileCertificate(const std::string& ns, const std::string& name);
  // MongoDB community, Quolm and Confluent operators (mongodbcommunity.cpp,
  // quolm.cpp, confluent.cpp).
  void ReconcileCommunity(const std::string& ns, const std::string& name);
  void ReconcileQuolm(const std::string& ns, const std::string& name);
  Result<void> EnsureDefaultUser(const nlohmann::json& cluster);
  void ReconcileProbePod(const std::string& name);
  void FailProbePastDeadline(const nlohmann::json& pod);
  // The metrics server: a pod uses what its containers request.
  void ReconcilePodMetrics(const std::string& ns, const std::string& name);
  void ReconcileKafka(const std::string& ns, const std::string& name);
  // Every object of `gvr` in `ns` looked at again (what it refers to changed).
  void AddAllIn(const apiserver::GroupVersionResource& gvr, const std::string& ns, int kind);
  // When a resource first seen now is ready: at once or after `delay`
  // (scheduled for `key`).
  bool ReadyAfter(ReadyState& st, std::chrono::nanoseconds delay, const WorkKey& key);
  void ReconcileMySQLBackup(const std::string& ns, const std::string& name);
  void ReconcilePostgresBackup(const std::string& ns, const std::string& name);
  // The backup sync of the PostgresBackupLocation `ns`/`name` (backups.cpp).
  void SyncPostgresBackups(const std::string& ns, const std::string& name);
  // Schedules and restores of either engine, by the key's kind
  // (schedules.cpp, restores.cpp).
  void ReconcileSchedule(const WorkKey& key);
  void ReconcileRestore(const WorkKey& key);
  // BXR clusters (bxr_clusters.cpp); `key` is kBXRMySQLKey or kBXRPostgresKey.
  void ReconcileBXRCluster(int key, const std::string& ns, const std::string& name);
  // bxr_archives.cpp: the deleted cluster's archive, then its finalizer
  // released; an archive that expired goes.
  void ArchiveBXRCluster(int key, const nlohmann::json& cluster);
  void ReconcileBXRArchive(int key, const std::string& ns, const std::string& name);
  // The bindings the database clusters of `ns` use (bxr_bindings.cpp).
  void ReconcileBindingUse(const std::string& ns);
  // Creates the Secret `name` owned by `cluster` unless it exists.
  Result<void> EnsureBXRSecret(const nlohmann::json& cluster, const std::string& name, nlohmann::json data);
  // BXR log bundles and metrics targets (bxr_observability.cpp).
  void ReconcileLogBundle(const std::string& ns, const std::string& name);
  void ReconcileMetricsTarget(const std::string& ns, const std::string& name);

  // Package-install steps (packaging.cpp).
  Result<std::string> SelectVersion(const nlohmann::json& pkgi) const;
  std::optional<std::string> InstallProblem(const nlohmann::json& pkgi, const std::string& version) const;
  Result<void> InstallContents(const std::string& ref_name);
  void UninstallContents(const nlohmann::json& pkgi);
  Result<void> SyncPackages(const nlohmann::json& repo, const std::vector<PackageOffer>& offers);
  // The served resource of an object's apiVersion and kind.
  Result<apiserver::ResourceInfoPtr> ResourceOf(const nlohmann::json& obj) const;
  // MySQL steps (mysql.cpp).
  Result<void> EnsureServices(const nlohmann::json& mysql);
  // Shared by the engine operators (services.cpp): the Service (and its
  // Endpoints) owned by `owner`, written under `manager`.
  Result<void> EnsureService(const nlohmann::json& owner, const ServiceShape& svc, const std::string& manager);
  // The pods of `owner` are exactly `pods` (others it owns are deleted),
  // each Running and Ready, written under `manager`.
  Result<void> EnsurePods(const nlohmann::json& owner, const std::vector<PodShape>& pods, const std::string& manager);
  // Makes the version objects of `kind` those of `versions`, removing the
  // ones this manager wrote that are no longer offered.
  void ReconcileVersions(const VersionKind& kind, const std::vector<EngineVersionOffer>& versions);

  void AddAll(const apiserver::GroupVersionResource& gvr, int kind);

  apiserver::Store& store_;  // borrowed
  Reactor reactor_;          // does its own locking
  std::unique_ptr<TestCA> ca_;  // set by Start, then constant
  const bool serve_platform_kinds_;
  const bool serve_bxr_kinds_;
  const bool run_bxr_clusters_;

  // Worker-only state: touched by the reactor's single worker alone.
  std::map<std::pair<std::string, std::string>, Attempt> installs_;
  std::map<std::pair<std::string, std::string>, Attempt> repositories_;
  std::map<std::pair<std::string, std::string>, MySQLState> mysqls_;
  std::map<std::pair<std::string, std::string>, ReadyState> postgreses_;
  std::map<std::pair<std::string, std::string>, ReadyState> mongodbs_;
  std::map<std::pair<std::string, std::string>, ReadyState> communities_;
  std::map<std::pair<std::string, std::string>, ReadyState> quolms_;
  std::map<std::string, ReadyState> probes_;  // by pod name; ready_at: when it terminates
  std::map<std::string, ReadyState> probe_deadlines_;  // by pod name; ready_at: its activeDeadlineSeconds end
  std::map<std::pair<std::string, std::string>, ReadyState> kafkas_;
  std::map<std::pair<std::string, std::string>, Attempt> certificates_;
  // A backup's progress: when it completes, and when an expired one goes.
  struct BackupState {
    std::string uid;
    std::optional<TimePoint> start_at;  // a restore that waits before it starts
    std::optional<TimePoint> done_at;
    std::optional<TimePoint> expire_at;
  };
  std::map<std::pair<std::string, std::string>, BackupState> mysql_backups_;
  std::map<std::pair<std::string, std::string>, BackupState> postgres_backups_;
  // What the PostgreSQL operator's storage holds: by storage (endpoint,
  // bucket and path), the status of each succeeded backup by its restore
  // label and stanza.
  std::map<std::string, std::map<std::pair<std::string, std::string>, nlohmann::json>> postgres_storage_;
  // (label, stanza) of every Postgres backup begun: the engine never gives
  // two backups of one stanza one label.
  std::set<std::pair<std::string, std::string>> postgres_labels_;
  std::map<std::tuple<int, std::string, std::string>, BackupState> restores_;  // by key kind, namespace, name
  std::map<std::pair<std::string, std::string>, ReadyState> bxr_mysqls_;
  std::map<std::pair<std::string, std::string>, ReadyState> bxr_postgreses_;
  std::map<std::pair<std::string, std::string>, ReadyState> log_bundles_;  // ready_at: collection complete
  // Archives whose record the BXR writes later (bxr_archive_record), by the
  // archive's key: the archive's uid, when, and the status to write.
  struct PendingArchive {
    std::string uid;
    TimePoint due{};
    nlohmann::json status;
  };
  std::map<WorkKey, PendingArchive> pending_archives_;
  uint32_t next_pod_ip_ = 10;

  // Shared with the store's admission hook, which may outlive this.
  std::shared_ptr<BindingUse> binding_use_;

  mutable std::mutex mu_;  // guards the fields below
  EngineDelays delays_;
  std::optional<std::string> fail_next_;
  std::map<std::string, std::string> install_errors_;  // by package name
  std::map<std::string, int> package_epochs_;          // bumped when a package's switch changes
  std::map<std::string, std::vector<PackageOffer>> repository_packages_;  // by image
  int repository_epoch_ = 0;
  std::map<std::string, PackageContents> contents_;  // by package name
  std::vector<EngineVersionOffer> mysql_versions_;
  std::vector<EngineVersionOffer> postgres_versions_;
  const std::map<std::string, std::string> quolm_versions_;
  bool probes_never_start_ = false;
  std::string backup_error_;
  std::string restore_error_;
  bool bxr_archiving_ = true;
  bool bxr_clusters_held_ = false;
};

// The engines' admission of their backup schedules: a spec.schedule that is
// not five cron fields or a "@" shorthand is refused with 422 Invalid.
std::optional<KubeStatus> AdmitSchedule(const apiserver::AdmissionRequest& req);

}  // namespace mv::testing::engines
