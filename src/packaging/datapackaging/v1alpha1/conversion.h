// Conversions of the package records between the served version
// "v1alpha1" and the internal version, one function per record and
// direction (Convert_<from>_<Record>_To_<to>_<Record>), each doing its work
// in the autoConvert_ function of the same name:
//
//   datapackaging::Package internal;
//   if (auto r = Convert_v1alpha1_Package_To_datapackaging_Package(pkg, internal, nullptr); !r) return r;
//
// The layouts are identical, so every member is copied to the member of the
// same name: no renames, defaults, drops or validation. Object and list
// metadata are copied as they stand; type metadata is not copied (the target
// keeps its own, the scheme names the kind), except that a list's items are
// handed over whole, their type metadata with them. Lists, maps, the application
// spec and the raw schema are copied too, so the target shares nothing with
// the source. None of them fails; the Result keeps the registry's signature.
#pragma once

#include "com/error.h"
#include "packaging/common/conversions.h"
#include "packaging/datapackaging/package.h"
#include "packaging/datapackaging/v1alpha1/package.h"

namespace mv::packaging::datapackaging::v1alpha1 {

// Registers the twenty functions in `conversions`, pair by pair in record
// order (AppTemplateSpec, IncludedSoftware, Maintainer, Package, PackageList,
// PackageMetadata, PackageMetadataList, PackageMetadataSpec, PackageSpec,
// ValuesSchema), each first to the internal version and then back. Returns
// the first error of the registry, otherwise none.
[[nodiscard]] Result<void> RegisterConversions(common::Conversions& conversions);

// `spec` is optional, and absent is a value of its own: it is written as null, so it has to arrive
// absent and not as an empty AppSpec. The empty package in package_test.cpp, with
// `"template":{"spec":null}`, travels to the internal version and back inside a list and must
// compare equal afterwards.
[[nodiscard]] Result<void> autoConvert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec(const AppTemplateSpec& in, datapackaging::AppTemplateSpec& out,
                                                                  common::ConversionScope* s);
// The scope may be null for the calls made directly, as the tests do for packages and lists. The
// Result has to be looked at even so, because [[nodiscard]] makes compilers warn about a dropped
// one.
[[nodiscard]] Result<void> Convert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec(const AppTemplateSpec& in, datapackaging::AppTemplateSpec& out,
                                                              common::ConversionScope* s);
// Both versions use the same record names, so the qualifier alone tells them apart: a bare
// `AppTemplateSpec` is the v1alpha1 one, since the declaration sits in that namespace, and
// `datapackaging::` reaches the enclosing namespace with the internal one. Dropping the qualifier
// would turn the function into a copy from v1alpha1 to v1alpha1.
[[nodiscard]] Result<void> autoConvert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec(const datapackaging::AppTemplateSpec& in, AppTemplateSpec& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec(const datapackaging::AppTemplateSpec& in, AppTemplateSpec& out,
                                                              common::ConversionScope* s);

// An entry may have any of its three strings empty and is still an entry. The fixture entry
// `{"version":"1"}` has no display name or description, and it must arrive as the second element
// of `included_software`, not be skipped.
[[nodiscard]] Result<void> autoConvert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware(const IncludedSoftware& in, datapackaging::IncludedSoftware& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware(const IncludedSoftware& in, datapackaging::IncludedSoftware& out,
                                                              common::ConversionScope* s);
// Empty strings stay empty on the way back, so the JSON leaves out the same keys as before:
// `{"version":"1"}` does not gain a `displayName`.
[[nodiscard]] Result<void> autoConvert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware(const datapackaging::IncludedSoftware& in, IncludedSoftware& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware(const datapackaging::IncludedSoftware& in, IncludedSoftware& out,
                                                              common::ConversionScope* s);

// The name is the sole member and may be empty. The metadata fixture has the maintainers
// `[{"name":"a"},{}]`, which have to stay two entries in that order, or the list would no longer
// compare equal after going both ways.
[[nodiscard]] Result<void> autoConvert_v1alpha1_Maintainer_To_datapackaging_Maintainer(const Maintainer& in, datapackaging::Maintainer& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_Maintainer_To_datapackaging_Maintainer(const Maintainer& in, datapackaging::Maintainer& out,
                                                              common::ConversionScope* s);
[[nodiscard]] Result<void> autoConvert_datapackaging_Maintainer_To_v1alpha1_Maintainer(const datapackaging::Maintainer& in, Maintainer& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_Maintainer_To_v1alpha1_Maintainer(const datapackaging::Maintainer& in, Maintainer& out,
                                                              common::ConversionScope* s);

// Object metadata and spec of the target are replaced, while its `type_meta` is left alone. A
// target whose kind was "Untouched" before the call still has that kind afterwards, so a reused
// target keeps its old kind next to the new content.
[[nodiscard]] Result<void> autoConvert_v1alpha1_Package_To_datapackaging_Package(const Package& in, datapackaging::Package& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_Package_To_datapackaging_Package(const Package& in, datapackaging::Package& out,
                                                              common::ConversionScope* s);
// A fresh target ends with an empty `api_version` and `kind`, and its JSON then has neither key.
// Whoever needs them in the output has to set them after this call. For the same reason a package
// sent both ways equals its source only once the source's `type_meta` is cleared.
[[nodiscard]] Result<void> autoConvert_datapackaging_Package_To_v1alpha1_Package(const datapackaging::Package& in, Package& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_Package_To_v1alpha1_Package(const datapackaging::Package& in, Package& out,
                                                              common::ConversionScope* s);

// `items` has three states to carry over: absent stays absent, present and empty stays empty, and
// filled keeps its elements in order. The JSON shows the first two as `null` and `[]`. An absent
// source list also clears a target that already held items, so the target does not have to be
// fresh.
[[nodiscard]] Result<void> autoConvert_v1alpha1_PackageList_To_datapackaging_PackageList(const PackageList& in, datapackaging::PackageList& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_PackageList_To_datapackaging_PackageList(const PackageList& in, datapackaging::PackageList& out,
                                                              common::ConversionScope* s);
// Since items keep their type metadata, a package read as v1alpha1 still names v1alpha1 in its
// `api_version` while it sits in the internal list. A package converted alone behaves differently,
// so code that takes items out of a converted list must not infer the version from that field.
[[nodiscard]] Result<void> autoConvert_datapackaging_PackageList_To_v1alpha1_PackageList(const datapackaging::PackageList& in, PackageList& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_PackageList_To_v1alpha1_PackageList(const datapackaging::PackageList& in, PackageList& out,
                                                              common::ConversionScope* s);

// Treats type metadata as the Package conversion does: the target keeps its own, and just the
// object metadata and the spec come from the source.
[[nodiscard]] Result<void> autoConvert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata(const PackageMetadata& in, datapackaging::PackageMetadata& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata(const PackageMetadata& in, datapackaging::PackageMetadata& out,
                                                              common::ConversionScope* s);
[[nodiscard]] Result<void> autoConvert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata(const datapackaging::PackageMetadata& in, PackageMetadata& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata(const datapackaging::PackageMetadata& in, PackageMetadata& out,
                                                              common::ConversionScope* s);

// Follows the rules of the PackageList conversion, with the list's own `type_meta` staying behind
// and that of each item going along. Lists are therefore not the same as calling the single-record
// conversion once per item.
[[nodiscard]] Result<void> autoConvert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList(const PackageMetadataList& in, datapackaging::PackageMetadataList& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList(const PackageMetadataList& in, datapackaging::PackageMetadataList& out,
                                                              common::ConversionScope* s);
[[nodiscard]] Result<void> autoConvert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList(const datapackaging::PackageMetadataList& in, PackageMetadataList& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList(const datapackaging::PackageMetadataList& in, PackageMetadataList& out,
                                                              common::ConversionScope* s);

// `maintainers` and `categories` are optional lists. Absent and present but empty both vanish from
// the JSON, yet operator== tells them apart, so the conversion must keep the difference although
// the output would not show its loss. The icon is passed on as the base64 text it is.
[[nodiscard]] Result<void> autoConvert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec(const PackageMetadataSpec& in, datapackaging::PackageMetadataSpec& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec(const PackageMetadataSpec& in, datapackaging::PackageMetadataSpec& out,
                                                              common::ConversionScope* s);
[[nodiscard]] Result<void> autoConvert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec(const datapackaging::PackageMetadataSpec& in, PackageMetadataSpec& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec(const datapackaging::PackageMetadataSpec& in, PackageMetadataSpec& out,
                                                              common::ConversionScope* s);

// The widest record: besides plain strings it holds two optional lists, a time that may be unset,
// and the nested template and schema records. A member added to one version needs its counterpart
// in the other and a copy in both directions, otherwise its value is lost on the way.
[[nodiscard]] Result<void> autoConvert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec(const PackageSpec& in, datapackaging::PackageSpec& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec(const PackageSpec& in, datapackaging::PackageSpec& out,
                                                              common::ConversionScope* s);
// An unset `released_at` has to come back unset, because it is written as null and not left out.
// The same holds for the absent `spec` and schema inside the two nested records.
[[nodiscard]] Result<void> autoConvert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec(const datapackaging::PackageSpec& in, PackageSpec& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec(const datapackaging::PackageSpec& in, PackageSpec& out,
                                                              common::ConversionScope* s);

// The schema is raw JSON, so it is carried without being read as a schema. Absent has to stay
// absent, as that is what gives `"openAPIv3":null` in the output.
[[nodiscard]] Result<void> autoConvert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema(const ValuesSchema& in, datapackaging::ValuesSchema& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema(const ValuesSchema& in, datapackaging::ValuesSchema& out,
                                                              common::ConversionScope* s);
[[nodiscard]] Result<void> autoConvert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema(const datapackaging::ValuesSchema& in, ValuesSchema& out,
                                                                  common::ConversionScope* s);
[[nodiscard]] Result<void> Convert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema(const datapackaging::ValuesSchema& in, ValuesSchema& out,
                                                              common::ConversionScope* s);

}  // namespace mv::packaging::datapackaging::v1alpha1
