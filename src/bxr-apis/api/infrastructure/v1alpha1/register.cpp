/*
 * Gathers the group's kinds, each paired with its list type, into one shared builder, which
 * AddToScheme applies to the caller's scheme, handing back the builder's result.
 */
#include "bxr-apis/api/infrastructure/v1alpha1/register.h"

#include "bxr-apis/api/infrastructure/v1alpha1/bexar_hub_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/infrastructure_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/registered_kinds.h"
#include "bxr-apis/api/infrastructure/v1alpha1/vm_class.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

const common::SchemeBuilder& GetSchemeBuilder() {
  // Built on the first call rather than at start-up, because it reads version, which is itself set
  // by a static initialiser. Later calls share this builder, and C++ lets concurrent first calls
  // build it only once.
  static const common::SchemeBuilder builder = [] {
    common::SchemeBuilder b(version);
    b.Register<InfrastructurePolicy, InfrastructurePolicyList>("InfrastructurePolicy");
    b.Register<IPPool, IPPoolList>("IPPool");
    b.Register<DirectoryService, DirectoryServiceList>("DirectoryService");
    b.Register<VMClass, VMClassList>("VMClass");
    b.Register<StenvarInfrastructurePolicy, StenvarInfrastructurePolicyList>("StenvarInfrastructurePolicy");
    b.Register<BexarHubPolicy, BexarHubPolicyList>("BexarHubPolicy");
    b.Register<BexarHubPolicyBinding, BexarHubPolicyBindingList>("BexarHubPolicyBinding");
    b.Register<ActiveDirectoryDomain, ActiveDirectoryDomainList>("ActiveDirectoryDomain");
    return b;
  }();
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
