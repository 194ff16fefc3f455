/*
 * Publishes a storage location to the organisations named in its metadata and keeps the log bundle
 * flags in the MVOrgConfig objects in step with it. Reconcile first ensures a namespace and a
 * binding for each published organisation, then sets or releases that organisation's flag, and
 * finally prunes bindings that are no longer published. One flag serves all locations of an
 * organisation, so every release goes through releaseLocation, which looks for another location
 * that still justifies it. The location named by kGlobalLogLocation also drives a separate flag on
 * the configuration in the system namespace.
 */
#include "controllers/bxrcontrollers/mvstoragelocation_controller.h"

#include <set>
#include <utility>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "com/log/log.h"
#include "com/log/redact.h"
#include "controllers/track_time.h"
#include "kube/builtin/core.h"
#include "runtime/create_or_update.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;

namespace {

const meta::GroupVersionKind& BXRLocationGVK() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::databases::v1alpha1::kGroup),
                                        std::string(bxrapis::api::databases::v1alpha1::kVersion), "BackupLocation"};
  return k;
}

}  // namespace

// The provider label excludes a location by its mere presence, whatever its value, so one that
// carries both that label and the database log usage still yields false.
bool IsTenantLogLocation(const v1::MVStorageLocation& location) {
  const auto& labels = location.metadata.labels;
  return !labels.contains(std::string(v1::kLabelProviderLocation)) &&
         LabelIs(labels, kLabelLocationUsage, kLocationUsageDBLogs);
}

MVStorageLocationReconciler::MVStorageLocationReconciler(runtime::Client& client, std::string system_namespace)
    : client_(client),
      system_namespace_(std::move(system_namespace)),
      publisher_(client, gvkBackupLocationBinding(), BXRLocationGVK()),
      logger_(log::Log.WithName("controller").WithName("mvstoragelocation")) {}

Result<void> MVStorageLocationReconciler::SetupWithManager(runtime::Manager& mgr) {
  return SetupPublishingController(mgr, *this, std::make_unique<v1::MVStorageLocation>(), gvkBackupLocationBinding(),
                                   "mvstoragelocation", logger_);
}

// The first error ends the run, so organisations later in the list and the pruning step wait for
// another run. That run starts again from the first organisation, which is why each step has to
// tolerate being repeated.
Result<runtime::ReconcileResult> MVStorageLocationReconciler::Reconcile(const Context& ctx,
                                                                       const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  v1::MVStorageLocation location;
  if (auto r = client_.Get(ctx, req.Key(), location); !r) {
    // Only a confirmed absence leads to cleanup. Treating another read error the same way would
    // release the flags of a location that still exists.
    if (!IsNotFound(r.error())) return Err(r.error());
    log.Info("Unable to fetch MVStorageLocation, request not found");
    // A location gone from the BXR no longer holds the flags of the
    // organisations it was bound in.
    auto release = [&](const kube::Unstructured& binding) { return releaseBinding(ctx, log, binding, req.name); };
    // The name comes from the request because location was never filled on this path.
    if (auto c = publisher_.CleanupUnavailable(ctx, log, req.name, release); !c) return Err(c.error());
    return runtime::ReconcileResult{};
  }
  log = log.WithValues("uid", location.metadata.uid);
  if (const log::Logger debug = log.V(1); debug.Enabled()) {
    // Serialising is skipped unless debug logging is on, and a failure to serialise logs "{}"
    // instead of failing the reconcile.
    auto text = location.MarshalJSON();
    debug.Info("Requested MVStorageLocation", "object", log::ObjectJSON(text ? *text : std::string("{}")));
  }
  ReconcileTimer timer = TrackTime(log);
  const std::string& name = location.metadata.name;

  const std::vector<std::string> orgs = meta::GetPublishedOrgs(location.metadata);
  log.Info("Published orgs", "count", orgs.size());
  // Collects namespaces, not organisation IDs, for Prune. A failing organisation returns from the
  // loop, so Prune never works from a half-filled set.
  std::set<std::string> published;
  for (const std::string& org : orgs) {
    log.V(1).Info("Handling published org", "org", org);
    auto ns = publisher_.EnsureOrgNamespace(ctx, log, org);
    if (!ns) return Err(ns.error());
    published.insert(*ns);
    // The binding comes before the flag, so when it fails this run does not mark the organisation
    // as having a location.
    if (auto r = publisher_.EnsureBinding(ctx, log, *ns, name, org); !r) return Err(r.error());
    // A location relabelled away from log bundles no longer holds the
    // organisation's flag.
    auto r = IsTenantLogLocation(location) ? updateLogBundlesStatusForTenant(ctx, log, org, true)
                                           : releaseLocation(ctx, log, org, name);
    if (!r) return Err(r.error());
  }

  // The organisation's flag is released before the delete, also when the
  // BXR then refuses it.
  auto in_use = publisher_.Prune(ctx, log, name, published,
                                 [&](const kube::Unstructured& binding) { return releaseBinding(ctx, log, binding, name); });
  if (!in_use) return Err(in_use.error());

  // Only the usage label counts here; unlike in IsTenantLogLocation, the provider label is
  // ignored. This precedes the requeue below so that a binding still in use does not delay the
  // system flag.
  if (name == kGlobalLogLocation) {
    const bool enabled = LabelIs(location.metadata.labels, kLabelLocationUsage, kLocationUsageDBLogs);
    if (auto r = updateLogBundlesStatusForSystem(ctx, log, enabled); !r) return Err(r.error());
  }
  if (*in_use) return runtime::ReconcileResult{.requeue_after = BindingInUseRequeue()};
  return runtime::ReconcileResult{};
}

// The organisation ID is read from the annotation on the binding's namespace. An empty ID makes
// releaseLocation do nothing, while a namespace that cannot be read, even a missing one, is an
// error.
Result<void> MVStorageLocationReconciler::releaseBinding(const Context& ctx, const log::Logger& log,
                                                        const kube::Unstructured& binding, const std::string& location) {
  kube::builtin::Namespace ns;
  if (auto r = client_.Get(ctx, {"", binding.GetMetadata().namespace_}, ns); !r) return Err(r.error());
  return releaseLocation(ctx, log, Annotation(ns, meta::kAnnotationOrgID), location);
}

// Clears the flag only when no other location holds it. With locations a and b both published to
// one organisation as tenant log locations, releasing a finds b and leaves the flag true;
// releasing b after a is gone clears it.
Result<void> MVStorageLocationReconciler::releaseLocation(const Context& ctx, const log::Logger& log,
                                                         const std::string& org_id, const std::string& location) {
  if (org_id.empty()) return {};
  v1::MVOrgConfig stored;
  if (auto r = client_.Get(ctx, {meta::OrgNamespace(org_id), std::string(kOrgConfigName)}, stored); !r) {
    if (IsNotFound(r.error())) return {};
    return Err(r.error());
  }
  const auto& bundles = stored.status.database_log_bundles;
  // An absent status or flag counts as not allocated. Reconcile comes here on every run for
  // locations that are not tenant log locations, so this check spares them the listing and the
  // write.
  if (!bundles || !bundles->location_allocated.value_or(false)) return {};
  auto elsewhere = allocatedElsewhere(ctx, org_id, location);
  if (!elsewhere) return Err(elsewhere.error());
  if (*elsewhere) return {};
  return updateLogBundlesStatusForTenant(ctx, log, org_id, false);
}

// Judges by the labels and published organisations of the listed locations, not by existing
// bindings. The location being released is skipped by name, so it can't keep its own flag alive.
Result<bool> MVStorageLocationReconciler::allocatedElsewhere(const Context& ctx, const std::string& org_id,
                                                             const std::string& except) {
  v1::MVStorageLocationList list;
  if (auto r = client_.List(ctx, list); !r) return Err(r.error());
  const std::string ns = meta::OrgNamespace(org_id);
  for (const v1::MVStorageLocation& other : list.items.value_or(std::vector<v1::MVStorageLocation>{})) {
    if (other.metadata.name == except || !IsTenantLogLocation(other)) continue;
    for (const std::string& org : meta::GetPublishedOrgs(other.metadata)) {
      // Namespaces are compared instead of raw IDs, so IDs that map to the same namespace count as
      // the same organisation.
      if (meta::OrgNamespace(org) == ns) return true;
    }
  }
  return false;
}

// Setting the flag may create the configuration; clearing it needs one that already exists.
Result<void> MVStorageLocationReconciler::updateLogBundlesStatusForTenant(const Context& ctx, const log::Logger& log,
                                                                          const std::string& org_id, bool allocated) {
  if (org_id.empty()) return {};
  v1::MVOrgConfig config;
  config.metadata.name = std::string(kOrgConfigName);
  config.metadata.namespace_ = meta::OrgNamespace(org_id);
  config.metadata.annotations = {{std::string(meta::kAnnotationOrgID), org_id}};
  config.spec.solution_type = std::string(kBexarHubSolutionType);
  if (!allocated) {
    // A flag is never released by creating a configuration.
    v1::MVOrgConfig stored;
    // Serves only as an existence test, and the object read is discarded. releaseLocation has
    // already read the configuration, but it may have been deleted since.
    if (auto r = client_.Get(ctx, {config.metadata.namespace_, config.metadata.name}, stored); !r) {
      if (IsNotFound(r.error())) return {};
      return Err(r.error());
    }
  }
  // The callback captures config by reference, so it changes the same object that is passed to
  // CreateOrUpdate.
  auto op = runtime::CreateOrUpdate(ctx, client_, config, [&]() -> Result<void> {
    config.status.database_log_bundles = v1::DatabaseLogBundlesStatus{.location_allocated = allocated};
    return {};
  });
  if (!op) return Err(Wrap(op.error(), "failed to create or update MVOrgConfig"));
  // Runs that change nothing stay out of the log.
  if (*op != runtime::OperationResult::kNone) {
    log.Info("CreateOrUpdated MVOrgConfig for tenant org", "org", org_id, "OperationResult",
             std::string(runtime::OperationResultName(*op)), "locationAllocated", allocated);
  }
  return {};
}

// Updates the configuration it has just read and, unlike the tenant variant, never creates one.
Result<void> MVStorageLocationReconciler::updateLogBundlesStatusForSystem(const Context& ctx, const log::Logger& log,
                                                                          bool enabled) {
  v1::MVOrgConfig config;
  if (auto r = client_.Get(ctx, {system_namespace_, std::string(kOrgConfigName)}, config); !r) {
    // Enabled: retried until the policy controller has made the configuration.
    if (IsNotFound(r.error()) && !enabled) return {};
    return Err(r.error());
  }
  const auto& bundles = config.status.database_log_bundles;
  // An unset flag reads as false, so disabling a configuration that never had the flag matches the
  // current state and writes nothing.
  const bool current = bundles && bundles->global_location_enabled.value_or(false);
  if (current == enabled) return {};
  config.status.database_log_bundles = v1::DatabaseLogBundlesStatus{.global_location_enabled = enabled};
  if (auto r = client_.Update(ctx, config); !r) {
    return Err(Wrap(r.error(), "failed to update MVOrgConfig for system"));
  }
  log.Info("Updated MVOrgConfig for system", "name", config.metadata.name, "locationEnabled", enabled);
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
