/*
 * Reconciles an MVInstance with the cluster: it applies the objects named in the spec under the
 * instance's ownership, prunes those no longer named, and reports engine state in the status.
 * Reconcile fetches the instance into one local object, the steps edit that object, and
 * updateStatus sends the outcome at the end. Edits to the instance itself are registered with
 * writes_.Defer, so their failure may surface in a later step that writes something else. The main
 * resource goes last, because its annotation lists the additional kinds that the next pass prunes
 * by. A deletion timestamp turns the pass into a teardown that ends by dropping the finalizer.
 */
#include "controllers/legacycontrollers/mvinstance_controller.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "client/errors.h"
#include "client/rest_mapper.h"
#include "com/base64.h"
#include "com/utf8.h"
#include "com/log/redact.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/finders.h"
#include "controllers/legacycontrollers/instance_status.h"
#include "controllers/owner.h"
#include "controllers/rate_limiter.h"
#include "controllers/track_time.h"
#include "controllers/waits.h"
#include "kube/scheme.h"
#include "maravels/legacy/inflection.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"

namespace mv::controllers::legacycontrollers {
namespace {

using pellix::v1alpha1::kConditionReconcileSucceeded;
using pellix::v1alpha1::kMVInstanceFinalizer;
using pellix::v1alpha1::MVBackupSchedule;
using pellix::v1alpha1::MVBackupScheduleList;
using pellix::v1alpha1::MVInstance;
using resourcemanager::ChangeSetEntry;
using resourcemanager::ResourceManager;

// Changes the in-memory status, which updateStatus compares and stores later. Conditions are keyed
// by type, so a later call in the same pass replaces what an earlier one said.
void SetReconcileCondition(MVInstance& instance, std::string_view status, std::string_view reason,
                           std::string message) {
  meta::SetStatusCondition(instance.status.conditions,
                           meta::Condition{.type = std::string(kConditionReconcileSucceeded),
                                           .status = std::string(status),
                                           .reason = std::string(reason),
                                           .message = std::move(message)});
}

// Records the failure without ending the pass: the caller still has to return, and its return
// value decides whether the queue tries again.
void SetFailed(MVInstance& instance, std::string_view reason, const Error& err) {
  SetReconcileCondition(instance, meta::kConditionFalse, reason, err.Message());
}

// The cluster does not serve the main resource's kind (its operator went, or
// the cluster lost it): nothing vouches for the engine any more, so the
// instance is not Ready; it looks again, as the kind may come back.
runtime::ReconcileResult KindNotServed(const log::Logger& log, MVInstance& instance, const Error& err) {
  log.Info("A kind of the instance is not served, looking again later", "error", err.Message(), "after",
           std::to_string(kKindNotServedRequeue.count()) + "s");
  // Ready is overwritten here because conditions copied from the engine in an earlier pass may
  // still say True.
  meta::SetStatusCondition(instance.status.conditions,
                           meta::Condition{.type = std::string(pellix::v1alpha1::kConditionReady),
                                           .status = std::string(meta::kConditionFalse),
                                           .reason = "KindNotServed",
                                           .message = err.Message()});
  SetFailed(instance, pellix::v1alpha1::kReasonResourceError, err);
  // Returned as a success with a fixed delay, so the queue's error backoff does not apply to a
  // kind that may stay away for long.
  return runtime::ReconcileResult{.requeue_after = kKindNotServedRequeue};
}

// A kind's entry in the apply set: "plural[.group]".
std::string ApplySetEntry(const meta::GroupVersionResource& res) {
  // The resource "deployments" of group "apps" gives "deployments.apps", and "secrets" of the core
  // group gives plain "secrets". applySetKind splits the text back at the first dot, so the plural
  // must come first.
  return res.group.empty() ? res.resource : res.resource + "." + res.group;
}

// "Kind/namespace/name", the namespace and its "/" left out when empty.
std::string ObjectText(const kube::Unstructured& u) { return ResourceManager::ChangeSetEntry(u, "").subject; }

// Encodes the copy made by radactMVInstance, without Secrets among the additional resources and
// without the default user's password. If encoding fails, an empty object is logged instead.
log::Value InstanceValue(const MVInstance& instance) {
  auto text = radactMVInstance(instance).MarshalJSON();
  return log::ObjectJSON(text ? *text : std::string_view("{}"));
}

log::Value StatusValue(const MVInstance& instance) {
  // The status is placed in an otherwise empty instance so that the type's own encoder can be
  // used, and then the "status" member alone is taken out.
  MVInstance copy;
  copy.status = radactMVInstance(instance).status;
  auto value = copy.ToValue();
  if (!value || !value->contains("status")) return log::RawJson{"{}"};
  return log::RawJson{(*value)["status"].dump()};
}

// The main resource as the instance stores it (an empty object when absent).
kube::Unstructured MainResource(const MVInstance& instance) {
  return instance.spec.resource ? *instance.spec.resource : kube::Unstructured();
}

// The comparison takes whole objects, so each spec is put into an otherwise empty instance.
// Metadata and status are then equal on both sides and cannot affect the answer.
bool SpecsEqual(const pellix::v1alpha1::MVInstanceSpec& a, const pellix::v1alpha1::MVInstanceSpec& b) {
  MVInstance x, y;
  x.spec = a;
  y.spec = b;
  return runtime::SemanticDeepEqual(x, y);
}

// Same approach as SpecsEqual, with just the status filled in.
bool StatusesEqual(const pellix::v1alpha1::MVInstanceStatus& a, const pellix::v1alpha1::MVInstanceStatus& b) {
  MVInstance x, y;
  x.status = a;
  y.status = b;
  return runtime::SemanticDeepEqual(x, y);
}

}  // namespace

// Turns a Secret's base64 "data" into plain "stringData", all or nothing. For example, data
// {"a":"aGk=","b":"eW8="} with stringData {"b":"x"} becomes stringData {"a":"hi","b":"x"}. It
// returns false, with the Secret unchanged, when a value is not a string, does not decode, or is
// not valid UTF-8. Missing or null data counts as success.
bool DataAsStringData(nlohmann::json& secret) {
  auto data = secret.find("data");
  if (data == secret.end() || data->is_null()) return true;
  if (!data->is_object()) return false;
  // Decoded values are gathered apart from the Secret, so a bad value found halfway through leaves
  // nothing half converted.
  nlohmann::json text = nlohmann::json::object();
  for (const auto& [key, value] : data->items()) {
    if (!value.is_string()) return false;
    auto decoded = com::Base64Decode(value.get<std::string>());
    if (!decoded || !com::ValidUTF8(*decoded)) return false;
    text[key] = std::move(*decoded);
  }
  // operator[] inserts a null when stringData is missing. The next line turns that null, or a
  // value of another type, into an empty object that can take keys.
  nlohmann::json& string_data = secret["stringData"];
  if (!string_data.is_object()) string_data = nlohmann::json::object();
  // As the server merges them: a key of both is stringData's.
  for (auto& [key, value] : text.items()) {
    if (!string_data.contains(key)) string_data[key] = std::move(value);
  }
  secret.erase("data");
  return true;
}

// Removes Secret payloads from the annotation holding the last applied content. Returns whether
// the annotation changed, which tells stripSecrets if the instance needs an update.
bool StripLastAppliedSecrets(MVInstance& instance) {
  const std::string key(log::kLastAppliedAnnotation);
  if (!kube::HasAnnotation(instance, key)) return false;
  // The last argument turns exceptions off: text that is not JSON yields a discarded value,
  // checked next.
  nlohmann::json applied = nlohmann::json::parse(kube::Annotation(instance, key), nullptr, false);
  // Payloads cannot be picked out of text that does not parse, so the whole annotation goes.
  if (applied.is_discarded()) {
    instance.metadata.annotations.erase(key);
    return true;
  }
  if (!log::DropSecrets(applied)) return false;
  instance.metadata.annotations[key] = applied.dump();
  return true;
}

// Works on a copy, so the Secrets still to be applied stay in the caller's instance. Secrets are
// removed as whole entries here, whereas stripSecrets keeps the entry and drops its payload.
MVInstance radactMVInstance(const MVInstance& instance) {
  MVInstance copy = instance;
  std::erase_if(copy.spec.additional_resources, [](const kube::Unstructured& u) { return u.GetKind() == "Secret"; });
  if (copy.status.default_user) copy.status.default_user->password.clear();
  return copy;
}

// ordered_ is built from writes_, and common_ from ordered_ instead of the plain client. That
// chain is how work done through common_ meets the held-back instance updates. C++ initialises
// members in the order the class declares them, so the declarations must keep this sequence.
MVInstanceReconciler::MVInstanceReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                           const kube::Scheme& scheme, std::string system_namespace,
                                           pellix::v1alpha1::GrafanaConfig grafana_config)
    : writes_(client),
      ordered_(client, writes_),
      common_(ordered_, drivers, scheme, std::chrono::nanoseconds(0)),
      system_namespace_(std::move(system_namespace)),
      grafana_config_(std::move(grafana_config)),
      logger_(log::Log.WithName("controller").WithName("mvinstance")),
      drivers_(drivers) {}

std::unique_ptr<MVInstanceReconciler> NewMVInstanceReconciler(runtime::Client& client,
                                                              const maravels::core::Registry& drivers,
                                                              const kube::Scheme& scheme,
                                                              std::string_view system_namespace,
                                                              const pellix::v1alpha1::GrafanaConfig& grafana_config) {
  return std::make_unique<MVInstanceReconciler>(client, drivers, scheme, std::string(system_namespace), grafana_config);
}

Result<void> MVInstanceReconciler::SetupWithManager(runtime::Manager& mgr) {
  // Set before the controller is built, because the log constructor below captures a copy of
  // logger_.
  logger_ = mgr.GetLogger().WithName("mvinstance");
  runtime::ControllerOptions opts;
  // writes_ tracks the one instance given to Begin, and its Failure, Pending and WriteNow take no
  // instance. Two passes at once would mix their updates, so raising this number needs per-pass
  // state first.
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  opts.rate_limiter = ModerateRateLimiter();
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVInstance>())
                  .Named("mvinstance")
                  .WithOptions(std::move(opts))
                  .WithLogConstructor([base = logger_](const runtime::Request* req) {
                    return req != nullptr ? base.WithValues("request", req->String()) : base;
                  })
                  .Build(*this);
  if (!ctrl) return Err(ctrl.error());
  // The controller exists only after Build, and watchResourceForOwner needs it to add watches
  // while passes run. The kinds to watch are not known here, since they come from the instances.
  common_.SetController(*ctrl, &mgr.GetCache());
  // A restore hands the engine's main resource over just before it lifts
  // the instance's pause: the cache may not show the hand-over yet.
  common_.rm().SetLiveReader(mgr.GetAPIReader());
  common_.SetLiveReader(mgr.GetAPIReader());
  if (auto r = IndexServicesByController(Context::Background(), mgr.GetCache()); !r) return Err(r.error());
  // Switched after the index is registered, so the status collection does not look services up
  // through an index that does not exist.
  services_ = ServiceLookup::kOwnerIndex;
  return {};
}

// Runs one pass and then writes the status whatever the pass returned, so a condition set by a
// failing step is still stored. An error of the status write takes the place of the pass's own
// result, unless it says the instance is gone.
Result<runtime::ReconcileResult> MVInstanceReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  MVInstance instance;
  // Ties writes_ to this local object before it is filled. Later Defer and WriteNow calls name no
  // instance, so the steps must keep editing this object and not a copy of it.
  writes_.Begin(instance);
  if (auto r = common_.client().Get(ctx, req.Key(), instance); !r) {
    // Deleted since the event: nothing is left to do, and nothing went wrong.
    if (IsNotFound(r.error())) return runtime::ReconcileResult{};
    log.Error(r.error(), "Unable to fetch MVInstance");
    return Err(r.error());
  }
  // Comes before the deletion check, so a paused instance is not torn down either. Nothing is
  // requeued: lifting the pause changes the object, and that event starts the next pass.
  if (HasAnnotation(instance, kAnnotationPaused)) return runtime::ReconcileResult{};

  log = log.WithValues("uid", instance.metadata.uid, "solution type", instance.spec.solution_type);
  // Encoding the instance costs; only when the line is written.
  if (const log::Logger debug = log.V(1); debug.Enabled())
    debug.Info("Requested MVInstance", "object", InstanceValue(instance));
  ReconcileTimer timer = TrackTime(log);

  Result<runtime::ReconcileResult> result = reconcileInstance(ctx, log, instance);
  // Its held-back update found it gone: nothing is left to write, as at the
  // fetch, whatever the cache still shows of it.
  if (writes_.Failure() && IsNotFound(*writes_.Failure())) return runtime::ReconcileResult{};
  if (auto r = updateStatus(ctx, log, instance); !r) {
    // An instance that vanished during the pass has nothing to retry, so an error of the pass
    // itself is dropped along with this one.
    if (!IsNotFound(r.error())) return Err(r.error());
    if (!result) result = runtime::ReconcileResult{};
  }
  return result;
}

// Runs a step and checks whether a held-back update of the instance failed inside it. The step
// would have blamed its own work, for example with an "apply failed" condition on a resource that
// was never at fault. In that case the status goes back to what it was before the step, and the
// error of the held-back update is returned instead of the step's.
template <class F>
std::invoke_result_t<F&> MVInstanceReconciler::undoIfHeldBackFailed(MVInstance& instance, F&& step) {
  const pellix::v1alpha1::MVInstanceStatus before = instance.status;
  auto result = step();
  if (!writes_.Failure()) return result;
  instance.status = before;
  // Steps that return Step need a Failure carrying the retry flag, while the others return a plain
  // error. The branch is chosen at compile time because each return form is valid for just one
  // kind of result.
  if constexpr (std::is_same_v<decltype(result), Step>) {
    return std::unexpected(Failure{*writes_.Failure(), /*retry=*/true});
  } else {
    return Err(*writes_.Failure());
  }
}

Result<runtime::ReconcileResult> MVInstanceReconciler::reconcileInstance(const Context& ctx, const log::Logger& log,
                                                                         MVInstance& instance) {
  const runtime::ReconcileResult done{};
  // Checked before validation, so a spec that has become invalid cannot keep its instance from
  // being deleted.
  if (instance.metadata.deletion_timestamp) return reconcileDeleting(ctx, log, instance);
  const maravels::legacy::Solution* driver = acceptRequest(log, instance);
  // The reason is already in the conditions, and an unchanged spec would be refused again, so the
  // pass ends without an error or a requeue.
  if (driver == nullptr) return done;
  addFinalizer(log, instance);

  // The instance's own updates are held back while nothing else is written
  // (DeferredInstanceWrite): each step that writes may be the one they fail in.
  auto prov = undoIfHeldBackFailed(
      instance, [&] { return common_.checkProvisioning(ctx, log, instance.spec.solution_type, system_namespace_); });
  if (!prov) return provisioningFailed(instance, prov.error());

  kube::Unstructured current;
  // A filled Ending is the result to finish the pass with, and an empty one means carry on. When
  // the pass carries on, current holds either this instance's live main resource or the stored
  // one.
  if (Ending end = readMainResource(ctx, log, instance, *prov, current)) return *end;
  // These conditions describe the engine as read above, before this pass applies anything. The
  // flag is kept for after the sync, when success may be recorded.
  const bool reconciled = copyEngineConditions(log, *driver, instance, current);
  if (auto r = redactMVInstance(ctx, log, *driver, instance, current); !r) {
    return stepFailed(log, instance, r.error(), "Unable to redact MVInstance");
  }
  auto synced = undoIfHeldBackFailed(instance, [&] { return syncResources(ctx, log, *driver, instance, current); });
  if (!synced) return syncFailed(ctx, log, instance, synced.error());
  faults_.Cleared(log, instance.metadata.uid, "MVInstance is reconciled again");
  // Must follow syncResources: the payloads have to reach the cluster before they are taken out of
  // the spec.
  stripSecrets(instance);

  // When the engine itself reported this condition as not True, its report stays and is not
  // covered by a success.
  if (reconciled) SetReconcileCondition(instance, meta::kConditionTrue, pellix::v1alpha1::kReasonUpToDate, "");
  auto collected = undoIfHeldBackFailed(instance, [&] {
    return CollectInstanceStatus(ctx, common_.client(), *driver, grafana_config_.namespace_, instance, current,
                                 services_);
  });
  // An error here skips the version requeue and lets the queue retry. The conditions set so far
  // are still stored by Reconcile.
  if (!collected) return Err(collected.error());
  // Nothing announces when the engine knows its version: look again.
  if (collected->version_pending) return runtime::ReconcileResult{.requeue_after = kVersionPendingRequeue};
  return done;
}

Result<runtime::ReconcileResult> MVInstanceReconciler::reconcileDeleting(const Context& ctx, const log::Logger& log,
                                                                         MVInstance& instance) {
  // Both records are held per uid in this process and serve passes that sync the instance, which a
  // deleting one no longer does.
  faults_.Forget(instance.metadata.uid);
  refusals_.Forget(instance.metadata.uid);
  if (auto r = reconcileDelete(ctx, log, instance); !r) return Err(r.error());
  return runtime::ReconcileResult{};
}

// Returns the driver, or nullptr after recording why the request is refused. validateRequest has
// already rejected types without a driver, so the lookup at the end finds one.
const maravels::legacy::Solution* MVInstanceReconciler::acceptRequest(const log::Logger& log, MVInstance& instance) {
  if (auto r = validateRequest(instance); !r) {
    faults_.Failed(log, instance.metadata.uid, SpecText(instance), r.error(), "invalid request");
    return nullptr;
  }
  return maravels::legacy::Find(drivers_, instance.spec.solution_type);
}

void MVInstanceReconciler::addFinalizer(const log::Logger& log, MVInstance& instance) {
  // AddFinalizer returns false when the finalizer is already there, which keeps later passes from
  // registering an update for nothing. reconcileDelete does no cleanup on an instance that lacks
  // it.
  if (!runtime::AddFinalizer(instance, kMVInstanceFinalizer)) return;
  log.Info("Adding finalizer");
  // The text becomes the prefix of the error if this update fails in updateStatus without a status
  // change alongside it.
  writes_.Defer("failed to add finalizer");
}

Result<runtime::ReconcileResult> MVInstanceReconciler::provisioningFailed(MVInstance& instance, const Error& err) {
  // A provisioning error is a state to show the user, so it becomes a condition and the pass ends
  // normally. Other errors, such as a failed read, go back to the queue for a retry.
  if (AsProvisioningError(err) == nullptr) return Err(err);
  SetFailed(instance, kReasonProvisionSolution, err);
  return runtime::ReconcileResult{};
}

// Loads the live main resource into current and decides whether the pass may go on. Another
// owner's object ends the pass with a refusal. An unclaimed one lets it go on with the stored
// resource, and the instance's own one with the live object. An absent object or a failed read is
// left to createsMainResource.
Ending MVInstanceReconciler::readMainResource(const Context& ctx, const log::Logger& log, MVInstance& instance,
                                              const pellix::v1alpha1::MVProvisioning& prov,
                                              kube::Unstructured& current) {
  // Only one whose controller record names this instance is its own: the
  // name is shared by every owner of the namespace. The cache's absence is
  // not read again: the apply that follows creates what the cache does not
  // show, so another's object the cache has not seen yet is never taken.
  current = MainResource(instance);
  Result<eventhandler::Standing> read =
      eventhandler::ReadStanding(ctx, common_.client(), common_.live_reader(),
                                 {instance.metadata.namespace_, instance.metadata.name}, current, instance,
                                 /*confirm_absence=*/false);
  if (read && *read == eventhandler::Standing::kOther) return refuseForeignMainResource(ctx, log, instance, current);
  // The name is not held by another owner at this point, so a refusal that happens later counts as
  // new and is logged again.
  if (read) refusals_.Forget(instance.metadata.uid);
  if (read && *read == eventhandler::Standing::kUnclaimed) {
    // Not recorded as this instance's (an engine-made resource a restore has
    // yet to hand over, or one made by hand): nothing of it is taken, and
    // the apply says whose it is not.
    current = MainResource(instance);
  }
  if (read && *read != eventhandler::Standing::kAbsent) return std::nullopt;
  if (Ending end = createsMainResource(ctx, log, instance, prov, read)) return end;
  // The read worked on current in place, so it is set back to the stored resource for the steps
  // that follow.
  current = MainResource(instance);
  return std::nullopt;
}

// Decides what an absent main resource, or a failed read of it, means for the pass. An empty
// result lets the later apply create it. The configuration and the provisioning are checked before
// the read error, so a solution that is not installed yet is reported as such and not as a missing
// kind.
Ending MVInstanceReconciler::createsMainResource(const Context& ctx, const log::Logger& log, MVInstance& instance,
                                                 const pellix::v1alpha1::MVProvisioning& prov,
                                                 const Result<eventhandler::Standing>& read) {
  auto config = FindMVConfig(ctx, common_.client(), instance.spec.solution_type);
  if (!config) return Err(config.error());
  if (!*config) {
    log.Info("MVConfig not found, skip creating mvinstance");
    SetReconcileCondition(instance, meta::kConditionFalse, kReasonMVConfigNotFound, std::string(kMsgMVConfigNotFound));
    // Ends without a requeue, unlike the provisioning case below, which looks again after a fixed
    // delay.
    return runtime::ReconcileResult{};
  }
  const meta::Condition* installed =
      meta::FindStatusCondition(prov.status.conditions, pellix::v1alpha1::kConditionInstallSucceeded);
  // A condition that was never set counts as not installed, the same as one that is False or
  // Unknown.
  if (installed == nullptr || installed->status != meta::kConditionTrue) {
    log.Info("provisioning is not ready");
    SetReconcileCondition(instance, meta::kConditionFalse, kReasonProvisionSolution,
                          "provisioning of solution " + instance.spec.solution_type + " is not ready");
    return runtime::ReconcileResult{.requeue_after = kProvisioningRequeue};
  }
  // A kind that is not served gets its own conditions and a timed requeue. Other read errors go to
  // the queue as they are.
  if (!read && runtime::IsNoMatchError(read.error())) {
    return KindNotServed(log, instance, Wrapf("failed to get main resource: ", read.error()));
  }
  if (!read) return Err(Wrapf("failed to get main resource: ", read.error()));
  log.Info("Main resource is not found");
  return std::nullopt;
}

// Copies the engine's conditions into the status and returns whether the caller may record
// success. If the engine reports the reconcile condition as False, the result is false and
// reconcileInstance leaves that report in place. If the engine has no such condition, or its
// conditions cannot be read, the result is true.
bool MVInstanceReconciler::copyEngineConditions(const log::Logger& log, const maravels::legacy::Solution& driver,
                                                MVInstance& instance, const kube::Unstructured& current) {
  auto conds = driver.Conditions(current);
  if (!conds) {
    log.Error(conds.error(), "Unable to get conditions");
    return true;
  }
  const auto own = std::ranges::find(*conds, kConditionReconcileSucceeded, &meta::Condition::type);
  for (const meta::Condition& c : *conds) meta::SetStatusCondition(instance.status.conditions, c);
  return own == conds->end() || own->status == meta::kConditionTrue;
}

// Separates failures worth retrying from those that just a change can cure. The first kind is
// returned as an error for the queue, the second is logged through faults_ and ends the pass
// normally. The step has usually set the matching condition already, so none is set here.
Result<runtime::ReconcileResult> MVInstanceReconciler::stepFailed(const log::Logger& log, const MVInstance& instance,
                                                                  const Failure& failure, std::string_view what) {
  if (failure.retry) return Err(failure.error);
  faults_.Failed(log, instance.metadata.uid, SpecText(instance), failure.error, what);
  return runtime::ReconcileResult{};
}

// Sorts the errors of syncResources. The order of the checks matters, because a later one would
// also match errors that belong to an earlier one.
Result<runtime::ReconcileResult> MVInstanceReconciler::syncFailed(const Context& ctx, const log::Logger& log,
                                                                  MVInstance& instance, const Failure& failure) {
  // Must come first: a NotFound for the instance itself would otherwise be read below as a kind
  // the cluster does not serve.
  if (writes_.Failure()) return Err(failure.error);
  if (const auto* refused = failure.error.As<resourcemanager::AlreadyAssociated>()) {
    // Met by the create while the cache did not show it yet, or read from
    // the cache: one refusal either way.
    kube::Unstructured main = MainResource(instance);
    // The apply used the instance's name and namespace whatever the spec says, so the same are
    // filled in before the two texts, such as "Kind/ns/name", are compared.
    main.GetMetadata().name = instance.metadata.name;
    main.GetMetadata().namespace_ = instance.metadata.namespace_;
    if (refused->subject == ObjectText(main)) return refuseForeignMainResource(ctx, log, instance, main);
    // Looked at again with the queue's growing delays (the other's object
    // may go), without a "Reconciler error" on every retry.
    faults_.Failed(log, instance.metadata.uid, SpecText(instance) + "\n" + failure.error.Message(), failure.error,
                   "Resource is controlled by another object", "resource", refused->subject);
    return runtime::ReconcileResult{.requeue = true};
  }
  // Not found when applying into the instance's own namespace: the
  // resource itself is not served.
  if (runtime::IsNoMatchError(failure.error) || IsNotFound(failure.error)) {
    return KindNotServed(log, instance, failure.error);
  }
  return stepFailed(log, instance, failure, "Unable to sync resources");
}

// Removes Secret payloads from the spec once they have been applied, keeping the entries so that
// pruning still sees those Secrets as wanted. The annotation is stripped by a call on the left of
// the ||, so it runs even when the spec has already changed.
void MVInstanceReconciler::stripSecrets(MVInstance& instance) {
  bool stripped = false;
  for (kube::Unstructured& u : instance.spec.additional_resources) {
    if (u.GetKind() != "Secret") continue;
    auto& content = u.MutableContent();
    // The conversion runs on a copy, just to learn whether "data" is text that syncResources could
    // have turned into stringData. Data that does not convert, such as binary content, stays in
    // the spec.
    nlohmann::json probe = content;
    if (DataAsStringData(probe)) {
      if (auto it = content.find("data"); it != content.end() && !it->is_null()) {
        content.erase(it);
        stripped = true;
      }
    }
    if (auto it = content.find("stringData"); it != content.end() && !it->is_null()) {
      content.erase(it);
      stripped = true;
    }
  }
  // kubectl's copy of the instance as applied holds the same payload.
  stripped = StripLastAppliedSecrets(instance) || stripped;
  // Spec and annotation go out in one update. An instance already stripped registers none, so the
  // pass does not trigger itself through its own write.
  if (stripped) writes_.Defer("failed to remove secret");
}

Result<runtime::ReconcileResult> MVInstanceReconciler::refuseForeignMainResource(const Context& ctx,
                                                                                const log::Logger& log,
                                                                                MVInstance& instance,
                                                                                const kube::Unstructured& main) {
  const std::string message = ObjectText(main) + " is already associated with a different object";
  // Points into the instance's conditions and is valid only until the status is replaced below.
  const meta::Condition* had = meta::FindStatusCondition(instance.status.conditions, kConditionReconcileSucceeded);
  const bool noted = had != nullptr && had->status == meta::kConditionFalse &&
                     had->reason == pellix::v1alpha1::kReasonResourceError && had->message == message;
  // Once per refusal, not on every pass: the stored condition holds it
  // across a restart, this process's record across a pass whose status
  // write failed (a conflict, say) and left the condition unstored.
  const bool first = refusals_.Remember(instance.metadata.uid, message);
  // Remember ran above even when the condition was already stored, so after a restart this
  // process's record is filled without logging the refusal again.
  if (!noted && first) log.Info("Main resource is controlled by another object", "resource", ObjectText(main));
  // A copy is taken because replacing the status destroys the condition that had points to.
  std::optional<meta::Condition> kept;
  if (noted) kept = *had;
  // Nothing read of another's engine stays in this instance's status.
  instance.status = pellix::v1alpha1::MVInstanceStatus{};
  // The old condition is put back as it was, its transition time included. If the status held
  // nothing else, updateStatus then finds no change and writes nothing.
  if (kept) {
    instance.status.conditions.push_back(*kept);
  } else {
    SetReconcileCondition(instance, meta::kConditionFalse, pellix::v1alpha1::kReasonResourceError, message);
  }
  // Its changes, its deletion above all, come back to this name through the
  // watch of its kind; nothing else would bring the instance back.
  if (auto r = common_.watchResourceForOwner(ctx, log, main, MVInstance()); !r) {
    return Err(Wrapf("failed to watch resource: ", r.error()));
  }
  return runtime::ReconcileResult{};
}

// Sets the failing condition itself before returning the error, so acceptRequest has just the
// logging left to do.
Result<void> MVInstanceReconciler::validateRequest(MVInstance& instance) {
  const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, instance.spec.solution_type);
  if (driver == nullptr) {
    Error err = Error::New("solution type " + instance.spec.solution_type + " is not supported");
    SetFailed(instance, kReasonSolutionTypeNotSupported, err);
    return Err(err);
  }
  if (auto r = ValidateInstanceResources(instance.spec, *driver); !r) {
    SetFailed(instance, pellix::v1alpha1::kReasonResourceError, r.error());
    return r;
  }
  return {};
}

// Checks the spec against what the driver manages: the main resource must have exactly the
// driver's group, version and kind, and each kind must be allowed by the driver's ClusterRole. The
// first violation is returned and the rest are not looked at.
Result<void> ValidateInstanceResources(const pellix::v1alpha1::MVInstanceSpec& spec,
                                       const maravels::legacy::Solution& driver) {
  const meta::GroupVersionKind main = driver.MainGVK();
  // A missing resource becomes an empty object, whose kind cannot match the driver's, so the next
  // check refuses it.
  const kube::Unstructured resource = spec.resource ? *spec.resource : kube::Unstructured();
  if (resource.GroupVersionKind() != main) return Err("main resource is not " + main.String());
  const kube::builtin::ClusterRole& role = driver.ClusterRole();
  if (!maravels::legacy::RoleAllowsKind(role, main)) return Err("main resource " + main.String() + " is not allowed");
  if (auto r = driver.ValidateResource(resource); !r) return r;
  for (const kube::Unstructured& u : spec.additional_resources) {
    const meta::GroupVersionKind g = u.GroupVersionKind();
    // The group may be empty, since that is how the core group of Secrets and ConfigMaps is
    // written. Kind and version are required.
    if (g.kind.empty() || g.version.empty()) return Err("unrecognized additional resource " + g.String());
    // mutateResource recognises the main resource by this triple and gives it the instance's name,
    // so an additional one of the same kind would land on the main object.
    if (g == main) return Err("main resource " + g.String() + " can not be in additional");
    if (!maravels::legacy::RoleAllowsKind(role, g)) return Err("additional resource " + g.String() + " is not allowed");
  }
  return {};
}

MVInstanceReconciler::Step MVInstanceReconciler::redactMVInstance(const Context& /*ctx*/, const log::Logger& log,
                                                                  const maravels::legacy::Solution& driver,
                                                                  MVInstance& instance,
                                                                  const kube::Unstructured& current) {
  // Kept for the comparison at the end, so an update of the instance is registered just when the
  // driver really changed the spec.
  const pellix::v1alpha1::MVInstanceSpec before = instance.spec;
  if (!instance.spec.resource) instance.spec.resource.emplace();
  kube::Unstructured& desired = *instance.spec.resource;
  // A zero time means current has no creation time to offer, and then the value stored in the spec
  // is left alone.
  if (const Time created = current.GetMetadata().creation_timestamp; !created.IsZero()) {
    desired.GetMetadata().creation_timestamp = created;
  }
  if (auto r = driver.Redact(desired, current); !r) {
    Error err = Wrapf("failed to redact resource: ", r.error());
    SetFailed(instance, pellix::v1alpha1::kReasonResourceError, err);
    // Marked as not retriable, so stepFailed ends the pass instead of sending it back to the
    // queue.
    return std::unexpected(Failure{err, false});
  }
  if (!SpecsEqual(before, instance.spec)) {
    log.Info("Updating MVInstance, redact spec");
    writes_.Defer("failed to redact MVInstance");
  }
  return {};
}

// Prunes first, then applies the additional resources in spec order, and the main resource last.
// By then the kinds just applied are known and can be written into the main resource's annotation,
// where the next pass finds them.
MVInstanceReconciler::Step MVInstanceReconciler::syncResources(const Context& ctx, const log::Logger& log,
                                                               const maravels::legacy::Solution& driver,
                                                               MVInstance& instance,
                                                               const kube::Unstructured& current) {
  // Comes from the main resource as read at the start of the pass, so it names the kinds of the
  // previous apply and not those of the present spec.
  const std::string previous = kube::Annotation(current, kAnnotationAdditionalResources);
  if (auto r = pruneResources(ctx, log, driver, instance, previous); !r) {
    return std::unexpected(Failure{r.error(), true});
  }

  // A set removes duplicates and sorts: two Secrets and a ConfigMap give "configmaps,secrets"
  // whatever their order in the spec. The annotation therefore does not change when entries are
  // merely reordered.
  std::set<std::string> entries;
  // A copy: a step may update the instance, which replaces its spec.
  std::vector<kube::Unstructured> additional = instance.spec.additional_resources;
  for (kube::Unstructured& u : additional) {
    // The result is ignored on purpose: a Secret that cannot be converted is left unchanged and is
    // applied with its base64 data.
    if (u.GetKind() == "Secret") (void)DataAsStringData(u.MutableContent());
    if (auto r = syncResource(ctx, log, driver, instance, u, ""); !r) return r;
    const meta::GroupVersionKind gvk = u.GroupVersionKind();
    auto mapping = common_.client().rest_mapper().RESTMapping(ctx, gvk.GroupKind());
    if (!mapping) return std::unexpected(Failure{mapping.error(), true});
    entries.insert(ApplySetEntry(mapping->resource));
  }
  std::string apply_set;
  for (const std::string& e : entries) {
    if (!apply_set.empty()) apply_set += ",";
    apply_set += e;
  }

  // The pause covers the main resource alone, as the additional ones are already applied here. Its
  // annotation is not rewritten either and keeps the earlier list of kinds.
  if (HasAnnotation(instance, kAnnotationResourcePaused)) return {};
  return syncResource(ctx, log, driver, instance, MainResource(instance), apply_set);
}

// Takes one object through mutate, apply and watch, and sets a condition with its own reason at
// each failure. The main resource passes its list of kinds in apply_set, while additional ones
// pass an empty text that is not used.
MVInstanceReconciler::Step MVInstanceReconciler::syncResource(const Context& ctx, const log::Logger& log,
                                                              const maravels::legacy::Solution& driver,
                                                              MVInstance& instance, const kube::Unstructured& object,
                                                              std::string_view apply_set) {
  auto mutated = mutateResource(driver, instance, object, apply_set);
  if (!mutated) {
    Error err = Wrapf("failed to mutate resource: ", mutated.error());
    SetFailed(instance, pellix::v1alpha1::kReasonResourceError, err);
    return std::unexpected(Failure{err, false});
  }

  auto entry = common_.rm().Apply(ctx, *mutated, &instance);
  if (!entry) {
    Error err = Wrapf("failed to apply resource: ", entry.error());
    SetFailed(instance, kReasonApplyResource, err);
    // The retry decision looks at the error of the apply itself and not at the wrapped one, which
    // serves the condition and the log.
    return std::unexpected(Failure{err, errors::IsRetriableError(entry.error())});
  }
  if (entry->action != resourcemanager::kActionUnchanged)
    log.Info("Applied resource", "change set", ChangeSetText(*entry));

  // Without the watch, later changes to the object would not bring the instance back, so a failure
  // here is retried even though the apply succeeded.
  if (auto r = common_.watchResourceForOwner(ctx, log, *mutated, MVInstance()); !r) {
    Error err = Wrapf("failed to watch resource: ", r.error());
    SetFailed(instance, kReasonWatchResource, err);
    return std::unexpected(Failure{err, true});
  }
  return {};
}

// Builds the object to apply from the one in the spec without touching the spec. For an instance
// "db1" in namespace "team", the main resource becomes "team/db1" whatever name it had. An
// additional one keeps its name, or also gets "db1" if it has none.
Result<kube::Unstructured> MVInstanceReconciler::mutateResource(const maravels::legacy::Solution& driver,
                                                                const MVInstance& instance,
                                                                const kube::Unstructured& object,
                                                                std::string_view apply_set) const {
  // Taken before the name and namespace are filled in, so error messages show the object as the
  // spec has it.
  const std::string text = ObjectText(object);
  kube::Unstructured u = object;
  const bool main = u.GroupVersionKind() == driver.MainGVK();
  meta::ObjectMeta& md = u.GetMetadata();
  if (main || md.name.empty()) md.name = instance.metadata.name;
  // Replaces a namespace given in the spec: objects are created next to their instance, which an
  // owner reference to a namespaced owner requires.
  md.namespace_ = instance.metadata.namespace_;
  // pruneResources lists by this label, so an object without it would not be found for removal.
  md.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
  // Written even when the list is empty, so that removing the last additional resource also clears
  // the kinds recorded before.
  if (main) md.annotations[std::string(kAnnotationAdditionalResources)] = std::string(apply_set);
  if (auto r = eventhandler::SetControllerReference(instance, u, common_.scheme()); !r) {
    return Err(Wrapf(text + " set owner reference failed, error: ", r.error()));
  }
  // The driver comes last and therefore sees the final name, namespace and owner.
  if (auto r = driver.Mutate({instance.metadata.namespace_, instance.metadata.name}, u); !r) {
    return Err(Wrapf(text + " mutate failed, error: ", r.error()));
  }
  return u;
}

// Reverses ApplySetEntry and asks the mapper for the kind. "ingresses.networking.k8s.io" splits at
// the first dot into resource "ingresses" and group "networking.k8s.io". "secrets" has no dot, so
// all of it is the resource and the group stays empty.
Result<meta::GroupVersionKind> MVInstanceReconciler::applySetKind(const Context& ctx, std::string_view entry) {
  const size_t dot = entry.find('.');
  meta::GroupVersionResource partial;
  partial.resource = std::string(entry.substr(0, dot));
  if (dot != std::string_view::npos) partial.group = std::string(entry.substr(dot + 1));
  auto gvk = common_.client().rest_mapper().KindFor(ctx, partial);
  // The core group is asked for by name only: KindFor matches an empty
  // group against every group.
  if (gvk && gvk->group != partial.group) return Err(runtime::NewNoResourceMatchError(partial));
  return gvk;
}

// Used on deletion, when the latest spec may already have dropped objects that an earlier one
// created. It joins the kinds recorded on the main resource with those of the present spec and
// hands the list to pruneResources, which spares the objects still named. reconcileDelete removes
// those afterwards.
Result<void> MVInstanceReconciler::pruneEarlierContent(const Context& ctx, const log::Logger& log,
                                                       const maravels::legacy::Solution& driver,
                                                       MVInstance& instance) {
  // The kinds applied with the main resource, when it is this instance's
  // (its controller record says so: only the operator writes it), and the
  // kinds the latest content names.
  std::set<std::string> entries;
  kube::Unstructured main = MainResource(instance);
  // Without a main resource in the spec there is no annotation to read, and the kinds of the
  // additional resources are the whole list.
  if (!main.GetKind().empty()) {
    auto standing = eventhandler::ReadStanding(ctx, common_.client(), common_.live_reader(),
                                               {instance.metadata.namespace_, instance.metadata.name}, main, instance);
    // A main resource that is gone, or whose kind is not served, just means there is no record to
    // read. Other errors stop here, since going on could miss kinds that were recorded.
    if (!standing && !IsNotFound(standing.error()) && !runtime::IsNoMatchError(standing.error())) {
      return Err(Wrapf("failed to get main resource: ", standing.error()));
    }
    if (standing && *standing == eventhandler::Standing::kOwn) {
      std::string_view rest = kube::Annotation(main, kAnnotationAdditionalResources);
      while (!rest.empty()) {
        // For "configmaps,secrets" the first round stores "configmaps" and leaves "secrets". The
        // second finds no comma, stores "secrets" and empties rest, which ends the loop.
        const size_t comma = rest.find(',');
        entries.emplace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  for (const kube::Unstructured& u : instance.spec.additional_resources) {
    auto mapping = common_.client().rest_mapper().RESTMapping(ctx, u.GroupVersionKind().GroupKind());
    if (mapping) entries.insert(ApplySetEntry(mapping->resource));
  }
  std::string apply_set;
  // pruneResources treats an entry it cannot resolve as an error, which would hold up the
  // deletion, so such entries are sorted out beforehand.
  for (const std::string& e : entries) {
    // A kind the cluster no longer serves holds nothing to delete.
    if (!applySetKind(ctx, e)) continue;
    if (!apply_set.empty()) apply_set += ",";
    apply_set += e;
  }
  return pruneResources(ctx, log, driver, instance, apply_set);
}

// Goes through the recorded kinds and deletes this instance's objects that the spec no longer
// names. With "configmaps,secrets" recorded and just the ConfigMap "a" left in the spec, the
// ConfigMap "b" and the instance's Secrets are deleted while "a" stays.
Result<void> MVInstanceReconciler::pruneResources(const Context& ctx, const log::Logger& log,
                                                  const maravels::legacy::Solution& driver, MVInstance& instance,
                                                  std::string_view previous_apply_set) {
  // Nothing was recorded, as on a first pass. The loop below handles an entry before it looks for
  // the end, so it must not start on an empty text.
  if (previous_apply_set.empty()) return {};
  const std::string& ns = instance.metadata.namespace_;
  using Wanted = std::tuple<std::string, std::string, std::string>;  // group, kind, name
  // The version is left out, so moving an object to another version of its kind does not make it
  // look unwanted. A missing name is filled in as mutateResource does, or the object just applied
  // would be deleted.
  std::set<Wanted> wanted;
  for (const kube::Unstructured& u : instance.spec.additional_resources) {
    const meta::GroupVersionKind gvk = u.GroupVersionKind();
    wanted.emplace(gvk.group, gvk.kind, u.GetName().empty() ? instance.metadata.name : u.GetName());
  }
  const meta::GroupVersionKind main = driver.MainGVK();

  std::string_view rest = previous_apply_set;
  while (true) {
    const size_t comma = rest.find(',');
    auto gvk = applySetKind(ctx, rest.substr(0, comma));
    if (!gvk) {
      return Err(Wrapf("invalid group resource in \"" + std::string(kAnnotationAdditionalResources) + "\" annotation: ",
                       gvk.error()));
    }
    // The main kind is skipped even if the annotation names it, since pruning concerns additional
    // resources alone.
    if (!(gvk->group == main.group && gvk->kind == main.kind)) {
      kube::UnstructuredList list(meta::GroupVersionKind{gvk->group, gvk->version, gvk->kind + "List"});
      runtime::ListOptions opts;
      opts.namespace_ = ns;
      opts.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
      if (auto r = common_.client().List(ctx, list, opts); !r)
        return Err(Wrapf("failed to list resource: ", r.error()));
      for (kube::Unstructured& obj : list.items) {
        // Items of a list may come without their own kind, which deleting them by kind needs, so
        // it is filled in from the list.
        if (obj.GetKind().empty()) obj.SetGroupVersionKind(*gvk);
        // The label alone does not prove ownership, because the objects of other instances in the
        // namespace carry it too. The controller reference decides.
        if (!eventhandler::IsControlledBy(obj, instance) || eventhandler::HasNativeController(obj)) continue;
        if (wanted.contains(Wanted{gvk->group, gvk->kind, obj.GetName()}) && obj.GetNamespace() == ns) continue;
        auto deleted = common_.rm().Delete(ctx, obj, &instance, driver.DeletionPropagation());
        if (!deleted) {
          Error err = Wrapf("failed to delete additional resource: ", deleted.error());
          SetFailed(instance, kReasonDeleteResource, err);
          return Err(err);
        }
        log.Info("Requested deletion of additional resource", "change set", ChangeSetText(*deleted));
      }
    }
    // Tested after the entry is handled, so the last or only one is processed before the loop
    // ends.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return {};
}

// Sends the status and the held-back changes of the instance, or nothing when there are neither.
// The latest object is read for comparison, so a pass that changed nothing causes no write and no
// new event.
Result<void> MVInstanceReconciler::updateStatus(const Context& ctx, const log::Logger& log, MVInstance& instance) {
  // With a deletion timestamp and no finalizer left, the server removes the object on this write.
  // There is nothing to compare then, and changed stays true so that the write goes out.
  const bool deleted = instance.metadata.deletion_timestamp.has_value() && instance.metadata.finalizers.empty();
  // A held-back update of the instance and the status write are one request:
  // the status is compared with what that update stores.
  const bool held_back = writes_.Pending();
  bool changed = true;
  if (!deleted) {
    MVInstance latest;
    if (auto r = common_.client().Get(ctx, {instance.metadata.namespace_, instance.metadata.name}, latest); !r) {
      return Err(Wrapf("failed to get latest object when updating status: ", r.error()));
    }
    // With an update held back, the comparison is against the status that update would store and
    // not the one in the cluster. An unchanged status still goes on to the write when an update is
    // pending.
    changed = !StatusesEqual(held_back ? writes_.PendingStatus() : latest.status, instance.status);
    if (!changed && !held_back) return {};
  }
  // Names what the request was for: the status if it changed, otherwise the held-back update, for
  // example "failed to add finalizer: ".
  const std::string context = changed ? "failed to update status: " : writes_.PendingContext() + ": ";
  if (auto r = writes_.WriteNow(ctx); !r) return Err(Wrapf(context, r.error()));
  if (changed) log.Info("Updated MVInstance status", "deleted", deleted, "status", StatusValue(instance));
  return {};
}

// Tears down in order: backup schedules, objects of earlier specs, the main resource, then the
// additional ones. An error on the way leaves the finalizer in place, and the next pass starts
// again from the top, so each step must cope with work already done.
Result<void> MVInstanceReconciler::reconcileDelete(const Context& ctx, const log::Logger& log, MVInstance& instance) {
  // Either the cleanup has finished or the finalizer was never stored. An object held by some
  // other finalizer also ends up here on later passes.
  if (!runtime::ContainsFinalizer(instance, kMVInstanceFinalizer)) {
    log.Info("Deleting resource directly without a finalizer");
    return {};
  }
  // Deletion of the schedules is requested but not waited for; only a failed request stops the
  // teardown.
  if (auto r = deleteMVBackupSchedules(ctx, log, instance); !r) {
    Error err = Wrapf("failed to delete backup schedule: ", r.error());
    SetFailed(instance, kReasonDeleteResource, err);
    return Err(err);
  }

  // A type whose driver is gone (the type changed after validation) still
  // gets its resources removed, with the default propagation.
  const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, instance.spec.solution_type);
  const std::string propagation =
      driver != nullptr ? driver->DeletionPropagation() : std::string(maravels::legacy::kForeground);

  // A kind the cluster does not serve (any more) counts as deleted.
  auto remove = [&](const kube::Unstructured& u, std::string_view policy) {
    return common_.rm().Delete(ctx, u, &instance, policy);
  };

  // What earlier contents had made and the latest no longer names (an edit
  // just before the deletion) goes as a prune would have removed it, while
  // the main resource still tells its kinds.
  if (driver != nullptr) {
    if (auto r = pruneEarlierContent(ctx, log, *driver, instance); !r) {
      Error err = Wrapf("failed to delete additional resource: ", r.error());
      SetFailed(instance, kReasonDeleteResource, err);
      return Err(err);
    }
  }

  if (instance.spec.resource) {
    kube::Unstructured main = *instance.spec.resource;
    main.GetMetadata().name = instance.metadata.name;
    main.GetMetadata().namespace_ = instance.metadata.namespace_;
    auto entry = remove(main, propagation);
    if (!entry) {
      Error err = Wrapf("failed to delete main resource: ", entry.error());
      SetFailed(instance, kReasonDeleteResource, err);
      return Err(err);
    }
    // This action means the object still exists after the delete request. The error brings the
    // pass back through the queue, and the additional resources are not deleted until the main one
    // is gone.
    if (entry->action == resourcemanager::kActionConfigured) {
      return Err(StillExistsWhenDeleting(entry->subject));
    }
    log.Info("Deleted main resource", "change set", ChangeSetText(*entry));
  }

  // Collected instead of returned at once, so one pass requests deletion of all additional
  // resources. If several remain, the last one visited is named in the error.
  std::optional<std::string> remaining;
  // Runs against the order of creation: for [a, b, c] in the spec, c is deleted first and a last.
  for (auto it = instance.spec.additional_resources.rbegin(); it != instance.spec.additional_resources.rend(); ++it) {
    kube::Unstructured u = *it;
    if (u.GetName().empty()) u.GetMetadata().name = instance.metadata.name;
    u.GetMetadata().namespace_ = instance.metadata.namespace_;
    // Foreground propagation keeps an object visible until its blocking dependents are gone, so
    // the check below waits for them as well.
    auto entry = remove(u, runtime::kDeletePropagationForeground);
    if (!entry) {
      Error err = Wrapf("failed to delete additional resource: ", entry.error());
      SetFailed(instance, kReasonDeleteResource, err);
      return Err(err);
    }
    if (entry->action == resourcemanager::kActionConfigured) {
      remaining = entry->subject;
      log.Info("Deleting additional resource", "change set", ChangeSetText(*entry));
    }
  }
  if (remaining) return Err(StillExistsWhenDeleting(*remaining));

  log.Info("Removing finalizer");
  // Changes just the in-memory instance. updateStatus then sees the deletion timestamp without
  // finalizers and sends the write that lets the object go.
  runtime::RemoveFinalizer(instance, kMVInstanceFinalizer);
  return {};
}

Result<void> MVInstanceReconciler::deleteMVBackupSchedules(const Context& ctx, const log::Logger& log,
                                                           const MVInstance& instance) {
  MVBackupScheduleList list;
  // Lists without a namespace, because a schedule that refers to the instance by id may live in a
  // different one.
  if (auto r = common_.client().List(ctx, list); !r) return Err(Wrapf("failed to list mvbackupschedule: ", r.error()));
  for (const MVBackupSchedule& s : list.Items()) {
    const pellix::v1alpha1::IDRef& ref = s.spec.instance_ref;
    // A reference by name alone names the instance of that name in the
    // schedule's own namespace, never a same-named one elsewhere.
    const bool ours = ref.id.empty()
                          ? ref.name == instance.metadata.name && s.metadata.namespace_ == instance.metadata.namespace_
                          : ref.id == instance.metadata.uid;
    // The reference is its writer's content: another owner's schedule that
    // names this instance (refused by its controller) is not this
    // instance's to delete.
    if (!ours || !SameOwnerOrBothUnowned(s, instance) || s.metadata.deletion_timestamp) continue;
    log.Info("Deleting MVBackupschedule", "name", s.metadata.name);
    // A schedule that is already gone counts as deleted, so repeating the teardown does not fail
    // on it.
    if (auto r = common_.client().Delete(ctx, s); !r && !IsNotFound(r.error())) {
      return Err(Wrapf("failed to delete MVBackupschedule: ", r.error()));
    }
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
