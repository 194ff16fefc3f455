/*
 * Edits JSON trees in place: values are written through the kube setters, whose errors are
 * returned, while labels are erased directly.
 */
#include "maravels/legacy/mutations.h"

#include <nlohmann/json.hpp>

namespace mv::maravels::legacy {

Result<void> SetImagePullSecrets(nlohmann::json& obj, const kube::FieldPath& path, std::string_view secret) {
  // The explicit array call keeps the outer level a list; for secret "creds" the value is
  // [{"name": "creds"}].
  return kube::SetNestedField(obj, nlohmann::json::array({{{"name", std::string(secret)}}}), path);
}

Result<void> SetImagePullSecretNames(nlohmann::json& obj, const kube::FieldPath& path, std::string_view secret) {
  return kube::SetNestedField(obj, nlohmann::json::array({std::string(secret)}), path);
}

void RemoveLabels(nlohmann::json& obj) {
  auto metadata = obj.find("metadata");
  // Erasing a key that is absent does nothing, so an object without labels passes through
  // unchanged.
  if (metadata != obj.end() && metadata->is_object()) metadata->erase("labels");
}

Result<void> SetMetricsCredentials(nlohmann::json& obj, std::string_view username, std::string_view password_secret) {
  if (auto r = kube::SetNestedString(obj, username, {"spec", "prometheus", "username"}); !r) {
    return Err(Wrap(r.error(), "failed to set spec.prometheus.username"));
  }
  // This runs only after the username is set, and a failure here leaves that username in the tree.
  if (auto r = kube::SetNestedString(obj, password_secret, {"spec", "prometheus", "passwordSecretRef", "name"}); !r) {
    return Err(Wrap(r.error(), "failed to set spec.prometheus.passwordSecretRef.name"));
  }
  return {};
}

}  // namespace mv::maravels::legacy
