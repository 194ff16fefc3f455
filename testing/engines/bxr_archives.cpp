// The BXR's archives of deleted database clusters: a MySQLCluster or
// PostgresCluster being deleted leaves an ArchivedMySQLCluster /
// ArchivedPostgresCluster of its namespace and name, then the BXR releases
// its finalizer. The archive holds what a restore from it needs (the cluster
// spec, the final backup, the database name, the running version) until
// spec.expiresAt, when the BXR deletes it. An archive of the name that is
// there already (an earlier cluster's) is kept as it is.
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
  if (!existing) {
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
    auto r = WriteStatus(store_, *kind.archive, ns, name, Text(*created, {"metadata", "uid"}), kBxrArchivesManager, [&](json& s) {
      s[kind.spec_field] = spec ? *spec : json::object();
      s["backupId"] = name + "-" + Compact(uid).substr(0, 8) + "-final";
      s["databaseName"] = dbname;
      s["upgradeStatus"] = upgrade ? *upgrade : json::object();
      json conditions = json::array();
      SetCondition(conditions, {{"type", "Ready"}, {"status", "True"}, {"reason", "Archived"}, {"message", ""}});
      s["conditions"] = conditions;
    });
    if (!r) {
      kBxrArchivesLog.Error(r.error(), "write archive status", "name", name, "namespace", ns);
      return;
    }
  }
  auto r = SetFinalizer(store_, *kind.cluster, ns, name, uid, kBXRArchiveFinalizer, false, kBxrArchivesManager);
  if (!r && !IsNotFound(r.error())) kBxrArchivesLog.Error(r.error(), "release cluster", "name", name, "namespace", ns);
}

void Engines::ReconcileBXRArchive(int key, const std::string& ns, const std::string& name) {
  const ArchiveKind& kind = ArchiveOf(key);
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
