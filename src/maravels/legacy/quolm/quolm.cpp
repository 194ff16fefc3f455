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
// message and the pod ends.
json ProbePod(const std::string& name, const std::string& image, const json& deployment) {
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", std::string(kSystemNamespace)}}},
              {"spec",
               {{"restartPolicy", "Never"},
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

// What a probe pod reports: a VersionPending failure until every container
// has terminated, then the last one's message without surrounding line feeds
// (nullopt when that is empty).
Result<std::optional<std::string>> ProbeVersion(const json& pod) {
  auto statuses = kube::NestedFieldNoCopy(pod, {"status", "containerStatuses"});
  if (!statuses || *statuses == nullptr || !(*statuses)->is_array() || (*statuses)->empty()) {
    return Err(NewVersionPending(std::string(kNotCompleted)));
  }
  std::string version;
  for (const json& status : **statuses) {
    auto terminated = kube::NestedFieldNoCopy(status, {"state", "terminated"});
    if (!terminated || *terminated == nullptr || !(*terminated)->is_object()) {
      return Err(NewVersionPending(std::string(kNotCompleted)));
    }
    version = StringOrEmpty(**terminated, {"message"});
  }
  const size_t first = version.find_first_not_of('\n');
  if (first == std::string::npos) return std::optional<std::string>{};
  return std::optional<std::string>(version.substr(first, version.find_last_not_of('\n') + 1 - first));
}

class qlmSolution final : public Driver {
 public:
  qlmSolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return quolmClusterConditions(current);
  }

  // The version of the instance's image. Its probe pod is made when it is
  // missing (an image other than the default one has none yet), and the
  // version is pending until the pod has terminated.
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& ctx,
                                                           const kube::Unstructured& current) const override {
    const std::string image = StringOrEmpty(current.Content(), {"spec", "image"});
    if (image.empty()) return std::optional<core::EngineVersion>{};
    auto version = Probe(ctx, image, nullptr);
    if (!version) return Err(version.error());
    if (!*version) return std::optional<core::EngineVersion>{};
    return std::optional<core::EngineVersion>(core::EngineVersion{.version = std::move(**version), .image = image});
  }

  // The version of the image the installed operator deploys by default. No
  // default image: nothing to probe, no version offered.
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context& ctx) const override {
    auto deployment = OperatorDeployment(ctx);
    if (!deployment) return Err(deployment.error());
    const std::string image = DefaultImage(deployment->Content());
    if (image.empty()) return std::vector<core::EngineVersion>{};
    auto version = Probe(ctx, image, &*deployment);
    if (!version) return Err(version.error());
    if (!*version) return Err("pod " + probePodName(image) + " terminated without a version");
    return std::vector<core::EngineVersion>{{.version = std::move(**version), .image = image}};
  }

  // Solution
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

  // The version the probe pod of `image` reported, as ProbeVersion reads it.
  // A missing pod is made (with the image-pull secrets of the operator's
  // pod template, read when `deployment` is null) and is pending.
  Result<std::optional<std::string>> Probe(const Context& ctx, const std::string& image,
                                           const kube::Unstructured* deployment) const {
    const std::string name = probePodName(image);
    kube::Unstructured pod(gvkPod());
    auto got = client().Get(ctx, {std::string(kSystemNamespace), name}, pod);
    if (got) return ProbeVersion(pod.Content());
    if (!IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to get pod of " + name));

    std::optional<kube::Unstructured> read;
    if (deployment == nullptr) {
      auto d = OperatorDeployment(ctx);
      if (!d) return Err(d.error());
      read = std::move(*d);
      deployment = &*read;
    }
    auto probe = kube::Unstructured::FromTree(ProbePod(name, image, deployment->Content()));
    if (!probe) return Err(probe.error());
    if (auto r = client().Create(ctx, *probe); !r && !IsAlreadyExists(r.error())) {
      return Err(Wrap(r.error(), "failed to create pod of quolm-version"));
    }
    return Err(NewVersionPending(std::string(kNotCompleted)));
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
