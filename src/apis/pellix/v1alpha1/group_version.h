// The operator's API group and version, and the fixed group/version/kind of
// every kind that reports one whatever its type metadata holds (all kinds
// but MVInstanceTemplate, and no list or value for OperatorConfig).
//
// The values are set during static initialisation of this library, group and
// version copied from GroupVersion; read them from code that runs after
// main() starts, never from another static initialiser.
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"

namespace mv::pellix::v1alpha1 {

inline constexpr std::string_view kGroup = "pellix.zorvane.com";
inline constexpr std::string_view kVersion = "v1alpha1";

extern const meta::GroupVersion GroupVersion;

extern const meta::GroupVersionKind MVArchivedClusterGVK;
extern const meta::GroupVersionKind MVArchivedClusterListGVK;
extern const meta::GroupVersionKind MVBackupGVK;
extern const meta::GroupVersionKind MVBackupListGVK;
extern const meta::GroupVersionKind MVBackupLocationGVK;
extern const meta::GroupVersionKind MVBackupLocationListGVK;
extern const meta::GroupVersionKind MVBackupScheduleGVK;
extern const meta::GroupVersionKind MVBackupScheduleListGVK;
extern const meta::GroupVersionKind MVClusterGVK;
extern const meta::GroupVersionKind MVClusterListGVK;
extern const meta::GroupVersionKind MVConfigGVK;
extern const meta::GroupVersionKind MVConfigListGVK;
extern const meta::GroupVersionKind MVInfrastructurePolicyGVK;
extern const meta::GroupVersionKind MVInfrastructurePolicyListGVK;
extern const meta::GroupVersionKind MVInstanceGVK;
extern const meta::GroupVersionKind MVInstanceListGVK;
extern const meta::GroupVersionKind MVLogBundleGVK;
extern const meta::GroupVersionKind MVLogBundleListGVK;
extern const meta::GroupVersionKind MVMeteringGVK;
extern const meta::GroupVersionKind MVMeteringListGVK;
extern const meta::GroupVersionKind MVMetricsTargetGVK;
extern const meta::GroupVersionKind MVMetricsTargetListGVK;
extern const meta::GroupVersionKind MVOrgConfigGVK;
extern const meta::GroupVersionKind MVOrgConfigListGVK;
extern const meta::GroupVersionKind MVProvisioningGVK;
extern const meta::GroupVersionKind MVProvisioningListGVK;
extern const meta::GroupVersionKind MVRestoreGVK;
extern const meta::GroupVersionKind MVRestoreListGVK;
extern const meta::GroupVersionKind MVStorageLocationGVK;
extern const meta::GroupVersionKind MVStorageLocationListGVK;

}  // namespace mv::pellix::v1alpha1
