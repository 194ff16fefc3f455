#include "packaging/datapackaging/package.h"

#include "packaging/common/scheme_builder.h"

namespace mv::packaging::datapackaging {

using json::Field;
using json::kOmitEmpty;

MV_JSON_DEFINE(AppTemplateSpec,
               Field("spec", &AppTemplateSpec::spec))

MV_JSON_DEFINE(ValuesSchema,
               Field("openAPIv3", &ValuesSchema::open_api_v3))

MV_JSON_DEFINE(IncludedSoftware,
               Field("displayName", &IncludedSoftware::display_name, kOmitEmpty),
               Field("version", &IncludedSoftware::version, kOmitEmpty),
               Field("description", &IncludedSoftware::description, kOmitEmpty))

MV_JSON_DEFINE(PackageSpec,
               Field("refName", &PackageSpec::ref_name, kOmitEmpty),
               Field("version", &PackageSpec::version, kOmitEmpty),
               Field("licenses", &PackageSpec::licenses, kOmitEmpty),
               Field("releasedAt", &PackageSpec::released_at),
               Field("capacityRequirementsDescription", &PackageSpec::capactiy_requirements_description, kOmitEmpty),
               Field("releaseNotes", &PackageSpec::release_notes, kOmitEmpty),
               Field("template", &PackageSpec::template_),
               Field("valuesSchema", &PackageSpec::values_schema),
               Field("includedSoftware", &PackageSpec::included_software, kOmitEmpty))

MV_JSON_DEFINE(Package, MV_JSON_KIND_ROWS(Package),
               Field("spec", &Package::spec))

MV_JSON_DEFINE_KIND_LIST(PackageList)

MV_JSON_DEFINE(Maintainer,
               Field("name", &Maintainer::name, kOmitEmpty))

MV_JSON_DEFINE(PackageMetadataSpec,
               Field("displayName", &PackageMetadataSpec::display_name, kOmitEmpty),
               Field("longDescription", &PackageMetadataSpec::long_description, kOmitEmpty),
               Field("shortDescription", &PackageMetadataSpec::short_description, kOmitEmpty),
               Field("iconSVGBase64", &PackageMetadataSpec::icon_svg_base64, kOmitEmpty),
               Field("providerName", &PackageMetadataSpec::provider_name, kOmitEmpty),
               Field("maintainers", &PackageMetadataSpec::maintainers, kOmitEmpty),
               Field("categories", &PackageMetadataSpec::categories, kOmitEmpty),
               Field("supportDescription", &PackageMetadataSpec::support_description, kOmitEmpty))

MV_JSON_DEFINE(PackageMetadata, MV_JSON_KIND_ROWS(PackageMetadata),
               Field("spec", &PackageMetadata::spec))

MV_JSON_DEFINE_KIND_LIST(PackageMetadataList)

Result<void> AddToScheme(kube::Scheme& scheme) {
  const meta::GroupVersion& gv = SchemeGroupVersion;
  if (auto r = common::AddKnownType<PackageMetadata>(scheme, gv, "PackageMetadata"); !r) return r;
  if (auto r = common::AddKnownType<PackageMetadataList>(scheme, gv, "PackageMetadataList"); !r) return r;
  if (auto r = common::AddKnownType<Package>(scheme, gv, "Package"); !r) return r;
  return common::AddKnownType<PackageList>(scheme, gv, "PackageList");
}

}  // namespace mv::packaging::datapackaging
