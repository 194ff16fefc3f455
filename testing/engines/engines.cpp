/*
 * Connects store events to the reconcile passes of all the engine doubles. Watches turn each
 * changed object into work keys, the reactor hands the keys to Handle, and Handle either runs the
 * pass for that kind or spreads a wider key over the objects it concerns. Setters change switches
 * under mu_, and several then queue the affected objects once the lock is released. Watches and
 * admission hooks are registered at construction, while the work itself begins with Start.
 */
#include "engines/engines.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kEnginesLog = log::Log.WithName("engines");

// The plain mapping: an object's event queues a pass for that same object under the given kind.
Reactor::Mapper KeyOf(int kind) {
  return [kind](const json& obj) {
    return std::vector<WorkKey>{{kind, Text(obj, {"metadata", "namespace"}), Text(obj, {"metadata", "name"})}};
  };
}

}  // namespace

// The reactor's callback captures this while later members such as delays_ are not yet built, so
// no key may reach Handle before construction ends. Only Start sets the reactor going.
Engines::Engines(apiserver::Store& store, EnginesOptions opts)
    : store_(store),
      reactor_(store, [this](const WorkKey& k) { Handle(k); }),
      serve_platform_kinds_(opts.serve_platform_kinds),
      serve_bxr_kinds_(opts.serve_bxr_kinds),
      run_bxr_clusters_(opts.run_bxr_clusters),
      binding_use_(NewBindingUse()),
      delays_(opts.delays),
      mysql_versions_(std::move(opts.mysql_versions)),
      postgres_versions_(std::move(opts.postgres_versions)),
      quolm_versions_(std::move(opts.quolm_versions)) {
  // If two packages share a refName, the later one wins.
  for (auto& p : opts.packages) contents_[p.ref_name] = std::move(p.contents);
  reactor_.Watch(kDefinitions, KeyOf(kDefinitionKey));
  reactor_.Watch(kInstalls, KeyOf(kInstallKey));
  reactor_.Watch(kRepositories, KeyOf(kRepositoryKey));
  // An install chooses among the Packages of its namespace, so a change to one Package may alter
  // the choice of any install there.
  reactor_.Watch(kPackages, [](const json& obj) {
    return std::vector<WorkKey>{{kInstallsInKey, Text(obj, {"metadata", "namespace"}), ""}};
  });
  reactor_.Watch(kMySQLs, KeyOf(kMySQLKey));
  // Events of all version objects share one key, because a pass compares the whole set with the
  // versions on offer. An object that a test deletes is therefore put back.
  reactor_.Watch(kMySQLVersions, [](const json&) { return std::vector<WorkKey>{{kMySQLVersionsKey, "", ""}}; });
  reactor_.Watch(kCertificates, KeyOf(kCertificateKey));
  reactor_.Watch(kPostgreses, KeyOf(kPostgresKey));
  reactor_.Watch(kPostgresVersions, [](const json&) { return std::vector<WorkKey>{{kPostgresVersionsKey, "", ""}}; });
  reactor_.Watch(kMongoDBs, KeyOf(kMongoDBKey));
  reactor_.Watch(kCommunities, KeyOf(kCommunityKey));
  reactor_.Watch(kQuolmoClusters, KeyOf(kQuolmKey));
  reactor_.Watch(kKafkas, KeyOf(kKafkaKey));
  reactor_.Watch(kPods, [](const json& obj) {
    const std::string ns = Text(obj, {"metadata", "namespace"});
    const std::string name = Text(obj, {"metadata", "name"});
    std::vector<WorkKey> keys{{kPodMetricsKey, ns, name}};
    // Only pods of this namespace stand in for version probes; other pods get metrics alone.
    if (ns == "quolm-system") keys.push_back({kProbePodKey, ns, name});
    return keys;
  });
  reactor_.Watch(kMySQLBackups, KeyOf(kMySQLBackupKey));
  reactor_.Watch(kPostgresBackups, KeyOf(kPostgresBackupKey));
  reactor_.Watch(kPostgresBackupLocations, KeyOf(kPostgresBackupSyncKey));
  reactor_.Watch(kMySQLBackupSchedules, KeyOf(kMySQLScheduleKey));
  reactor_.Watch(kPostgresBackupSchedules, KeyOf(kPostgresScheduleKey));
  reactor_.Watch(kMySQLRestores, KeyOf(kMySQLRestoreKey));
  reactor_.Watch(kPostgresRestores, KeyOf(kPostgresRestoreKey));
  store_.AddAdmissionHook(AdmitSchedule);
  // The BXR refuses to delete a binding that a database cluster uses.
  auto namespace_use = [](const json& obj) {
    return std::vector<WorkKey>{{kBXRBindingUseKey, Text(obj, {"metadata", "namespace"}), ""}};
  };
  // Registered whether or not the clusters are played, so deleting a binding in use is refused
  // even with run_bxr_clusters off.
  reactor_.Watch(kMySQLClusters, namespace_use);
  reactor_.Watch(kPostgresClusters, namespace_use);
  store_.AddAdmissionHook(BindingDeletionAdmission(binding_use_));
  if (run_bxr_clusters_) {
    // A resource may be watched more than once, and each mapper adds its own keys. With clusters
    // played, one MySQLCluster event queues the binding use of its namespace, the cluster itself
    // and the namespace's log bundles.
    reactor_.Watch(kMySQLClusters, KeyOf(kBXRMySQLKey));
    reactor_.Watch(kPostgresClusters, KeyOf(kBXRPostgresKey));
    reactor_.Watch(kArchivedMySQLClusters, KeyOf(kBXRArchivedMySQLKey));
    reactor_.Watch(kArchivedPostgresClusters, KeyOf(kBXRArchivedPostgresKey));
    // New approved versions change every cluster's upgrade offers.
    reactor_.Watch(kBexarHubVersions, [](const json&) { return std::vector<WorkKey>{{kBXRVersionsKey, "", ""}}; });
    reactor_.Watch(kLogBundles, KeyOf(kLogBundleKey));
    reactor_.Watch(kMetricsTargets, KeyOf(kMetricsTargetKey));
    // A bundle waits for its cluster.
    reactor_.Watch(kMySQLClusters, [](const json& obj) {
      return std::vector<WorkKey>{{kLogBundlesInKey, Text(obj, {"metadata", "namespace"}), ""}};
    });
    reactor_.Watch(kPostgresClusters, [](const json& obj) {
      return std::vector<WorkKey>{{kLogBundlesInKey, Text(obj, {"metadata", "namespace"}), ""}};
    });
  }
  // A MongoDB, a MongoDBCommunity and a Kafka wait for the ConfigMaps and
  // Secrets they name.
  auto namespace_of = [](const json& obj) {
    return std::vector<WorkKey>{{kReferencesInKey, Text(obj, {"metadata", "namespace"}), ""}};
  };
  // The event does not tell which resources name the object, so the key carries only the namespace
  // and Handle queues all candidates in it.
  reactor_.Watch(kConfigMaps, namespace_of);
  reactor_.Watch(kSecrets, namespace_of);
}

// Stop joins the threads before the members that they use are destroyed.
Engines::~Engines() { Stop(); }

// The order matters: ca_ is read without a lock once work runs, so it is set before the reactor
// starts. The definitions are created before that too, and a failure up to there returns with no
// worker running.
Result<void> Engines::Start(const Context& ctx) {
  auto ca = TestCA::New();
  if (!ca) return Err(Wrap(ca.error(), "make the test certificate authority"));
  ca_ = std::move(*ca);
  std::vector<EngineKind> served;
  if (serve_platform_kinds_) served = PlatformKinds();
  if (serve_bxr_kinds_) {
    auto bxr = BXRKinds();
    served.insert(served.end(), bxr.begin(), bxr.end());
    auto bindings = BXRBindingKinds();
    served.insert(served.end(), bindings.begin(), bindings.end());
  }
  apiserver::WriteOptions wo;
  wo.field_manager = "platform";
  for (const auto& k : served) {
    auto created = store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k), wo);
    // Definitions that are already there are accepted, so Start also works on a store that served
    // these kinds before.
    if (!created && !IsAlreadyExists(created.error())) return Err(Wrap(created.error(), "serve " + k.CRDName()));
  }
  if (auto r = reactor_.Start(ctx); !r) return r;
  // With no version objects in the store yet, no event would trigger their first pass, so both are
  // queued by hand.
  reactor_.Add({kMySQLVersionsKey, "", ""});
  reactor_.Add({kPostgresVersionsKey, "", ""});
  return {};
}

void Engines::Stop() { reactor_.Stop(); }

// Delays already scheduled are not moved: a ready time fixed by ReadyAfter keeps the delay that
// held when it was set.
void Engines::SetDelays(EngineDelays delays) {
  std::lock_guard l(mu_);
  delays_ = delays;
}

EngineDelays Engines::delays() const {
  std::lock_guard l(mu_);
  return delays_;
}

// Queues nothing; the message waits for the next install attempt to finish.
void Engines::FailNextInstall(std::string message) {
  std::lock_guard l(mu_);
  fail_next_ = std::move(message);
}

void Engines::SetInstallError(const std::string& ref_name, std::string message) {
  {
    std::lock_guard l(mu_);
    if (message.empty()) {
      install_errors_.erase(ref_name);
    } else {
      install_errors_[ref_name] = std::move(message);
    }
    // Raised when an error is cleared as well as when one is set, since both change what an
    // install should report.
    ++package_epochs_[ref_name];
  }
  // Runs after the lock is released, as AddAll needs only the store and the reactor. It queues
  // every install, not just those of ref_name.
  AddAll(kInstalls, kInstallKey);
}

void Engines::SetRepositoryPackages(const std::string& image, std::vector<PackageOffer> offers) {
  {
    std::lock_guard l(mu_);
    repository_packages_[image] = std::move(offers);
    ++repository_epoch_;
  }
  AddAll(kRepositories, kRepositoryKey);
}

// Queues nothing, so an install meets the new contents only when it is next worked on for another
// reason.
void Engines::SetPackageContents(const std::string& ref_name, PackageContents contents) {
  std::lock_guard l(mu_);
  contents_[ref_name] = std::move(contents);
}

void Engines::SetMySQLVersions(std::vector<EngineVersionOffer> versions) {
  {
    std::lock_guard l(mu_);
    mysql_versions_ = std::move(versions);
  }
  reactor_.Add({kMySQLVersionsKey, "", ""});
}

void Engines::SetPostgresVersions(std::vector<EngineVersionOffer> versions) {
  {
    std::lock_guard l(mu_);
    postgres_versions_ = std::move(versions);
  }
  reactor_.Add({kPostgresVersionsKey, "", ""});
}

void Engines::SetProbePodsNeverStart(bool never) {
  {
    std::lock_guard l(mu_);
    probes_never_start_ = never;
  }
  // Queued for both values: pods held back so far get their chance to start once the switch is
  // off.
  AddAllIn(kPods, "quolm-system", kProbePodKey);
}

void Engines::AddAllIn(const apiserver::GroupVersionResource& gvr, const std::string& ns, int kind) {
  auto list = store_.List(gvr, ns);
  if (!list) return;  // not served: nothing to look at
  for (const auto& item : list->items) reactor_.Add({kind, ns, Text(*item, {"metadata", "name"})});
}

// The first call fixes the ready time and schedules one wake-up; later calls only compare. A
// caller that wants to wait again must reset ready_at, as ReconcileKafka does for a new uid. With
// a zero delay the first call already returns true.
bool Engines::ReadyAfter(ReadyState& st, std::chrono::nanoseconds delay, const WorkKey& key) {
  // Read before AddAfter, so the wake-up cannot come early. With now at 100 s and a delay of 1 s,
  // ready_at is 101 s and the timer, started at 100 s or later, fires no sooner. Read afterwards,
  // ready_at could fall just past the wake-up, and nothing would queue the key again.
  const auto now = reactor_.Now();
  if (!st.ready_at) {
    reactor_.AddAfter(key, delay);
    st.ready_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
  }
  return now >= *st.ready_at;
}

void Engines::SetBackupError(std::string message) {
  std::lock_guard l(mu_);
  backup_error_ = std::move(message);
}

void Engines::SetRestoreError(std::string message) {
  std::lock_guard l(mu_);
  restore_error_ = std::move(message);
}

void Engines::SetBXRArchiving(bool archiving) {
  std::lock_guard l(mu_);
  bxr_archiving_ = archiving;
}

void Engines::SetBXRClustersHeld(bool held) {
  {
    std::lock_guard l(mu_);
    bxr_clusters_held_ = held;
  }
  // Holding the clusters needs no pass. Letting them go does, because their earlier events were
  // handled while nothing could be written.
  if (held || !run_bxr_clusters_) return;
  AddAll(kMySQLClusters, kBXRMySQLKey);
  AddAll(kPostgresClusters, kBXRPostgresKey);
}

// The empty namespace lists across all namespaces, so each key takes its namespace from the
// object; AddAllIn does the same within one.
void Engines::AddAll(const apiserver::GroupVersionResource& gvr, int kind) {
  auto list = store_.List(gvr, "");
  if (!list) return;  // not served: nothing to look at
  for (const auto& item : list->items) {
    reactor_.Add({kind, Text(*item, {"metadata", "namespace"}), Text(*item, {"metadata", "name"})});
  }
}

// Runs on the reactor's single worker, so passes never overlap and their state maps need no lock.
// Keys of an unknown kind are dropped.
void Engines::Handle(const WorkKey& key) {
  switch (key.kind) {
    case kDefinitionKey:
      OnDefinition(key);
      break;
    case kInstallKey:
      ReconcileInstall(key.ns, key.name);
      break;
    case kInstallsInKey:
      ReconcileInstallsIn(key.ns);
      break;
    case kRepositoryKey:
      ReconcileRepository(key.ns, key.name);
      break;
    case kMySQLKey:
      ReconcileMySQL(key.ns, key.name);
      break;
    case kMySQLVersionsKey:
      ReconcileMySQLVersions();
      break;
    case kCertificateKey:
      ReconcileCertificate(key.ns, key.name);
      break;
    case kPostgresKey:
      ReconcilePostgres(key.ns, key.name);
      break;
    case kPostgresVersionsKey:
      ReconcilePostgresVersions();
      break;
    case kMongoDBKey:
      ReconcileMongoDB(key.ns, key.name);
      break;
    case kReferencesInKey:
      // Only queues the resources, leaving each to look up its own references. A resource that
      // names none of the changed objects simply gets one more pass.
      AddAllIn(kMongoDBs, key.ns, kMongoDBKey);
      AddAllIn(kCommunities, key.ns, kCommunityKey);
      AddAllIn(kKafkas, key.ns, kKafkaKey);
      if (run_bxr_clusters_) AddAllIn(kMetricsTargets, key.ns, kMetricsTargetKey);
      break;
    case kCommunityKey:
      ReconcileCommunity(key.ns, key.name);
      break;
    case kQuolmKey:
      ReconcileQuolm(key.ns, key.name);
      break;
    case kProbePodKey:
      // The namespace is left out because these keys are made only for quolm-system.
      ReconcileProbePod(key.name);
      break;
    case kKafkaKey:
      ReconcileKafka(key.ns, key.name);
      break;
    case kMySQLBackupKey:
      ReconcileMySQLBackup(key.ns, key.name);
      break;
    case kPostgresBackupKey:
      ReconcilePostgresBackup(key.ns, key.name);
      break;
    case kPostgresBackupSyncKey:
      SyncPostgresBackups(key.ns, key.name);
      break;
    case kMySQLScheduleKey:
    case kPostgresScheduleKey:
      // The whole key is passed on, since its kind tells which engine the schedule belongs to.
      ReconcileSchedule(key);
      break;
    case kMySQLRestoreKey:
    case kPostgresRestoreKey:
      ReconcileRestore(key);
      break;
    case kPodMetricsKey:
      ReconcilePodMetrics(key.ns, key.name);
      break;
    case kBXRMySQLKey:
    case kBXRPostgresKey:
      ReconcileBXRCluster(key.kind, key.ns, key.name);
      break;
    case kBXRArchivedMySQLKey:
    case kBXRArchivedPostgresKey:
      ReconcileBXRArchive(key.kind, key.ns, key.name);
      break;
    case kBXRBindingUseKey:
      ReconcileBindingUse(key.ns);
      break;
    case kBXRVersionsKey:
      // Reached only through a watch that exists when clusters are played, so it needs no check of
      // run_bxr_clusters_.
      AddAll(kMySQLClusters, kBXRMySQLKey);
      AddAll(kPostgresClusters, kBXRPostgresKey);
      break;
    case kLogBundleKey:
      ReconcileLogBundle(key.ns, key.name);
      break;
    case kLogBundlesInKey:
      AddAllIn(kLogBundles, key.ns, kLogBundleKey);
      break;
    case kMetricsTargetKey:
      ReconcileMetricsTarget(key.ns, key.name);
      break;
    default:
      break;
  }
}

// Derives usage from the pod's requests: a container requesting cpu 500m and memory 1Gi is
// reported as using exactly that. Other resources are left out, and a container without requests
// is still listed, with an empty usage.
void Engines::ReconcilePodMetrics(const std::string& ns, const std::string& name) {
  auto pod = store_.Get(kPods, ns, name);
  if (!pod) {
    // Metrics go only with the pod; after any other read error the last ones stay.
    if (IsNotFound(pod.error())) store_.RemovePodMetrics(ns, name);
    return;
  }
  json containers = json::array();
  if (const json* list = At(*pod, {"spec", "containers"}); list && list->is_array()) {
    for (const json& c : *list) {
      json usage = json::object();
      if (const json* req = At(c, {"resources", "requests"}); req && req->is_object()) {
        for (const char* r : {"cpu", "memory"}) {
          if (req->contains(r)) usage[r] = (*req)[r];
        }
      }
      containers.push_back({{"name", Text(c, {"name"})}, {"usage", usage}});
    }
  }
  store_.SetPodMetrics(ns, name, containers);
}

void Engines::OnDefinition(const WorkKey& key) {
  // The store serves a definition's resource in the same locked step that
  // emits its event, but a watcher may see the event before that step ends.
  // A read takes the store's lock, so after it the resource is served (or,
  // for a deletion, gone).
  (void)store_.Get(kDefinitions, "", key.name);
  // Comes after the read above, so that a newly served kind can be watched.
  reactor_.EnsureWatches();
  // Version objects cannot be created before their kind is served, so a pass run earlier, such as
  // the one Start queues, has to be repeated now.
  if (key.name == "mysqlversions.with.sql.morvik.zorvane.com") reactor_.Add({kMySQLVersionsKey, "", ""});
  if (key.name == "postgresversions.sql.morvik.zorvane.com") reactor_.Add({kPostgresVersionsKey, "", ""});
}

void Engines::ReconcileInstallsIn(const std::string& ns) {
  auto list = store_.List(kInstalls, ns);
  if (!list) return;
  // Queues each install as work of its own instead of reconciling it here.
  for (const auto& item : list->items) reactor_.Add({kInstallKey, ns, Text(*item, {"metadata", "name"})});
}

}  // namespace mv::testing::engines
