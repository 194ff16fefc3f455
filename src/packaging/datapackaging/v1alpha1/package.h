// Packages and package metadata of group "data.packaging.lunex.dev",
// served version "v1alpha1". A Package is one version of installable
// software: its reference name, its version and the application template
// (an AppSpec) that installs it; the configuration controller creates one per
// chart version it publishes, and the provisioning controller lists them to
// find the versions on offer. PackageMetadata describes a package name as a
// whole; nothing in the system reads or writes it. Neither kind has a
// status; kinds are whatever the type metadata holds.
//
// JSON: "releasedAt" (null when unset), "template" (with "spec", null when
// absent) and "valuesSchema" (with "openAPIv3", null when absent) are always
// written; every other spec member is left out when empty. A list's "items"
// is always written, null until filled. Plain values: a copy is a deep copy,
// and keeps absent lists apart from present empty ones.
//
// The internal version (datapackaging/package.h) has the same records field
// for field; conversion.h moves records between the two.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"
#include "packaging/common/raw_extension.h"
#include "packaging/plimctrl/v1alpha1/app_pipeline.h"

namespace mv::packaging::datapackaging::v1alpha1 {

namespace plimctrl = ::mv::packaging::plimctrl::v1alpha1;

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

}  // namespace mv::packaging::datapackaging::v1alpha1
