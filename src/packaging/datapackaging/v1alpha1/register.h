// Group "data.packaging.lunex.dev", version "v1alpha1": packages and package
// metadata. Start-up registers it in the operator's scheme; the internal
// version's own registration (datapackaging::AddToScheme) is never run.
//
// Registration goes in this order and stops at the first error: the kinds
// (PackageMetadata, PackageMetadataList, Package and PackageList, then the
// group-version kinds: watch event, options; unlike the other packaging
// groups, no Status kind); the field-label conversion of Package
// (ConvertPackageFieldLabel), replacing any earlier one; the twenty
// conversions to and from the internal version (RegisterConversions,
// conversion.h). kube::Scheme holds kinds only, so both conversions go to a
// common::Conversions registry handed in beside it; AddToScheme without one
// registers the kinds alone.
// Nothing in the system converts packages or selects them by field.
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"
#include "packaging/common/conversions.h"
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::datapackaging::v1alpha1 {

inline constexpr std::string_view kGroup = "data.packaging.lunex.dev";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// The kinds alone.
const common::SchemeBuilder& GetSchemeBuilder();
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);
// The kinds, then both conversions.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme, common::Conversions& conversions);
// The field-label conversion alone.
[[nodiscard]] Result<void> AddFieldLabelConversionFuncs(common::Conversions& conversions);

// "spec.refName", "metadata.name" and "metadata.namespace" come back
// unchanged; any other label is the error `field label "<label>" not
// supported for Package` (label quoted with escapes), with no label or value.
[[nodiscard]] Result<common::FieldLabel> ConvertPackageFieldLabel(std::string_view label, std::string_view value);

}  // namespace mv::packaging::datapackaging::v1alpha1
