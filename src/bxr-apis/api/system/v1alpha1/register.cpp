/*
 * Builds the system group's scheme builder once and applies it to the caller's scheme.
 */
#include "bxr-apis/api/system/v1alpha1/register.h"

#include "bxr-apis/api/system/v1alpha1/bxr_system_config.h"
#include "bxr-apis/api/system/v1alpha1/registered_kinds.h"

namespace mv::bxrapis::api::system::v1alpha1 {

const common::SchemeBuilder& GetSchemeBuilder() {
  // Initialised by the first call, exactly once even if several threads arrive together; being
  // const, it can then be shared by reference.
  static const common::SchemeBuilder builder = [] {
    // Made from compile-time strings, so it relies on no other static object's initialisation.
    common::SchemeBuilder b(meta::GroupVersion{std::string(kGroup), std::string(kVersion)});
    b.Register<KorvexBinding, KorvexBindingList>("KorvexBinding");
    b.Register<BxrSystemConfig, BxrSystemConfigList>("BxrSystemConfig");
    b.Register<ImageRegistry, ImageRegistryList>("ImageRegistry");
    b.Register<QMXABinding, QMXABindingList>("QMXABinding");
    return b;
  }();
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::system::v1alpha1
