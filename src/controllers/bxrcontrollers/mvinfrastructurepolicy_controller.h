// MVInfrastructurePolicyReconciler publishes the mirrored infrastructure
// policies to the BXR: for every organisation a policy is published to, the
// organisation's namespace and an InfrastructurePolicyBinding of the
// policy's name in it; the bindings of organisations no longer published are
// deleted (a binding the BXR reports in use is tried again after
// BindingInUseRequeue()); when the policy is gone from the mirror and from
// the BXR, every binding of its name goes. Each published organisation is
// also given read access to the system configuration "bxr-config", whose
// `databaseLogBundles.globalLocationEnabled` records whether the provider's
// log location "default-provider-log-repo" serves log bundles.
//
//   auto r = std::make_unique<MVInfrastructurePolicyReconciler>(mgr.GetClient(), system_namespace);
//   if (auto s = r->SetupWithManager(mgr); !s) ...
//
// No finalizer, no status on the policy. One worker. Borrows the client,
// which must outlive it.
#pragma once

#include <string>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/bxrcontrollers/publishing.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::bxrcontrollers {

class MVInfrastructurePolicyReconciler final : public runtime::Reconciler {
 public:
  MVInfrastructurePolicyReconciler(runtime::Client& client, std::string system_namespace);

  // Watches MVInfrastructurePolicy and every InfrastructurePolicyBinding (a
  // binding's event names the policy of the binding's name); one worker,
  // panic recovery, a logger named "mvinfrastructurepolicy".
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  // The system configuration shared with `org_id`, with the global log
  // location's state.
  Result<void> updateLogBundlesStatusForSystem(const Context& ctx, const log::Logger& log, const std::string& org_id);

  runtime::Client& client_;
  const std::string system_namespace_;
  Publisher publisher_;
  log::Logger logger_;
};

}  // namespace mv::controllers::bxrcontrollers
