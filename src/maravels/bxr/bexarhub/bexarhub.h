// The installer driver of the provider role, maravel type "Bexar Hub": the
// provisioning of this type installs the BXR's consumption operator through
// the package-installation controller. Its manifests are an overlay Secret
// (the package also creates its own namespace), the values Secret
// "<name>-install-values" whose "values.yml" carries the BXR's user,
// password, endpoint and root certificate (read back by the BXR session),
// and the PackageInstall "<name>-install" of package
// "consumption-operator.bxr.dostrel.zorvane.com".
//
// It has no main resource, no cluster role, no conditions and no engine
// versions; the BXR cluster drivers name it as their base type. The template
// is fixed at build time and parsed once. Stateless: safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "maravels/bxr/solution.h"
#include "maravels/core/config.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::bxr::bexarhub {

inline constexpr std::string_view kType = "Bexar Hub";
inline constexpr std::string_view kSystemNamespace = "bexar-hub-system";

// The provisioning values the template reads; a missing key is empty.
inline constexpr std::string_view kValueUser = "bxr_user";
inline constexpr std::string_view kValuePassword = "bxr_password";
inline constexpr std::string_view kValueEndpoint = "bxr_endpoint";
inline constexpr std::string_view kValueRootCA = "root_ca";

// The installation template's text (provisioning_template.yaml).
extern const std::string_view provisioningTemplateRaw;

// Keeps `client`, which must outlive the driver, and a copy of `config`.
std::unique_ptr<Solution> New(runtime::Client& client, const core::Config& config);

// The consumption operator's image: the repository image with its last
// "/"-separated element replaced by "consumption-operator".
std::string ImageName(std::string_view repository_image);
// The version with every "+zorvane" removed (9.0.1+zorvane.2 gives 9.0.1.2).
std::string ImageTag(std::string_view version);

}  // namespace mv::maravels::bxr::bexarhub
