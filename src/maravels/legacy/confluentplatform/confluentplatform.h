// The Confluent Platform driver serves the maravel type "Confluent Platform"
// (Kafka as the Confluent operator runs it) in the tenant role: it installs
// that operator through the package-installation controller, gives every
// Confluent component resource of an instance the cluster's image-pull
// secret, reads the Kafka resource's phase, version, external endpoints and
// licence reference back, and turns an organisation's licence key into the
// licence Secret of the workloads namespace.
//
// The installation template (five documents: the labelled ClusterRole, the
// overlay and values Secrets, the PackageInstall, the dashboard ConfigMap) is
// fixed at build time and parsed once, the first time a driver is built.
// Drivers are stateless and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "maravels/core/config.h"
#include "maravels/legacy/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::legacy::confluentplatform {

inline constexpr std::string_view kType = "Confluent Platform";
inline constexpr std::string_view kGroup = "platform.confluent.io";
inline constexpr std::string_view kVersion = "v1beta1";
inline constexpr std::string_view kSystemNamespace = "confluent-platform-system";
// The organisation data key of the licence, and the Secret (in the workloads
// namespace) and entry it is written to.
inline constexpr std::string_view kLicenseKey = "LicenseKey";
inline constexpr std::string_view kLicenseSecret = "tzl-mv-confluent-license";
inline constexpr std::string_view kLicenseEntry = "license.txt";
// The pod label that names the instance.
inline constexpr std::string_view kClusterLabel = "tzl-mv/confluent-cluster";
inline constexpr std::string_view kTemplateKeyImagePullSecret = "ImagePullSecret";

meta::GroupVersionKind gvkKafka();
meta::GroupVersionKind gvkZookeeper();
meta::GroupVersionKind gvkControlCenter();
meta::GroupVersionKind gvkConnect();
meta::GroupVersionKind gvkSchemaRegistry();
meta::GroupVersionKind gvkKsqlDB();
meta::GroupVersionKind gvkKafkaRestProxy();

// The driver, built from the manager's client (borrowed: it must outlive the
// driver) and a copy of the settings.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config);

// "Ready" of a Kafka resource; none while it reports no phase.
std::vector<meta::Condition> kafkaConditions(const kube::Unstructured& kafka);

// The tag of an image reference ("repo:7.6.0" gives "7.6.0"); nullopt when
// the reference has no tag (also "registry:5000/repo"), only a digest
// ("repo@sha256:..."), or a registry port besides the tag.
std::optional<std::string> imageTag(std::string_view image);

// The raw installation template, embedded at build time.
extern const std::string_view provisioningTemplateRaw;

}  // namespace mv::maravels::legacy::confluentplatform
