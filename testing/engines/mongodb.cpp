// The MongoDB engine operator double: the service and status of MongoDB
// resources, which wait for the Ops Manager project and credentials they name.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kMongodbLog = log::Log.WithName("engines").WithName("mongodb");
constexpr const char* kMongodbManager = "mongodb-enterprise-operator";
// Caps the pods of one set and the number of shards alike, so a sharded cluster comes to at most
// 16 shards of 16 pods, 16 config servers and 16 routers: 288 pods.
constexpr int kMongodbMaxMembers = 16;

// What keeps the deployment from running: the project ConfigMap or the
// credentials Secret it names, missing from its namespace. Empty: nothing.
std::string MissingReference(apiserver::Store& store, const json& db, std::string& base_url) {
  const std::string ns = Text(db, {"metadata", "namespace"});
  const std::string project = Text(db, {"spec", "opsManager", "configMapRef", "name"});
  const std::string credentials = Text(db, {"spec", "credentials"});
  // Only the first gap is reported, the project before the credentials; the caller writes the text
  // into status.message as it stands.
  if (project.empty()) return "spec.opsManager.configMapRef.name is not set";
  auto cm = store.Get(kConfigMaps, ns, project);
  if (!cm) return "ConfigMap " + ns + "/" + project + " not found";
  base_url = Text(*cm, {"data", "baseUrl"});
  if (credentials.empty()) return "spec.credentials is not set";
  if (!store.Get(kSecrets, ns, credentials)) return "Secret " + ns + "/" + credentials + " not found";
  return {};
}

// The pods of a deployment: the members of a replica set (or its one
// server), or a sharded cluster's shards, config servers and routers, each
// set labelled by its Service ("<name>-sh", "<name>-cs", "<name>-svc") and
// asking for what its pod template's first container asks for.
std::vector<PodShape> MongodbPods(const json& db, const std::string& type, int64_t members) {
  const std::string name = Text(db, {"metadata", "name"});
  // Appends one set of pods that share labels and containers, numbered from 0 after the prefix. A
  // count of zero or less adds none, and one above 16 is cut to 16.
  auto set = [&](std::vector<PodShape>& out, const std::string& prefix, const std::string& app, int64_t count,
                 const char* pod_spec) {
    const json containers = PodContainersAt(db, {"spec", pod_spec, "podTemplate", "spec", "containers"},
                                            "mongodb-enterprise-database", "registry.local/mongodb/enterprise-database");
    for (int64_t i = 0; i < std::clamp<int64_t>(count, 0, kMongodbMaxMembers); ++i) {
      out.push_back({prefix + std::to_string(i), {{"app", app}, {"controller", kMongodbManager}}, containers});
    }
  };
  std::vector<PodShape> pods;
  // Any other type, even an empty or unknown one, is laid out as a replica set. Its pods are named
  // like the host names ReconcileMongoDB gives the Service: db-0, db-1 and so on.
  if (type != "ShardedCluster") {
    set(pods, name + "-", name + "-svc", members, "podSpec");
    return pods;
  }
  // There is at least one shard, though the count within a shard may be 0. A cluster "c" with
  // shardCount 2 and mongodsPerShardCount 3 gets c-0-0 to c-0-2 and c-1-0 to c-1-2, all labelled
  // c-sh.
  const int64_t shards = std::clamp<int64_t>(Integer(db, {"spec", "shardCount"}, 1), 1, kMongodbMaxMembers);
  for (int64_t s = 0; s < shards; ++s) {
    set(pods, name + "-" + std::to_string(s) + "-", name + "-sh", Integer(db, {"spec", "mongodsPerShardCount"}, 1),
        "shardPodSpec");
  }
  set(pods, name + "-config-", name + "-cs", Integer(db, {"spec", "configServerCount"}, 1), "configSrvPodSpec");
  set(pods, name + "-mongos-", name + "-svc", Integer(db, {"spec", "mongosCount"}, 1), "mongosPodSpec");
  return pods;
}

}  // namespace

void Engines::ReconcileMongoDB(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kMongoDBs, ns, name);
  if (!got) {
    // The state is dropped only when the resource is known to be gone. Dropping it on another
    // store error would start the ready delay over.
    if (IsNotFound(got.error())) mongodbs_.erase(key);
    return;
  }
  const json db = std::move(*got);
  if (Deleting(db)) return;
  const std::string uid = Text(db, {"metadata", "uid"});
  ReadyState& st = mongodbs_[key];
  // A different uid under the same name is a resource created anew, which must not inherit the
  // ready time of its predecessor.
  if (st.uid != uid) st = ReadyState{.uid = uid};

  const std::string type = Text(db, {"spec", "type"});
  const int64_t members =
      type == "Standalone" ? 1 : std::clamp<int64_t>(Integer(db, {"spec", "members"}, 1), 1, kMongodbMaxMembers);
  // Serves as labels and as selector. MongodbPods puts the same pair on replica set members and on
  // routers, while shards and config servers carry another app label and stay unselected.
  const json labels = {{"app", name + "-svc"}, {"controller", kMongodbManager}};
  ServiceShape svc{.name = name + "-svc",
                   .labels = labels,
                   .selector = labels,
                   .ports = json::array({{{"name", "mongodb"}, {"port", 27017}, {"targetPort", 27017},
                                          {"protocol", "TCP"}}}),
                   .headless = true,
                   .endpoint_ports = json::array({{{"name", "mongodb"}, {"port", 27017}, {"protocol", "TCP"}}})};
  for (int64_t i = 0; i < members; ++i) svc.hostnames.push_back(name + "-" + std::to_string(i));
  if (auto r = EnsureService(db, svc, kMongodbManager); !r) {
    kMongodbLog.Error(r.error(), "service of MongoDB", "name", name, "namespace", ns);
    return;
  }
  if (auto r = EnsurePods(db, MongodbPods(db, type, members), kMongodbManager); !r) {
    kMongodbLog.Error(r.error(), "pods of MongoDB", "name", name, "namespace", ns);
    return;
  }

  std::string base_url;
  const std::string missing = MissingReference(store_, db, base_url);
  const auto now = reactor_.Now();
  if (!missing.empty()) {
    st.ready_at.reset();  // the delay starts once the references are there
  } else if (!st.ready_at) {
    const auto delay = delays().mongodb_ready;
    // Brings the resource back when ready_at falls due, since nothing else need trigger the pass
    // that turns Pending into Running. Both times count from the same now, so a zero delay gives
    // Running in this very pass.
    reactor_.AddAfter({kMongoDBKey, ns, name}, delay);
    st.ready_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
  }
  std::string phase = "Running";
  if (!missing.empty()) {
    phase = "Failed";
  } else if (now < *st.ready_at) {
    phase = "Pending";
  }
  std::string project_id;
  // Keeps the first 24 characters that are not hyphens: 123e4567-e89b-12d3-a456-426614174000 gives
  // 123e4567e89b12d3a4564266. The id stays the same as long as the uid does.
  for (char c : uid) {
    if (c != '-' && project_id.size() < 24) project_id += c;
  }
  const int64_t generation = Integer(db, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, kMongoDBs, ns, name, uid, kMongodbManager, [&](json& s) {
    s["observedGeneration"] = generation;
    s["phase"] = phase;
    if (missing.empty()) {
      s.erase("message");
    } else {
      s["message"] = missing;
    }
    // In the other phases version and link are neither written nor erased here, unlike the
    // message.
    if (phase == "Running") {
      s["version"] = Text(db, {"spec", "version"});
      if (!base_url.empty()) s["link"] = base_url + "/v2/" + project_id;
    }
  });
  // The resource may be deleted between the read and this write, so not finding it is no error
  // worth logging.
  if (!r && !IsNotFound(r.error())) kMongodbLog.Error(r.error(), "write MongoDB status", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
