// The MongoDB community operator double: the service and status of
// MongoDBCommunity resources, which wait for the metrics password Secret
// they name.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kMongodbCommunityLog = log::Log.WithName("engines").WithName("mongodb-community");
constexpr const char* kMongodbCommunityManager = "mongodb-kubernetes-operator";
constexpr int kMongodbCommunityMaxMembers = 16;

}  // namespace

void Engines::ReconcileCommunity(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kCommunities, ns, name);
  if (!got) {
    // Kept on other store errors, so that a failed read does not cost the resource the waiting
    // time it has behind it.
    if (IsNotFound(got.error())) communities_.erase(key);
    return;
  }
  const json db = std::move(*got);
  if (Deleting(db)) return;
  const std::string uid = Text(db, {"metadata", "uid"});
  ReadyState& st = communities_[key];
  // A resource created again under the same name has a new uid and waits for its own delay.
  if (st.uid != uid) st = ReadyState{.uid = uid};

  const int64_t members = std::clamp<int64_t>(Integer(db, {"spec", "members"}, 1), 1, kMongodbCommunityMaxMembers);
  // The pods below carry this label plus a component label, so the selector, which asks for the
  // app label alone, still matches them.
  const json labels = {{"app", name + "-svc"}};
  ServiceShape svc{
      .name = name + "-svc",
      .labels = labels,
      .selector = labels,
      .ports = json::array({{{"name", "mongodb"}, {"port", 27017}, {"targetPort", 27017}, {"protocol", "TCP"}}}),
      .headless = true,
      .endpoint_ports = json::array({{{"name", "mongodb"}, {"port", 27017}, {"protocol", "TCP"}}})};
  for (int64_t i = 0; i < members; ++i) svc.hostnames.push_back(name + "-" + std::to_string(i));
  if (auto r = EnsureService(db, svc, kMongodbCommunityManager); !r) {
    kMongodbCommunityLog.Error(r.error(), "service of MongoDBCommunity", "name", name, "namespace", ns);
    return;
  }
  // One pod a member, with the containers of the resource's StatefulSet template.
  std::vector<PodShape> pods;
  const json pod_labels = {{"app", name + "-svc"}, {"app.kubernetes.io/component", "mongodb-community"}};
  const json containers = PodContainersAt(db, {"spec", "statefulSet", "spec", "template", "spec", "containers"},
                                          "mongod", "registry.local/mongodb/community-server");
  // Taking the names from the Service's host names keeps the two in step: three members of "rs0"
  // are rs0-0, rs0-1 and rs0-2 in both.
  for (const std::string& host : svc.hostnames) pods.push_back({host, pod_labels, containers});
  if (auto r = EnsurePods(db, pods, kMongodbCommunityManager); !r) {
    kMongodbCommunityLog.Error(r.error(), "pods of MongoDBCommunity", "name", name, "namespace", ns);
    return;
  }

  std::string phase = "Running";
  std::string message;
  const std::string password = Text(db, {"spec", "prometheus", "passwordSecretRef", "name"});
  // A resource that names no Secret skips this wait. While a named one is missing, ReadyAfter
  // below is not called, so the ready delay is not begun by such a pass. A Secret lost later
  // brings the phase back to Pending, but st is left as it was.
  if (!password.empty() && !store_.Get(kSecrets, ns, password)) {
    phase = "Pending";
    message = "Secret " + ns + "/" + password + " of the metrics password not found";
  } else if (!ReadyAfter(st, delays().community_ready, {kCommunityKey, ns, name})) {
    phase = "Pending";
    // The 10 seconds are only wording; the wait is the community_ready delay passed to ReadyAfter.
    // The test looks for "not yet ready" in this text.
    message = "ReplicaSet is not yet ready, retrying in 10 seconds";
  }
  const int64_t generation = Integer(db, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, kCommunities, ns, name, uid, kMongodbCommunityManager, [&](json& s) {
    s["observedGeneration"] = generation;
    s["phase"] = phase;
    // Goes from 0 to the full count in one step, as the double has no partly ready state.
    s["currentStatefulSetReplicas"] = phase == "Running" ? members : 0;
    if (message.empty()) {
      s.erase("message");
    } else {
      s["message"] = message;
    }
    if (phase == "Running") {
      s["version"] = Text(db, {"spec", "version"});
      // Names the first member alone, by its host name under the headless Service: for "rs0" in
      // "team" the host starts with rs0-0.rs0-svc.team.
      s["mongoUri"] = "mongodb://" + name + "-0." + name + "-svc." + ns + ".svc.cluster.local:27017";
    }
  });
  if (!r && !IsNotFound(r.error())) {
    kMongodbCommunityLog.Error(r.error(), "write MongoDBCommunity status", "name", name, "namespace", ns);
  }
}

}  // namespace mv::testing::engines
