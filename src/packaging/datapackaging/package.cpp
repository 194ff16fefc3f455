/*
 * Registers the four internal package kinds with a scheme, stopping at the first failure.
 */
#include "packaging/datapackaging/package.h"

#include "packaging/common/scheme_builder.h"

namespace mv::packaging::datapackaging {

using json::Field;
using json::kOmitEmpty;

#include "packaging/datapackaging/package_json.inc"

// Kinds added before a failing one are not taken back here, so after an error the scheme may hold
// some of the four.
Result<void> AddToScheme(kube::Scheme& scheme) {
  const meta::GroupVersion& gv = SchemeGroupVersion;
  if (auto r = common::AddKnownType<PackageMetadata>(scheme, gv, "PackageMetadata"); !r) return r;
  if (auto r = common::AddKnownType<PackageMetadataList>(scheme, gv, "PackageMetadataList"); !r) return r;
  if (auto r = common::AddKnownType<Package>(scheme, gv, "Package"); !r) return r;
  return common::AddKnownType<PackageList>(scheme, gv, "PackageList");
}

}  // namespace mv::packaging::datapackaging
