// The Quolm driver serves the maravel type "Quolm", the message broker, in
// the tenant role: it installs the broker's operator through the
// package-installation controller (with the CA Secret imported into the
// broker's namespace and mounted into two of its operator deployments),
// adapts an instance's QuolmoCluster, pod disruption budget, default-user
// Secret and main Service before they are applied, maps the broker's
// conditions onto "Ready" and "ReconcileSucceeded", and finds out which
// broker version an image runs by a short-lived probe pod in the broker's
// namespace.
//
// Probe pods are named after their image ("quolm-version-" and seven
// characters of its digest, or a short hash of the reference when it has no
// digest) and run without a service-account token and with a deadline.
// While a probe has not terminated, the version operations fail with a
// VersionPending error. The probe of the operator's default image stays as
// the record of its version until another image becomes the default; the
// probe of an instance's image is deleted once its version is read (the
// instance's status keeps it, and EngineVersionOfInstance does not probe that
// image again); a probe that failed or ended without a version is deleted, so
// that the next call probes again, and its failure is returned.
//
// The installation template (four documents: the overlay Secret, the
// PackageInstall, the labelled ClusterRole, the dashboard ConfigMap) is fixed
// at build time and parsed once, the first time a driver is built. Drivers
// are stateless and safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "maravels/core/config.h"
#include "maravels/legacy/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::legacy::quolm {

inline constexpr std::string_view kType = "Quolm";
inline constexpr std::string_view kGroup = "quolm.com";
inline constexpr std::string_view kVersion = "v1beta1";
inline constexpr std::string_view kSystemNamespace = "quolm-system";
// The broker operator's Deployment and its variable naming the broker image
// it deploys by default.
inline constexpr std::string_view kOperatorDeployment = "quolm-cluster-operator";
inline constexpr std::string_view kDefaultImageEnv = "DEFAULT_QUOLM_IMAGE";
inline constexpr std::string_view kProbeContainer = "quolm";
// The label of every probe pod: whether it probes the operator's default
// image or an instance's.
inline constexpr std::string_view kProbeRoleLabel = "tzl-mv/quolm-version-probe";
inline constexpr std::string_view kProbeRoleDefault = "default";
inline constexpr std::string_view kProbeRoleInstance = "instance";
inline constexpr std::string_view kTemplateKeyCASecret = "CASecret";

meta::GroupVersionKind gvkQuolmoCluster();
meta::GroupVersionKind gvkPodDisruptionBudget();

// The driver, built from the manager's client (borrowed: it must outlive the
// driver) and a copy of the settings.
std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config);

// "Ready" and "ReconcileSucceeded" of a QuolmoCluster from its
// "ClusterAvailable" and "ReconcileSuccess" conditions; none while it
// reports no conditions.
std::vector<meta::Condition> quolmClusterConditions(const kube::Unstructured& cluster);

// The probe pod's name for `image`: "quolm-version-" followed by up to seven
// hex digits of its "sha256:" digest, or, without one, eight hex digits of
// the reference's FNV-1a hash. Always a valid, stable object name.
std::string probePodName(std::string_view image);

// The raw installation template, embedded at build time.
extern const std::string_view provisioningTemplateRaw;

}  // namespace mv::maravels::legacy::quolm
