/*
 * Brings a database instance to the BXR as a main cluster object plus additional resources.
 * Reconcile hands its steps to RunProviderPass; reconcileInstance runs them in order: deletion,
 * validation, ownership of the existing cluster, restore rights, redaction, apply, prune, record,
 * notifications. Failures leave by two ways: a returned error is tried again, while one that a
 * retry would not cure is put in a condition and in faults_ and the pass ends as a success. The
 * controller reference set by mutateResource ties the parts together: the watches, the ownership
 * checks and the pruning depend on it.
 */
#include "controllers/bxrcontrollers/mvinstance_controller.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "client/errors.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/enqueue_owner.h"
#include "controllers/bxrcontrollers/mvarchivedcluster_controller.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/finders.h"
#include "controllers/labels.h"
#include "controllers/provider_pass.h"
#include "controllers/rate_limiter.h"
#include "controllers/updates.h"
#include "kube/builtin/core.h"
#include "kube/scheme.h"
#include "maravels/legacy/inflection.h"
#include "notification/recipients.h"
#include "notification/users_cache.h"
#include "runtime/builder.h"
#include "runtime/finalizer.h"
#include "runtime/handler.h"
#include "runtime/source.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
using v1::MVInstance;
using resourcemanager::ChangeSetEntry;
using resourcemanager::ResourceManager;

namespace {

// Changes the instance in memory and sends nothing to the API server.
void SetCondition(MVInstance& instance, std::string_view type, std::string_view status, std::string_view reason,
                  std::string message = "") {
  meta::SetStatusCondition(instance.status.conditions, meta::Condition{.type = std::string(type),
                                                                       .status = std::string(status),
                                                                       .reason = std::string(reason),
                                                                       .message = std::move(message)});
}

void SetReconcile(MVInstance& instance, std::string_view status, std::string_view reason, std::string message = "") {
  SetCondition(instance, v1::kConditionReconcileSucceeded, status, reason, std::move(message));
}

// The full error text, wrapping included, becomes the condition's message, so whatever an error
// says here is visible to readers of the instance.
void SetFailed(MVInstance& instance, std::string_view reason, const Error& err) {
  SetReconcile(instance, meta::kConditionFalse, reason, err.Message());
}

// "Kind/namespace/name", the namespace part left out when empty.
std::string ObjectText(const kube::Unstructured& u) { return ResourceManager::ChangeSetEntry(u, "").subject; }

// An absent resource comes back as an empty object, which validateResources then turns away
// because its kind differs from the driver's main kind.
kube::Unstructured MainResource(const MVInstance& instance) {
  return instance.spec.resource ? *instance.spec.resource : kube::Unstructured();
}

// The instance's main object as it is read: the driver's main kind under
// the instance's namespace and name.
kube::Unstructured MainResourceNamed(const MVInstance& instance, const maravels::bxr::Solution& driver) {
  kube::Unstructured u(driver.MainGVK());
  u.GetMetadata().namespace_ = instance.metadata.namespace_;
  u.GetMetadata().name = instance.metadata.name;
  return u;
}

// The key alone counts: the label is refused even with an empty value.
Result<void> RefuseReservedLabel(const kube::Unstructured& u) {
  if (u.GetMetadata().labels.contains(std::string(kLabelOverrideWorkloadNamespace))) {
    return Err("label " + std::string(kLabelOverrideWorkloadNamespace) + " is reserved");
  }
  return {};
}

const meta::GroupVersionKind& DatabaseConfigGVK() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::databases::v1alpha1::kGroup),
                                        std::string(bxrapis::api::databases::v1alpha1::kVersion), "DatabaseConfig"};
  return k;
}

}  // namespace

// The message is needed twice, as the error's text and inside the payload, hence the copy before
// the move. The payload is what isResourceOwnerConflictError looks for, so the wording can change
// without breaking the quiet requeue.
Error NewResourceOwnerConflict(std::string message) {
  std::string text = message;
  return Error::WithPayload(std::move(text), ResourceOwnerConflict{std::move(message)});
}

bool isResourceOwnerConflictError(const Error& err) { return err.As<ResourceOwnerConflict>() != nullptr; }

// Looks for owner_id in a comma-separated list, comparing whole entries exactly. With "a,b" and
// owner "b", the first entry "a" fails, start moves to 2, and the rest "b" matches. Blanks are not
// trimmed, so "a, b" does not admit "b". A system owner passes whatever the list holds.
bool validUserAccess(std::string_view users, std::string_view owner_id, bool system_owner) {
  if (system_owner) return true;
  // An empty list or a trailing comma yields an empty entry, which an empty owner would match;
  // this refuses it beforehand.
  if (owner_id.empty()) return false;
  size_t start = 0;
  // The bound includes users.size() because start lands there after a trailing comma; substr
  // accepts that position and gives an empty entry, and the missing comma then ends the loop.
  while (start <= users.size()) {
    const size_t comma = users.find(',', start);
    const std::string_view entry = users.substr(start, comma == std::string_view::npos ? users.npos : comma - start);
    if (entry == owner_id) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Works in place and clears just the password and the secrets' data; the default user and the
// secret entries themselves stay in the status.
void redactMVInstanceStatusNoCopy(v1::MVInstanceStatus& status) {
  if (status.default_user) status.default_user->password.clear();
  for (auto& s : status.secrets) s.data.clear();
}

// Gives a copy for logging and leaves the instance untouched, as the pass still needs the payload
// to apply it. Additional resources of kind Secret are dropped whole rather than emptied.
MVInstance redactMVInstance(const MVInstance& instance) {
  MVInstance copy = instance;
  std::erase_if(copy.spec.additional_resources, [](const kube::Unstructured& u) { return u.GetKind() == "Secret"; });
  redactMVInstanceStatusNoCopy(copy.status);
  return copy;
}

MVInstanceReconciler::MVInstanceReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                           const kube::Scheme& scheme, std::string system_namespace)
    : client_(client),
      drivers_(drivers),
      scheme_(scheme),
      rm_(client, std::string(resourcemanager::kFieldManager), std::chrono::nanoseconds(0)),
      system_namespace_(std::move(system_namespace)),
      logger_(log::Log.WithName("controller").WithName("mvinstance")) {}

std::unique_ptr<MVInstanceReconciler> NewMVInstanceReconciler(runtime::Client& client,
                                                              const maravels::core::Registry& drivers,
                                                              const kube::Scheme& scheme,
                                                              std::string_view system_namespace) {
  return std::make_unique<MVInstanceReconciler>(client, drivers, scheme, std::string(system_namespace));
}

// Besides registering the watches, this fills the pointers that other methods test for null:
// live_reader_ for the restore checks, controller_ and cache_ for watchArchives. Until it has run,
// those methods do without live reads and late watches.
Result<void> MVInstanceReconciler::SetupWithManager(runtime::Manager& mgr) {
  // Replaced before the builder below, whose log constructor takes a copy of the logger.
  logger_ = mgr.GetLogger().WithName("mvinstance");
  live_reader_ = &mgr.GetAPIReader();
  rm_.SetLiveReader(mgr.GetAPIReader());
  runtime::ControllerOptions opts;
  // One worker at a time: archive_watches_ is changed during passes without a lock in this code,
  // so raising the number would call for one.
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  opts.rate_limiter = ModerateRateLimiter();
  // Makes a new handler for each watch. It maps an event on an object to the MVInstance that
  // controls it; an owner reference that is not the controller's does not wake the instance.
  auto owner = [] {
    return std::make_shared<eventhandler::EnqueueRequestForOwner>(eventhandler::EnqueueRequestForOwner::Options{
        .owner_type = std::make_unique<MVInstance>(), .is_controller = true, .namespaced = true});
  };
  const std::string group(bxrapis::api::databases::v1alpha1::kGroup);
  const std::string version(bxrapis::api::databases::v1alpha1::kVersion);
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVInstance>())
                  .Watches(std::make_unique<kube::Unstructured>(meta::GroupVersionKind{group, version, "PostgresCluster"}),
                           owner())
                  .Watches(std::make_unique<kube::Unstructured>(meta::GroupVersionKind{group, version, "MySQLCluster"}),
                           owner())
                  .Watches(std::make_unique<kube::Unstructured>(DatabaseConfigGVK()), owner())
                  .Watches(std::make_unique<kube::builtin::Secret>(), owner())
                  .Named("mvinstance")
                  .WithOptions(std::move(opts))
                  .WithLogConstructor([base = logger_](const runtime::Request* req) {
                    // There is no request for messages about the controller as a whole, so the
                    // plain logger serves them.
                    return req != nullptr ? base.WithValues("request", req->String()) : base;
                  })
                  .Build(*this);
  if (!ctrl) return Err(ctrl.error());
  // Set only once the build succeeded, so watchArchives does nothing with a controller that failed
  // to start up.
  controller_ = *ctrl;
  cache_ = &mgr.GetCache();
  return {};
}

void MVInstanceReconciler::watchArchives(const log::Logger& log, const meta::GroupVersionKind& gvk) {
  // The insert both tests and marks the kind: the first call for a kind goes on, later ones find
  // it there and return, so a kind is not watched twice.
  if (controller_ == nullptr || cache_ == nullptr || !archive_watches_.insert(gvk.String()).second) return;
  // Named as the instance: a deletion waiting for the BXR's record of its
  // archive goes on when the record comes, not at the next back-off, which
  // after a few waits is minutes away. Set up at the first archive met, as
  // a BXR may serve no archive kind at all.
  auto source = runtime::Kind(*cache_, std::make_unique<kube::Unstructured>(gvk),
                              std::make_shared<runtime::EnqueueRequestForObject>());
  if (auto r = controller_->Watch(source); !r) {
    // Takes the mark back so that the next call for this kind tries again. The failure is not
    // passed on, because the watch just speeds up a deletion that its retries carry on anyway.
    archive_watches_.erase(gvk.String());
    log.Info("Unable to watch the archived clusters, the deletion looks again at its retries", "gvk", gvk.String(),
             "error", r.error().Message());
    return;
  }
  log.Info("Setup new watch", "gvk", gvk.String());
}

// Answers false when there is no users cache or no owner, which gives no extra rights. The empty
// owner is turned away before the comparison, since it would equal a system ID that is itself
// empty.
bool MVInstanceReconciler::isSystemOwner(std::string_view owner_id) const {
  const notification::UsersCache* cache = notification::GlobalUserCache();
  if (owner_id.empty() || cache == nullptr) return false;
  return owner_id == cache->SystemUserID() || owner_id == cache->SystemOrgID();
}

Result<runtime::ReconcileResult> MVInstanceReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  return RunProviderPass<MVInstance>(
      ctx, req, client_, logger_,
      {.kind = "MVInstance",
       .gone =
           [&] {
             // Drops the deletion state kept under the request's name, so that a later instance of
             // the same namespace and name does not inherit it.
             deleting_.erase(req.String());
             archive_waits_.End(req.String());
           },
       .skip = [](const log::Logger&, const MVInstance& instance) { return kube::HasAnnotation(instance, kAnnotationPaused); },
       .redact_log = redactMVInstance,
       .reconcile = [&](const log::Logger& log, MVInstance& instance) { return reconcileInstance(ctx, log, instance); },
       .collect_status =
           [&](MVInstance& instance) {
             // With an unknown solution type there is no driver to collect with; the result stays
             // a success, and validateRequest is the one to report the type.
             Result<void> collected;
             if (const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, instance.spec.solution_type)) {
               collected = collectStatus(ctx, instance, *driver);
             }
             // Comes after collectStatus so that it overrides the ready condition gathered from
             // the cluster, and is set even if collecting failed.
             if (instance.metadata.deletion_timestamp) {
               // The BXR's last word on a cluster being deleted may still be "ready".
               SetCondition(instance, v1::kConditionReady, meta::kConditionFalse, kReasonDeleting,
                            "cluster " + req.String() + " is being deleted");
             }
             return collected;
           },
       .update = {.kind = "MVInstance", .redact = [](MVInstance& i) { redactMVInstanceStatusNoCopy(i.status); }},
       // Looked at again with the queue's growing delays, as an error would
       // be, without a "Reconciler error" on every retry: the conflict is
       // logged where it is met, once per content.
       .requeue_quietly = isResourceOwnerConflictError});
}

// Works on the instance in memory, adding conditions, a finalizer and annotations as it goes. An
// early return of success means that the reason is already in faults_ or the conditions, and that
// a retry of the same content is not asked for.
Result<void> MVInstanceReconciler::reconcileInstance(const Context& ctx, const log::Logger& log, MVInstance& instance) {
  if (!instance.metadata.deletion_timestamp) {
    auto begun = deletionBegun(ctx, instance);
    if (!begun) return Err(begun.error());
    if (*begun) {
      // Its cluster is gone: applied again it would start empty, while the
      // archive keeps the data. The deletion goes on, and the timestamp the
      // content lost is written back with the instance.
      log.Info("Deletion goes on: the instance lost its deletion timestamp after its cluster was deleted");
      // Setting the timestamp sends the instance into the deletion branch right below, within this
      // same pass.
      instance.metadata.deletion_timestamp = Time::Now();
    }
  }
  if (instance.metadata.deletion_timestamp) {
    // The faults are remembered under the UID and concern applying the spec, which a deleted
    // instance no longer does.
    faults_.Forget(instance.metadata.uid);
    if (auto r = reconcileDelete(ctx, log, instance); !r) return r;
    SetReconcile(instance, meta::kConditionTrue, kReasonDeleting);
    return {};
  }
  // validateRequest has set the failed condition itself, so what is left is to log the fault and
  // end the pass without a retry.
  if (auto r = validateRequest(instance); !r) {
    faults_.Failed(log, instance.metadata.uid, SpecText(instance), r.error(), "Invalid request");
    return {};
  }
  // Cannot be null here, because validateRequest returns an error for a solution type without a
  // driver.
  const maravels::bxr::Solution& driver = *maravels::bxr::Find(drivers_, instance.spec.solution_type);

  // Three outcomes: an error, an empty optional when there is no cluster yet, or the cluster when
  // this instance controls it. The later steps use the empty case to tell a first creation from an
  // update.
  auto main = getExistingMainResource(ctx, instance, driver);
  if (!main) {
    SetFailed(instance, v1::kReasonResourceError, main.error());
    if (isResourceOwnerConflictError(main.error())) {
      return ownerConflict(log, instance, main.error(), ObjectText(MainResourceNamed(instance, driver)));
    }
    return Err(main.error());
  }
  if (!*main) log.Info("Main resource is not found");

  // Done before the finalizer and before anything is applied, so a refused restore creates no
  // object in this pass.
  if (auto r = validateRestorePermissions(ctx, instance, driver, *main); !r) {
    faults_.Failed(log, instance.metadata.uid, SpecText(instance), r.error(), "NotAuthorized");
    SetFailed(instance, kReasonNotAuthorized, r.error());
    return {};
  }
  if (runtime::AddFinalizer(instance, v1::kMVInstanceFinalizer)) log.Info("Adding finalizer");

  // Has to precede syncResources, which applies spec.resource in the form the driver leaves it
  // here.
  if (auto r = redactInstance(instance, driver, *main); !r) {
    faults_.Failed(log, instance.metadata.uid, SpecText(instance), r.error(), "Unable to redact MVInstance");
    return {};
  }
  // A failure ends in one of three ways: an object held by another owner is requeued quietly, a
  // retriable error is returned, and the rest is logged as a fault and waits for a change.
  if (auto r = syncResources(ctx, log, instance, driver, main->has_value()); !r) {
    if (const auto* refused = r.error().error.As<resourcemanager::AlreadyAssociated>()) {
      return ownerConflict(log, instance, r.error().error, refused->subject);
    }
    if (r.error().retry) return Err(r.error().error);
    faults_.Failed(log, instance.metadata.uid, SpecText(instance), r.error().error, "Unable to sync resources");
    return {};
  }
  // Reached only after each resource was applied, so an earlier fault is declared over no sooner
  // than that.
  faults_.Cleared(log, instance.metadata.uid, "MVInstance is reconciled again");
  auto recorded = recordApplied(log, instance);
  if (!recorded) return Err(recorded.error());
  if (!*recorded) return {};

  // A notification failure gets its own condition and does not hold the instance back: the cluster
  // has been applied, so the reconcile condition still becomes up to date.
  if (auto r = notification::ProcessNotifications(ctx, instance, client_, system_namespace_); !r) {
    SetCondition(instance, v1::kConditionNotificationsStatus, meta::kConditionFalse, kReasonUpdateEmailError,
                 r.error().Message());
  } else {
    SetCondition(instance, v1::kConditionNotificationsStatus, meta::kConditionTrue, kReasonConfigApplied);
  }
  SetReconcile(instance, meta::kConditionTrue, v1::kReasonUpToDate);
  return {};
}

Result<void> MVInstanceReconciler::ownerConflict(const log::Logger& log, const MVInstance& instance, const Error& err,
                                                 const std::string& object) {
  // Every retry meets it again until the other object goes, and a tenant's
  // namesake or an object left by an instance gone would fill the error log.
  faults_.Failed(log, instance.metadata.uid, SpecText(instance) + "\n" + object, err,
                 "Resource is not controlled by this instance", "resource", object);
  // The error from the resource manager is of another type. It is rebuilt as a
  // ResourceOwnerConflict here, or requeue_quietly would not recognise it and each retry would be
  // reported as a reconcile error.
  return Err(isResourceOwnerConflictError(err) ? err : NewResourceOwnerConflict(err.Message()));
}

// Sets the failed condition for either cause, and a success guarantees the caller that a driver
// exists for the solution type.
Result<void> MVInstanceReconciler::validateRequest(MVInstance& instance) const {
  const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, instance.spec.solution_type);
  if (driver == nullptr) {
    Error err = Error::New("solution type " + instance.spec.solution_type + " is not supported");
    SetFailed(instance, kReasonSolutionTypeNotSupported, err);
    return Err(err);
  }
  if (auto r = validateResources(instance, *driver); !r) {
    SetFailed(instance, v1::kReasonResourceError, r.error());
    return r;
  }
  return {};
}

// Admits an object by two tests: its kind fits its place, main or additional, and the driver's
// ClusterRole allows that kind. The first object that fails ends the check, and its message names
// the kind.
Result<void> MVInstanceReconciler::validateResources(const MVInstance& instance,
                                                     const maravels::bxr::Solution& driver) const {
  const meta::GroupVersionKind main = driver.MainGVK();
  const kube::Unstructured resource = MainResource(instance);
  if (resource.GroupVersionKind() != main) return Err("main resource is not " + main.String());
  const kube::builtin::ClusterRole& role = driver.ClusterRole();
  if (!maravels::legacy::RoleAllowsKind(role, main)) return Err("main resource " + main.String() + " is not allowed");
  if (auto r = RefuseReservedLabel(resource); !r) return r;
  for (const kube::Unstructured& u : instance.spec.additional_resources) {
    const meta::GroupVersionKind g = u.GroupVersionKind();
    // An empty group is let through, since core kinds such as Secret have none.
    if (g.kind.empty() || g.version.empty()) return Err("unrecognized additional resource " + g.String());
    // mutateResource knows the main object by its kind and gives it the instance's name; a second
    // object of that kind would be renamed to match and would overwrite the cluster.
    if (g == main) return Err("main resource " + g.String() + " can not be in additional");
    if (!maravels::legacy::RoleAllowsKind(role, g)) return Err("additional resource " + g.String() + " is not allowed");
    if (auto r = RefuseReservedLabel(u); !r) return r;
  }
  return {};
}

Result<std::optional<kube::Unstructured>> MVInstanceReconciler::getExistingMainResource(
    const Context& ctx, const MVInstance& instance, const maravels::bxr::Solution& driver) const {
  kube::Unstructured main(driver.MainGVK());
  if (auto r = client_.Get(ctx, {instance.metadata.namespace_, instance.metadata.name}, main); !r) {
    if (IsNotFound(r.error())) return std::optional<kube::Unstructured>{};
    return Err(Wrapf("failed to get main resource: ", r.error()));
  }
  // A cluster of this name under another controller is a conflict and must not be reported as
  // absent, or the pass would go on to apply over it.
  if (!eventhandler::IsControlledBy(main, instance)) return Err(NewResourceOwnerConflict());
  return std::optional<kube::Unstructured>(std::move(main));
}

// Decides whether the instance's owner may read the data of the cluster that the spec names as its
// source. The archive of that name is tried first, then the live instance; access has to be listed
// in the full-control annotation of the entity that really controls the source.
Result<void> MVInstanceReconciler::validateRestorePermissions(const Context& ctx, const MVInstance& instance,
                                                              const maravels::bxr::Solution& driver,
                                                              const std::optional<kube::Unstructured>& main) const {
  const std::string requested = driver.BasedOnClusterName(MainResource(instance)).value_or("");
  if (requested.empty()) return {};
  // A restore that produced its cluster is not checked again, unless the
  // request now names another source: that one was never granted.
  if (main) {
    const std::string granted = driver.BasedOnClusterName(*main).value_or("");
    // For example, a cluster restored from "a" passes while the spec still says "a"; once the spec
    // says "b", the checks below run for "b".
    if (!granted.empty() && granted == requested) return {};
  }
  const std::string owner_id = Annotation(instance, meta::kAnnotationEntityOwnerID);
  const bool system = isSystemOwner(owner_id);
  const std::string& ns = instance.metadata.namespace_;

  // The BXR restores from its archived cluster of the requested name when
  // there is one, else from the cluster. Any owner of the namespace may name
  // an entity after either: the access granted on an entity counts only for
  // the object whose controller record names it. The archive's record goes
  // by that record's UID alone, so it is found also under the name of its
  // instance's own that it took where the requested name was another's.
  kube::Unstructured archived = EmptyArchivedCluster(driver, ns, requested);
  Result<void> got = client_.Get(ctx, {ns, requested}, archived);
  // A refusal lasts: the cache may not have seen the archive or its
  // hand-over yet.
  if (live_reader_ != nullptr && (got ? !eventhandler::GetControllerOf(archived) : IsNotFound(got.error()))) {
    // Emptied again because the cached read may have filled it.
    archived = EmptyArchivedCluster(driver, ns, requested);
    got = live_reader_->Get(ctx, {ns, requested}, archived);
  }
  // "Not found" and "no such kind" both mean that there is no archive to restore from, so the
  // check moves on to the live instance. Other errors leave the question open and must not be read
  // that way.
  if (!got && !IsNotFound(got.error()) && !runtime::IsNoMatchError(got.error())) {
    return Err(Wrapf("failed to get the restore source: ", got.error()));
  }
  // Once an archive of the requested name exists it alone decides. Refused here, the request does
  // not fall through to the instance of that name, as the restore would take the archive's data.
  if (got) {
    const std::optional<meta::OwnerReference> record = eventhandler::GetControllerOf(archived);
    auto archive = FindMVArchivedClusterID(ctx, client_, ns, record ? record->uid : "");
    if (!archive) return Err(archive.error());
    if (!*archive) return Err("unable to restore from an archive (" + requested + "), its archived cluster is not its own");
    if (!validUserAccess(Annotation(**archive, kAnnotationFullControlUsers), owner_id, system)) {
      return Err("unable to restore from an archive (" + requested +
                 "). please check if you have full control access to the archive");
    }
    return {};
  }
  auto source = FindMVInstanceNN(ctx, client_, ns, requested);
  if (!source) return Err(source.error());
  if (!*source) {
    return Err("unable to restore from resource (" + requested +
               "). please check if you have full control access to the resource");
  }
  if (!validUserAccess(Annotation(**source, kAnnotationFullControlUsers), owner_id, system)) {
    return Err("unable to restore from an instance (" + requested +
               "). please check if you have full control access to the instance");
  }
  // Access to the instance is not enough: the cluster of that name must also be its own. Otherwise
  // someone could gain access to a foreign cluster by naming an instance after it.
  kube::Unstructured cluster(driver.MainGVK());
  auto standing = eventhandler::ReadStanding(ctx, client_, live_reader_, {ns, requested}, cluster, **source);
  if (!standing) return Err(Wrapf("failed to get the restore source: ", standing.error()));
  if (*standing != eventhandler::Standing::kOwn) {
    return Err("unable to restore from an instance (" + requested + "), its cluster is not its own");
  }
  return {};
}

Result<void> MVInstanceReconciler::redactInstance(MVInstance& instance, const maravels::bxr::Solution& driver,
                                                  const std::optional<kube::Unstructured>& main) const {
  // Without an existing cluster there is nothing to compare the desired object with, so the first
  // creation is applied as requested.
  if (!main) return {};
  if (!instance.spec.resource) instance.spec.resource.emplace();
  kube::Unstructured& desired = *instance.spec.resource;
  // Carries the cluster's creation time into the desired object; a zero time is skipped so that it
  // does not replace a value already there.
  if (const Time created = main->GetMetadata().creation_timestamp; !created.IsZero()) {
    desired.GetMetadata().creation_timestamp = created;
  }
  if (auto r = driver.Redact(desired, *main); !r) {
    SetFailed(instance, kReasonRedactInstanceError, r.error());
    return r;
  }
  return {};
}

// Applies the additional resources before the main one, so the Secrets and configurations a
// cluster may refer to exist when it arrives. The first failure stops the sequence, and the
// cluster is then not applied.
MVInstanceReconciler::Step MVInstanceReconciler::syncResources(const Context& ctx, const log::Logger& log,
                                                               MVInstance& instance,
                                                               const maravels::bxr::Solution& driver,
                                                               bool main_existed) {
  // A copy, because the loop passes the instance on as mutable and must not depend on the list
  // staying unchanged.
  const std::vector<kube::Unstructured> additional = instance.spec.additional_resources;
  for (const kube::Unstructured& u : additional) {
    if (auto r = syncResource(ctx, log, instance, driver, u); !r) return r;
  }
  if (auto r = syncResource(ctx, log, instance, driver, MainResource(instance)); !r) return r;
  // Pruning waits for a pass that began with the cluster in place; on the creating pass it is left
  // out.
  if (!main_existed) return {};
  // A prune failure is marked for retry whatever its cause, unlike the apply failures, which are
  // judged one by one.
  if (auto r = pruneResources(ctx, log, instance); !r) return std::unexpected(Failure{r.error(), true});
  return {};
}

MVInstanceReconciler::Step MVInstanceReconciler::syncResource(const Context& ctx, const log::Logger& log,
                                                              MVInstance& instance,
                                                              const maravels::bxr::Solution& driver,
                                                              const kube::Unstructured& object) {
  auto mutated = mutateResource(instance, driver, object);
  if (!mutated) {
    Error err = Wrapf("failed to mutate resource: ", mutated.error());
    SetFailed(instance, v1::kReasonResourceError, err);
    // Marked as not worth a retry: the same instance would give the same failure.
    return std::unexpected(Failure{err, false});
  }
  auto entry = rm_.Apply(ctx, *mutated, &instance);
  if (!entry) {
    Error err = Wrapf("failed to apply resource: ", entry.error());
    SetFailed(instance, kReasonApplyResource, err);
    // The retry question is put to the error as the resource manager returned it, while the caller
    // receives the wrapped one.
    return std::unexpected(Failure{err, errors::IsRetriableError(entry.error())});
  }
  if (entry->action != resourcemanager::kActionUnchanged) {
    log.Info("Applied resource", "change set", ChangeSetText(*entry));
  }
  return {};
}

// Gives the object as it will be applied and leaves the one in the spec unchanged, so the
// rewritten name, label and owner do not leak into the stored instance.
Result<kube::Unstructured> MVInstanceReconciler::mutateResource(const MVInstance& instance,
                                                                const maravels::bxr::Solution& driver,
                                                                const kube::Unstructured& object) const {
  kube::Unstructured u = object;
  const bool main = u.GroupVersionKind() == driver.MainGVK();
  meta::ObjectMeta& md = u.GetMetadata();
  // For an instance "db1", a main object named "x" becomes "db1", a Secret without a name becomes
  // "db1", and a Secret named "extra" keeps its name. pruneResources repeats the rule for
  // additional resources, so both must change together.
  if (main || md.name.empty()) md.name = instance.metadata.name;
  // Overwrites a namespace given in the spec, which keeps an instance from placing objects outside
  // its own.
  md.namespace_ = instance.metadata.namespace_;
  // pruneResources lists by this label; an object without it would not be found again when it
  // leaves the spec.
  md.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
  if (main) {
    // Taken from the instance and written over any values in the spec, so a request cannot claim
    // another owner or organisation for its cluster.
    for (std::string_view key : {meta::kAnnotationEntityOwnerID, meta::kAnnotationEntityOwnerName, meta::kAnnotationOrgID,
                                 meta::kAnnotationOrgName}) {
      md.annotations[std::string(key)] = Annotation(instance, key);
    }
  }
  // Makes the instance the controller, which the watches use to find the instance to wake and
  // IsControlledBy uses to tell own objects from foreign ones.
  if (auto r = eventhandler::SetControllerReference(instance, u, scheme_); !r) {
    return Err(Wrapf(ObjectText(object) + " set owner reference failed, error: ", r.error()));
  }
  return u;
}

// Deletes what an earlier spec created and the present one no longer names. It gathers the wanted
// objects first, then lists the labelled ones in the namespace and removes those under this
// instance's control that are not wanted.
Result<void> MVInstanceReconciler::pruneResources(const Context& ctx, const log::Logger& log, MVInstance& instance) {
  const std::string& ns = instance.metadata.namespace_;
  using Wanted = std::tuple<std::string, std::string, std::string, std::string>;  // group, kind, ns, name
  std::set<Wanted> wanted;
  for (const kube::Unstructured& u : instance.spec.additional_resources) {
    const meta::GroupVersionKind gvk = u.GroupVersionKind();
    // The version is left out on purpose of the key: an object listed under another version of its
    // kind still counts as wanted. A missing name falls back to the instance's, as it does when
    // applied.
    wanted.emplace(gvk.group, gvk.kind, ns, u.GetName().empty() ? instance.metadata.name : u.GetName());
  }
  // Just these two kinds are looked through; additional resources of other kinds are not pruned
  // here.
  for (const meta::GroupVersionKind& gvk : {meta::GroupVersionKind{"", "v1", "Secret"}, DatabaseConfigGVK()}) {
    kube::UnstructuredList list(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
    runtime::ListOptions opts;
    opts.namespace_ = ns;
    opts.labels[std::string(kLabelCreatedBy)] = std::string(kCreatedByValue);
    if (auto r = client_.List(ctx, list, opts); !r) return Err(Wrapf("failed to list resource: ", r.error()));
    for (kube::Unstructured& obj : list.items) {
      // List items may come without their kind, which the deletion below needs to address the
      // object.
      if (obj.GetKind().empty()) obj.SetGroupVersionKind(gvk);
      // The label is shared by the objects of other instances in the namespace, so control is
      // checked object by object; one that has a native controller is left to it.
      if (!eventhandler::IsControlledBy(obj, instance) || eventhandler::HasNativeController(obj)) continue;
      if (wanted.contains(Wanted{gvk.group, gvk.kind, obj.GetNamespace(), obj.GetName()})) continue;
      // Foreground deletion keeps the object until its dependents are gone, so a following pass
      // may list it again and repeat the request.
      auto deleted = rm_.Delete(ctx, obj, &instance, runtime::kDeletePropagationForeground);
      if (!deleted) {
        Error err = Wrapf("failed to delete additional resource: ", deleted.error());
        SetFailed(instance, kReasonDeleteResource, err);
        return Err(err);
      }
      log.Info("Requested deletion of additional resource", "change set", ChangeSetText(*deleted));
    }
  }
  return {};
}

// Keeps the applied resources as text in an annotation. True means that the annotation is up to
// date, whether or not it had to be written; false means that the instance could not be converted,
// and the caller ends the pass there without a retry.
Result<bool> MVInstanceReconciler::recordApplied(const log::Logger& log, MVInstance& instance) const {
  // The applied Secrets hold their payload now; the stored instance keeps
  // none of it.
  for (kube::Unstructured& u : instance.spec.additional_resources) {
    if (u.GetKind() != "Secret") continue;
    auto& content = u.MutableContent();
    if (auto it = content.find("stringData"); it != content.end()) {
      content.erase(it);
      log.Info("Removing Secret data", "name", u.GetName());
    }
  }
  // Converted after the loop above, so the removed stringData does not reach the annotation
  // either.
  auto value = instance.ToValue();
  if (!value) {
    log.Error(value.error(), "failed to convert object to entity");
    return false;
  }
  const nlohmann::json& spec = (*value)["spec"];
  // The first element is the main resource, or null without one; the list of additional resources
  // follows as a second element when the spec has the key. One main and two additional resources
  // give an array of two, the second being an array of two.
  nlohmann::json applied = nlohmann::json::array({spec.contains("resource") ? spec["resource"] : nlohmann::json()});
  if (spec.contains("additionalResources")) applied.push_back(spec["additionalResources"]);
  std::string text;
  try {
    // Throws when a string is not valid UTF-8, which is turned into an error below.
    text = applied.dump();  // keys in lexical order: the same instance gives the same text
  } catch (const std::exception& e) {
    return Err(std::string("failed to marshal applied resources: ") + e.what());
  }
  // `text` is never empty, so an absent annotation never matches it.
  if (kube::Annotation(instance, kAnnotationLastAppliedResources) == text) return true;
  instance.metadata.annotations[std::string(kAnnotationLastAppliedResources)] = text;
  // The log gets its own copy without the Secrets; the annotation set above keeps their entries.
  nlohmann::json shown = applied;
  if (shown.size() > 1) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& r : shown[1]) {
      // The test for an object comes first because value() throws on other JSON types.
      if (!(r.is_object() && r.value("kind", "") == "Secret")) kept.push_back(r);
    }
    shown[1] = std::move(kept);
  }
  log.Info("Updating last applied resources", "resources", shown.dump());
  return true;
}

}  // namespace mv::controllers::bxrcontrollers
