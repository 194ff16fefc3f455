/*
 * Builds the observability group's scheme builder on first use and applies it to the caller's
 * scheme.
 */
#include "bxr-apis/api/observability/v1alpha1/register.h"

#include "bxr-apis/api/observability/v1alpha1/log_bundle.h"
#include "bxr-apis/api/observability/v1alpha1/metrics_target.h"

namespace mv::bxrapis::api::observability::v1alpha1 {

const common::SchemeBuilder& SchemeBuilder() {
  // Built inside the function because GroupVersion is itself initialised at run time; a
  // namespace-scope builder could read it too early.
  static const common::SchemeBuilder builder = [] {
    common::SchemeBuilder b(GroupVersion);
    b.Register<LogBundle, LogBundleList>("LogBundle");
    b.Register<MetricsTarget, MetricsTargetList>("MetricsTarget");
    return b;
  }();
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::observability::v1alpha1
