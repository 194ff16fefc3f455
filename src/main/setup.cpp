#include "main/setup.h"

namespace mv::main {

Result<void> SetUpRunnables(const pellix::v1alpha1::OperatorConfig& /*config*/, runtime::Manager& /*mgr*/,
                            const std::string& /*tenant_org_id*/, const std::string& /*cluster_name*/,
                            const kube::client::RESTConfig& /*rest_config*/) {
  // Tasks, in order, as they land: infrastructure syncer (provider role),
  // cluster-entity clean-up, cluster registration, metering, telemetry
  // (entity store), alert synchroniser, recovery, notification sync (entity
  // store and provider role).
  return {};
}

Result<void> SetUpReconcilers(const pellix::v1alpha1::OperatorConfig& /*config*/, runtime::Manager& /*mgr*/) {
  // Controllers, in order, as they land: MVConfig, MVCluster, MVProvisioning
  // (both roles), DynamicReconciler (provider), MVInstance, MVOrgConfig,
  // MVBackupLocation, MVBackupSchedule, MVBackup, MVRestore (tenant).
  return {};
}

}  // namespace mv::main
