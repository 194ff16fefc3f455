/*
 * Defines the group/version pair and, for each listed kind, one constant for the kind and one for
 * its list.
 */
#include "apis/pellix/v1alpha1/group_version.h"

#include <string>

namespace mv::pellix::v1alpha1 {

// One translation unit: GroupVersion is initialised before the kinds below.
const meta::GroupVersion GroupVersion{std::string(kGroup), std::string(kVersion)};

// MV_FIXED_GVK(MVBackup) defines MVBackupGVK and MVBackupListGVK. The header's extern declarations
// give these const objects external linkage, so a new kind needs its declarations there too.
#define MV_FIXED_GVK(Kind)                                             \
  const meta::GroupVersionKind Kind##GVK = GroupVersion.WithKind(#Kind); \
  const meta::GroupVersionKind Kind##ListGVK = GroupVersion.WithKind(#Kind "List");

MV_FIXED_GVK(MVArchivedCluster)
MV_FIXED_GVK(MVBackup)
MV_FIXED_GVK(MVBackupLocation)
MV_FIXED_GVK(MVBackupSchedule)
MV_FIXED_GVK(MVCluster)
MV_FIXED_GVK(MVConfig)
MV_FIXED_GVK(MVInfrastructurePolicy)
MV_FIXED_GVK(MVInstance)
MV_FIXED_GVK(MVLogBundle)
MV_FIXED_GVK(MVMetering)
MV_FIXED_GVK(MVMetricsTarget)
MV_FIXED_GVK(MVOrgConfig)
MV_FIXED_GVK(MVProvisioning)
MV_FIXED_GVK(MVRestore)
MV_FIXED_GVK(MVStorageLocation)

#undef MV_FIXED_GVK

}  // namespace mv::pellix::v1alpha1
