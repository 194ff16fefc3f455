/*
 * Configures the shared OrgKind adapter for MVLogBundle entities and, separately, maps a name and
 * organisation to the one cluster object that bears it.
 */
#include "rde/adapter/mvlogbundle/mvlogbundle.h"

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/log_bundle.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"

namespace mv::rde::adapter::mvlogbundle {

namespace v1alpha1 = pellix::v1alpha1;

// Decryption is off here, unlike for metrics targets, and no view is asked for.
Client::Client(shape::InfraIDFunc infra, Duration watch_interval, client::Client& rdecli)
    : OrgKind(shape::KindOf<v1alpha1::MVLogBundle>(v1alpha1::MVLogBundleGVK, "mvLogBundle", "0.1.0"), rdecli, watch_interval, std::move(infra), shape::View::kNone, /*decrypt=*/false) {}

std::shared_ptr<Client> New(shape::InfraIDFunc infra, Duration watch_interval, client::Client& rdecli) {
  return std::make_shared<Client>(std::move(infra), watch_interval, rdecli);
}

shape::NamedObjectsFunc NamedObjects() {
  return [](const std::string& name, const std::string& org_id) {
    // The kind is the BXR group's "LogBundle", not MVLogBundle: MVLogBundleGVK here would point
    // the lookup at the adapter's own kind.
    const meta::GroupVersionKind gvk{std::string(bxrapis::api::observability::v1alpha1::kGroup),
                                     std::string(bxrapis::api::observability::v1alpha1::kVersion), "LogBundle"};
    return std::vector<kube::Unstructured>{shape::NamedObject(gvk, meta::OrgNamespace(org_id), name)};
  };
}

}  // namespace mv::rde::adapter::mvlogbundle
