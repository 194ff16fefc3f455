// The changes several drivers make to engine resources before the instance
// controller applies them: the cluster's image-pull secret and the
// operator's metrics credentials, each replacing whatever the tenant gave,
// and labels stripped from objects that the engine operator adopts.
// No shared state; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"
#include "kube/unstructured.h"

namespace mv::maravels::legacy {

// Sets `path` to a list of exactly one {"name": secret}, creating the maps
// on the way. Fails with the setter's error when a member on the way is not
// a map; callers wrap it with their own context.
[[nodiscard]] Result<void> SetImagePullSecrets(nlohmann::json& obj, const kube::FieldPath& path,
                                               std::string_view secret);

// Sets `path` to a list of exactly one text, `secret`.
[[nodiscard]] Result<void> SetImagePullSecretNames(nlohmann::json& obj, const kube::FieldPath& path,
                                                   std::string_view secret);

// Removes metadata.labels altogether (the created-by label included); a
// metadata that is not a map is left as it is.
void RemoveLabels(nlohmann::json& obj);

// Sets spec.prometheus.username to `username` and
// spec.prometheus.passwordSecretRef.name to `password_secret`. Fails with
// "failed to set spec.prometheus.username: %w" or
// "failed to set spec.prometheus.passwordSecretRef.name: %w".
[[nodiscard]] Result<void> SetMetricsCredentials(nlohmann::json& obj, std::string_view username,
                                                 std::string_view password_secret);

}  // namespace mv::maravels::legacy
