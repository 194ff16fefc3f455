/*
 * Holds one registration list for the kinds and lets both AddToScheme overloads run it, so they
 * can't drift apart in the kinds they add. Package's field labels and the conversions are added
 * only when a Conversions registry is passed.
 */
#include "packaging/datapackaging/v1alpha1/register.h"

#include "com/strconv.h"
#include "packaging/datapackaging/v1alpha1/conversion.h"
#include "packaging/datapackaging/v1alpha1/package.h"

namespace mv::packaging::datapackaging::v1alpha1 {

const common::SchemeBuilder& GetSchemeBuilder() {
  // Built on the first call, and only once even with concurrent callers. The lambda reads
  // SchemeGroupVersion when it runs.
  static const common::SchemeBuilder builder({[](kube::Scheme& s) -> Result<void> {
    const meta::GroupVersion& gv = SchemeGroupVersion;
    if (auto r = common::AddKnownType<PackageMetadata>(s, gv, "PackageMetadata"); !r) return r;
    if (auto r = common::AddKnownType<PackageMetadataList>(s, gv, "PackageMetadataList"); !r) return r;
    if (auto r = common::AddKnownType<Package>(s, gv, "Package"); !r) return r;
    if (auto r = common::AddKnownType<PackageList>(s, gv, "PackageList"); !r) return r;
    return common::AddToGroupVersion(s, gv);
  }});
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

Result<void> AddToScheme(kube::Scheme& scheme, common::Conversions& conversions) {
  // No step below takes the kinds back out when it fails.
  if (auto r = GetSchemeBuilder().AddToScheme(scheme); !r) return r;
  if (auto r = AddFieldLabelConversionFuncs(conversions); !r) return r;
  return RegisterConversions(conversions);
}

Result<void> AddFieldLabelConversionFuncs(common::Conversions& conversions) {
  return conversions.AddFieldLabelConversionFunc(SchemeGroupVersion.WithKind("Package"), &ConvertPackageFieldLabel);
}

Result<common::FieldLabel> ConvertPackageFieldLabel(std::string_view label, std::string_view value) {
  // Exact, case-sensitive match: "spec.refname" is an error. The value is not checked, and both
  // strings are copied out of the views.
  if (label == "spec.refName" || label == "metadata.name" || label == "metadata.namespace") {
    return common::FieldLabel{std::string(label), std::string(value)};
  }
  return Err("field label " + com::Quote(label) + " not supported for Package");
}

}  // namespace mv::packaging::datapackaging::v1alpha1
