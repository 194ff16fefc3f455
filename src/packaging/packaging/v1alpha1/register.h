// Group "packaging.lunex.dev", version "v1alpha1": package repositories and
// package installs. Start-up registers it in the operator's scheme.
//
// AddToScheme registers PackageRepository, PackageRepositoryList,
// PackageInstall and PackageInstallList (kind names equal type names), the
// platform's Status kind, then the group-version kinds (watch event,
// options).
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::packaging::v1alpha1 {

inline constexpr std::string_view kGroup = "packaging.lunex.dev";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

const common::SchemeBuilder& GetSchemeBuilder();
// Returns the first error of the registration, otherwise none.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::packaging::packaging::v1alpha1
