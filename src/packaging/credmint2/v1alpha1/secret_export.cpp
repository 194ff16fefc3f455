/*
 * Defines the JSON forms of the export and import kinds and checks their specs. Validation
 * collects its faults in a list and combines them at the end, so that a caller sees them together
 * and not just the first. The export check works on the merged namespace list, not on the two spec
 * members separately.
 */
#include "packaging/credmint2/v1alpha1/secret_export.h"

#include "packaging/credmint2/v1alpha1/validation.h"

namespace mv::packaging::credmint2::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

MV_JSON_DEFINE(SecretExportSpec,
               Field("toNamespace", &SecretExportSpec::to_namespace, kOmitEmpty),
               Field("toNamespaces", &SecretExportSpec::to_namespaces, kOmitEmpty))

MV_JSON_DEFINE(SecretExportStatus,
               json::Inline(&SecretExportStatus::generic_status),
               Field("observedSecretResourceVersion", &SecretExportStatus::observed_secret_resource_version,
                     kOmitEmpty))

MV_JSON_DEFINE_KIND(SecretExport)

MV_JSON_DEFINE_KIND_LIST(SecretExportList)

MV_JSON_DEFINE(SecretImportSpec,
               Field("fromNamespace", &SecretImportSpec::from_namespace, kOmitEmpty))

MV_JSON_DEFINE(SecretImportStatus, json::Inline(&SecretImportStatus::generic_status))

MV_JSON_DEFINE_KIND(SecretImport)

MV_JSON_DEFINE_KIND_LIST(SecretImportList)

std::vector<std::string> SecretExport::StaticToNamespaces() const {
  // Duplicates are kept: to_namespaces ["a","b"] with to_namespace "a" gives ["a","b","a"].
  std::vector<std::string> out;
  if (spec.to_namespaces) out = *spec.to_namespaces;
  if (!spec.to_namespace.empty()) out.push_back(spec.to_namespace);
  return out;
}

Result<void> SecretExport::Validate() const {
  std::vector<Error> errs;
  const auto namespaces = StaticToNamespaces();
  // This catches a list without entries only; ["",""] passes here and gives two errors in the loop
  // below.
  if (namespaces.empty()) errs.push_back(Error::New("Expected to have at least one non-empty to namespace"));
  // An empty to_namespace was never added to the list, so an empty entry found here comes from
  // to_namespaces.
  for (const auto& ns : namespaces) {
    if (ns.empty()) errs.push_back(Error::New("Expected to namespace to be non-empty"));
  }
  return combinedErrs("Validation errors", errs);
}

Result<void> SecretImport::Validate() const {
  std::vector<Error> errs;
  if (spec.from_namespace.empty()) {
    errs.push_back(Error::New("Validating 'spec.fromNamespace': Expected to be non-empty"));
  }
  return combinedErrs("Validation errors", errs);
}

}  // namespace mv::packaging::credmint2::v1alpha1
