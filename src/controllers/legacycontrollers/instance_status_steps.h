// The steps of instance status discovery and the helpers they share, one
// step per status part. Each step changes only its own part of the instance's
// status and leaves it as it was when it fails before its final write; the
// caller (CollectInstanceStatus) runs them all and wraps their errors.
//
// "Owned by the instance" means the owner-references annotation names the
// instance as controller (eventhandler::IsControlledBy); Services also count
// when their own metadata.ownerReferences name the main resource as
// controller, since engine operators create them that way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pellix/v1alpha1/instance.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "controllers/labels.h"
#include "controllers/legacycontrollers/instance_status.h"
#include "kube/builtin/core.h"
#include "kube/unstructured.h"
#include "maravels/legacy/solution.h"

namespace mv::controllers::legacycontrollers {

// The label that marks objects made for the operator's instances.
using controllers::kCreatedByValue;
using controllers::kLabelCreatedBy;
// The Ingress label naming which console a management link leads to.
inline constexpr std::string_view kComponentLabel = "app.kubernetes.io/component";
inline constexpr std::string_view kManagementComponent = "Management";

// status.transport from the driver, else from the Services owned by the
// instance (with their Endpoints and the instance's certificate).
[[nodiscard]] Result<void> DiscoverTransport(const Context& ctx, runtime::Client& client,
                                             const maravels::legacy::Solution& driver,
                                             pellix::v1alpha1::MVInstance& instance,
                                             const kube::Unstructured& current,
                                             ServiceLookup services = ServiceLookup::kNamespace);

// status.management and status.additionalManagements from the driver and the
// owned Ingresses.
[[nodiscard]] Result<void> DiscoverManagement(const Context& ctx, runtime::Client& client,
                                              const maravels::legacy::Solution& driver,
                                              pellix::v1alpha1::MVInstance& instance,
                                              const kube::Unstructured& current);

// status.grafana from the HTTPProxy objects and dashboard ConfigMaps of
// `grafana_namespace` and the driver's dashboards. A cluster without the
// HTTPProxy kind leaves the status as it was.
[[nodiscard]] Result<void> DiscoverGrafana(const Context& ctx, runtime::Client& client,
                                           const maravels::legacy::Solution& driver,
                                           pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current,
                                           std::string_view grafana_namespace);

// status.license from the driver.
[[nodiscard]] Result<void> DiscoverLicense(const maravels::legacy::Solution& driver,
                                           pellix::v1alpha1::MVInstance& instance,
                                           const kube::Unstructured& current);

// The first Certificate (cert-manager.io/v1) of the instance's namespace,
// labelled created-by "tzl-mv", owned by the instance and naming it among its
// DNS names (bare, with namespace, ".svc" or ".svc.cluster.local"); nullopt
// when none qualifies. A list failure is returned unwrapped.
[[nodiscard]] Result<std::optional<kube::Unstructured>> FindCertificate(const Context& ctx, runtime::Client& client,
                                                                        const pellix::v1alpha1::MVInstance& instance);

// The certificates to trust for a TLS Secret: "tls.crt" then "ca.crt", less
// the first PEM block when that is a certificate (the serving certificate
// itself); empty when the first block is missing or of another type.
std::vector<uint8_t> BuildCABundleFromSecret(const kube::builtin::Secret& secret);

// A URL slug of a title by English rules (lower case, ASCII letters, digits,
// "-" and "_"); a title that leaves nothing gives its URL-safe base64 form
// without padding.
std::string SlugifyTitle(std::string_view title);

// `base` (an absolute URL) with `elements` appended to its path the way
// paths are joined: no doubled "/", "." and ".." resolved, a trailing "/" of
// the last element kept; each element is raw text and is escaped. A base that
// does not parse is an error.
[[nodiscard]] Result<std::string> JoinURLPath(std::string_view base, const std::vector<std::string>& elements);

// `url` with the query parameter `key` set to `value` alone, the query
// re-encoded with parameters sorted by name. A URL or query that does not
// parse is an error.
[[nodiscard]] Result<std::string> SetURLQueryParameter(std::string_view url, const std::string& key,
                                                       const std::string& value);

}  // namespace mv::controllers::legacycontrollers
