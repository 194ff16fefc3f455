// The BXR's database clusters as the BXR runs them, while their kinds are
// served: for each MySQLCluster and PostgresCluster the password Secret
// "<name>-password" ("password", "ca.crt" of the test authority; owned by the
// cluster), then the status: "Ready" (False, then True after a delay), the
// connection, the running version (upgradeStatus.currentVersion: the
// requested one, never lowered), the approved newer versions as upgrades,
// the last successful backup (once ready), the alert level ("OK", or what
// the annotation kBXRAlertLevelAnnotation says), and for
// Postgres one requested replication slot per spec.replicationSlots entry
// with its credentials Secret "<name>-<slot>-credentials".
#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kBxrClustersLog = log::Log.WithName("engines").WithName("bxr");
constexpr const char* kBxrClustersManager = "bxr-database-operator";

// What differs between the two database kinds. The service_type is matched against
// spec.serviceType of the offered versions; port, user and dbname end up in the status connection.
struct ClusterKind {
  const apiserver::GroupVersionResource* gvr;
  const char* service_type;
  int64_t port;
  const char* user;
  const char* dbname;
  bool postgres;
};

// Any key other than kBXRPostgresKey gives the MySQL entry. The entries are static, so the
// returned reference stays valid.
const ClusterKind& ClusterKindOf(int key) {
  static const ClusterKind mysql{&kMySQLClusters, "zorvane-sql-mysql", 3306, "mysqladmin", "mysql", false};
  static const ClusterKind postgres{&kPostgresClusters, "zorvane-sql-postgres", 5432, "pgadmin", "postgres", true};
  return key == kBXRPostgresKey ? postgres : mysql;
}

// The numbers of a dotted version ("8.0.36"); text after them is ignored.
std::vector<int> Numbers(std::string_view text) {
  std::vector<int> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    int n = 0;
    // Reads one number per round: "8.0.36" gives {8, 0, 36}. A piece that is no number, or one too
    // large for int, ends the list and keeps what came before, so "8.x" gives {8} and an empty
    // text gives an empty list.
    auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc()) break;
    out.push_back(n);
    if (next == end || *next != '.') break;
    p = next + 1;
  }
  return out;
}

// A BXR version "<engine>[+zorvane.<release>]" as a pair of number lists.
std::pair<std::vector<int>, std::vector<int>> Split(std::string_view v) {
  // Both lists compare number by number, so 8.0.40 is above 8.0.5, which a text comparison would
  // get wrong. Without the suffix the release list is empty and sorts below any release: "8.0.36"
  // is older than "8.0.36+zorvane.1.0". The 9 below is the length of "+zorvane.".
  const size_t plus = v.find("+zorvane.");
  if (plus == std::string_view::npos) return {Numbers(v), {}};
  return {Numbers(v.substr(0, plus)), Numbers(v.substr(plus + 9))};
}

// Whether `a` is newer than `b`: engine first, then release.
bool Newer(std::string_view a, std::string_view b) { return Split(a) > Split(b); }

json Owned(const json& cluster, const std::string& name, json data) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"ownerReferences", json::array({ControllerRef(cluster)})}}},
          {"type", "Opaque"},
          {"data", std::move(data)}};
}

}  // namespace

Result<void> Engines::EnsureBXRSecret(const json& cluster, const std::string& name, json data) {
  const std::string ns = Text(cluster, {"metadata", "namespace"});
  apiserver::WriteOptions wo;
  wo.field_manager = kBxrClustersManager;
  auto r = store_.Mutate(
      kSecrets, ns, name,
      [&](const json* cur) -> Result<json> {
        // A Secret that exists is kept as it is, so the password handed out first stays through
        // later passes.
        if (cur) return *cur;
        return Owned(cluster, name, data);
      },
      wo, /*create_missing=*/true);
  if (!r) return Err(Wrap(r.error(), "write secret " + name));
  return {};
}

// One pass over a cluster, made to be repeated: Secrets and finalizer are added only where absent,
// and the status is worked out anew from the cluster and the offered versions. A failure before
// the status ends the pass, so no status names a Secret that could not be written.
void Engines::ReconcileBXRCluster(int key, const std::string& ns, const std::string& name) {
  const ClusterKind& kind = ClusterKindOf(key);
  const auto id = std::make_pair(ns, name);
  auto& states = kind.postgres ? bxr_postgreses_ : bxr_mysqls_;
  auto got = store_.Get(*kind.gvr, ns, name);
  if (!got) {
    // Only a cluster that is really gone loses its state; after another read error its delay must
    // not start over.
    if (IsNotFound(got.error())) states.erase(id);
    return;
  }
  const json cluster = std::move(*got);
  {
    // The lock covers just the reading of the flag and is released before the store calls below.
    std::lock_guard l(mu_);
    if (bxr_clusters_held_) return;
  }
  // Comes before the finalizer step, so a cluster on its way out is archived and not given the
  // finalizer again.
  if (Deleting(cluster)) {
    ArchiveBXRCluster(key, cluster);
    return;
  }
  const std::string uid = Text(cluster, {"metadata", "uid"});
  // The finalizer goes on before Secrets and status, so a cluster that has reported anything from
  // here cannot vanish before it is archived.
  if (!HasFinalizer(cluster, kBXRArchiveFinalizer)) {
    if (auto r = SetFinalizer(store_, *kind.gvr, ns, name, uid, kBXRArchiveFinalizer, true, kBxrClustersManager); !r) {
      if (!IsNotFound(r.error())) kBxrClustersLog.Error(r.error(), "archive finalizer of cluster", "name", name, "namespace", ns);
      return;
    }
  }
  // The state is kept by namespace and name. A cluster created anew under the same name has
  // another uid and starts with a fresh state, so it does not inherit the readiness of the old
  // one.
  ReadyState& st = states[id];
  if (st.uid != uid) st = ReadyState{.uid = uid};

  const std::string password_secret = name + "-password";
  // The password is the first 16 characters of the compacted uid, and the slots below use the
  // rest, so the uid must give at least 16. The same cluster gets the same values in each pass.
  // Without an authority "ca.crt" is empty.
  json data = {{"password", com::Base64Encode(Compact(uid).substr(0, 16))},
               {"ca.crt", com::Base64Encode(ca_ ? ca_->ca_pem() : std::string())}};
  if (auto r = EnsureBXRSecret(cluster, password_secret, std::move(data)); !r) {
    kBxrClustersLog.Error(r.error(), "password secret of cluster", "name", name, "namespace", ns);
    return;
  }
  json slots = json::array();
  // For MySQL, or without a list in the spec, slots stays empty.
  if (const json* wanted = At(cluster, {"spec", "replicationSlots"}); kind.postgres && wanted && wanted->is_array()) {
    for (const json& slot : *wanted) {
      const std::string slot_name = Text(slot, {"slotName"});
      // An entry without a name gets neither a Secret nor a place in the status.
      if (slot_name.empty()) continue;
      const std::string secret = name + "-" + slot_name + "-credentials";
      json creds = {{"username", com::Base64Encode(Text(slot, {"user"}))},
                    {"password", com::Base64Encode(Compact(uid).substr(16))}};
      if (auto r = EnsureBXRSecret(cluster, secret, std::move(creds)); !r) {
        kBxrClustersLog.Error(r.error(), "slot secret of cluster", "name", name, "namespace", ns);
        return;
      }
      slots.push_back({{"slotName", slot_name}, {"credentialsRef", secret}, {"replicationStatus", "Active"}});
    }
  }

  std::vector<std::string> offered;
  // If the list cannot be read, the pass goes on with nothing offered and the status shows no
  // upgrades.
  if (auto list = store_.List(kBexarHubVersions, ""); list) {
    for (const auto& item : list->items) {
      const std::string approval = Text(*item, {"spec", "approval"});
      if (Text(*item, {"spec", "serviceType"}) != kind.service_type) continue;
      if (approval != "Enabled" && approval != "Preview") continue;
      offered.push_back(Text(*item, {"spec", "version"}));
    }
  }
  const bool ready = ReadyAfter(st, delays().bxr_ready, {key, ns, name});
  const std::string requested = Text(cluster, {"spec", "version"});
  // The running version is what an earlier pass wrote to the status; on the first pass it is empty
  // and the requested one is taken. With 8.0.36 running, a request for 8.0.30 leaves 8.0.36, and
  // one for 8.0.40 moves to it.
  const std::string running = Text(cluster, {"status", "upgradeStatus", "currentVersion"});
  // The BXR never moves a cluster to an older version.
  const std::string current = running.empty() || Newer(requested, running) ? requested : running;
  // The swapped arguments sort from oldest to newest.
  std::sort(offered.begin(), offered.end(), [](const std::string& a, const std::string& b) { return Newer(b, a); });
  json upgrades = json::array();
  for (const auto& v : offered) {
    // Compared with the running version, not the requested one, so a refused lower request does
    // not add upgrades the cluster has already passed.
    if (Newer(v, current)) upgrades.push_back({{"version", v}, {"impact", "Restart"}});
  }
  std::string dbname = Text(cluster, {"spec", "databaseName"});
  if (dbname.empty()) dbname = kind.dbname;
  const std::string now = Time::Now().RFC3339();
  const int64_t generation = Integer(cluster, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, *kind.gvr, ns, name, uid, kBxrClustersManager, [&](json& s) {
    // The generation comes from the cluster read at the start, so the status names the spec it was
    // worked out from, even if a newer one has been written since.
    s["observedGeneration"] = generation;
    json conditions = s.contains("conditions") && s["conditions"].is_array() ? s["conditions"] : json::array();
    SetCondition(conditions, {{"type", "Ready"},
                              {"status", ready ? "True" : "False"},
                              {"reason", ready ? "ClusterReady" : "Provisioning"},
                              {"message", ready ? "" : "cluster is being provisioned"}});
    s["conditions"] = conditions;
    s["connection"] = {{"host", name + "." + ns + ".bxr.test"},
                       {"port", kind.port},
                       {"username", kind.user},
                       {"passwordRef", {{"name", password_secret}}},
                       {"dbname", dbname}};
    s["upgradeStatus"] = {{"currentVersion", current}};
    s["availableUpgrades"] = upgrades;
    // The BXR's alerting is the test's to play: it names the worst level.
    const std::string level = Text(cluster, {"metadata", "annotations", kBXRAlertLevelAnnotation});
    s["alertLevel"] = level.empty() ? "OK" : level;
    // Set once, on the first ready pass; later passes keep that time.
    if (ready && !s.contains("lastSuccessfulBackup")) s["lastSuccessfulBackup"] = now;
    if (kind.postgres) s["requestedReplicationSlots"] = slots;
  });
  // A cluster that went away during the pass is no error.
  if (!r && !IsNotFound(r.error())) kBxrClustersLog.Error(r.error(), "write cluster status", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
