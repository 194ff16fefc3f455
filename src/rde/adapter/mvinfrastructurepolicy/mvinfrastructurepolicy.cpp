/*
 * Binds the shared mirror adapter to MVInfrastructurePolicy: the constructor supplies the kind
 * with its entity type name and version and passes the rest through, so listing, writing and
 * watching come from shape::Mirror.
 */
#include "rde/adapter/mvinfrastructurepolicy/mvinfrastructurepolicy.h"

#include "apis/pellix/v1alpha1/infrastructure_policy.h"

namespace mv::rde::adapter::mvinfrastructurepolicy {

namespace v1alpha1 = pellix::v1alpha1;

Client::Client(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra)
    : Mirror(shape::KindOf<v1alpha1::MVInfrastructurePolicy>(v1alpha1::MVInfrastructurePolicyGVK, "mvInfrastructurePolicy", "0.1.1"), rdecli, watch_interval,
             std::move(infra)) {}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, shape::InfraIDFunc infra) {
  return std::make_shared<Client>(rdecli, watch_interval, std::move(infra));
}

}  // namespace mv::rde::adapter::mvinfrastructurepolicy
