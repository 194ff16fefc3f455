/*
 * Ties the members of the install types to their JSON names, one table per type, used for both
 * reading and writing. A name changed here therefore changes what is accepted as well as what is
 * sent.
 */
#include "packaging/packaging/v1alpha1/package_install.h"

namespace mv::packaging::packaging::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// Members are written in table order, and the fixtures in package_install_test.cpp compare the
// text, so moving a Field breaks them. With kOmitEmpty a false flag is left out: "paused" set to
// false reads back the same as no "paused". The status puts its inlined generic members before
// "version", at the same level.
MV_JSON_DEFINE(PackageRef,
               Field("refName", &PackageRef::ref_name, kOmitEmpty),
               Field("versionSelection", &PackageRef::version_selection, kOmitEmpty))

MV_JSON_DEFINE(PackageInstallValuesSecretRef,
               Field("name", &PackageInstallValuesSecretRef::name, kOmitEmpty),
               Field("key", &PackageInstallValuesSecretRef::key, kOmitEmpty))

MV_JSON_DEFINE(PackageInstallValues,
               Field("secretRef", &PackageInstallValues::secret_ref, kOmitEmpty))

MV_JSON_DEFINE(PackageInstallSpec,
               Field("serviceAccountName", &PackageInstallSpec::service_account_name, kOmitEmpty),
               Field("cluster", &PackageInstallSpec::cluster, kOmitEmpty),
               Field("packageRef", &PackageInstallSpec::package_ref, kOmitEmpty),
               Field("values", &PackageInstallSpec::values, kOmitEmpty),
               Field("paused", &PackageInstallSpec::paused, kOmitEmpty),
               Field("canceled", &PackageInstallSpec::canceled, kOmitEmpty),
               Field("syncPeriod", &PackageInstallSpec::sync_period, kOmitEmpty),
               Field("noopDelete", &PackageInstallSpec::noop_delete, kOmitEmpty))

MV_JSON_DEFINE(PackageInstallStatus,
               json::Inline(&PackageInstallStatus::generic_status),
               Field("version", &PackageInstallStatus::version, kOmitEmpty),
               Field("lastAttemptedVersion", &PackageInstallStatus::last_attempted_version, kOmitEmpty))

MV_JSON_DEFINE_KIND(PackageInstall)

MV_JSON_DEFINE_KIND_LIST(PackageInstallList)

}  // namespace mv::packaging::packaging::v1alpha1
