// Group "infrastructure.bexarhubs.zorvane.com", version "v1alpha1": where and
// how the BXR's database clusters run. AddToScheme (also under the name
// AddInfrastructureToScheme) registers, in this order, InfrastructurePolicy,
// IPPool, DirectoryService, VMClass, StenvarInfrastructurePolicy,
// BexarHubPolicy, BexarHubPolicyBinding and ActiveDirectoryDomain, each with
// its list and then the platform's meta kinds.
//
// `version` is read from code that runs after main() starts, never from
// another static initialiser.
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "bxr-apis/api/common/scheme_builder.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

inline constexpr std::string_view kGroup = "infrastructure.bexarhubs.zorvane.com";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion version{std::string(kGroup), std::string(kVersion)};

const common::SchemeBuilder& GetSchemeBuilder();
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);
[[nodiscard]] inline Result<void> AddInfrastructureToScheme(kube::Scheme& scheme) { return AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
