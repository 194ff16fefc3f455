// Group "data.packaging.lunex.dev", version "v1alpha1": packages and package
// metadata. Start-up registers it in the operator's scheme; the internal
// version's own registration (datapackaging::AddToScheme) is never run.
//
// Registration has three steps, in order, and stops at the first error:
//   1. PackageMetadata, PackageMetadataList, Package and PackageList, then
//      the group-version kinds (watch event, options); unlike the other
//      packaging groups, no Status kind;
//   2. the field-label conversion of Package (ConvertPackageFieldLabel),
//      replacing any earlier one;
//   3. the twenty conversions to and from the internal version
//      (RegisterConversions, conversion.h).
// kube::Scheme holds kinds only, so steps 2 and 3 go to a common::Conversions
// registry handed in beside it; AddToScheme without one runs step 1 alone.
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

// Step 1.
const common::SchemeBuilder& GetSchemeBuilder();
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);
// Steps 1 to 3.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme, common::Conversions& conversions);
// Step 2.
[[nodiscard]] Result<void> AddFieldLabelConversionFuncs(common::Conversions& conversions);

// "spec.refName", "metadata.name" and "metadata.namespace" come back
// unchanged; any other label is the error `field label "<label>" not
// supported for Package` (label quoted with escapes), with no label or value.
[[nodiscard]] Result<common::FieldLabel> ConvertPackageFieldLabel(std::string_view label, std::string_view value);

}  // namespace mv::packaging::datapackaging::v1alpha1
