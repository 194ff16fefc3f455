// MVInstanceReconciler turns each MVInstance of the tenant role into running
// engine resources: it checks the instance against the in-cluster driver of
// its spec.solutionType, makes sure the type's engine operator is
// provisioned, applies the additional resources and then the main resource
// by server-side apply with the instance as their owner (annotation), watches
// every kind it applied, prunes additional resources the instance no longer
// asks for, strips Secret stringData from the stored instance, and writes
// conditions and discovered connection details into the status. An instance
// being deleted has its backup schedules, main resource and additional
// resources removed, in that order, before its finalizer goes.
//
//   auto r = NewMVInstanceReconciler(mgr.GetClient(), drivers, mgr.GetScheme(), cfg.system_namespace, cfg.grafana);
//   if (auto s = r->SetupWithManager(*mgr); !s) ...   // "unable to create MVInstance controller: %w"
//
// Outcome of a pass (runtime/reconcile.h): refusals that a retry cannot
// mend (unknown type, a kind outside the driver's allow-list, provisioning
// refused, no MVConfig, non-retriable apply errors) are written into the
// condition "ReconcileSucceeded" and end the pass without error; a
// provisioning not installed yet asks for a requeue after 180 seconds;
// other failures are returned and retried with the moderate rate limiter.
// The status is written at the end of every pass that got past the paused
// check, and only when it differs from the stored one.
//
// A main resource of the instance's name whose controller record names
// another object (a namesake's, or an earlier instance's left behind) is
// not the instance's: nothing of it reaches the status and nothing is
// applied over it; the condition says why until it goes.
//
// The annotation "tzl-mv-meta/paused" freezes an instance (nothing is read
// beyond it or written); "tzl-mv-meta/resource-paused" holds back only the
// main resource.
//
// One worker: passes never overlap, so the reconciler's state (the watched
// kinds, the resource manager) takes no lock. Borrows the client and
// scheme, which must outlive it; the manager given to SetupWithManager must
// outlive it too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/operator_config.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/content_faults.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/labels.h"
#include "controllers/legacycontrollers/common_reconciler.h"
#include "controllers/legacycontrollers/instance_status.h"
#include "controllers/legacycontrollers/instance_writes.h"
#include "controllers/pass.h"
#include "kube/unstructured.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {

using meta::kAnnotationPaused;
inline constexpr std::string_view kAnnotationResourcePaused = "tzl-mv-meta/resource-paused";
// On the main resource: the kinds of the additional resources applied with
// it, as "plural[.group]" entries, sorted and joined by ",".
inline constexpr std::string_view kAnnotationAdditionalResources = "tzl-mv-meta/additional-resources";
using controllers::kCreatedByValue;
using controllers::kLabelCreatedBy;

// Reasons of the instance's "ReconcileSucceeded" condition.
inline constexpr std::string_view kReasonSolutionTypeNotSupported = "SolutionTypeNotSupported";
inline constexpr std::string_view kReasonProvisionSolution = "ProvisionSolution";
inline constexpr std::string_view kReasonMVConfigNotFound = "MVConfigNotFound";
inline constexpr std::string_view kReasonApplyResource = "ApplyResource";
inline constexpr std::string_view kReasonWatchResource = "WatchResource";
inline constexpr std::string_view kReasonDeleteResource = "DeleteResource";

// The wait before a pass looks again at a provisioning that is not installed.
inline constexpr std::chrono::seconds kProvisioningRequeue{180};
// How soon an instance whose engine version is still pending is looked at again.
inline constexpr std::chrono::seconds kVersionPendingRequeue{10};
// How often an instance whose main kind is not served looks again.
inline constexpr std::chrono::seconds kKindNotServedRequeue{30};

class MVInstanceReconciler final : public runtime::Reconciler {
 public:
  MVInstanceReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme,
                       std::string system_namespace, pellix::v1alpha1::GrafanaConfig grafana_config);

  // Registers the controller for MVInstance with the manager (every event
  // of an instance, one worker, panic recovery, the moderate rate limiter, a
  // logger named "mvinstance" carrying "request") and keeps the built
  // controller for the watches added at run time. The builder's error is
  // returned unchanged.
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // runtime::Reconciler: one pass over the instance the request names.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  CommonReconciler& common() { return common_; }

 private:
  // A step's failure and whether the pass returns it (retried with back-off)
  // or only logs it and ends, leaving the condition as the outcome.
  struct Failure {
    Error error;
    bool retry = false;
  };
  using Step = std::expected<void, Failure>;

  // A pass past the read and the paused check, on `instance` in place: the
  // deletion road, or the request's check, the finalizer, the provisioning
  // check, the main resource's read, redaction, the resources' sync, the
  // Secrets' strip and the status's collection; the caller writes the status.
  Result<runtime::ReconcileResult> reconcileInstance(const Context& ctx, const log::Logger& log,
                                                     pellix::v1alpha1::MVInstance& instance);
  // An instance being deleted: what was logged of it is forgotten, and its
  // resources go before its finalizer (reconcileDelete).
  Result<runtime::ReconcileResult> reconcileDeleting(const Context& ctx, const log::Logger& log,
                                                     pellix::v1alpha1::MVInstance& instance);
  // The driver of a request it accepts; null when it refuses it (its spec's
  // fault, logged once per spec, the condition saying why): a retry cannot
  // mend it.
  const maravels::legacy::Solution* acceptRequest(const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  // The finalizer, held back with the pass's other updates of the instance:
  // its resources are removed before the instance goes.
  void addFinalizer(const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  // Runs `step`, one that writes: its first write sends the instance's
  // held-back updates. When those failed, the pass ends as it would have at
  // that update: the step's result is their failure (one to retry, for a
  // Step), with what the step set in the status undone; each step's failure
  // road passes it on as it is.
  template <class F>
  std::invoke_result_t<F&> undoIfHeldBackFailed(pellix::v1alpha1::MVInstance& instance, F&& step);
  // A provisioning the type's engine operator is refused with: the condition
  // says why and the pass ends without error; any other failure is retried.
  Result<runtime::ReconcileResult> provisioningFailed(pellix::v1alpha1::MVInstance& instance, const Error& err);
  // The main resource the pass works from, in `current`: the live one when
  // this instance's controller record is on it, else what the instance asks
  // for. Ends the pass on another object's resource (refused), and on none
  // that may not be created yet (createsMainResource).
  Ending readMainResource(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance,
                          const pellix::v1alpha1::MVProvisioning& prov, kube::Unstructured& current);
  // No main resource of the instance's own, or none read: it is created
  // only once the type's MVConfig exists and its provisioning is installed;
  // a kind the cluster does not serve is looked at again later.
  Ending createsMainResource(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance,
                             const pellix::v1alpha1::MVProvisioning& prov,
                             const Result<eventhandler::Standing>& read);
  // The engine's conditions copied into the status; false when the engine's
  // own "ReconcileSucceeded" is not True, which the instance's then keeps.
  bool copyEngineConditions(const log::Logger& log, const maravels::legacy::Solution& driver,
                            pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current);
  // A step's failure ends the pass: returned when a retry may mend it, else
  // logged once per spec as `what` and left in the condition.
  Result<runtime::ReconcileResult> stepFailed(const log::Logger& log, const pellix::v1alpha1::MVInstance& instance,
                                              const Failure& failure, std::string_view what);
  // A failed sync: the held-back updates' failure ends the pass as it is;
  // another object's main resource is refused (refuseForeignMainResource),
  // another's additional resource logged once per spec and looked at again
  // with back-off, quietly; a kind the cluster does not serve is looked at
  // again later (KindNotServed); any other failure is a failed step.
  Result<runtime::ReconcileResult> syncFailed(const Context& ctx, const log::Logger& log,
                                              pellix::v1alpha1::MVInstance& instance, const Failure& failure);
  // The Secret payloads dropped from the stored instance once applied, its
  // update held back: the instance keeps none of it, in clear text or in
  // base64 (a Secret whose data is no text keeps it: see DataAsStringData).
  void stripSecrets(pellix::v1alpha1::MVInstance& instance);
  // The main resource of the instance's name that another object controls:
  // nothing of it is copied and nothing applied; "ReconcileSucceeded" False
  // "ResourceError" says so, the rest of the status is dropped, and the pass
  // ends without error.
  Result<runtime::ReconcileResult> refuseForeignMainResource(const Context& ctx, const log::Logger& log,
                                                            pellix::v1alpha1::MVInstance& instance,
                                                            const kube::Unstructured& main);
  Result<void> validateRequest(pellix::v1alpha1::MVInstance& instance);
  Step redactMVInstance(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                        pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current);
  Step syncResources(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                     pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& current);
  Step syncResource(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                    pellix::v1alpha1::MVInstance& instance, const kube::Unstructured& object,
                    std::string_view apply_set);
  Result<kube::Unstructured> mutateResource(const maravels::legacy::Solution& driver,
                                            const pellix::v1alpha1::MVInstance& instance,
                                            const kube::Unstructured& object, std::string_view apply_set) const;
  Result<void> pruneResources(const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
                              pellix::v1alpha1::MVInstance& instance, std::string_view previous_apply_set);
  // The kind of an apply-set entry ("plural[.group]"), by the REST mapper.
  Result<meta::GroupVersionKind> applySetKind(const Context& ctx, std::string_view entry);
  // At the deletion: prunes what the instance's controller record is on,
  // of the kinds its main resource records as applied and those its latest
  // content names, that the latest content does not name: made under an
  // earlier content, it would otherwise outlive the instance.
  Result<void> pruneEarlierContent(const Context& ctx, const log::Logger& log,
                                   const maravels::legacy::Solution& driver, pellix::v1alpha1::MVInstance& instance);
  Result<void> updateStatus(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVInstance& instance);
  Result<void> deleteMVBackupSchedules(const Context& ctx, const log::Logger& log,
                                       const pellix::v1alpha1::MVInstance& instance);

  // The pass's own updates of the instance, held back while nothing else is
  // written; every other write goes through `ordered_`, which sends them first.
  DeferredInstanceWrite writes_;
  OrderedWriteClient ordered_;
  CommonReconciler common_;
  // How the status step finds the instance's Services: through the cache's
  // owner index once SetupWithManager added it.
  ServiceLookup services_ = ServiceLookup::kNamespace;
  const std::string system_namespace_;                    // constant after construction
  const pellix::v1alpha1::GrafanaConfig grafana_config_;  // constant after construction
  log::Logger logger_;                                    // set by SetupWithManager, before the controller starts
  // What an instance's spec causes (invalid, or refused without a retry),
  // logged once per spec: every pass meets it again.
  log::ContentFaults faults_;
  // The refusals of a main resource another object controls logged so
  // far, by instance uid: once per refusal, whatever its status write met.
  log::ContentFaults refusals_;
  const maravels::core::Registry& drivers_;               // borrowed; the drivers by type
};

// The checks of an instance's resources against its driver: the main
// resource of exactly the driver's main kind, that the driver's cluster
// role allows and the driver accepts; each additional resource with a kind
// and version, not of the main kind, allowed by the cluster role. The first
// failure says which ("main resource is not %s", "unrecognized additional
// resource %s", ...). The restore controller checks its templates with it.
[[nodiscard]] Result<void> ValidateInstanceResources(const pellix::v1alpha1::MVInstanceSpec& spec,
                                                     const maravels::legacy::Solution& driver);

// A copy of the instance for log lines: additional Secrets dropped and the
// default user's password emptied.
pellix::v1alpha1::MVInstance radactMVInstance(const pellix::v1alpha1::MVInstance& instance);

// An inline Secret's base64 "data" moved into "stringData" as text, so that
// it is applied as a Secret given with "stringData" is: the server keeps the
// payload in "data" either way, and later passes, which apply the Secret
// without the payload the stored instance no longer holds, leave it there
// (the operator's field manager never owned "data"). A key of both keeps
// stringData's value. False, and the Secret unchanged, when a value is no
// base64 of UTF-8 text: such a Secret is applied with its "data", which the
// stored instance then keeps.
bool DataAsStringData(nlohmann::json& secret);

// Removes the Secret payloads from kubectl's last-applied annotation of the
// instance (the whole annotation when it is no JSON); true when it changed.
bool StripLastAppliedSecrets(pellix::v1alpha1::MVInstance& instance);

// The reconciler with an empty set of watched kinds and a resource manager
// over `client` (field manager "maravels-operator", no deletion re-check).
std::unique_ptr<MVInstanceReconciler> NewMVInstanceReconciler(runtime::Client& client,
                                                              const maravels::core::Registry& drivers,
                                                              const kube::Scheme& scheme,
                                                              std::string_view system_namespace,
                                                              const pellix::v1alpha1::GrafanaConfig& grafana_config);

}  // namespace mv::controllers::legacycontrollers
