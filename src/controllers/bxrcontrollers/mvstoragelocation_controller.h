// MVStorageLocationReconciler publishes the mirrored storage locations to
// the BXR as BackupLocationBindings, the way MVInfrastructurePolicyReconciler
// publishes policies, and keeps the log-bundle flags of the organisation
// configurations "bxr-config" in step:
//
// - a tenant log location (no label "tzl-mv/provider-location", label
//   "tzl-mv/location-usage" exactly "dblogs") published to an organisation
//   sets `locationAllocated` true in that organisation's configuration
//   (created when missing); when it is unpublished, relabelled so that it
//   is no tenant log location any more, or gone from the BXR, the flag is
//   recomputed from every tenant log location still published to the
//   organisation (so it stays true while another one is), written only into
//   an existing configuration that holds it;
// - "default-provider-log-repo" sets the system configuration's
//   `globalLocationEnabled` from its "dblogs" label; the configuration must
//   exist once that is true (the policy controller creates it), else the
//   pass fails and is retried.
//
//   auto r = std::make_unique<MVStorageLocationReconciler>(mgr.GetClient(), system_namespace);
//   if (auto s = r->SetupWithManager(mgr); !s) ...
//
// No finalizer, no status on the location. One worker. Borrows the client,
// which must outlive it.
#pragma once

#include <string>

#include "apis/pellix/v1alpha1/storage_location.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/bxrcontrollers/publishing.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::bxrcontrollers {

// Whether the location serves tenants' database log bundles.
bool IsTenantLogLocation(const pellix::v1alpha1::MVStorageLocation& location);

class MVStorageLocationReconciler final : public runtime::Reconciler {
 public:
  MVStorageLocationReconciler(runtime::Client& client, std::string system_namespace);

  // Watches MVStorageLocation and every BackupLocationBinding (a binding's
  // event names the location of the binding's name); one worker, panic
  // recovery, a logger named "mvstoragelocation".
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  // The organisation's `locationAllocated`; nothing for an empty id, and a
  // false flag only into an existing configuration.
  Result<void> updateLogBundlesStatusForTenant(const Context& ctx, const log::Logger& log, const std::string& org_id,
                                               bool allocated);
  Result<void> updateLogBundlesStatusForSystem(const Context& ctx, const log::Logger& log, bool enabled);
  // Whether a tenant log location other than `except` is published to the
  // organisation (to one whose namespace, and so configuration, it shares).
  Result<bool> allocatedElsewhere(const Context& ctx, const std::string& org_id, const std::string& except);
  // Clears the organisation's `locationAllocated` when it is set and no
  // tenant log location but `location` is published to it; nothing for an
  // empty id or without a configuration.
  Result<void> releaseLocation(const Context& ctx, const log::Logger& log, const std::string& org_id,
                               const std::string& location);
  // releaseLocation for the organisation that the binding's namespace names
  // ("tzl-mv-meta/org-id"; none: nothing).
  Result<void> releaseBinding(const Context& ctx, const log::Logger& log, const kube::Unstructured& binding,
                              const std::string& location);

  runtime::Client& client_;
  const std::string system_namespace_;
  Publisher publisher_;
  log::Logger logger_;
};

}  // namespace mv::controllers::bxrcontrollers
