/*
 * Turns one policy into one binding per published organisation. Reconcile walks the organisations
 * named in the policy's metadata, and for each makes the namespace, then the binding in it, then
 * opens the system MVOrgConfig to that organisation. The namespaces gathered on the way are the
 * keep-list for Prune, so pruning has to come last: an error in the loop returns before it, and a
 * half-filled list cannot cost a published organisation its binding.
 */
#include "controllers/bxrcontrollers/mvinfrastructurepolicy_controller.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "bxr-apis/api/infrastructure/v1alpha1/register.h"
#include "com/log/log.h"
#include "com/log/redact.h"
#include "controllers/track_time.h"
#include "runtime/create_or_update.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;

namespace {

// Built on the first call and kept in a function-local static, so the returned reference does not
// dangle after the call.
const meta::GroupVersionKind& BXRPolicyGVK() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::infrastructure::v1alpha1::kGroup),
                                        std::string(bxrapis::api::infrastructure::v1alpha1::kVersion),
                                        "InfrastructurePolicy"};
  return k;
}

}  // namespace

MVInfrastructurePolicyReconciler::MVInfrastructurePolicyReconciler(runtime::Client& client,
                                                                   std::string system_namespace)
    : client_(client),
      system_namespace_(std::move(system_namespace)),
      publisher_(client, gvkInfrastructurePolicyBinding(), BXRPolicyGVK()),
      logger_(log::Log.WithName("controller").WithName("mvinfrastructurepolicy")) {}

Result<void> MVInfrastructurePolicyReconciler::SetupWithManager(runtime::Manager& mgr) {
  return SetupPublishingController(mgr, *this, std::make_unique<v1::MVInfrastructurePolicy>(),
                                   gvkInfrastructurePolicyBinding(), "mvinfrastructurepolicy", logger_);
}

Result<runtime::ReconcileResult> MVInfrastructurePolicyReconciler::Reconcile(const Context& ctx,
                                                                            const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  v1::MVInfrastructurePolicy policy;
  if (auto r = client_.Get(ctx, req.Key(), policy); !r) {
    log.Error(r.error(), "Unable to fetch MVInfrastructurePolicy");
    // Any failure but "not found" goes back for a retry; a failed read must not be taken for a
    // deleted policy, which would start the cleanup below.
    if (!IsNotFound(r.error())) return Err(r.error());
    // The policy object is gone at this point, so the cleanup has just the name from the request
    // to go by.
    if (auto c = publisher_.CleanupUnavailable(ctx, log, req.name); !c) return Err(c.error());
    return runtime::ReconcileResult{};
  }
  log = log.WithValues("uid", policy.metadata.uid);
  // The level is tested first so that the policy is not serialised when debug logging is off. A
  // policy that fails to serialise is logged as an empty object and the pass goes on.
  if (const log::Logger debug = log.V(1); debug.Enabled()) {
    auto text = policy.MarshalJSON();
    debug.Info("Requested MVInfrastructurePolicy", "object", log::ObjectJSON(text ? *text : std::string("{}")));
  }
  ReconcileTimer timer = TrackTime(log);

  const std::vector<std::string> orgs = meta::GetPublishedOrgs(policy.metadata);
  log.Info("Published orgs", "count", orgs.size());
  std::set<std::string> published;
  for (const std::string& org : orgs) {
    log.V(1).Info("Handling published org", "org", org);
    auto ns = publisher_.EnsureOrgNamespace(ctx, log, org);
    if (!ns) return Err(ns.error());
    // Holds namespaces, not organisation IDs, because Prune is given the places where a binding
    // may stay.
    published.insert(*ns);
    if (auto r = publisher_.EnsureBinding(ctx, log, *ns, policy.metadata.name, org); !r) return Err(r.error());
    if (auto r = updateLogBundlesStatusForSystem(ctx, log, org); !r) return Err(r.error());
  }

  // With no published organisation the loop does nothing and the keep-list is empty, so no
  // namespace is held back from pruning.
  auto in_use = publisher_.Prune(ctx, log, policy.metadata.name, published, {});
  if (!in_use) return Err(in_use.error());
  if (*in_use) return runtime::ReconcileResult{.requeue_after = BindingInUseRequeue()};
  return runtime::ReconcileResult{};
}

Result<void> MVInfrastructurePolicyReconciler::updateLogBundlesStatusForSystem(const Context& ctx,
                                                                              const log::Logger& log,
                                                                              const std::string& org_id) {
  v1::MVStorageLocation location;
  // Stays false when the location does not exist, which is a normal state and is written to the
  // status as such. Other read errors stop here, before a wrong "disabled" could be recorded.
  bool enabled = false;
  if (auto r = client_.Get(ctx, {"", std::string(kGlobalLogLocation)}, location); r) {
    enabled = LabelIs(location.metadata.labels, kLabelLocationUsage, kLocationUsageDBLogs);
  } else if (!IsNotFound(r.error())) {
    return Err(Wrap(r.error(), "unabled to get MVStorageLocation for global log bundles"));
  }

  v1::MVOrgConfig config;
  config.metadata.name = std::string(kOrgConfigName);
  config.metadata.namespace_ = system_namespace_;
  config.spec.solution_type = std::string(kBexarHubSolutionType);
  auto op = runtime::CreateOrUpdate(ctx, client_, config, [&]() -> Result<void> {
    const std::vector<std::string> shared = meta::GetPublishedOrgs(config.metadata);
    // Looked up inside the callback so that it works on the annotations config holds when
    // CreateOrUpdate runs it. An organisation already listed leaves the annotations alone, so
    // repeating the pass makes no change here.
    if (std::find(shared.begin(), shared.end(), org_id) == shared.end()) {
      config.metadata.annotations[std::string(kAnnotationTenantOrgID)] = org_id;
    }
    config.status.database_log_bundles = v1::DatabaseLogBundlesStatus{.global_location_enabled = enabled};
    return {};
  });
  if (!op) return Err(Wrap(op.error(), "failed to create or update MVOrgConfig for system"));
  // An unchanged configuration is not logged, as this runs once for each organisation on every
  // pass.
  if (*op != runtime::OperationResult::kNone) {
    log.Info("CreateOrUpdated MVOrgConfig for system", "name", config.metadata.name, "OperationResult",
             std::string(runtime::OperationResultName(*op)), "locationEnabled", enabled);
  }
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
