/*
 * Registers the export, import and template kinds with their lists, then the schemaless platform
 * kinds, all in one step of a shared builder.
 */
#include "packaging/credmint2/v1alpha1/register.h"

#include "packaging/credmint2/v1alpha1/secret_export.h"
#include "packaging/credmint2/v1alpha1/secret_template.h"

namespace mv::packaging::credmint2::v1alpha1 {

// Each call returns the same builder, which the language initialises once even under concurrent
// first calls.
const common::SchemeBuilder& GetSchemeBuilder() {
  static const common::SchemeBuilder builder({[](kube::Scheme& s) -> Result<void> {
    const meta::GroupVersion& gv = SchemeGroupVersion;
    // The name given here is the kind the scheme knows the type by, so it must match the "kind"
    // text in documents. Each failure returns at once and skips the registrations after it.
    if (auto r = common::AddKnownType<SecretExport>(s, gv, "SecretExport"); !r) return r;
    if (auto r = common::AddKnownType<SecretExportList>(s, gv, "SecretExportList"); !r) return r;
    if (auto r = common::AddKnownType<SecretImport>(s, gv, "SecretImport"); !r) return r;
    if (auto r = common::AddKnownType<SecretImportList>(s, gv, "SecretImportList"); !r) return r;
    if (auto r = common::AddKnownType<SecretTemplate>(s, gv, "SecretTemplate"); !r) return r;
    if (auto r = common::AddKnownType<SecretTemplateList>(s, gv, "SecretTemplateList"); !r) return r;
    if (auto r = common::AddStatusKind(s, gv); !r) return r;
    return common::AddToGroupVersion(s, gv);
  }});
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::packaging::credmint2::v1alpha1
