// MVProvisioningReconciler installs the engine operator of one maravel type
// per MVProvisioning: it renders the type's installation template through the
// driver, applies the objects by server-side apply (no owner), copies the
// state of the resulting PackageInstall into "InstallSucceeded", creates the
// provisionings of the types based on this one, reports the engine versions
// and the package versions on offer, and on deletion deletes what it applied,
// last to first, before it lets the resource go. A minute after an install
// reports success it checks again and, when the version held, records it in
// the install's "tzl-mv-meta/last-successfully-installed-version".
//
//   commoncontrollers::MVProvisioningReconciler r(
//       mgr.GetClient(), drivers,
//       resourcemanager::New(mgr.GetClient(), resourcemanager::kFieldManager, std::chrono::seconds(2)),
//       config.system_namespace, config.grafana);
//   if (auto s = r.SetupWithManager(mgr); !s) ...   // r must outlive the manager
//
// Reconcile never asks for a timed requeue; an error is retried with
// back-off; a failure written into "ReconcileSucceeded" without an error
// waits for the next change. The status is written at the end of every pass
// that got past the first checks.
//
// Threads: Reconcile runs on the controller's one worker. The double checks
// run on tasks of their own that share only the client with it; they end
// when the manager stops (SetupWithManager adds the runnable that joins
// them) or when this object is destroyed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/config.h"
#include "apis/pellix/v1alpha1/operator_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "com/task_group.h"
#include "controllers/pass.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "maravels/core/registry.h"
#include "maravels/core/solution.h"
#include "packaging/packaging/v1alpha1/package_install.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::commoncontrollers {

// On every object a provisioning applies: "namespace/name" of the provisioning.
inline constexpr std::string_view kAnnotationMVProvisioningRef = "tzl-mv-meta/mvprovisioning-ref";
// A provisioning whose secure values the entity store fills in on read.
using meta::kAnnotationSecure;
inline constexpr std::chrono::seconds kDoubleCheckDelay{60};

class MVProvisioningReconciler final : public runtime::Reconciler {
 public:
  // Borrows `client` (the manager's), which must outlive this; `rm` works
  // over the same client (the start-up one re-checks deletions after 2 s).
  MVProvisioningReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                           resourcemanager::ResourceManager rm, std::string system_namespace,
                           pellix::v1alpha1::GrafanaConfig grafana_config);
  // Ends and joins the double checks still running.
  ~MVProvisioningReconciler() override;
  MVProvisioningReconciler(const MVProvisioningReconciler&) = delete;
  MVProvisioningReconciler& operator=(const MVProvisioningReconciler&) = delete;

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  // The controller of MVProvisioning ("mvprovisioning", one worker, panic
  // recovery, the default rate limiter), woken also by PackageInstalls
  // through their "tzl-mv-meta/mvprovisioning-ref", by PackageRepositories
  // of the provisioning's type and by the deletion of an MVInstance (the
  // deleted provisionings of its type and base type); and the runnable that
  // ends the double checks with the manager.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // How long the double check waits (60 s unless changed here); set before
  // the first pass.
  void SetDoubleCheckDelayForTest(std::chrono::nanoseconds delay) { double_check_delay_ = delay; }

 private:
  using MVProvisioning = pellix::v1alpha1::MVProvisioning;

  Result<runtime::ReconcileResult> reconcilePass(const Context& ctx, const log::Logger& log,
                                                 const runtime::Request& req, MVProvisioning& prov);
  // The objects the provisioning installs, in `manifests` (none without a
  // driver): the type's template rendered with its values and the MVConfig's
  // image. A template that does not render ends the pass, the condition
  // saying why, unless the provisioning is being deleted: its package
  // installs are found without it (installsOf), to be removed.
  Ending renderManifests(const Context& ctx, const log::Logger& log, const runtime::Request& req,
                         const maravels::core::Solution* driver,
                         const std::optional<pellix::v1alpha1::MVConfig>& config, MVProvisioning& prov,
                         std::vector<std::string>& manifests);
  // A type without a driver: refused in the condition, nothing installed.
  Result<runtime::ReconcileResult> refuseUnsupportedType(const log::Logger& log, MVProvisioning& prov);
  // The state of the package installs that name the provisioning (`ref`)
  // copied into its status, and the double check of each one's installed
  // version started.
  Result<void> copyInstallState(const Context& ctx, const log::Logger& log, const std::string& ref,
                                MVProvisioning& prov);
  // Applies the manifests, labelled as the operator's and naming the
  // provisioning (`ref`); dashboards wait until their namespace exists. A
  // manifest that does not decode, or an apply the cluster refuses, ends the
  // pass, the condition saying why; a retriable apply failure is retried.
  Ending applyManifests(const Context& ctx, const log::Logger& log, const std::string& ref,
                        const std::vector<std::string>& manifests, MVProvisioning& prov);
  // Creates the provisionings of the types based on this one that have
  // none: their engine operators come with their base type's.
  Result<void> createSubTypeProvisionings(const Context& ctx, const log::Logger& log, const MVProvisioning& prov);
  Result<runtime::ReconcileResult> reconcileDelete(const Context& ctx, const log::Logger& log,
                                                   const std::vector<std::string>& manifests, MVProvisioning& prov);
  // The MVInstances of the provisioning's type and of the types it is the
  // base of: while there are any, the engine operator stays.
  Result<size_t> instancesUsing(const Context& ctx, const MVProvisioning& prov);
  Result<void> updateStatus(const Context& ctx, const log::Logger& log, MVProvisioning& prov);
  // True when the engine's versions cannot be read yet (its operator or its
  // version kinds still coming up): the pass is retried, with no error.
  Result<bool> collectStatus(const Context& ctx, const log::Logger& log, const maravels::core::Solution& driver,
                             MVProvisioning& prov);
  Result<void> discoverPackages(const Context& ctx, const log::Logger& log, const maravels::core::Solution& driver,
                                MVProvisioning& prov);
  // The identities of the provisioning's package installs, as documents for
  // reconcileDelete, when its template cannot be rendered any more.
  Result<std::vector<std::string>> installsOf(const Context& ctx, const runtime::Request& req);
  void setLastSuccessfullyInstalledVersionForPKGI(const log::Logger& log,
                                                  const packaging::packaging::v1alpha1::PackageInstall& pkgi);
  void doubleCheck(const Context& ctx, const log::Logger& log, const std::string& ns, const std::string& name,
                   const std::string& version);
  void stopDoubleChecks();

  // Constant after construction.
  runtime::Client& client_;  // borrowed
  resourcemanager::ResourceManager rm_;
  const std::string system_namespace_;
  const pellix::v1alpha1::GrafanaConfig grafana_config_;
  std::chrono::nanoseconds double_check_delay_ = kDoubleCheckDelay;
  log::Logger logger_;  // set by SetupWithManager, before the worker starts
  Context tasks_ctx_;   // ends when the double checks must stop
  CancelFunc cancel_tasks_;

  std::mutex mu_;  // guards the fields below
  // One slot per package install ("namespace/name"): true while a double
  // check of it runs. Slots are created on first use and never removed.
  std::map<std::string, bool> double_check_lsiv_;
  bool stopped_ = false;
  std::unique_ptr<com::TaskGroup> tasks_;
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
};

// The "InstallSucceeded" condition of a provisioning from its package
// install's status: only "True" conditions count, a later one overriding an
// earlier ("Reconciling": Unknown, "PkgiReconciling"; "ReconcileSucceeded":
// True, "PkgiReconcileSucceeded"; "ReconcileFailed": False,
// "PkgiReconcileFailed" with its message); a useful error message then makes
// it False with that text. Without any: Unknown, "Unknown".
meta::Condition InstallConditionFromPkgi(const packaging::packaging::v1alpha1::PackageInstallStatus& status);

// The requests of the MVProvisionings a PackageInstall names in
// "tzl-mv-meta/mvprovisioning-ref" ("namespace/name", or a bare name).
std::vector<runtime::Request> ProvisioningForInstall(const kube::Object& pkgi);

// The first provisioning of the type that the package repository `repo_name`
// belongs to: among the provisionings' types and the registered `types`, the
// one whose sanitised name occurs within the repository name, the longest
// such type winning ("mongodb" does not take the repositories of
// "mongodb-community", whether or not that type has a provisioning). Empty
// when none fits.
std::vector<runtime::Request> ProvisioningForRepository(
    const std::vector<pellix::v1alpha1::MVProvisioning>& provisionings, const std::vector<std::string>& types,
    std::string_view repo_name);

}  // namespace mv::controllers::commoncontrollers
