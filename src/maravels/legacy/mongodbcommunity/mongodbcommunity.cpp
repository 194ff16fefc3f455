/*
 * Adapts the shared Driver to one resource kind: the base constructor takes the fixed description
 * and the parsed template from here, and the overrides supply what is particular to this kind.
 * Data flows two ways: Mutate writes the operator's settings into a resource in place, while the
 * readers take status and horizons out of the object they are handed and keep nothing.
 * AddTemplateKeys fills the installation side, and the Secret it feeds is the one Mutate later
 * names.
 */
#include "maravels/legacy/mongodbcommunity/mongodbcommunity.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/host_port.h"
#include "maravels/legacy/mutations.h"
#include "maravels/legacy/phase_conditions.h"

namespace mv::maravels::legacy::mongodbcommunity {

using nlohmann::json;

namespace {

constexpr std::string_view kInstanceLabel = "Cluster";

// The function-local static is initialised on the first call, under the language's own lock, and
// the returned reference stays valid for later drivers.
const InstallationTemplate& Template() {
  static const InstallationTemplate t = InstallationTemplate::MustLoad({.name = std::string(kType),
                                                                        .raw = provisioningTemplateRaw,
                                                                        .instance_label = kInstanceLabel,
                                                                        .left_delim = kAngleLeftDelim,
                                                                        .right_delim = kAngleRightDelim});
  return t;
}

// Plain and secure connections share port 27017, so both protocol entries are equal. The suffixes
// turn an "app" label into the instance name: "rs0-svc" gives "rs0".
DriverSpec Spec() {
  return {
      .type = std::string(kType),
      .main_gvk = gvkMongodb(),
      .system_namespace = std::string(kSystemNamespace),
      .app_protocol = {"mongodb", 27017},
      .app_protocol_secure = {"mongodb", 27017},
      .deletion_propagation = "Background",
      .pod_match = {.label = "app.kubernetes.io/component",
                    .value = "mongodb-community",
                    .instance_label = "app",
                    .instance_suffixes = {"-svc", "-sh", "-cs"}},
  };
}

class mgoSolution final : public Driver {
 public:
  mgoSolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return mongodbConditions(current);
  }

  // Reads the reported version, not the one requested in the spec; the optional is empty until
  // status.version exists.
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& /*ctx*/,
                                                           const kube::Unstructured& current) const override {
    return EngineVersionAt(current.Content(), {"status", "version"});
  }

  // Solution
  Result<std::vector<std::string>> ExternalDomains(const kube::Unstructured& current) const override {
    return HorizonHosts(current.Content(), {"spec", "replicaSetHorizons"}, "spec.replicaSetHorizons",
                        "spec.replicaSetHorizons");
  }

  // The database pods pull with the cluster's secret (only that one) and the
  // metrics endpoint uses the operator's credentials, whatever the tenant gave.
  Result<void> Mutate(const NamespacedName& /*nn*/, kube::Unstructured& object) const override {
    // Objects of another kind, group or version pass through unchanged and count as success.
    if (object.GroupVersionKind() != gvkMongodb()) return {};
    static const kube::FieldPath kPodSpec{"spec", "statefulSet", "spec", "template", "spec"};
    json& tree = object.MutableContent();
    auto found = kube::NestedFieldNoCopy(tree, kPodSpec);
    if (!found) return Err(Wrap(found.error(), "failed to get spec.statefulSet.spec.template.spec"));
    json pod;
    // A null pointer means the path is absent. The pod spec then starts with one named container,
    // since Kubernetes requires a containers list.
    if (*found == nullptr) {
      pod = {{"containers", json::array({{{"name", std::string(kContainerName)}}})}};
    } else if (!(*found)->is_object()) {
      return Err("the 'spec.statefulSet.spec.template.spec' field is unexpected type");
    } else {
      // Work on a copy, so a failure in SetImagePullSecrets leaves the resource as it was.
      pod = **found;
    }
    if (auto r = SetImagePullSecrets(pod, {"imagePullSecrets"}, config().image_pull_secret); !r) {
      return Err(Wrap(r.error(), "failed to set imagePullSecrets"));
    }
    if (auto r = kube::SetNestedField(tree, pod, kPodSpec); !r) return Err(Wrap(r.error(), "failed to set spec"));
    // Runs after the pod spec has been written back, so an error here returns with that change
    // already in the object.
    return SetMetricsCredentials(tree, config().prometheus_username, kPrometheusPasswordSecret);
  }

 protected:
  // The password itself goes into the template here; resources get just the user name and the
  // Secret's name.
  Result<void> AddTemplateKeys(const Context& /*ctx*/, com::TextTemplate::Data& data) const override {
    data[std::string(kTemplateKeyImagePullSecret)] = config().image_pull_secret;
    data[std::string(kTemplateKeyWorkloadsNamespace)] = config().workloads_namespace;
    data[std::string(kTemplateKeyPrometheusPassword)] = config().prometheus_password;
    return {};
  }
};

}  // namespace

meta::GroupVersionKind gvkMongodb() { return {std::string(kGroup), std::string(kVersion), "MongoDBCommunity"}; }

std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<mgoSolution>(client, config);
}

std::vector<meta::Condition> mongodbConditions(const kube::Unstructured& mongodb) {
  // "Running" alone gives Ready=True; another phase, such as "Pending", gives False with the
  // unavailable reason.
  static constexpr PhaseRule kPhases{.running = "Running",
                                     .available_reason = "MongoDBCommunityAvailable",
                                     .unavailable_reason = "MongoDBCommunityUnavailable"};
  return ReadyFromStatusPhase(kPhases, mongodb.Content());
}

}  // namespace mv::maravels::legacy::mongodbcommunity
