// Group "credmint.z9rt.io", version "v1alpha1": the secret generator kinds.
// The system never calls AddToScheme; the group's status records are what
// it uses, through the secret-export kinds.
//
// AddToScheme registers Certificate, CertificateList, Password,
// PasswordList, RSAKey, RSAKeyList, SSHKey and SSHKeyList, the platform's
// Status kind, then the group-version kinds (watch event, options).
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::credmint::v1alpha1 {

inline constexpr std::string_view kGroup = "credmint.z9rt.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

const common::SchemeBuilder& GetSchemeBuilder();
// Returns the first error of the registration (never one on a fresh scheme).
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::packaging::credmint::v1alpha1
