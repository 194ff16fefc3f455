/*
 * Converts the package records between the served version v1alpha1 and the internal version, in
 * both directions, and registers those conversions. For each record and direction there is a
 * Convert_ function, which calls its autoConvert_ function, which calls a Copy template shared by
 * both directions. Where a record holds other records, the template goes back through
 * ConvertMember to the Convert_ function of the member's type, so a conversion works its way down
 * from a list to its smallest records. An error stops the walk at once and may leave the output
 * partly filled.
 */
#include "packaging/datapackaging/v1alpha1/conversion.h"

#include <optional>
#include <vector>

namespace mv::packaging::datapackaging::v1alpha1 {
namespace {

using Scope = common::ConversionScope;

// The named conversion of a member record, by its two types, so that one
// copy template serves both directions.
Result<void> ConvertMember(const AppTemplateSpec& in, datapackaging::AppTemplateSpec& out, Scope* s) {
  // Overloads are picked by the argument types: unqualified names are the v1alpha1 records, those
  // with datapackaging:: the internal ones. The call goes to Convert_ and not to autoConvert_, so
  // whatever is added to a Convert_ function also takes effect where its record is nested in
  // another.
  return Convert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec(in, out, s);
}
// All overloads have to stand above the templates that call them. They live in an unnamed
// namespace, which argument-dependent lookup does not search, so one declared further down would
// not be found when a template is instantiated.
Result<void> ConvertMember(const datapackaging::AppTemplateSpec& in, AppTemplateSpec& out, Scope* s) {
  return Convert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec(in, out, s);
}
Result<void> ConvertMember(const IncludedSoftware& in, datapackaging::IncludedSoftware& out, Scope* s) {
  return Convert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware(in, out, s);
}
Result<void> ConvertMember(const datapackaging::IncludedSoftware& in, IncludedSoftware& out, Scope* s) {
  return Convert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware(in, out, s);
}
Result<void> ConvertMember(const Maintainer& in, datapackaging::Maintainer& out, Scope* s) {
  return Convert_v1alpha1_Maintainer_To_datapackaging_Maintainer(in, out, s);
}
Result<void> ConvertMember(const datapackaging::Maintainer& in, Maintainer& out, Scope* s) {
  return Convert_datapackaging_Maintainer_To_v1alpha1_Maintainer(in, out, s);
}
// The result takes its metadata and spec from the input, but not its type metadata; ConvertItems
// adds that for packages inside a list.
Result<void> ConvertMember(const Package& in, datapackaging::Package& out, Scope* s) {
  return Convert_v1alpha1_Package_To_datapackaging_Package(in, out, s);
}
Result<void> ConvertMember(const datapackaging::Package& in, Package& out, Scope* s) {
  return Convert_datapackaging_Package_To_v1alpha1_Package(in, out, s);
}
Result<void> ConvertMember(const PackageMetadata& in, datapackaging::PackageMetadata& out, Scope* s) {
  return Convert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata(in, out, s);
}
Result<void> ConvertMember(const datapackaging::PackageMetadata& in, PackageMetadata& out, Scope* s) {
  return Convert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata(in, out, s);
}
Result<void> ConvertMember(const PackageMetadataSpec& in, datapackaging::PackageMetadataSpec& out, Scope* s) {
  return Convert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec(in, out, s);
}
Result<void> ConvertMember(const datapackaging::PackageMetadataSpec& in, PackageMetadataSpec& out, Scope* s) {
  return Convert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec(in, out, s);
}
Result<void> ConvertMember(const PackageSpec& in, datapackaging::PackageSpec& out, Scope* s) {
  return Convert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec(in, out, s);
}
Result<void> ConvertMember(const datapackaging::PackageSpec& in, PackageSpec& out, Scope* s) {
  return Convert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec(in, out, s);
}
// The two list kinds have no overload in this set: no other record holds a PackageList or
// PackageMetadataList, so nothing needs to pick their conversion by type.
Result<void> ConvertMember(const ValuesSchema& in, datapackaging::ValuesSchema& out, Scope* s) {
  return Convert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema(in, out, s);
}
Result<void> ConvertMember(const datapackaging::ValuesSchema& in, ValuesSchema& out, Scope* s) {
  return Convert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema(in, out, s);
}

// An absent list stays absent; a present one gets its items converted in
// order. A list hands over its items whole, so an item keeps its type
// metadata, which the conversion of a lone object leaves to the scheme.
template <class In, class Out>
Result<void> ConvertItems(const std::optional<std::vector<In>>& in, std::optional<std::vector<Out>>& out, Scope* s) {
  // Resetting clears items the output may have held before, and keeps null apart from [] in the
  // JSON.
  if (!in) {
    out.reset();
    return {};
  }
  // Built aside and moved into the output at the end, so a failing item leaves out as it was. The
  // items are default-constructed here and filled by index; a present empty list makes an empty
  // vector and so stays present.
  std::vector<Out> items(in->size());
  for (size_t i = 0; i < in->size(); ++i) {
    if (auto r = ConvertMember((*in)[i], items[i], s); !r) return r;
    // The requires test is settled at compile time: Package and PackageMetadata have a type_meta
    // and get it copied, while for Maintainer and IncludedSoftware the statement is dropped. An
    // item of kind "Package" thus keeps that kind inside a converted list, although CopyPackage
    // does not carry it over.
    if constexpr (requires { items[i].type_meta; }) items[i].type_meta = (*in)[i].type_meta;
  }
  out = std::move(items);
  return {};
}

// The application spec is assigned whole, without a conversion of its own, so both versions have
// to hold types that can be assigned to each other. An absent spec clears the one in the output.
template <class In, class Out>
Result<void> CopyAppTemplateSpec(const In& in, Out& out, Scope*) {
  out.spec = in.spec;
  return {};
}

template <class In, class Out>
Result<void> CopyIncludedSoftware(const In& in, Out& out, Scope*) {
  out.display_name = in.display_name;
  out.version = in.version;
  out.description = in.description;
  return {};
}

// A field added to both versions of a record has to be added to its Copy template too, since the
// compiler does not point out one that is not copied and its value would be lost in both
// directions.
template <class In, class Out>
Result<void> CopyMaintainer(const In& in, Out& out, Scope*) {
  out.name = in.name;
  return {};
}

// out.type_meta is not touched, so it keeps whatever the caller's object held. The metadata is
// already overwritten when the spec conversion returns an error, so the output of a failed call
// must not be used.
template <class In, class Out>
Result<void> CopyPackage(const In& in, Out& out, Scope* s) {
  out.metadata = in.metadata;
  return ConvertMember(in.spec, out.spec, s);
}

// The list's own type metadata is left alone, as for a single package, while its items get theirs
// from ConvertItems. A list of three packages runs ConvertMember three times, in order.
template <class In, class Out>
Result<void> CopyPackageList(const In& in, Out& out, Scope* s) {
  out.metadata = in.metadata;
  return ConvertItems(in.items, out.items, s);
}

template <class In, class Out>
Result<void> CopyPackageMetadata(const In& in, Out& out, Scope* s) {
  out.metadata = in.metadata;
  return ConvertMember(in.spec, out.spec, s);
}

template <class In, class Out>
Result<void> CopyPackageMetadataList(const In& in, Out& out, Scope* s) {
  out.metadata = in.metadata;
  return ConvertItems(in.items, out.items, s);
}

// Maintainers are records with a type per version, so their list is converted item by item, while
// categories are strings and are assigned whole. The fields above maintainers are already copied
// if that conversion fails; categories and the support description are not.
template <class In, class Out>
Result<void> CopyPackageMetadataSpec(const In& in, Out& out, Scope* s) {
  out.display_name = in.display_name;
  out.long_description = in.long_description;
  out.short_description = in.short_description;
  out.icon_svg_base64 = in.icon_svg_base64;
  out.provider_name = in.provider_name;
  if (auto r = ConvertItems(in.maintainers, out.maintainers, s); !r) return r;
  out.categories = in.categories;
  out.support_description = in.support_description;
  return {};
}

// One template body serves both directions, so the member names, capactiy_requirements_description
// included, must be spelled alike in both versions or the code stops compiling.
template <class In, class Out>
Result<void> CopyPackageSpec(const In& in, Out& out, Scope* s) {
  out.ref_name = in.ref_name;
  out.version = in.version;
  out.licenses = in.licenses;
  out.released_at = in.released_at;
  out.capactiy_requirements_description = in.capactiy_requirements_description;
  out.release_notes = in.release_notes;
  // From here on the members are records of their own, and each goes through its Convert_
  // function; the first error skips the members that follow.
  if (auto r = ConvertMember(in.template_, out.template_, s); !r) return r;
  if (auto r = ConvertMember(in.values_schema, out.values_schema, s); !r) return r;
  return ConvertItems(in.included_software, out.included_software, s);
}

template <class In, class Out>
Result<void> CopyValuesSchema(const In& in, Out& out, Scope*) {
  out.open_api_v3 = in.open_api_v3;
  return {};
}

}  // namespace

// This function and the next three set the pattern for the other records: two functions per
// direction, four per record. autoConvert_ does the plain field copy; Convert_ is the one that
// ConvertMember and the registration use, and so the place for anything a plain copy cannot do. A
// direct call to autoConvert_ passes by such an addition on the outer record, though not on the
// nested ones.
Result<void> autoConvert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec(const AppTemplateSpec& in, datapackaging::AppTemplateSpec& out, Scope* s) {
  return CopyAppTemplateSpec(in, out, s);
}
Result<void> Convert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec(const AppTemplateSpec& in, datapackaging::AppTemplateSpec& out, Scope* s) {
  return autoConvert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec(in, out, s);
}
Result<void> autoConvert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec(const datapackaging::AppTemplateSpec& in, AppTemplateSpec& out, Scope* s) {
  return CopyAppTemplateSpec(in, out, s);
}
Result<void> Convert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec(const datapackaging::AppTemplateSpec& in, AppTemplateSpec& out, Scope* s) {
  return autoConvert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec(in, out, s);
}

Result<void> autoConvert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware(const IncludedSoftware& in, datapackaging::IncludedSoftware& out, Scope* s) {
  return CopyIncludedSoftware(in, out, s);
}
Result<void> Convert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware(const IncludedSoftware& in, datapackaging::IncludedSoftware& out, Scope* s) {
  return autoConvert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware(in, out, s);
}
Result<void> autoConvert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware(const datapackaging::IncludedSoftware& in, IncludedSoftware& out, Scope* s) {
  return CopyIncludedSoftware(in, out, s);
}
Result<void> Convert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware(const datapackaging::IncludedSoftware& in, IncludedSoftware& out, Scope* s) {
  return autoConvert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware(in, out, s);
}

Result<void> autoConvert_v1alpha1_Maintainer_To_datapackaging_Maintainer(const Maintainer& in, datapackaging::Maintainer& out, Scope* s) {
  return CopyMaintainer(in, out, s);
}
Result<void> Convert_v1alpha1_Maintainer_To_datapackaging_Maintainer(const Maintainer& in, datapackaging::Maintainer& out, Scope* s) {
  return autoConvert_v1alpha1_Maintainer_To_datapackaging_Maintainer(in, out, s);
}
Result<void> autoConvert_datapackaging_Maintainer_To_v1alpha1_Maintainer(const datapackaging::Maintainer& in, Maintainer& out, Scope* s) {
  return CopyMaintainer(in, out, s);
}
Result<void> Convert_datapackaging_Maintainer_To_v1alpha1_Maintainer(const datapackaging::Maintainer& in, Maintainer& out, Scope* s) {
  return autoConvert_datapackaging_Maintainer_To_v1alpha1_Maintainer(in, out, s);
}

// A package goes from here to CopyPackage, then through ConvertMember to the Convert_ function for
// its spec, and from there to the template, values schema and included software.
Result<void> autoConvert_v1alpha1_Package_To_datapackaging_Package(const Package& in, datapackaging::Package& out, Scope* s) {
  return CopyPackage(in, out, s);
}
Result<void> Convert_v1alpha1_Package_To_datapackaging_Package(const Package& in, datapackaging::Package& out, Scope* s) {
  return autoConvert_v1alpha1_Package_To_datapackaging_Package(in, out, s);
}
Result<void> autoConvert_datapackaging_Package_To_v1alpha1_Package(const datapackaging::Package& in, Package& out, Scope* s) {
  return CopyPackage(in, out, s);
}
Result<void> Convert_datapackaging_Package_To_v1alpha1_Package(const datapackaging::Package& in, Package& out, Scope* s) {
  return autoConvert_datapackaging_Package_To_v1alpha1_Package(in, out, s);
}

// Takes the longest path in the file: list, items, package, package spec, then that spec's own
// records. Each level returns the error of the level below unchanged.
Result<void> autoConvert_v1alpha1_PackageList_To_datapackaging_PackageList(const PackageList& in, datapackaging::PackageList& out, Scope* s) {
  return CopyPackageList(in, out, s);
}
Result<void> Convert_v1alpha1_PackageList_To_datapackaging_PackageList(const PackageList& in, datapackaging::PackageList& out, Scope* s) {
  return autoConvert_v1alpha1_PackageList_To_datapackaging_PackageList(in, out, s);
}
Result<void> autoConvert_datapackaging_PackageList_To_v1alpha1_PackageList(const datapackaging::PackageList& in, PackageList& out, Scope* s) {
  return CopyPackageList(in, out, s);
}
Result<void> Convert_datapackaging_PackageList_To_v1alpha1_PackageList(const datapackaging::PackageList& in, PackageList& out, Scope* s) {
  return autoConvert_datapackaging_PackageList_To_v1alpha1_PackageList(in, out, s);
}

Result<void> autoConvert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata(const PackageMetadata& in, datapackaging::PackageMetadata& out, Scope* s) {
  return CopyPackageMetadata(in, out, s);
}
Result<void> Convert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata(const PackageMetadata& in, datapackaging::PackageMetadata& out, Scope* s) {
  return autoConvert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata(in, out, s);
}
Result<void> autoConvert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata(const datapackaging::PackageMetadata& in, PackageMetadata& out, Scope* s) {
  return CopyPackageMetadata(in, out, s);
}
Result<void> Convert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata(const datapackaging::PackageMetadata& in, PackageMetadata& out, Scope* s) {
  return autoConvert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata(in, out, s);
}

// The path runs from the list to each package metadata, its spec and the maintainers in it. Two
// entries with three maintainers each make two PackageMetadata, two PackageMetadataSpec and six
// Maintainer conversions.
Result<void> autoConvert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList(const PackageMetadataList& in, datapackaging::PackageMetadataList& out, Scope* s) {
  return CopyPackageMetadataList(in, out, s);
}
Result<void> Convert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList(const PackageMetadataList& in, datapackaging::PackageMetadataList& out, Scope* s) {
  return autoConvert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList(in, out, s);
}
Result<void> autoConvert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList(const datapackaging::PackageMetadataList& in, PackageMetadataList& out, Scope* s) {
  return CopyPackageMetadataList(in, out, s);
}
Result<void> Convert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList(const datapackaging::PackageMetadataList& in, PackageMetadataList& out, Scope* s) {
  return autoConvert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList(in, out, s);
}

Result<void> autoConvert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec(const PackageMetadataSpec& in, datapackaging::PackageMetadataSpec& out, Scope* s) {
  return CopyPackageMetadataSpec(in, out, s);
}
Result<void> Convert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec(const PackageMetadataSpec& in, datapackaging::PackageMetadataSpec& out, Scope* s) {
  return autoConvert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec(in, out, s);
}
Result<void> autoConvert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec(const datapackaging::PackageMetadataSpec& in, PackageMetadataSpec& out, Scope* s) {
  return CopyPackageMetadataSpec(in, out, s);
}
Result<void> Convert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec(const datapackaging::PackageMetadataSpec& in, PackageMetadataSpec& out, Scope* s) {
  return autoConvert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec(in, out, s);
}

// For a spec with two included-software entries this runs four nested conversions: the template,
// the values schema and the two entries.
Result<void> autoConvert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec(const PackageSpec& in, datapackaging::PackageSpec& out, Scope* s) {
  return CopyPackageSpec(in, out, s);
}
Result<void> Convert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec(const PackageSpec& in, datapackaging::PackageSpec& out, Scope* s) {
  return autoConvert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec(in, out, s);
}
Result<void> autoConvert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec(const datapackaging::PackageSpec& in, PackageSpec& out, Scope* s) {
  return CopyPackageSpec(in, out, s);
}
Result<void> Convert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec(const datapackaging::PackageSpec& in, PackageSpec& out, Scope* s) {
  return autoConvert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec(in, out, s);
}

Result<void> autoConvert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema(const ValuesSchema& in, datapackaging::ValuesSchema& out, Scope* s) {
  return CopyValuesSchema(in, out, s);
}
Result<void> Convert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema(const ValuesSchema& in, datapackaging::ValuesSchema& out, Scope* s) {
  return autoConvert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema(in, out, s);
}
Result<void> autoConvert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema(const datapackaging::ValuesSchema& in, ValuesSchema& out, Scope* s) {
  return CopyValuesSchema(in, out, s);
}
Result<void> Convert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema(const datapackaging::ValuesSchema& in, ValuesSchema& out, Scope* s) {
  return autoConvert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema(in, out, s);
}

// Adds 20 functions, the ten records in both directions, and returns at the first that is refused;
// the ones added before it are not taken back here. A new record needs its two lines in this list,
// as nothing else in this file tells the registry about it.
Result<void> RegisterConversions(common::Conversions& c) {
  // The template arguments name the source first and the target second, in the order of the
  // function's in and out. The Convert_ functions are registered, not the autoConvert_ ones, so
  // the registry holds the same functions that nested conversions use.
  if (auto r = c.AddConversionFunc<AppTemplateSpec, datapackaging::AppTemplateSpec>(&Convert_v1alpha1_AppTemplateSpec_To_datapackaging_AppTemplateSpec); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::AppTemplateSpec, AppTemplateSpec>(&Convert_datapackaging_AppTemplateSpec_To_v1alpha1_AppTemplateSpec); !r) return r;
  if (auto r = c.AddConversionFunc<IncludedSoftware, datapackaging::IncludedSoftware>(&Convert_v1alpha1_IncludedSoftware_To_datapackaging_IncludedSoftware); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::IncludedSoftware, IncludedSoftware>(&Convert_datapackaging_IncludedSoftware_To_v1alpha1_IncludedSoftware); !r) return r;
  if (auto r = c.AddConversionFunc<Maintainer, datapackaging::Maintainer>(&Convert_v1alpha1_Maintainer_To_datapackaging_Maintainer); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::Maintainer, Maintainer>(&Convert_datapackaging_Maintainer_To_v1alpha1_Maintainer); !r) return r;
  if (auto r = c.AddConversionFunc<Package, datapackaging::Package>(&Convert_v1alpha1_Package_To_datapackaging_Package); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::Package, Package>(&Convert_datapackaging_Package_To_v1alpha1_Package); !r) return r;
  // Converting a list does not need its item types to be registered first: the nested calls are
  // direct, through ConvertMember. The order of these registrations therefore has no bearing on
  // nested conversions.
  if (auto r = c.AddConversionFunc<PackageList, datapackaging::PackageList>(&Convert_v1alpha1_PackageList_To_datapackaging_PackageList); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::PackageList, PackageList>(&Convert_datapackaging_PackageList_To_v1alpha1_PackageList); !r) return r;
  if (auto r = c.AddConversionFunc<PackageMetadata, datapackaging::PackageMetadata>(&Convert_v1alpha1_PackageMetadata_To_datapackaging_PackageMetadata); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::PackageMetadata, PackageMetadata>(&Convert_datapackaging_PackageMetadata_To_v1alpha1_PackageMetadata); !r) return r;
  if (auto r = c.AddConversionFunc<PackageMetadataList, datapackaging::PackageMetadataList>(&Convert_v1alpha1_PackageMetadataList_To_datapackaging_PackageMetadataList); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::PackageMetadataList, PackageMetadataList>(&Convert_datapackaging_PackageMetadataList_To_v1alpha1_PackageMetadataList); !r) return r;
  if (auto r = c.AddConversionFunc<PackageMetadataSpec, datapackaging::PackageMetadataSpec>(&Convert_v1alpha1_PackageMetadataSpec_To_datapackaging_PackageMetadataSpec); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::PackageMetadataSpec, PackageMetadataSpec>(&Convert_datapackaging_PackageMetadataSpec_To_v1alpha1_PackageMetadataSpec); !r) return r;
  if (auto r = c.AddConversionFunc<PackageSpec, datapackaging::PackageSpec>(&Convert_v1alpha1_PackageSpec_To_datapackaging_PackageSpec); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::PackageSpec, PackageSpec>(&Convert_datapackaging_PackageSpec_To_v1alpha1_PackageSpec); !r) return r;
  if (auto r = c.AddConversionFunc<ValuesSchema, datapackaging::ValuesSchema>(&Convert_v1alpha1_ValuesSchema_To_datapackaging_ValuesSchema); !r) return r;
  if (auto r = c.AddConversionFunc<datapackaging::ValuesSchema, ValuesSchema>(&Convert_datapackaging_ValuesSchema_To_v1alpha1_ValuesSchema); !r) return r;
  return {};
}

}  // namespace mv::packaging::datapackaging::v1alpha1
