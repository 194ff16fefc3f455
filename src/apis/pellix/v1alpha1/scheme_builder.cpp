/*
 * Runs the collected registrations against a scheme and holds the one builder that the package
 * shares.
 */
#include "apis/pellix/v1alpha1/scheme_builder.h"

#include "apis/pellix/v1alpha1/operator_config.h"

namespace mv::pellix::v1alpha1 {

Result<void> SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const auto& op : ops_) {
    // Types registered by earlier operations stay in the scheme; nothing is rolled back.
    if (auto r = op(scheme); !r) return r;
  }
  return {};
}

const SchemeBuilder& GetSchemeBuilder() {
  // Filled on the first call and const afterwards; C++ guarantees that concurrent first calls
  // initialise it once.
  static const SchemeBuilder builder = [] {
    SchemeBuilder b;
    RegisterKinds(b);
    b.RegisterSingle<OperatorConfig>(kOperatorConfigKind);
    return b;
  }();
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::pellix::v1alpha1
