// The internal version ("__internal") of the package kinds: the same records
// as the served version "v1alpha1" (see datapackaging/v1alpha1/package.h),
// field for field, with the same JSON keys and marks. Conversions move
// packages between the two; nothing in the system sends or receives an
// internal package, and the operator's scheme does not know these types.
//
// Package is one version of installable software: its name, version and the
// application template that installs it; PackageMetadata describes a package
// name as a whole. Neither has a status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "com/error.h"
#include "com/json.h"
#include "kube/scheme.h"
#include "kube/typed_object.h"
#include "packaging/common/raw_extension.h"
#include "packaging/plimctrl/v1alpha1/app_pipeline.h"

namespace mv::packaging::datapackaging {

namespace plimctrl = ::mv::packaging::plimctrl::v1alpha1;

inline constexpr std::string_view kGroup = "data.packaging.lunex.dev";
inline constexpr std::string_view kInternalVersion = "__internal";
inline const meta::GroupVersion SchemeGroupVersion{std::string(kGroup), std::string(kInternalVersion)};

struct AppTemplateSpec {
  std::optional<plimctrl::AppSpec> spec;  // always: null when absent
  bool operator==(const AppTemplateSpec&) const = default;
};
MV_JSON_DECLARE(AppTemplateSpec)

struct ValuesSchema {
  common::RawExtension open_api_v3;  // openAPIv3, always: null when absent
  bool operator==(const ValuesSchema&) const = default;
};
MV_JSON_DECLARE(ValuesSchema)

struct IncludedSoftware {
  std::string display_name;  // displayName, omit
  std::string version;       // omit
  std::string description;   // omit
  bool operator==(const IncludedSoftware&) const = default;
};
MV_JSON_DECLARE(IncludedSoftware)

struct PackageSpec {
  std::string ref_name;                                     // refName, omit
  std::string version;                                      // omit
  std::optional<std::vector<std::string>> licenses;         // omit
  meta::Time released_at;                                   // releasedAt, always: null when unset
  std::string capactiy_requirements_description;            // capacityRequirementsDescription, omit
  std::string release_notes;                                // releaseNotes, omit
  AppTemplateSpec template_;                                // template, record
  ValuesSchema values_schema;                               // valuesSchema, record
  std::optional<std::vector<IncludedSoftware>> included_software;  // includedSoftware, omit
  bool operator==(const PackageSpec&) const = default;
};
MV_JSON_DECLARE(PackageSpec)

class Package : public kube::TypedObject<Package> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  PackageSpec spec;
  bool operator==(const Package&) const = default;
};
MV_JSON_DECLARE(Package)

class PackageList : public kube::TypedList<PackageList, Package> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Package>> items;  // always: null until filled
  bool operator==(const PackageList&) const = default;
};
MV_JSON_DECLARE(PackageList)

struct Maintainer {
  std::string name;  // omit
  bool operator==(const Maintainer&) const = default;
};
MV_JSON_DECLARE(Maintainer)

struct PackageMetadataSpec {
  std::string display_name;                             // displayName, omit
  std::string long_description;                         // longDescription, omit
  std::string short_description;                        // shortDescription, omit
  std::string icon_svg_base64;                          // iconSVGBase64, omit
  std::string provider_name;                            // providerName, omit
  std::optional<std::vector<Maintainer>> maintainers;   // omit
  std::optional<std::vector<std::string>> categories;   // omit
  std::string support_description;                     // supportDescription, omit
  bool operator==(const PackageMetadataSpec&) const = default;
};
MV_JSON_DECLARE(PackageMetadataSpec)

class PackageMetadata : public kube::TypedObject<PackageMetadata> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  PackageMetadataSpec spec;
  bool operator==(const PackageMetadata&) const = default;
};
MV_JSON_DECLARE(PackageMetadata)

class PackageMetadataList : public kube::TypedList<PackageMetadataList, PackageMetadata> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<PackageMetadata>> items;  // always: null until filled
  bool operator==(const PackageMetadataList&) const = default;
};
MV_JSON_DECLARE(PackageMetadataList)

// Registers PackageMetadata, PackageMetadataList, Package and PackageList
// under "__internal", and nothing else. Nothing in the system calls it.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::packaging::datapackaging
