// MVMetricsTargetReconciler turns an organisation's MVMetricsTarget (only
// the one named "metrics-namespace", of type "QMXOps" or
// "PrometheusRemoteWrite") into the BXR's MetricsTarget of the same namespace
// and name, with the objects the BXR reads the endpoint's secrets from: the
// basic-auth Secret "metrics-namespace-cred", the trust-bundle ConfigMap
// "metrics-namespace-trustbundle" and the client-certificate Secret
// "metrics-namespace-client-cert". The namespace itself is created when
// missing and carries the organisation id. Each referenced object's
// "namespace/name/resourceVersion" is written into an annotation of the
// MetricsTarget, so a changed secret changes the MetricsTarget too. Objects
// the request no longer asks for are removed once the MetricsTarget no
// longer names them (only those labelled as the operator's); deletion
// removes everything the MetricsTarget names (read live), then the finalizer.
//
//   auto r = NewMVMetricsTargetReconciler(mgr.GetClient(), mgr.GetScheme());
//   if (auto s = r->SetupWithManager(mgr); !s) ...
//
// The names of these objects are fixed, so every MVMetricsTarget of a
// namespace (with the entity store: of every owner of the organisation)
// would meet the same ones. Each object records its MVMetricsTarget as its
// controller ("tzl-mv-meta/owner-references"), and one another's record
// names is never written over or deleted: the request gets "ResourceError"
// naming it, logged once per content. A MetricsTarget without a record
// (made before records were kept) is taken only when the owner the
// operator wrote on it ("tzl-mv-meta/entity-owner-id") is the request's;
// its status reaches only its own request.
//
// A request whose password or private key still reads "******" while it is
// marked "tzl-mv-meta/secure" is skipped without any write: its full form
// comes with a later event. Its deletion needs no secret and goes on. Write failures are reported in
// "MVReconcileSucceeded" and not retried by the queue (the next event of the
// MVMetricsTarget or its MetricsTarget brings the next pass); deletion
// failures are returned and retried.
//
// Secret values (password, private key, header values) never reach a log
// line: the request is logged through redactMVMetricsTarget.
//
// One worker: passes never overlap. Borrows the client and scheme, which must
// outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apis/pellix/v1alpha1/metrics_target.h"
#include "bxr-apis/api/observability/v1alpha1/metrics_target.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/content_faults.h"
#include "controllers/resourcemanager/resource_manager.h"
#include "kube/builtin/core.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::kube {
class Scheme;
}

namespace mv::controllers::bxrcontrollers {

inline constexpr std::string_view kMetricsCredentialsName = "metrics-namespace-cred";
inline constexpr std::string_view kMetricsTrustBundleName = "metrics-namespace-trustbundle";
inline constexpr std::string_view kMetricsClientCertificateName = "metrics-namespace-client-cert";
inline constexpr std::string_view kAnnotationCredentialsConfigVersion = "tzl-mv-meta/credentials-config-version";
inline constexpr std::string_view kAnnotationTrustConfigVersion = "tzl-mv-meta/trust-config-version";
inline constexpr std::string_view kAnnotationClientCertificateConfigVersion =
    "tzl-mv-meta/client-certificate-config-version";

// A copy for log lines: the password, the private key and every header value
// emptied (headers carry bearer tokens as often as not).
pellix::v1alpha1::MVMetricsTarget redactMVMetricsTarget(const pellix::v1alpha1::MVMetricsTarget& target);

class MVMetricsTargetReconciler final : public runtime::Reconciler {
 public:
  MVMetricsTargetReconciler(runtime::Client& client, const kube::Scheme& scheme);

  // Registers the controller for MVMetricsTarget, watching the MetricsTargets
  // labelled as the operator's (a request of the same namespace and name);
  // one worker, panic recovery, the default rate limiter, a logger named
  // "mvmetricstarget" carrying "request".
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // Asks for a pass after 180 s only when the final update failed with a
  // retriable error; a returned error is retried with back-off.
  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

 private:
  using MetricsTarget = bxrapis::api::observability::v1alpha1::MetricsTarget;

  Result<void> reconcileTarget(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVMetricsTarget& target);
  Result<void> validateRequest(const pellix::v1alpha1::MVMetricsTarget& target) const;
  // `existing`: the request's MetricsTarget as read, if any.
  Result<void> syncResources(const Context& ctx, const log::Logger& log,
                             const pellix::v1alpha1::MVMetricsTarget& target, std::optional<MetricsTarget> existing);
  // The "ResourceError" of an object another request's record names,
  // logged once per content; the pass ends without error.
  Result<void> refuse(const log::Logger& log, pellix::v1alpha1::MVMetricsTarget& target, const Error& err);
  // The MetricsTarget's spec and version annotations from the request,
  // writing the objects it refers to on the way.
  Result<void> mutateMetricsTarget(const Context& ctx, const log::Logger& log,
                                   const pellix::v1alpha1::MVMetricsTarget& target, MetricsTarget& mt);
  // Each gives the object as written, or nullopt when the request asks for
  // none.
  Result<std::optional<kube::builtin::Secret>> syncCredentials(const Context& ctx, const log::Logger& log,
                                                               const pellix::v1alpha1::MVMetricsTarget& target);
  Result<std::optional<kube::builtin::ConfigMap>> syncTrustBundle(const Context& ctx, const log::Logger& log,
                                                                  const pellix::v1alpha1::MVMetricsTarget& target);
  Result<std::optional<kube::builtin::Secret>> syncClientCertificate(const Context& ctx, const log::Logger& log,
                                                                     const pellix::v1alpha1::MVMetricsTarget& target);
  Result<void> pruneResources(const Context& ctx, const pellix::v1alpha1::MVMetricsTarget& target);
  // Reads `obj` (its kind, namespace and name set) through `reader` and
  // deletes it, as read, unless another request's record names it (or,
  // `labelled_only`, the operator's label is missing): false when it stays.
  // Gone counts as removed. A failed delete is `delete_failure` when given.
  Result<bool> removeUnlessOthers(const Context& ctx, runtime::Client& reader, kube::Object& obj,
                                  const pellix::v1alpha1::MVMetricsTarget& target, bool labelled_only,
                                  const char* delete_failure = nullptr);
  // `live`: read with the manager's API reader, not the cache.
  Result<std::optional<MetricsTarget>> getExistingMetricsTarget(const Context& ctx,
                                                                const pellix::v1alpha1::MVMetricsTarget& target,
                                                                bool live = false) const;
  Result<void> reconcileDelete(const Context& ctx, const log::Logger& log, pellix::v1alpha1::MVMetricsTarget& target);
  Result<void> collectStatus(const Context& ctx, pellix::v1alpha1::MVMetricsTarget& target) const;

  runtime::Client& client_;
  const kube::Scheme& scheme_;
  // The manager's API reader, set by SetupWithManager: the deletion takes
  // what the MetricsTarget names from it, as a cache that lags would name
  // less (or nothing) and leave those objects behind.
  runtime::Client* live_reader_ = nullptr;
  log::Logger logger_;  // set by SetupWithManager, before the controller starts
  // What the target's spec causes (invalid, or refused for another's
  // object), logged once per content: every pass meets it again.
  log::ContentFaults faults_;
};

std::unique_ptr<MVMetricsTargetReconciler> NewMVMetricsTargetReconciler(runtime::Client& client,
                                                                        const kube::Scheme& scheme);

}  // namespace mv::controllers::bxrcontrollers
