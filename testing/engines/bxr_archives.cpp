// The BXR's archives of deleted database clusters: a MySQLCluster or
// PostgresCluster being deleted leaves an ArchivedMySQLCluster /
// ArchivedPostgresCluster of its namespace and name, then the BXR releases
// its finalizer. The archive holds what a restore from it needs (the cluster
// spec, the final backup, the database name, the running version), recorded
// in its status at once or, with the delay bxr_archive_record (or the
// cluster's kBXRArchiveRecordDelayAnnotation), that long after the cluster
// went; it stays until spec.expiresAt, when the BXR
// deletes it. An archive of the name that is there already (an earlier
// cluster's) is kept as it is. While archiving is switched off, a deleted
// cluster leaves no archive.
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kBxrArchivesLog = log::Log.WithName("engines").WithName("bxr");
constexpr const char* kBxrArchivesManager = "bxr-database-operator";

struct ArchiveKind {
  const apiserver::GroupVersionResource* cluster;
  const apiserver::GroupVersionResource* archive;
  const char* kind;
  const char* spec_field;  // under the archive's status
  const char* dbname;      // when the cluster names none
};

const ArchiveKind& ArchiveOf(int key) {
  static const ArchiveKind mysql{&kMySQLClusters, &kArchivedMySQLClusters, "ArchivedMySQLCluster", "mysqlClusterSpec",
                                 "mysql"};
  static const ArchiveKind postgres{&kPostgresClusters, &kArchivedPostgresClusters, "ArchivedPostgresCluster",
                                    "postgresClusterSpec", "postgres"};
  return key == kBXRPostgresKey || key == kBXRArchivedPostgresKey ? postgres : mysql;
}

// Writes what the archive records into its status; false on a failure other
// than the archive being gone.
bool RecordArchive(apiserver::Store& store, const ArchiveKind& kind, const std::string& ns, const std::string& name,
                   const std::string& uid, const json& record) {
  auto r = WriteStatus(store, *kind.archive, ns, name, uid, kBxrArchivesManager, [&](json& s) { s.update(record); });
  if (!r && !IsNotFound(r.error())) {
    kBxrArchivesLog.Error(r.error(), "write archive status", "name", name, "namespace", ns);
    return false;
  }
  return true;
}

}  // namespace

void Engines::ArchiveBXRCluster(int key, const json& cluster) {
  if (!HasFinalizer(cluster, kBXRArchiveFinalizer)) return;
  const ArchiveKind& kind = ArchiveOf(key);
  const std::string ns = Text(cluster, {"metadata", "namespace"});
  const std::string name = Text(cluster, {"metadata", "name"});
  const std::string uid = Text(cluster, {"metadata", "uid"});
  apiserver::WriteOptions wo;
  wo.field_manager = kBxrArchivesManager;
  auto existing = store_.Get(*kind.archive, ns, name);
  if (!existing && !IsNotFound(existing.error())) {
    kBxrArchivesLog.Error(existing.error(), "read archive", "name", name, "namespace", ns);
    return;
  }
  bool archiving = false;
  {
    std::lock_guard l(mu_);
    archiving = bxr_archiving_;
  }
  if (!existing && archiving) {
    const Time expires = Time::Now().Add(Duration::From(delays().bxr_archive));
    json archive = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                    {"kind", kind.kind},
                    {"metadata", {{"name", name}, {"namespace", ns}}},
                    {"spec", {{"expiresAt", expires.RFC3339()}}}};
    auto created = store_.Create(*kind.archive, ns, archive, wo);
    if (!created) {
      kBxrArchivesLog.Error(created.error(), "create archive", "name", name, "namespace", ns);
      return;
    }
    std::string dbname = Text(cluster, {"spec", "databaseName"});
    if (dbname.empty()) dbname = kind.dbname;
    const json* spec = At(cluster, {"spec"});
    const json* upgrade = At(cluster, {"status", "upgradeStatus"});
    json record = {{kind.spec_field, spec ? *spec : json::object()},
                   {"backupId", name + "-" + Compact(uid).substr(0, 8) + "-final"},
                   {"databaseName", dbname},
                   {"upgradeStatus", upgrade ? *upgrade : json::object()}};
    json conditions = json::array();
    SetCondition(conditions, {{"type", "Ready"}, {"status", "True"}, {"reason", "Archived"}, {"message", ""}});
    record["conditions"] = conditions;
    PendingArchive pending{Text(*created, {"metadata", "uid"}), {}, std::move(record)};
    std::chrono::nanoseconds later = delays().bxr_archive_record;
    if (auto d = ParseDuration(Text(cluster, {"metadata", "annotations", kBXRArchiveRecordDelayAnnotation})); d) {
      later = d->chrono();
    }
    const WorkKey archive_key{key == kBXRPostgresKey ? kBXRArchivedPostgresKey : kBXRArchivedMySQLKey, ns, name};
    if (later > std::chrono::nanoseconds::zero()) {
      // Recorded once the cluster is gone: the archive is there without it
      // meanwhile.
      pending.due = reactor_.Now() + later;
      pending_archives_[archive_key] = std::move(pending);
      reactor_.AddAfter(archive_key, later);
    } else if (!RecordArchive(store_, kind, ns, name, pending.uid, pending.status)) {
      return;
    }
  }
  auto r = SetFinalizer(store_, *kind.cluster, ns, name, uid, kBXRArchiveFinalizer, false, kBxrArchivesManager);
  if (!r && !IsNotFound(r.error())) kBxrArchivesLog.Error(r.error(), "release cluster", "name", name, "namespace", ns);
}

void Engines::ReconcileBXRArchive(int key, const std::string& ns, const std::string& name) {
  const ArchiveKind& kind = ArchiveOf(key);
  if (auto it = pending_archives_.find({key, ns, name}); it != pending_archives_.end()) {
    const auto now = reactor_.Now();
    if (now < it->second.due) {
      reactor_.AddAfter({key, ns, name}, it->second.due - now);
    } else {
      (void)RecordArchive(store_, kind, ns, name, it->second.uid, it->second.status);
      pending_archives_.erase(it);
    }
  }
  auto got = store_.Get(*kind.archive, ns, name);
  if (!got || Deleting(*got)) return;
  auto expires = ParseRFC3339(Text(*got, {"spec", "expiresAt"}));
  if (!expires) return;  // kept until someone sets an expiry it can read
  const Time now = Time::Now();
  if (now < *expires) {
    // Time counts whole seconds: look again just after the expiry.
    reactor_.AddAfter({key, ns, name}, expires->Sub(now).chrono() + std::chrono::seconds(1));
    return;
  }
  auto r = store_.Delete(*kind.archive, ns, name);
  if (!r && !IsNotFound(r.error())) kBxrArchivesLog.Error(r.error(), "delete expired archive", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
