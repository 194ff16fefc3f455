// Group "plimctrl.z9rt.io", version "v1alpha1": the application kinds. The
// operator's start-up does not register this group, so its scheme does not
// know App and its typed client cannot send or receive one; only the records
// matter (packages embed an AppSpec, the package kinds reuse the fetch and
// status records).
//
// AddToScheme registers App and AppList, the platform's Status kind, then the
// group-version kinds (watch event, options).
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::plimctrl::v1alpha1 {

inline constexpr std::string_view kGroup = "plimctrl.z9rt.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

const common::SchemeBuilder& GetSchemeBuilder();
// Returns the first error of the registration, otherwise none.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::packaging::plimctrl::v1alpha1
