// Group "observability.bexarhubs.zorvane.com", version "v1alpha1": log bundles
// and metrics targets. AddToScheme registers LogBundle, then MetricsTarget,
// each with its list and then the platform's meta kinds; SchemeBuilder is the
// group's builder.
//
// `GroupVersion` is read from code that runs after main() starts, never from
// another static initialiser.
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "bxr-apis/api/common/scheme_builder.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::bxrapis::api::observability::v1alpha1 {

inline constexpr std::string_view kGroup = "observability.bexarhubs.zorvane.com";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion GroupVersion{std::string(kGroup), std::string(kVersion)};

const common::SchemeBuilder& SchemeBuilder();
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::bxrapis::api::observability::v1alpha1
