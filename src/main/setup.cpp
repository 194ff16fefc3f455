#include "main/setup.h"

#include <chrono>
#include <utility>

#include "controllers/commoncontrollers/mvcluster_controller.h"
#include "controllers/commoncontrollers/mvconfig_controller.h"
#include "controllers/commoncontrollers/mvprovisioning_controller.h"
#include "controllers/legacycontrollers/mvinstance_controller.h"
#include "controllers/legacycontrollers/mvorgconfig_controller.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "main/startup.h"

namespace mv::main {

namespace cc = controllers::commoncontrollers;
namespace lc = controllers::legacycontrollers;
namespace rm = controllers::resourcemanager;

Result<void> SetUpRunnables(const pellix::v1alpha1::OperatorConfig& /*config*/, runtime::Manager& /*mgr*/,
                            const std::string& /*tenant_org_id*/, const std::string& /*cluster_name*/,
                            const kube::client::RESTConfig& /*rest_config*/) {
  // Tasks, in order, as they land: infrastructure syncer (provider role),
  // cluster-entity clean-up, cluster registration, metering, telemetry
  // (entity store), alert synchroniser, recovery, notification sync (entity
  // store and provider role).
  return {};
}

namespace {

// Registers `r` and keeps it; the error names the controller's kind.
template <class R>
Result<void> Register(std::unique_ptr<R> r, runtime::Manager& mgr, Reconcilers& out, const char* kind) {
  if (auto s = r->SetupWithManager(mgr); !s) {
    return Err(Wrap(s.error(), std::string("unable to create ") + kind + " controller"));
  }
  out.all.push_back(std::move(r));
  return {};
}

}  // namespace

Result<void> SetUpReconcilers(const pellix::v1alpha1::OperatorConfig& config, runtime::Manager& mgr,
                              Reconcilers& out) {
  runtime::Client& client = mgr.GetClient();
  if (auto r = Register(std::make_unique<cc::MVConfigReconciler>(client, config.system_namespace,
                                                                 config.registry_creds_secret),
                        mgr, out, "MVConfig");
      !r) {
    return r;
  }
  if (auto r = Register(std::make_unique<cc::MVClusterReconciler>(
                            client, config.ingress.namespace_, std::string(kVersion),
                            std::chrono::nanoseconds(config.keepalive_interval.ns), config.tzl.provider,
                            config.tzl.api_token_name),
                        mgr, out, "MVCluster");
      !r) {
    return r;
  }
  if (auto r = Register(std::make_unique<cc::MVProvisioningReconciler>(
                            client, rm::New(client, std::string(rm::kFieldManager), std::chrono::seconds(2)),
                            config.system_namespace, config.grafana),
                        mgr, out, "MVProvisioning");
      !r) {
    return r;
  }
  if (config.tzl.provider) {
    // Still to come: DynamicReconciler.
    return {};
  }
  if (auto r = Register(lc::NewMVInstanceReconciler(
                            client, mgr.GetScheme(), config.system_namespace, config.grafana),
                        mgr, out, "MVInstance");
      !r) {
    return r;
  }
  if (auto r = Register(std::make_unique<lc::MVOrgConfigReconciler>(client, mgr.GetScheme()),
                        mgr, out, "MVOrgConfig");
      !r) {
    return r;
  }
  // Still to come in this order: MVBackupLocation, MVBackupSchedule,
  // MVBackup, MVRestore.
  return {};
}

}  // namespace mv::main
