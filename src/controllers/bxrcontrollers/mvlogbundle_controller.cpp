/*
 * Turns each MVLogBundle request into one LogBundle of the same name and namespace, and copies
 * that object's progress and log secret back into the request's status. Reconcile hands
 * RunProviderPass two steps: reconcileLogBundle checks the request and its target, then creates,
 * compares or deletes the LogBundle, and collectStatus reads it back. The steps share the request
 * object, whose conditions, labels and finalizer carry the outcome from one pass to the next. An
 * existing LogBundle is compared but not changed. SetupWithManager has to run before reconciling,
 * as it supplies the live reader used in the ownership check.
 */
#include "controllers/bxrcontrollers/mvlogbundle_controller.h"

#include <set>
#include <utility>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/enqueue_owner.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/finders.h"
#include "controllers/labels.h"
#include "controllers/owner.h"
#include "controllers/provider_pass.h"
#include "controllers/updates.h"
#include "kube/builtin/core.h"
#include "kube/unstructured.h"
#include "maravels/bxr/solution.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
namespace obs = bxrapis::api::observability::v1alpha1;
using v1::MVLogBundle;

namespace {

constexpr std::string_view kReasonUpdateResource = "UpdateResource";
constexpr std::string_view kReasonNotEnabled = "NotEnabled";
constexpr std::string_view kReasonCreateResource = "CreateResource";
constexpr std::string_view kMessageNotAuthorized = "unable to access the target instance";

// The annotations a new LogBundle carries over from its request.
constexpr std::string_view kCopiedAnnotations[] = {meta::kAnnotationEntityOwnerID, meta::kAnnotationEntityOwnerName,
                                                   meta::kAnnotationOrgID, meta::kAnnotationOrgName};

// Sets one condition type only, so the conditions that collectStatus copies from the LogBundle
// remain beside it.
void SetReconcile(MVLogBundle& bundle, std::string_view status, std::string_view reason, std::string message = "") {
  meta::SetStatusCondition(bundle.status.conditions,
                           meta::Condition{.type = std::string(v1::kConditionMVReconcileSucceeded),
                                           .status = std::string(status),
                                           .reason = std::string(reason),
                                           .message = std::move(message)});
}

// Only records the failure. Whether the caller sees an error is decided separately: returning Err
// after this passes it on, returning an empty result leaves the condition as the sole trace.
void SetFailed(MVLogBundle& bundle, std::string_view reason, std::string message) {
  SetReconcile(bundle, meta::kConditionFalse, reason, std::move(message));
}

// An absent label and an empty one both yield an empty string; a caller that needs to tell them
// apart passes `present`.
std::string Label(const kube::Object& obj, std::string_view key, bool* present = nullptr) {
  const auto& l = obj.GetMetadata().labels;
  auto it = l.find(std::string(key));
  if (present != nullptr) *present = it != l.end();
  return it == l.end() ? "" : it->second;
}

// Built once on first use and kept for the life of the process, so the returned reference stays
// valid.
const meta::GroupVersionKind& BindingListGVK() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::databases::v1alpha1::kGroup),
                                        std::string(bxrapis::api::databases::v1alpha1::kVersion),
                                        "BackupLocationBindingList"};
  return k;
}

// A LogBundle named like `bundle`, with its type set so that change records
// and reads know the kind.
obs::LogBundle NamedLogBundle(const MVLogBundle& bundle) {
  obs::LogBundle lb;
  lb.type_meta.api_version = obs::GroupVersion.String();
  lb.type_meta.kind = "LogBundle";
  lb.metadata.name = bundle.metadata.name;
  lb.metadata.namespace_ = bundle.metadata.namespace_;
  return lb;
}

}  // namespace

// Works on a copy, so the caller's bundle keeps its data. Only the secret's contents are emptied;
// its resource version remains, which still shows which revision was copied.
MVLogBundle redactMVLogBundle(const MVLogBundle& bundle) {
  MVLogBundle copy = bundle;
  if (copy.status.log_secret) copy.status.log_secret->data.clear();
  return copy;
}

// The logger set here serves until SetupWithManager replaces it with one derived from the
// manager's.
MVLogBundleReconciler::MVLogBundleReconciler(runtime::Client& client, const maravels::core::Registry& drivers, const kube::Scheme& scheme)
    : client_(client),
      drivers_(drivers),
      scheme_(scheme),
      rm_(client, std::string(resourcemanager::kFieldManager), std::chrono::nanoseconds(0)),
      logger_(log::Log.WithName("controller").WithName("mvlogbundle")) {}

std::unique_ptr<MVLogBundleReconciler> NewMVLogBundleReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                                                const kube::Scheme& scheme) {
  return std::make_unique<MVLogBundleReconciler>(client, drivers, scheme);
}

Result<void> MVLogBundleReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvlogbundle");
  // reconcileLogBundle passes this reader to ReadStanding, and it is assigned nowhere else in the
  // reconciler's methods.
  live_reader_ = &mgr.GetAPIReader();
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // Maps a LogBundle event to the MVLogBundle that is its controller; other owner references do
  // not count. createLogBundle sets that reference, and the wait in reconcileDelete relies on
  // these events.
  auto owner = std::make_shared<eventhandler::EnqueueRequestForOwner>(eventhandler::EnqueueRequestForOwner::Options{
      .owner_type = std::make_unique<MVLogBundle>(), .is_controller = true, .namespaced = true});
  return runtime::ControllerManagedBy(mgr)
      .For(std::make_unique<MVLogBundle>())
      .Watches(std::make_unique<obs::LogBundle>(NamedLogBundle(MVLogBundle{})), owner)
      .Named("mvlogbundle")
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        // The request may be null, in which case there is no name to add and the base logger is
        // used.
        return req != nullptr ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

Result<runtime::ReconcileResult> MVLogBundleReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  // The callbacks capture ctx and this by reference or pointer, so they are valid only while this
  // call runs. Redaction is given twice: once for the logged object, once for the update's record,
  // where it replaces the object passed in.
  return RunProviderPass<MVLogBundle>(
      ctx, req, client_, logger_,
      {.kind = "MVLogBundle",
       .redact_log = redactMVLogBundle,
       .reconcile = [&](const log::Logger& log, MVLogBundle& bundle) { return reconcileLogBundle(ctx, log, bundle); },
       .collect_status = [&](MVLogBundle& bundle) { return collectStatus(ctx, bundle); },
       .update = {.kind = "MVLogBundle", .redact = [](MVLogBundle& b) { b = redactMVLogBundle(b); }}});
}

// The order of the checks matters. Deletion comes first, so a request with an unsupported solution
// type or a refused target can still be deleted. Validation comes before the driver lookups, which
// dereference their result without a check. The finalizer and the LogBundle come only after the
// target has been accepted.
Result<void> MVLogBundleReconciler::reconcileLogBundle(const Context& ctx, const log::Logger& log, MVLogBundle& bundle) {
  if (bundle.metadata.deletion_timestamp) return reconcileDelete(ctx, log, bundle);
  if (auto r = validateRequest(bundle); !r) {
    // validateRequest has already set the condition. The error is reported here and not returned,
    // since the same spec would fail again.
    faults_.Failed(log, bundle.metadata.uid, SpecText(bundle), r.error(), "Invalid request");
    return {};
  }
  // Set by an earlier refusal. While the label is there the target is not looked at again, even if
  // a matching instance appears later.
  if (bundle.metadata.labels.contains(std::string(v1::kLabelTargetDeleted))) return {};

  auto target = FindMVInstanceNN(ctx, client_, bundle.metadata.namespace_, bundle.spec.target_ref.name);
  if (!target) return Err(target.error());
  // A refusal ends as success and is lasting: the condition gives the reason, and the label makes
  // later passes stop at the check above.
  auto refuse = [&](std::string message) -> Result<void> {
    SetFailed(bundle, kReasonNotAuthorized, std::move(message));
    bundle.metadata.labels[std::string(v1::kLabelTargetDeleted)] = "";
    return {};
  };
  // The null test has to come first, as the other two dereference the target. A missing target, a
  // different or unknown owner and a different solution type share one message, so the status does
  // not tell which applied.
  if (!*target || !SameKnownOwner(bundle, **target) || (*target)->spec.solution_type != bundle.spec.solution_type) {
    return refuse(std::string(kMessageNotAuthorized));
  }
  // The BXR collects the logs of the cluster of the target's name: only the
  // one whose controller record names the target instance is its.
  const maravels::bxr::Solution& driver = *maravels::bxr::Find(drivers_, bundle.spec.solution_type);
  // Only kind, namespace and name are filled in; they identify the cluster for ReadStanding and
  // for the subject in the message.
  kube::Unstructured cluster(driver.MainGVK());
  cluster.GetMetadata().namespace_ = bundle.metadata.namespace_;
  cluster.GetMetadata().name = bundle.spec.target_ref.name;
  auto standing = eventhandler::ReadStanding(ctx, client_, live_reader_,
                                             {bundle.metadata.namespace_, bundle.spec.target_ref.name}, cluster,
                                             **target);
  if (!standing) return Err(Wrapf("failed to get the target's cluster: ", standing.error()));
  if (*standing != eventhandler::Standing::kOwn) {
    const std::string subject = resourcemanager::ResourceManager::ChangeSetEntry(cluster, "").subject;
    // Once: the label set here ends the request's passes.
    log.Info("The target's cluster is not its own, refusing", "cluster", subject);
    // For an absent cluster the message reads "unable to access the target instance, its cluster",
    // then the subject, then "is not there"; any other standing but own ends in "is not its own".
    return refuse(std::string(kMessageNotAuthorized) + ", its cluster " + subject +
                  (*standing == eventhandler::Standing::kAbsent ? " is not there" : " is not its own"));
  }
  // reconcileDelete removes the LogBundle only for requests that carry this finalizer, so it is
  // added before one is created.
  if (runtime::AddFinalizer(bundle, v1::kMVLogBundleFinalizer)) log.Info("Adding finalizer");

  auto existing = getExistingLogBundle(ctx, bundle);
  if (!existing) {
    Error err = Wrapf("failed to get LogBundle: ", existing.error());
    SetFailed(bundle, v1::kReasonResourceError, err.Message());
    return Err(err);
  }
  if (*existing) {
    const obs::LogBundleSpec& have = (*existing)->spec;
    const auto& want = bundle.spec;
    // A period missing on either side counts as equal, so a request without one accepts whatever
    // the LogBundle has. Two set but different periods are a mismatch. The target is compared by
    // name only.
    const bool retention = !have.retention_period || !want.retention_period || *have.retention_period == *want.retention_period;
    const bool target_same = !have.target_ref || have.target_ref->name == want.target_ref.name;
    if (retention && target_same) {
      SetReconcile(bundle, meta::kConditionTrue, v1::kReasonUpToDate);
    } else {
      // A mismatch is reported, not repaired: the LogBundle stays as it was created, and no error
      // is returned.
      SetFailed(bundle, kReasonUpdateResource, "unable to update log bundle");
    }
    return {};
  }
  log.Info("LogBundle is not found, creating");
  return createLogBundle(ctx, log, bundle);
}

// Success guarantees that looking up the driver for this solution type gives a non-null result,
// which reconcileLogBundle and createLogBundle rely on.
Result<void> MVLogBundleReconciler::validateRequest(MVLogBundle& bundle) const {
  if (maravels::bxr::Find(drivers_, bundle.spec.solution_type) != nullptr) return {};
  Error err = Error::New("solution type " + bundle.spec.solution_type + " is not supported");
  SetFailed(bundle, kReasonSolutionTypeNotSupported, err.Message());
  return Err(err);
}

// Has three outcomes: an empty optional when nothing has the name, the object when this request is
// its controller, and an error otherwise. An object of the same name under another controller is
// thus a conflict, never taken over or reported as absent.
Result<std::optional<obs::LogBundle>> MVLogBundleReconciler::getExistingLogBundle(const Context& ctx,
                                                                                  const MVLogBundle& bundle) const {
  obs::LogBundle lb = NamedLogBundle(bundle);
  if (auto r = client_.Get(ctx, {bundle.metadata.namespace_, bundle.metadata.name}, lb); !r) {
    if (IsNotFound(r.error())) return std::optional<obs::LogBundle>{};
    return Err(Wrapf("failed to get LogBundle: ", r.error()));
  }
  if (!eventhandler::IsControlledBy(lb, bundle)) return Err(NewResourceOwnerConflict());
  return std::optional<obs::LogBundle>(std::move(lb));
}

// Gathers the names of locations for database logs, then looks for a binding of the same name in
// the request's namespace. Say location "a" has the usage label and "b" has it along with the
// provider label: `global` becomes true through "b", and a binding named "a" sets `tenant` to "a".
// A binding named "b" changes nothing.
Result<MVLogBundleReconciler::Location> MVLogBundleReconciler::findLocation(const Context& ctx,
                                                                            const MVLogBundle& bundle) const {
  v1::MVStorageLocationList locations;
  if (auto r = client_.List(ctx, locations); !r) return Err(r.error());
  Location found;
  std::set<std::string> tenant;
  for (const auto& l : locations.items.value_or(std::vector<v1::MVStorageLocation>{})) {
    if (Label(l, v1::kLabelLocationUsage) != v1::kLocationUsageDBLogs) continue;
    bool provider = false;
    Label(l, v1::kLabelProviderLocation, &provider);
    // The provider label counts by its presence; its value is not read.
    if (provider) {
      found.global = true;
    } else {
      tenant.insert(l.metadata.name);
    }
  }
  kube::UnstructuredList bindings(BindingListGVK());
  runtime::ListOptions opts;
  opts.namespace_ = bundle.metadata.namespace_;
  if (auto r = client_.List(ctx, bindings, opts); !r) return Err(r.error());
  for (const auto& b : bindings.items) {
    if (tenant.contains(b.GetName())) found.tenant = b.GetName();  // the last one in list order wins
  }
  return found;
}

Result<void> MVLogBundleReconciler::createLogBundle(const Context& ctx, const log::Logger& log, MVLogBundle& bundle) {
  auto location = findLocation(ctx, bundle);
  if (!location) return Err(location.error());
  // Needs one of the two kinds of location. Finding neither is recorded as a state of the setup,
  // not returned as an error.
  if (!location->global && location->tenant.empty()) {
    SetFailed(bundle, kReasonNotEnabled, "Database log bundles is not enabled");
    return {};
  }
  log.Info("found storage location", "globalLocation", location->global, "tenantLocation", location->tenant);

  const maravels::bxr::Solution& driver = *maravels::bxr::Find(drivers_, bundle.spec.solution_type);
  obs::LogBundle lb = NamedLogBundle(bundle);
  lb.metadata.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
  for (std::string_view key : kCopiedAnnotations) lb.metadata.annotations[std::string(key)] = Annotation(bundle, key);
  lb.spec.retention_period = bundle.spec.retention_period;
  // The kind comes from the driver, so the LogBundle points at the cluster that was checked in
  // reconcileLogBundle, not at the MVInstance.
  lb.spec.target_ref = bxrapis::api::common::ObjectReference{.kind = driver.MainGVK().kind,
                                                             .name = bundle.spec.target_ref.name};
  // Without this reference getExistingLogBundle would report the new object as a conflict on the
  // next pass, and its events would not lead back to the request.
  if (auto r = eventhandler::SetControllerReference(bundle, lb, scheme_); !r) {
    return Err(Wrapf("set owner reference failed, error: ", r.error()));
  }
  // A tenant location wins; the global one is the BXR's default, named by
  // leaving the annotation out.
  if (!location->tenant.empty()) lb.metadata.annotations[std::string(kAnnotationStorageLocation)] = location->tenant;

  if (auto r = client_.Create(ctx, lb); !r) {
    SetFailed(bundle, kReasonCreateResource, r.error().Message());
    // Both kinds of failure are recorded, but only a retriable one is returned to the caller.
    if (errors::IsRetriableError(r.error())) return Err(r.error());
    return {};
  }
  SetReconcile(bundle, meta::kConditionTrue, v1::kReasonUpToDate);
  return {};
}

// Runs in two stages over several passes: the delete is sent and the finalizer kept while the
// LogBundle is still going, and a later pass that finds nothing left to delete removes the
// finalizer, letting the request go.
Result<void> MVLogBundleReconciler::reconcileDelete(const Context& ctx, const log::Logger& log, MVLogBundle& bundle) {
  if (!runtime::ContainsFinalizer(bundle, v1::kMVLogBundleFinalizer)) {
    log.Info("Deleting resource directly without a finalizer");
    return {};
  }
  // Foreground propagation keeps the LogBundle in place until its blocking dependents are gone, so
  // the finalizer is held for that time too.
  auto entry = rm_.DeleteObject(ctx, NamedLogBundle(bundle), &bundle, runtime::kDeletePropagationForeground);
  if (!entry) {
    Error err = Wrapf("failed to delete LogBundle: ", entry.error());
    SetFailed(bundle, kReasonDeleteResource, err.Message());
    return Err(err);
  }
  // Sent just now, or already under way: the LogBundle's own events bring
  // the request back until it is gone.
  if (entry->action == resourcemanager::kActionConfigured) return {};
  log.Info("Deleted LogBundle");
  log.Info("Removing finalizer");
  runtime::RemoveFinalizer(bundle, v1::kMVLogBundleFinalizer);
  return {};
}

// Copies from the LogBundle into the request. When the LogBundle is absent or belongs to another
// controller, the status stays as it was and the call succeeds.
Result<void> MVLogBundleReconciler::collectStatus(const Context& ctx, MVLogBundle& bundle) const {
  auto existing = getExistingLogBundle(ctx, bundle);
  if (!existing) {
    if (isResourceOwnerConflictError(existing.error())) return {};
    return Err(existing.error());
  }
  if (!*existing) return {};
  const obs::LogBundleStatus& have = (*existing)->status;
  v1::MVLogBundleStatus& status = bundle.status;
  status.collection_started_at = have.collection_started_at;
  status.collection_completed_at = have.collection_completed_at;
  status.expires_at = have.expires_at;
  // Merged by type, so conditions the LogBundle no longer lists remain, as does the reconcile
  // condition set earlier in the pass unless the LogBundle reports the same type.
  for (const meta::Condition& c : have.conditions) meta::SetStatusCondition(status.conditions, c);
  // Without a reference the earlier secret copy is kept, not cleared.
  if (!have.log_secret_ref) return {};
  const std::string& name = have.log_secret_ref->name;
  kube::builtin::Secret secret;
  if (auto r = client_.Get(ctx, {(*existing)->metadata.namespace_, name}, secret); !r) {
    if (IsNotFound(r.error())) return {};  // the last copy stays
    return Err(Wrapf("failed to get secret " + name + ": ", r.error()));
  }
  // Built aside and moved in whole, so keys that have left the secret do not linger in the status.
  v1::SecretStatus copied{.resource_version = secret.metadata.resource_version};
  for (auto& [k, v] : secret.data) copied.data[k] = std::move(v);
  status.log_secret = std::move(copied);
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
