// MVLogBundleReconciler turns a tenant's MVLogBundle into the BXR's LogBundle
// of the same namespace and name: it checks that the requester owns the
// target instance (same owner id, never an empty one, and the same solution
// type), creates the LogBundle aimed at the instance's main BXR resource and
// stored in a tenant log location bound in the namespace or else in the
// provider's global log location, records the MVLogBundle as its controlling
// owner (owner-references annotation), and copies the LogBundle's progress
// and the Secret the BXR fills for it into the status.
//
//   auto r = NewMVLogBundleReconciler(mgr.GetClient(), drivers, mgr.GetScheme());
//   if (auto s = r->SetupWithManager(mgr); !s) ...
//
// The BXR collects the logs of the cluster that bears the target's name,
// which any owner of the namespace may give an instance: a request is
// refused too unless that cluster's controller record names the target
// instance (a namesake's target, or one whose cluster is not there).
//
// A LogBundle once created is never changed: a later change of the request
// is reported ("UpdateResource"), not applied. A refused request is labelled
// "tzl-mv/target-deleted" and creates nothing from then on, even when its
// target appears later. Deletion removes the LogBundle (foreground) before
// the finalizer goes.
//
// Every pass that read the object ends with the status step (collectStatus,
// then FinalUpdate of controllers/updates.h), the only write of the MVLogBundle, and only when it
// changed (the Secret's payload left out of the comparison) or when a
// deleted request lost its last finalizer. The controller never asks for a
// delayed pass: it comes back on events of the MVLogBundle and of the
// LogBundles it controls.
//
// One worker: passes never overlap. Borrows the client and scheme, which must
// outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apis/pellix/v1alpha1/log_bundle.h"
#include "bxr-apis/api/observability/v1alpha1/log_bundle.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/content_faults.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "maravels/core/registry.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::kube {
class Scheme;
}

namespace mv::controllers::bxrcontrollers {

// Names the tenant log location the BXR stores a bundle in; absent: the
// provider's global log location.
inline constexpr std::string_view kAnnotationStorageLocation = "bxr.zorvane.com/storage-location";

// A copy for log lines: the log Secret's payload dropped.
pellix::v1alpha1::MVLogBundle redactMVLogBundle(const pellix::v1alpha1::MVLogBundle& bundle);

class MVLogBundleReconciler final : public runtime::Reconciler {
 public:
  // Borrows `client`, `drivers` and `scheme`, which must outlive it.
  MVLogBundleReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme);

  // Registers the controller for MVLogBundle, watching LogBundle for its
  // controlling MVLogBundle; one worker, panic recovery, the default rate
  // limiter, a logger named "mvlogbundle" carrying "request".
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // Never asks for a requeue; a returned error is retried with back-off.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  using LogBundle = bxrapis::api::observability::v1alpha1::LogBundle;
  // Where a new LogBundle goes: a tenant location by name, or the global one.
  struct Location {
    bool global = false;
    std::string tenant;
  };

  Result<void> reconcileLogBundle(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVLogBundle& bundle);
  // Sets "SolutionTypeNotSupported" when no BXR driver serves the type.
  Result<void> validateRequest(pellix::v1alpha1::MVLogBundle& bundle) const;
  // nullopt: no LogBundle. One this request does not control is a
  // ResourceOwnerConflict.
  Result<std::optional<LogBundle>> getExistingLogBundle(const Context& ctx,
                                                        const pellix::v1alpha1::MVLogBundle& bundle) const;
  Result<Location> findLocation(const Context& ctx, const pellix::v1alpha1::MVLogBundle& bundle) const;
  Result<void> createLogBundle(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVLogBundle& bundle);
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVLogBundle& bundle);
  Result<void> collectStatus(const Context& ctx, pellix::v1alpha1::MVLogBundle& bundle) const;

  runtime::Client& client_;
  const maravels::core::Registry& drivers_;
  const kube::Scheme& scheme_;
  resourcemanager::ResourceManager rm_;
  log::Logger logger_;  // set by SetupWithManager, before the controller starts
  runtime::Reader* live_reader_ = nullptr;  // the manager's API reader, set by SetupWithManager
  // What the bundle's spec causes, logged once per spec: every pass meets it again.
  log::ContentFaults faults_;
};

std::unique_ptr<MVLogBundleReconciler> NewMVLogBundleReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                                                const kube::Scheme& scheme);

}  // namespace mv::controllers::bxrcontrollers
