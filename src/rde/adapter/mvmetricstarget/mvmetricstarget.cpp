/*
 * Sets up OrgKind for MVMetricsTarget entities with decryption on, and gives the lookup from a
 * target's name and organisation to its namesake in the cluster.
 */
#include "rde/adapter/mvmetricstarget/mvmetricstarget.h"

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/metrics_target.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"

namespace mv::rde::adapter::mvmetricstarget {

namespace v1alpha1 = pellix::v1alpha1;

namespace {

// Finishes the kind before the base class is constructed, since the initializer list needs one
// complete value and the logger name is set apart from KindOf's arguments.
shape::Kind Kind() {
  shape::Kind k = shape::KindOf<v1alpha1::MVMetricsTarget>(v1alpha1::MVMetricsTargetGVK, "mvMetricsTarget", "0.1.0");
  k.logger = "mvMetricsTarget";
  return k;
}

}  // namespace

Client::Client(shape::InfraIDFunc infra, Duration watch_interval, client::Client& rdecli)
    : OrgKind(Kind(), rdecli, watch_interval, std::move(infra), shape::View::kNone, /*decrypt=*/true) {}

std::shared_ptr<Client> New(shape::InfraIDFunc infra, Duration watch_interval, client::Client& rdecli) {
  return std::make_shared<Client>(std::move(infra), watch_interval, rdecli);
}

shape::NamedObjectsFunc NamedObjects() {
  // Captures nothing, so the returned function stays valid however long its holder keeps it; each
  // call yields exactly one object.
  return [](const std::string& name, const std::string& org_id) {
    const meta::GroupVersionKind gvk{std::string(bxrapis::api::observability::v1alpha1::kGroup),
                                     std::string(bxrapis::api::observability::v1alpha1::kVersion), "MetricsTarget"};
    return std::vector<kube::Unstructured>{shape::NamedObject(gvk, meta::OrgNamespace(org_id), name)};
  };
}

}  // namespace mv::rde::adapter::mvmetricstarget
