/*
 * Chains the registration of the BXR's API groups into one call on the caller's scheme.
 */
#include "bxr-apis/api/register.h"

#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "bxr-apis/api/infrastructure/v1alpha1/register.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"
#include "bxr-apis/api/system/v1alpha1/register.h"

namespace mv::bxrapis::api {

Result<void> RegisterTypesToScheme(kube::Scheme& scheme) {
  // Nothing here undoes earlier groups: an error from system returns with databases and
  // infrastructure already added.
  if (auto r = databases::v1alpha1::AddDatabasesToScheme(scheme); !r) return r;
  if (auto r = infrastructure::v1alpha1::AddInfrastructureToScheme(scheme); !r) return r;
  if (auto r = system::v1alpha1::AddSystemToScheme(scheme); !r) return r;
  return observability::v1alpha1::AddToScheme(scheme);
}

}  // namespace mv::bxrapis::api
