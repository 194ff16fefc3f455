/*
 * Ties the repository types to their JSON names, one table per type, for reading and writing
 * alike. Table order is the order of the written text, which the fixtures in
 * package_install_test.cpp fix.
 */
#include "packaging/packaging/v1alpha1/package_repository.h"

namespace mv::packaging::packaging::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The members inline_ and, in the status, template_ carry an underscore because the bare words are
// C++ keywords; the JSON names have none. Adding kOmitEmpty to the spec's "fetch" would turn the
// empty spec from {"fetch":null} into {}. Counters at zero are left out of the status.
MV_JSON_DEFINE(PackageRepositoryFetch,
               Field("image", &PackageRepositoryFetch::image, kOmitEmpty),
               Field("http", &PackageRepositoryFetch::http, kOmitEmpty),
               Field("git", &PackageRepositoryFetch::git, kOmitEmpty),
               Field("qimbundBundle", &PackageRepositoryFetch::qimbund_bundle, kOmitEmpty),
               Field("inline", &PackageRepositoryFetch::inline_, kOmitEmpty))

MV_JSON_DEFINE(PackageRepositorySpec,
               Field("paused", &PackageRepositorySpec::paused, kOmitEmpty),
               Field("syncPeriod", &PackageRepositorySpec::sync_period, kOmitEmpty),
               Field("fetch", &PackageRepositorySpec::fetch))

MV_JSON_DEFINE(PackageRepositoryStatus,
               Field("fetch", &PackageRepositoryStatus::fetch, kOmitEmpty),
               Field("template", &PackageRepositoryStatus::template_, kOmitEmpty),
               Field("deploy", &PackageRepositoryStatus::deploy, kOmitEmpty),
               Field("consecutiveReconcileSuccesses", &PackageRepositoryStatus::consecutive_reconcile_successes,
                     kOmitEmpty),
               Field("consecutiveReconcileFailures", &PackageRepositoryStatus::consecutive_reconcile_failures,
                     kOmitEmpty),
               json::Inline(&PackageRepositoryStatus::generic_status))

MV_JSON_DEFINE_KIND(PackageRepository)

MV_JSON_DEFINE_KIND_LIST(PackageRepositoryList)

}  // namespace mv::packaging::packaging::v1alpha1
