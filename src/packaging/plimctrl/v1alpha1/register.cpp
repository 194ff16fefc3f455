/*
 * Builds the group's registration once and applies it to whichever scheme the caller passes.
 */
#include "packaging/plimctrl/v1alpha1/register.h"

#include "packaging/plimctrl/v1alpha1/app.h"

namespace mv::packaging::plimctrl::v1alpha1 {

const common::SchemeBuilder& GetSchemeBuilder() {
  // Initialised on first use, thread-safe by the language.
  static const common::SchemeBuilder builder({[](kube::Scheme& s) -> Result<void> {
    const meta::GroupVersion& gv = SchemeGroupVersion;
    // The first failure returns at once; kinds added before it are not removed here.
    if (auto r = common::AddKnownType<App>(s, gv, "App"); !r) return r;
    if (auto r = common::AddKnownType<AppList>(s, gv, "AppList"); !r) return r;
    if (auto r = common::AddStatusKind(s, gv); !r) return r;
    return common::AddToGroupVersion(s, gv);
  }});
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::packaging::plimctrl::v1alpha1
