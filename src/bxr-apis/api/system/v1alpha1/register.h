// Group "system.bexarhubs.zorvane.com", version "v1alpha1": the BXR
// installation itself. AddToScheme (also under the name AddSystemToScheme)
// registers, in this order, KorvexBinding, BxrSystemConfig, ImageRegistry
// and QMXABinding, each with its list and then the platform's meta kinds.
// The group's version is held only by its builder.
#pragma once

#include <string_view>

#include "bxr-apis/api/common/scheme_builder.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::bxrapis::api::system::v1alpha1 {

inline constexpr std::string_view kGroup = "system.bexarhubs.zorvane.com";
inline constexpr std::string_view kVersion = "v1alpha1";

const common::SchemeBuilder& GetSchemeBuilder();
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);
[[nodiscard]] inline Result<void> AddSystemToScheme(kube::Scheme& scheme) { return AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::system::v1alpha1
