// The MySQL engine operator double: versions, services and status of MySQL
// resources.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "semver/version.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kMysqlLog = log::Log.WithName("engines").WithName("mysql");
constexpr int kMysqlMaxMembers = 16;

json Labels(const std::string& instance) {
  return {{"app.kubernetes.io/name", "mysql"},
          {"app.kubernetes.io/instance", instance},
          {"app.kubernetes.io/managed-by", kMySQLManager}};
}

// The target port equals the port. With app_protocol set, the port's name doubles as its
// appProtocol, so the name must then be a protocol name such as "mysql".
json Port(const char* name, int port, bool app_protocol) {
  json p = {{"name", name}, {"port", port}, {"targetPort", port}, {"protocol", "TCP"}};
  if (app_protocol) p["appProtocol"] = name;
  return p;
}

json Paused(bool paused, const std::string& reason, const std::string& message) {
  return {{"type", "ReconcilePaused"},
          {"status", paused ? "True" : "False"},
          {"reason", reason},
          {"message", message}};
}

}  // namespace

void Engines::ReconcileMySQLVersions() {
  std::vector<EngineVersionOffer> versions;
  {
    // Copies the list under the lock and reconciles from the copy, so mu_ is not held during the
    // store calls.
    std::lock_guard l(mu_);
    versions = mysql_versions_;
  }
  ReconcileVersions({kMySQLVersions, std::string(kMySQLGroup) + "/v1", "MySQLVersion", kMySQLManager}, versions);
}

Result<void> Engines::EnsureServices(const json& mysql) {
  const std::string name = Text(mysql, {"metadata", "name"});
  int64_t members = Integer(mysql, {"spec", "members"}, 1);
  members = std::clamp<int64_t>(members, 1, kMysqlMaxMembers);
  json selector = Labels(name);
  // The selector asks for name and instance only. The pods carry the full set of labels and match
  // it all the same.
  selector.erase("app.kubernetes.io/managed-by");

  // The primary's Service and the members' headless one, whose Endpoints
  // name each member.
  ServiceShape primary{.name = name,
                       .labels = Labels(name),
                       .selector = selector,
                       .ports = json::array({Port("mysql", 3306, true), Port("mysqlx", 33060, false)})};
  if (auto r = EnsureService(mysql, primary, kMySQLManager); !r) return r;
  ServiceShape pods{.name = name + "-pods",
                    .labels = Labels(name),
                    .selector = selector,
                    .ports = json::array({Port("mysql", 3306, true)}),
                    .headless = true,
                    .endpoint_ports = json::array({{{"name", "mysql"}, {"port", 3306}, {"protocol", "TCP"}}})};
  // With name "db" and two members this gives db-0 and db-1, which also become the pod names
  // below.
  for (int64_t i = 0; i < members; ++i) pods.hostnames.push_back(name + "-" + std::to_string(i));
  if (auto r = EnsureService(mysql, pods, kMySQLManager); !r) return r;
  // One pod a member, its server asking for spec.resources.mysql.
  std::vector<PodShape> shapes;
  const json containers =
      json::array({PodContainer("mysql", "registry.local/mysql/server", At(mysql, {"spec", "resources", "mysql"}))});
  for (const std::string& host : pods.hostnames) shapes.push_back({host, Labels(name), containers});
  return EnsurePods(mysql, shapes, kMySQLManager);
}

void Engines::ReconcileMySQL(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kMySQLs, ns, name);
  if (!got) {
    if (IsNotFound(got.error())) mysqls_.erase(key);
    return;
  }
  json mysql = std::move(*got);
  const std::string uid = Text(mysql, {"metadata", "uid"});
  MySQLState& st = mysqls_[key];
  if (st.uid != uid) st = MySQLState{.uid = uid};
  const EngineDelays d = delays();
  const auto now = reactor_.Now();
  const WorkKey self{kMySQLKey, ns, name};
  // Queues this resource again after the delay and returns the moment it falls due. Callers store
  // that moment, so later passes compare against it instead of starting the delay anew. A zero
  // delay is due at once, as it counts from the same now.
  auto after = [&](std::chrono::nanoseconds delay) {
    reactor_.AddAfter(self, delay);
    return now + std::chrono::duration_cast<com::Clock::Duration>(delay);
  };

  if (Deleting(mysql)) {
    // Without this finalizer there is nothing to hold back. With it, the first pass after the
    // deletion sets delete_at, earlier passes than that moment return, and the pass at or after it
    // removes the finalizer so that the store can let the resource go.
    if (!HasFinalizer(mysql, kMySQLFinalizer)) return;
    if (!st.delete_at) st.delete_at = after(d.mysql_delete);
    if (now < *st.delete_at) return;
    auto r = SetFinalizer(store_, kMySQLs, ns, name, uid, kMySQLFinalizer, false, kMySQLManager);
    if (!r && !IsNotFound(r.error())) kMysqlLog.Error(r.error(), "release MySQL", "name", name, "namespace", ns);
    return;
  }
  // The hold is placed before any Service or pod is made, and only if there is a delete delay to
  // honour. If it cannot be placed, the pass ends here.
  if (d.mysql_delete > std::chrono::nanoseconds::zero() && !HasFinalizer(mysql, kMySQLFinalizer)) {
    if (auto r = SetFinalizer(store_, kMySQLs, ns, name, uid, kMySQLFinalizer, true, kMySQLManager); !r) {
      if (!IsNotFound(r.error())) kMysqlLog.Error(r.error(), "hold MySQL", "name", name, "namespace", ns);
      return;
    }
  }
  if (auto r = EnsureServices(mysql); !r) {
    kMysqlLog.Error(r.error(), "services of MySQL", "name", name, "namespace", ns);
    return;
  }

  // The versions this operator offers, from its MySQLVersion objects.
  std::map<std::string, std::string> images;
  std::string newest;
  if (auto list = store_.List(kMySQLVersions, ""); list) {
    std::optional<semver::Version> best;
    for (const auto& item : list->items) {
      const std::string v = Text(*item, {"spec", "dbVersion"});
      // Of two objects offering the same version, the first listed one supplies the image.
      if (v.empty() || images.contains(v)) continue;
      images[v] = Text(*item, {"spec", "image"});
      // Compares as versions, not as text, which would rank 8.0.9 above 8.0.40. A version that
      // does not parse can still be asked for by name but is not chosen as the default.
      if (auto parsed = semver::Parse(v); parsed && (!best || parsed->GT(*best))) {
        best = *parsed;
        newest = v;
      }
    }
  }
  std::string wanted = Text(mysql, {"spec", "version"});
  // The default follows the offers: a resource without a version that runs 8.4.3 wants 8.4.4 once
  // that is offered, and then needs the annotation like any other change.
  if (wanted.empty()) wanted = newest;
  const std::string running = Text(mysql, {"status", "dbVersion"});
  const int64_t generation = Integer(mysql, {"metadata", "generation"}, 1);

  std::string phase = "Running";
  json paused = Paused(false, "ReconcileActive", "");
  std::string db_version = running;
  if (!st.ready_at) st.ready_at = after(d.mysql_ready);
  // The ready delay holds back only a resource with no version in its status. One that already
  // runs does not fall back to Pending when st is new and its ready_at has just been set.
  if (now < *st.ready_at && running.empty()) {
    phase = "Pending";
  } else if (!images.contains(wanted)) {
    // An unoffered version fails a resource that has never run, while a running one stays on its
    // old version and only the condition tells of the problem. This also applies when the running
    // version itself is withdrawn.
    phase = running.empty() ? "Failed" : "Running";
    paused = Paused(false, "VersionNotFound", "MySQL version \"" + wanted + "\" is not offered");
  } else if (running.empty()) {
    db_version = wanted;
  } else if (wanted != running) {
    // A version change waits until it is asked for explicitly; once started
    // it goes on, whatever becomes of the annotation.
    const bool started = st.update_at && st.update_to == wanted;
    // An update counts as started only for the version it was started for. If 8.0.40 is under way
    // and the spec turns to 8.4.3, the annotation is needed again: without it the update is
    // dropped, with it the delay starts over.
    if (!started && !HasAnnotation(mysql, kMySQLUpdateAnnotation)) {
      st.update_at.reset();
      paused = Paused(true, "UpdateRequired",
                      "updating from " + running + " to " + wanted + " needs the annotation " + kMySQLUpdateAnnotation);
    } else {
      if (!started) {
        st.update_at = after(d.mysql_ready);
        st.update_to = wanted;
      }
      if (now < *st.update_at) {
        phase = "Updating";
      } else {
        db_version = wanted;
        // Ends the update, so that a later change, even to the same version, has to be asked for
        // again.
        st.update_at.reset();
      }
    }
  }
  // A version no longer offered has no entry in images, so the image already in the status is
  // kept.
  const std::string image = images.contains(db_version) ? images[db_version] : Text(mysql, {"status", "image"});
  auto r = WriteStatus(store_, kMySQLs, ns, name, uid, kMySQLManager, [&](json& s) {
    s["observedGeneration"] = generation;
    s["phase"] = phase;
    SetCondition(s["conditions"], paused);
    if (!db_version.empty()) {
      s["dbVersion"] = db_version;
      s["image"] = image;
    }
  });
  if (!r && !IsNotFound(r.error())) kMysqlLog.Error(r.error(), "write MySQL status", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
