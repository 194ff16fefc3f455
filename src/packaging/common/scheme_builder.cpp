/*
 * Runs a package's registration steps against a scheme and adds, under a given group version, the
 * platform kinds that need no schema.
 */
#include "packaging/common/scheme_builder.h"

namespace mv::packaging::common {
namespace {

constexpr std::string_view kGroupVersionKinds[] = {"WatchEvent",    "ListOptions",   "GetOptions",  "DeleteOptions",
                                                   "CreateOptions", "UpdateOptions", "PatchOptions"};
constexpr std::string_view kStatusKind = "Status";

}  // namespace

// A builder without steps succeeds and leaves the scheme untouched.
Result<void> SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const auto& step : steps_) {
    if (auto r = step(scheme); !r) return r;
  }
  return {};
}

// The first kind that fails ends the loop, so the kinds before it in the table stay registered.
Result<void> AddToGroupVersion(kube::Scheme& scheme, const meta::GroupVersion& gv) {
  for (auto kind : kGroupVersionKinds) {
    if (auto r = scheme.AddUnstructuredKind(gv.WithKind(kind)); !r) return r;
  }
  return {};
}

Result<void> AddStatusKind(kube::Scheme& scheme, const meta::GroupVersion& gv) {
  return scheme.AddUnstructuredKind(gv.WithKind(kStatusKind));
}

}  // namespace mv::packaging::common
