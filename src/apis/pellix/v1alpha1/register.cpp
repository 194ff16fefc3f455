// The kinds of the package, in the order they are registered.
#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "apis/pellix/v1alpha1/cluster.h"
#include "apis/pellix/v1alpha1/config.h"
#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/instance_template.h"
#include "apis/pellix/v1alpha1/log_bundle.h"
#include "apis/pellix/v1alpha1/metering.h"
#include "apis/pellix/v1alpha1/metrics_target.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "apis/pellix/v1alpha1/restore.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apis/pellix/v1alpha1/storage_location.h"

namespace mv::pellix::v1alpha1 {

// Each call only appends an operation to the builder; no scheme is touched until AddToScheme runs
// them in this order, so an error in one keeps the later kinds from being registered. The string
// is the registered name, and the list's name is derived from it: "MVBackup" also gives
// "MVBackupList". The name and the two template arguments must therefore belong together. A
// further line here adds two typed entries, which changes the total of 33 expected in
// scheme_builder_test.cpp.
void RegisterKinds(SchemeBuilder& b) {
  b.RegisterKind<MVArchivedCluster, MVArchivedClusterList>("MVArchivedCluster");
  b.RegisterKind<MVBackup, MVBackupList>("MVBackup");
  b.RegisterKind<MVBackupLocation, MVBackupLocationList>("MVBackupLocation");
  b.RegisterKind<MVBackupSchedule, MVBackupScheduleList>("MVBackupSchedule");
  b.RegisterKind<MVCluster, MVClusterList>("MVCluster");
  b.RegisterKind<MVConfig, MVConfigList>("MVConfig");
  b.RegisterKind<MVInfrastructurePolicy, MVInfrastructurePolicyList>("MVInfrastructurePolicy");
  b.RegisterKind<MVInstance, MVInstanceList>("MVInstance");
  // Unlike its neighbours, this kind reports whatever its type metadata holds, so the name given
  // here is what the scheme knows it by.
  b.RegisterKind<MVInstanceTemplate, MVInstanceTemplateList>("MVInstanceTemplate");
  b.RegisterKind<MVLogBundle, MVLogBundleList>("MVLogBundle");
  b.RegisterKind<MVMetering, MVMeteringList>("MVMetering");
  b.RegisterKind<MVMetricsTarget, MVMetricsTargetList>("MVMetricsTarget");
  b.RegisterKind<MVOrgConfig, MVOrgConfigList>("MVOrgConfig");
  b.RegisterKind<MVProvisioning, MVProvisioningList>("MVProvisioning");
  b.RegisterKind<MVRestore, MVRestoreList>("MVRestore");
  b.RegisterKind<MVStorageLocation, MVStorageLocationList>("MVStorageLocation");
}

}  // namespace mv::pellix::v1alpha1
