/*
 * Builds this group's registration as one reusable step list and runs it on whichever scheme the
 * caller passes.
 */
#include "packaging/packaging/v1alpha1/register.h"

#include "packaging/packaging/v1alpha1/package_install.h"
#include "packaging/packaging/v1alpha1/package_repository.h"

namespace mv::packaging::packaging::v1alpha1 {

// The function-local static is built once, on first use, and the step captures nothing, so one
// builder serves several schemes.
const common::SchemeBuilder& GetSchemeBuilder() {
  static const common::SchemeBuilder builder({[](kube::Scheme& s) -> Result<void> {
    const meta::GroupVersion& gv = SchemeGroupVersion;
    if (auto r = common::AddKnownType<PackageRepository>(s, gv, "PackageRepository"); !r) return r;
    if (auto r = common::AddKnownType<PackageRepositoryList>(s, gv, "PackageRepositoryList"); !r) return r;
    if (auto r = common::AddKnownType<PackageInstall>(s, gv, "PackageInstall"); !r) return r;
    if (auto r = common::AddKnownType<PackageInstallList>(s, gv, "PackageInstallList"); !r) return r;
    // Reached only once the four kinds above are in; an error returns at once, and nothing here
    // removes kinds already added.
    if (auto r = common::AddStatusKind(s, gv); !r) return r;
    return common::AddToGroupVersion(s, gv);
  }});
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::packaging::packaging::v1alpha1
