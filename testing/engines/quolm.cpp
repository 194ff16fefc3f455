// The Quolm broker operator double: the services, default user and
// conditions of QuolmoCluster resources, and the pods of quolm-system that
// stand in for its version probe.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kQuolmLog = log::Log.WithName("engines").WithName("quolm");
constexpr const char* kQuolmManager = "quolm-cluster-operator";
constexpr const char* kProbeNamespace = "quolm-system";
constexpr int kQuolmMaxReplicas = 16;

json QuolmLabels(const std::string& cluster) {
  return {{"app.kubernetes.io/name", cluster},
          {"app.kubernetes.io/component", "quolm"},
          {"app.kubernetes.io/part-of", "quolm"}};
}

json Port(const char* name, int port) {
  return {{"name", name}, {"port", port}, {"targetPort", port}, {"protocol", "TCP"}, {"appProtocol", name}};
}

// Looks for an owner reference flagged as controller, whichever object it points to. A missing or
// malformed list counts as having none.
bool HasController(const json& obj) {
  const auto* refs = At(obj, {"metadata", "ownerReferences"});
  if (!refs || !refs->is_array()) return false;
  return std::any_of(refs->begin(), refs->end(), [](const json& r) { return Flag(r, {"controller"}); });
}

// The version a probe of `image` prints: the table's, else the tag of the
// reference (after its last "/"); "" when the image cannot be pulled.
std::string VersionOf(const std::map<std::string, std::string>& table, const std::string& image) {
  // The table is asked first, so a listed image gets its version even when its reference carries a
  // digest or no tag.
  if (auto it = table.find(image); it != table.end()) return it->second;
  if (image.find('@') != std::string::npos) return {};
  const size_t slash = image.rfind('/');
  const size_t colon = image.rfind(':');
  // A colon before the last slash belongs to a registry port: "localhost:5000/quolm/server" has no
  // tag and gives "", while "registry.local/quolm/server:3.12.1" gives "3.12.1".
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {};
  return image.substr(colon + 1);
}

}  // namespace

// Runs as one Mutate whose callback decides among three cases: a Secret that already has a
// controller is returned unchanged, one without is adopted by adding an owner reference, and a
// missing one is created with generated credentials.
Result<void> Engines::EnsureDefaultUser(const json& cluster) {
  const std::string ns = Text(cluster, {"metadata", "namespace"});
  const std::string name = Text(cluster, {"metadata", "name"}) + "-default-user";
  const std::string uid = Text(cluster, {"metadata", "uid"});
  apiserver::WriteOptions wo;
  wo.field_manager = kQuolmManager;
  auto r = store_.Mutate(
      kSecrets, ns, name,
      [&](const json* cur) -> Result<json> {
        if (cur) {
          if (HasController(*cur)) return *cur;
          json next = *cur;  // adopted: what the tenant gave stays
          json& refs = next["metadata"]["ownerReferences"];
          // push_back needs an array, and a Secret made by hand may have no ownerReferences.
          // Owners that are there but not controllers are kept.
          if (!refs.is_array()) refs = json::array();
          refs.push_back(ControllerRef(cluster));
          return next;
        }
        std::string password;
        // The credentials follow from the cluster's uid, so a Secret that is deleted comes back
        // with the same ones. The uid "1234abcd-56ef" would give the password "1234abcd56ef" and
        // the user "default_user_1234abcd".
        for (char c : uid) {
          if (c != '-') password += c;
        }
        const std::string user = "default_user_" + password.substr(0, std::min<size_t>(8, password.size()));
        // Values under data must be base64 in a Kubernetes Secret, the port included. That port is
        // the amqp one of the main Service.
        return json{{"apiVersion", "v1"},
                    {"kind", "Secret"},
                    {"metadata",
                     {{"name", name},
                      {"labels", QuolmLabels(Text(cluster, {"metadata", "name"}))},
                      {"ownerReferences", json::array({ControllerRef(cluster)})}}},
                    {"type", "Opaque"},
                    {"data",
                     {{"username", com::Base64Encode(user)},
                      {"password", com::Base64Encode(password)},
                      {"port", com::Base64Encode("5672")},
                      {"provider", com::Base64Encode("quolm")},
                      {"type", com::Base64Encode("quolm")}}}};
      },
      wo, /*create_missing=*/true);
  if (!r) return Err(Wrap(r.error(), "write secret " + name));
  return {};
}

// Brings a cluster's services, pods and default user into being in that order, and writes the
// status last. Each failure is logged and ends the pass, so a reader who sees the conditions can
// count on the rest having been written.
void Engines::ReconcileQuolm(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kQuolmoClusters, ns, name);
  if (!got) {
    if (IsNotFound(got.error())) quolms_.erase(key);
    return;
  }
  const json cluster = std::move(*got);
  if (Deleting(cluster)) return;
  const std::string uid = Text(cluster, {"metadata", "uid"});
  ReadyState& st = quolms_[key];
  // Readiness belongs to one uid: a cluster created again under an old name starts its delay
  // afresh.
  if (st.uid != uid) st = ReadyState{.uid = uid};

  const int64_t replicas = std::clamp<int64_t>(Integer(cluster, {"spec", "replicas"}, 1), 1, kQuolmMaxReplicas);
  const json labels = QuolmLabels(name);
  // Selects by name alone, so the other labels can change without detaching pods from the
  // services.
  const json selector = {{"app.kubernetes.io/name", name}};
  ServiceShape main{.name = name,
                    .labels = labels,
                    .selector = selector,
                    .ports = json::array({Port("amqp", 5672), Port("amqps", 5671)})};
  ServiceShape nodes{.name = name + "-nodes",
                     .labels = labels,
                     .selector = selector,
                     .ports = json::array({Port("epmd", 4369), Port("cluster-links", 25672)}),
                     .headless = true,
                     .endpoint_ports = json::array({{{"name", "epmd"}, {"port", 4369}, {"protocol", "TCP"}}})};
  // These names serve twice, as the hostnames of the nodes Service and as the pod names further
  // down, which keeps the two in step. Three replicas of "broker" give broker-server-0 to
  // broker-server-2.
  for (int64_t i = 0; i < replicas; ++i) nodes.hostnames.push_back(name + "-server-" + std::to_string(i));
  // A Service of the instance's name that is already there keeps its labels.
  if (auto existing = store_.Get(kServices, ns, name); existing) {
    main.labels = existing->value("metadata", json::object()).value("labels", json::object());
  }
  for (const ServiceShape* svc : {&main, &nodes}) {
    if (auto r = EnsureService(cluster, *svc, kQuolmManager); !r) {
      kQuolmLog.Error(r.error(), "service of QuolmoCluster", "name", name, "namespace", ns);
      return;
    }
  }
  // One pod a node, the broker asking for spec.resources.
  std::vector<PodShape> pods;
  const json containers =
      json::array({PodContainer("quolm", Text(cluster, {"spec", "image"}), At(cluster, {"spec", "resources"}))});
  for (const std::string& host : nodes.hostnames) pods.push_back({host, labels, containers});
  if (auto r = EnsurePods(cluster, pods, kQuolmManager); !r) {
    kQuolmLog.Error(r.error(), "pods of QuolmoCluster", "name", name, "namespace", ns);
    return;
  }
  if (auto r = EnsureDefaultUser(cluster); !r) {
    kQuolmLog.Error(r.error(), "default user of QuolmoCluster", "name", name, "namespace", ns);
    return;
  }

  // Asked only after services, pods and user are in place, so a cluster that fails earlier does
  // not start its delay. The key names this cluster, to have it looked at again.
  const bool ready = ReadyAfter(st, delays().quolm_ready, {kQuolmKey, ns, name});
  const int64_t generation = Integer(cluster, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, kQuolmoClusters, ns, name, uid, kQuolmManager, [&](json& s) {
    s["observedGeneration"] = generation;
    // The replica count in the message is the clamped one, so a cluster asking for 0 reads "0 of 1
    // nodes are ready".
    SetCondition(s["conditions"],
                 ready ? json{{"type", "ClusterAvailable"}, {"status", "True"}, {"reason", "AllPodsAreReady"}}
                       : json{{"type", "ClusterAvailable"},
                              {"status", "False"},
                              {"reason", "NotAllPodsReady"},
                              {"message", "0 of " + std::to_string(replicas) + " nodes are ready"}});
    // Reaching this point means the earlier steps succeeded, hence "True" even while
    // ClusterAvailable is still "False".
    SetCondition(s["conditions"], {{"type", "ReconcileSuccess"}, {"status", "True"}, {"reason", "Success"}});
    s["defaultUser"] = {{"secretReference", {{"name", name + "-default-user"}, {"namespace", ns}}},
                        {"serviceReference", {{"name", name}, {"namespace", ns}}}};
  });
  // The cluster may have been deleted since it was read at the top; that is no error.
  if (!r && !IsNotFound(r.error()))
    kQuolmLog.Error(r.error(), "write QuolmoCluster status", "name", name, "namespace", ns);
}

// The kubelet's end of a pod active past its deadline: the pod fails, and a
// running container is killed.
void Engines::FailProbePastDeadline(const json& pod) {
  const std::string name = Text(pod, {"metadata", "name"});
  auto r = WriteStatus(store_, kPods, kProbeNamespace, name, Text(pod, {"metadata", "uid"}), "kubelet", [](json& s) {
    s["phase"] = "Failed";
    s["reason"] = "DeadlineExceeded";
    s["message"] = "Pod was active on the node longer than the specified deadline";
    if (!s["containerStatuses"].is_array()) return;
    for (json& c : s["containerStatuses"]) {
      // A container still waiting did not run, so it has nothing to kill and keeps its waiting
      // state inside the failed pod.
      if (!c["state"].contains("running")) continue;
      // 137 is 128 plus 9, the exit code of a process ended by SIGKILL.
      c["state"] = {{"terminated", {{"exitCode", 137}, {"reason", "Error"}}}};
      c["ready"] = false;
    }
  });
  if (!r && !IsNotFound(r.error())) kQuolmLog.Error(r.error(), "write pod status", "name", name);
}

// Moves one pod along a small state machine: Pending while its image cannot be pulled, Running
// during the probe delay, then Succeeded, or Failed once its deadline passes. The order of the
// checks decides which outcome wins.
void Engines::ReconcileProbePod(const std::string& name) {
  auto got = store_.Get(kPods, kProbeNamespace, name);
  if (!got) {
    if (IsNotFound(got.error())) {
      // Both maps are keyed by pod name, since the namespace is fixed, and are cleared together so
      // that neither outlives the pod.
      probes_.erase(name);
      probe_deadlines_.erase(name);
    }
    return;
  }
  const json pod = std::move(*got);
  if (Deleting(pod)) return;
  const std::string uid = Text(pod, {"metadata", "uid"});
  ReadyState& st = probes_[name];
  if (st.uid != uid) st = ReadyState{.uid = uid};
  const std::string phase = Text(pod, {"status", "phase"});
  // Has to come before the deadline check: a pod that succeeded in time would otherwise be turned
  // to Failed when its deadline timer brings it back.
  if (phase == "Succeeded" || phase == "Failed") return;  // ended for good
  // Zero or a missing value means no deadline. The time is kept in its own map because the probe's
  // own delay can be reset while the deadline must run on.
  if (const int64_t deadline = Integer(pod, {"spec", "activeDeadlineSeconds"}, 0); deadline > 0) {
    ReadyState& dl = probe_deadlines_[name];
    if (dl.uid != uid) dl = ReadyState{.uid = uid};
    // Tested before the image and the probe delay, so when the deadline and the end of the probe
    // fall in the same pass, the pod fails.
    if (ReadyAfter(dl, std::chrono::seconds(deadline), {kProbePodKey, kProbeNamespace, name})) {
      FailProbePastDeadline(pod);
      return;
    }
  }

  const auto* containers = At(pod, {"spec", "containers"});
  // Only the first container is played. A pod without one gets an empty object, so the lookups
  // below still have something to read.
  const json container =
      containers && containers->is_array() && !containers->empty() ? (*containers)[0] : json::object();
  const std::string image = Text(container, {"image"});
  const std::string version = VersionOf(quolm_versions_, image);
  bool never;
  {
    // The switch can be flipped by a test while pods are being reconciled, so it is copied under
    // the lock.
    std::lock_guard l(mu_);
    never = probes_never_start_;
  }
  json status;
  json state;
  if (never || version.empty()) {
    // Forgetting the ready time makes the probe take its full delay from when the image can be
    // pulled, however long the pod waited before.
    st.ready_at.reset();
    status["phase"] = "Pending";
    state = {{"waiting", {{"reason", "ImagePullBackOff"}, {"message", "Back-off pulling image \"" + image + "\""}}}};
  } else if (!ReadyAfter(st, delays().probe, {kProbePodKey, kProbeNamespace, name})) {
    status["phase"] = "Running";
    // A fixed start time keeps the status the same from one pass to the next while the pod runs.
    state = {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}};
  } else {
    status["phase"] = "Succeeded";
    // The version travels in the termination message, with the newline a printing command would
    // leave.
    state = {{"terminated", {{"exitCode", 0}, {"reason", "Completed"}, {"message", version + "\n"}}}};
  }
  auto r = WriteStatus(store_, kPods, kProbeNamespace, name, uid, "kubelet", [&](json& s) {
    s["phase"] = status["phase"];
    // The list is replaced whole, so no state from an earlier phase lingers beside the new one.
    s["containerStatuses"] = json::array({{{"name", Text(container, {"name"})},
                                           {"image", image},
                                           {"ready", status["phase"] == "Running"},
                                           {"restartCount", 0},
                                           {"state", state}}});
  });
  if (!r && !IsNotFound(r.error())) kQuolmLog.Error(r.error(), "write pod status", "name", name);
}

}  // namespace mv::testing::engines
