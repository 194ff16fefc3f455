// The process-wide BXR session, and the namespace prefix under which the
// BXR's gateway keeps this consumption cluster's objects.
//
// The provider-role tasks that talk to the gateway hold no settings of their
// own: GetBXRSessionByCOInfo reads the values with which the operator
// installed the BXR's consumption operator (Secret
// "tzl-mv-bexar-hub-install-values", key "values.yml", section
// bxr.authSecretGeneration.create: user, password, endpoint, rootCA) and
// returns one session for as long as those values stay the same: every
// caller shares its token and its login. A change of any value builds a new
// session (one login) at the next call; the old one is dropped once its last
// holder lets go.
//
// Thread-safe: one lock makes the comparison, the reuse and the replacement
// one step, and is held while a login runs; a returned session is used
// without it.
#pragma once

#include <memory>
#include <string>

#include "com/context.h"
#include "com/error.h"
#include "infra/bxr/client/session.h"

namespace mv::runtime {
class Client;
}

namespace mv::infra::bxr::client::utils {

// The BXR's consumption operator is not installed (yet): there are no
// install values. Recognised by identity (Is), also through wrapping.
inline const Error ErrBXRCONotInstalled = Error::New("bxr co is not installed");

inline constexpr std::string_view kInstallValuesSecret = "tzl-mv-bexar-hub-install-values";
inline constexpr std::string_view kInstallValuesKey = "values.yml";
inline constexpr std::string_view kClusterInfoNamespace = "bexar-hub-system";
inline constexpr std::string_view kClusterInfoConfigMap = "bxr-consumption-cluster-info";

// The process-wide session with a token valid for the grace period (300 s),
// built from the install values in `systemNamespace` read through `cli`.
// Fails with ErrBXRCONotInstalled when the secret is absent, with the read
// or decoding error, or with the login's; a failed new session leaves the
// previous one in place, and the next call tries again.
[[nodiscard]] Result<std::shared_ptr<BXRSession>> GetBXRSessionByCOInfo(const Context& ctx, runtime::Client& cli,
                                                                       const std::string& systemNamespace);

// The first six hex digits of the SHA-256 of the "uid" of config map
// bexar-hub-system/bxr-consumption-cluster-info (an absent uid reads as ""),
// followed by "-". A database cluster of namespace N of this cluster lives on
// the gateway in namespace prefix + N. Computed afresh on every call; a
// config map that cannot be read (not found included) is an error.
[[nodiscard]] Result<std::string> CalculateBXRGatewayNamespacePrefix(const Context& ctx, runtime::Client& k8sClient);

// The session settings of an install-values document: YAML decoded by JSON
// rules (a key matches whatever its letter case, an exact match first; a
// member that is not a string fails the document), GracePeriod 300 seconds.
[[nodiscard]] Result<Config> ConfigFromInstallValues(std::string_view valuesYaml);

// Forgets the process-wide session (tests).
void ResetBXRSessionForTest();

}  // namespace mv::infra::bxr::client::utils
