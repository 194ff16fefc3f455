// Group "credmint.lunex.dev", version "v1alpha1": secret exports, imports
// and templates. Start-up registers it in the operator's scheme (the
// generator group "credmint.z9rt.io" stays out).
//
// AddToScheme registers SecretExport, SecretExportList, SecretImport,
// SecretImportList, SecretTemplate and SecretTemplateList, the platform's
// Status kind, then the group-version kinds (watch event, options).
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::credmint2::v1alpha1 {

inline constexpr std::string_view kGroup = "credmint.lunex.dev";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// The annotation that asks the controller to fill a placeholder image-pull
// secret (value empty).
inline constexpr std::string_view kImagePullSecretAnnotation = "credmint.lunex.dev/image-pull-secret";

const common::SchemeBuilder& GetSchemeBuilder();
// Returns the first error of the registration (never one on a fresh scheme).
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::packaging::credmint2::v1alpha1
