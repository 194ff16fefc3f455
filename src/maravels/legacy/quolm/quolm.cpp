#include "maravels/legacy/quolm/quolm.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/mutations.h"
#include "maravels/legacy/phase_conditions.h"

namespace mv::maravels::legacy::quolm {

using nlohmann::json;

namespace {

constexpr std::string_view kInstanceLabel = "quolm_cluster";
constexpr std::string_view kProbePodPrefix = "quolm-version-";
constexpr std::string_view kProbeTerminationLog = "/dev/termination-log";
constexpr std::string_view kNotCompleted = "pod quolm-version is not completed yet at the moment";
constexpr size_t kDigestLength = 7;
// A probe that has not ended by then (an image that cannot be pulled, a
// command that hangs) is failed by the kubelet, and then deleted here.
constexpr int64_t kProbeDeadlineSeconds = 600;

const meta::GroupVersionKind& gvkSecret() {
  static const meta::GroupVersionKind k{"", "v1", "Secret"};
  return k;
}
const meta::GroupVersionKind& gvkService() {
  static const meta::GroupVersionKind k{"", "v1", "Service"};
  return k;
}
const meta::GroupVersionKind& gvkPod() {
  static const meta::GroupVersionKind k{"", "v1", "Pod"};
  return k;
}
const meta::GroupVersionKind& gvkDeployment() {
  static const meta::GroupVersionKind k{"apps", "v1", "Deployment"};
  return k;
}

const InstallationTemplate& Template() {
  static const InstallationTemplate t = InstallationTemplate::MustLoad(
      {.name = std::string(kType), .raw = provisioningTemplateRaw, .instance_label = kInstanceLabel});
  return t;
}

DriverSpec Spec() {
  return {
      .type = std::string(kType),
      .main_gvk = gvkQuolmoCluster(),
      .system_namespace = std::string(kSystemNamespace),
      .app_protocol = {"amqp", 5672},
      .app_protocol_secure = {"amqps", 5671},
      .deletion_propagation = std::string(kForeground),
      .pod_match = {.label = "app.kubernetes.io/component",
                    .value = "quolm",
                    .instance_label = "app.kubernetes.io/name"},
  };
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The broker image the operator deploys by default: the first plain value of
// the variable in the pod template's containers; "" when none.
std::string DefaultImage(const json& deployment) {
  auto containers = kube::NestedFieldNoCopy(deployment, {"spec", "template", "spec", "containers"});
  if (!containers || *containers == nullptr || !(*containers)->is_array()) return {};
  for (const json& container : **containers) {
    if (!container.is_object()) continue;
    auto env = container.find("env");
    if (env == container.end() || !env->is_array()) continue;
    for (const json& var : *env) {
      if (StringOrEmpty(var, {"name"}) == kDefaultImageEnv) return StringOrEmpty(var, {"value"});
    }
  }
  return {};
}

// The probe of `image`: the broker reports its version into the termination
// message and the pod ends. It runs a tenant's image, so it gets no
// service-account token and a deadline; `role` says whether it probes the
// operator's default image or an instance's.
json ProbePod(const std::string& name, const std::string& image, std::string_view role, const json& deployment) {
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata",
               {{"name", name},
                {"namespace", std::string(kSystemNamespace)},
                {"labels", {{std::string(kProbeRoleLabel), std::string(role)}}}}},
              {"spec",
               {{"restartPolicy", "Never"},
                {"activeDeadlineSeconds", kProbeDeadlineSeconds},
                {"automountServiceAccountToken", false},
                {"containers",
                 json::array({{{"name", std::string(kProbeContainer)},
                               {"image", image},
                               {"command", json::array({"/bin/sh"})},
                               {"args", json::array({"-c", "quolmctl version > " + std::string(kProbeTerminationLog)})},
                               {"terminationMessagePath", std::string(kProbeTerminationLog)}}})}}}};
  auto secrets = kube::NestedFieldNoCopy(deployment, {"spec", "template", "spec", "imagePullSecrets"});
  if (secrets && *secrets != nullptr && (*secrets)->is_array()) pod["spec"]["imagePullSecrets"] = **secrets;
  return pod;
}

// What a probe pod reports: still running (no container statuses yet, or one
// that has not terminated), failed (the pod failed, a container ended with a
// non-zero code, or the last one ended without a message), or the last
// container's message without surrounding line feeds.
struct ProbeOutcome {
  enum class State { kRunning, kFailed, kVersion };
  State state = State::kRunning;
  std::string text;  // kFailed: what the pod did ("failed: ...", "terminated without a version"); kVersion: the version
};

ProbeOutcome ReadProbe(const json& pod) {
  using State = ProbeOutcome::State;
  if (StringOrEmpty(pod, {"status", "phase"}) == "Failed") {
    std::string why = StringOrEmpty(pod, {"status", "reason"});
    const std::string message = StringOrEmpty(pod, {"status", "message"});
    if (!message.empty()) why += (why.empty() ? "" : ": ") + message;
    return {State::kFailed, "failed" + (why.empty() ? std::string() : ": " + why)};
  }
  auto statuses = kube::NestedFieldNoCopy(pod, {"status", "containerStatuses"});
  if (!statuses || *statuses == nullptr || !(*statuses)->is_array() || (*statuses)->empty()) return {};
  std::string version;
  for (const json& status : **statuses) {
    auto terminated = kube::NestedFieldNoCopy(status, {"state", "terminated"});
    if (!terminated || *terminated == nullptr || !(*terminated)->is_object()) return {};
    if (auto code = (*terminated)->find("exitCode");
        code != (*terminated)->end() && code->is_number_integer() && code->get<int64_t>() != 0) {
      return {State::kFailed, "failed: its container ended with exit code " + std::to_string(code->get<int64_t>())};
    }
    version = StringOrEmpty(**terminated, {"message"});
  }
  const size_t first = version.find_first_not_of('\n');
  if (first == std::string::npos) return {State::kFailed, "terminated without a version"};
  return {State::kVersion, version.substr(first, version.find_last_not_of('\n') + 1 - first)};
}

class qlmSolution final : public Driver {
 public:
  qlmSolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return quolmClusterConditions(current);
  }

  // The version of the instance's image, probed as Probe says.
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& ctx,
                                                           const kube::Unstructured& current) const override {
    const std::string image = StringOrEmpty(current.Content(), {"spec", "image"});
    if (image.empty()) return std::optional<core::EngineVersion>{};
    auto deployment = OperatorDeployment(ctx);
    if (!deployment) return Err(deployment.error());
    auto version = Probe(ctx, image, deployment->Content());
    if (!version) return Err(version.error());
    return std::optional<core::EngineVersion>(core::EngineVersion{.version = std::move(*version), .image = image});
  }

  // The version of the image the installed operator deploys by default. No
  // default image: nothing to probe, no version offered. Once it is read,
  // the probes of former default images go.
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context& ctx) const override {
    auto deployment = OperatorDeployment(ctx);
    if (!deployment) return Err(deployment.error());
    const std::string image = DefaultImage(deployment->Content());
    if (image.empty()) return std::vector<core::EngineVersion>{};
    auto version = Probe(ctx, image, deployment->Content());
    if (!version) return Err(version.error());
    if (auto r = deleteFormerDefaultProbes(ctx, probePodName(image)); !r) return Err(r.error());
    return std::vector<core::EngineVersion>{{.version = std::move(*version), .image = image}};
  }

  // Solution
  // The version that the instance recorded for the image it still runs
  // stays: the probe of a non-default image is gone once read.
  Result<std::optional<core::EngineVersion>> EngineVersionOfInstance(
      const Context& ctx, const kube::Unstructured& current,
      const std::optional<core::EngineVersion>& recorded) const override {
    const std::string image = StringOrEmpty(current.Content(), {"spec", "image"});
    if (recorded && !image.empty() && recorded->image == image && !recorded->version.empty()) {
      return std::optional<core::EngineVersion>{};
    }
    return EngineVersion(ctx, current);
  }

  Result<void> Mutate(const NamespacedName& nn, kube::Unstructured& object) const override {
    const meta::GroupVersionKind gvk = object.GroupVersionKind();
    const std::string name = StringOrEmpty(object.Content(), {"metadata", "name"});
    json& tree = object.MutableContent();
    if (gvk == gvkQuolmoCluster()) {
      if (auto r = SetImagePullSecrets(tree, {"spec", "imagePullSecrets"}, config().image_pull_secret); !r) {
        return Err(Wrap(r.error(), "failed to set imagePullSecrets of QuolmoCluster"));
      }
    } else if (gvk == gvkPodDisruptionBudget()) {
      if (auto r = kube::SetNestedField(tree, json{{"app.kubernetes.io/name", nn.name}},
                                        {"spec", "selector", "matchLabels"});
          !r) {
        return Err(Wrap(r.error(), "failed to set selector.matchLabels of PodDisruptionBudget"));
      }
    } else if ((gvk == gvkSecret() && name.ends_with("default-user")) || (gvk == gvkService() && name == nn.name)) {
      // The broker operator adopts these two; they go out without any label,
      // the created-by label included, so pruning never removes them.
      RemoveLabels(tree);
    }
    return {};
  }

 protected:
  Result<void> AddTemplateKeys(const Context& /*ctx*/, com::TextTemplate::Data& data) const override {
    data[std::string(kTemplateKeyCASecret)] = config().ca_secret;
    return {};
  }

 private:
  Result<kube::Unstructured> OperatorDeployment(const Context& ctx) const {
    kube::Unstructured deployment(gvkDeployment());
    if (auto r = client().Get(ctx, {std::string(kSystemNamespace), std::string(kOperatorDeployment)}, deployment); !r) {
      return Err(Wrap(r.error(), "unable to get deployment of " + std::string(kOperatorDeployment)));
    }
    return deployment;
  }

  // The version the probe pod of `image` reported. A missing pod is made
  // (with the image-pull secrets of the operator's pod template), and the
  // version is pending (VersionPending) until it has terminated. A probe that
  // failed or ended without a version is deleted, so that the next call
  // probes again, and its failure returned. A probe of an image other than
  // the operator's default is deleted once read: its caller keeps the
  // version, and no pod of a tenant's image is left behind.
  Result<std::string> Probe(const Context& ctx, const std::string& image, const json& deployment) const {
    const std::string name = probePodName(image);
    const bool is_default = image == DefaultImage(deployment);
    kube::Unstructured pod(gvkPod());
    if (auto got = client().Get(ctx, {std::string(kSystemNamespace), name}, pod); !got) {
      if (!IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to get pod of " + name));
      auto probe = kube::Unstructured::FromTree(
          ProbePod(name, image, is_default ? kProbeRoleDefault : kProbeRoleInstance, deployment));
      if (!probe) return Err(probe.error());
      if (auto r = client().Create(ctx, *probe); !r && !IsAlreadyExists(r.error())) {
        return Err(Wrap(r.error(), "failed to create pod of quolm-version"));
      }
      return Err(NewVersionPending(std::string(kNotCompleted)));
    }
    ProbeOutcome outcome = ReadProbe(pod.Content());
    switch (outcome.state) {
      case ProbeOutcome::State::kRunning:
        return Err(NewVersionPending(std::string(kNotCompleted)));
      case ProbeOutcome::State::kFailed:
        if (auto r = deleteProbe(ctx, pod); !r) return Err(r.error());
        return Err("pod " + name + " " + outcome.text);
      case ProbeOutcome::State::kVersion:
        break;
    }
    if (!is_default) {
      if (auto r = deleteProbe(ctx, pod); !r) return Err(r.error());
    }
    return std::move(outcome.text);
  }

  // Deletes this very pod: a newer one of the same name (made meanwhile by
  // another controller's pass) stays.
  Result<void> deleteProbe(const Context& ctx, const kube::Unstructured& pod) const {
    runtime::DeleteOptions opts;
    opts.preconditions.uid = pod.GetMetadata().uid;
    auto r = client().Delete(ctx, pod, opts);
    if (!r && !IsNotFound(r.error()) && !IsConflict(r.error())) {
      return Err(Wrap(r.error(), "failed to delete pod of " + pod.GetMetadata().name));
    }
    return {};
  }

  // The probes made for earlier default images, all but `keep`.
  Result<void> deleteFormerDefaultProbes(const Context& ctx, const std::string& keep) const {
    kube::UnstructuredList pods(meta::GroupVersionKind{"", "v1", "PodList"});
    runtime::ListOptions opts;
    opts.namespace_ = std::string(kSystemNamespace);
    opts.labels = {{std::string(kProbeRoleLabel), std::string(kProbeRoleDefault)}};
    if (auto r = client().List(ctx, pods, opts); !r) return Err(Wrap(r.error(), "failed to list quolm-version pods"));
    for (const kube::Unstructured& pod : pods.items) {
      if (pod.GetMetadata().name == keep) continue;
      if (auto r = deleteProbe(ctx, pod); !r) return r;
    }
    return {};
  }
};

}  // namespace

meta::GroupVersionKind gvkQuolmoCluster() { return {std::string(kGroup), std::string(kVersion), "QuolmoCluster"}; }
meta::GroupVersionKind gvkPodDisruptionBudget() { return {"policy", "v1", "PodDisruptionBudget"}; }

std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<qlmSolution>(client, config);
}

std::vector<meta::Condition> quolmClusterConditions(const kube::Unstructured& cluster) {
  const std::vector<EngineCondition> conditions = ReadConditions(cluster.Content());
  if (conditions.empty()) return {};
  std::string ready = std::string(meta::kConditionUnknown);
  std::string ready_message;
  std::string reconciled = std::string(meta::kConditionUnknown);
  std::string reconciled_message;
  for (const EngineCondition& c : conditions) {
    if (c.type == "ClusterAvailable") {
      ready = c.status;
      ready_message = ReasonAndMessage(c);
    } else if (c.type == "ReconcileSuccess") {
      reconciled = c.status;
      reconciled_message = ReasonAndMessage(c);
    }
  }
  const bool available = ready == meta::kConditionTrue;
  const bool up_to_date = reconciled == meta::kConditionTrue;
  return {NewCondition(kConditionReady, ready, available ? "QuolmoClusterAvailable" : "QuolmoClusterUnavailable",
                       ready_message),
          NewCondition(kConditionReconcileSucceeded, reconciled,
                       up_to_date ? "QuolmoClusterUpToDate" : "QuolmoClusterOutOfDate", reconciled_message)};
}

std::string probePodName(std::string_view image) {
  static constexpr std::string_view kDigest = "sha256:";
  std::string suffix;
  if (const size_t at = image.find(kDigest); at != std::string_view::npos) {
    for (size_t i = at + kDigest.size(); i < image.size() && suffix.size() < kDigestLength && IsLowerHex(image[i]);
         ++i) {
      suffix += image[i];
    }
  }
  if (suffix.empty()) {
    uint32_t hash = 2166136261u;  // FNV-1a, 32 bits
    for (unsigned char c : image) {
      hash ^= c;
      hash *= 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    suffix = hex;
  }
  return std::string(kProbePodPrefix) + suffix;
}

}  // namespace mv::maravels::legacy::quolm
