/*
 * Resolves what instances, backups, schedules and restores refer to, and gets the watches, engine
 * provisioning and backup locations they depend on in place. A backup target is resolved in a
 * fixed order: the instance, its owner and type, the location, then the binding of the two.
 * Lookups read the client first, and some confirm an absence through the live reader. Problems
 * come back in three forms: an error for a failed call, a refusal with a text for the status, or a
 * wait after which the caller looks again. Watched kinds and running waits are kept in memory
 * between passes, without locks, and SetController must run before a watch can be added.
 */
#include "controllers/legacycontrollers/common_reconciler.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/errors.h"
#include "client/rest_mapper.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/enqueue_owner.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/finders.h"
#include "controllers/owner.h"
#include "controllers/sanitize.h"
#include "controllers/updates.h"
#include "controllers/waits.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "runtime/source.h"

namespace mv::controllers::legacycontrollers {
namespace {

using pellix::v1alpha1::MVBackup;
using pellix::v1alpha1::MVBackupList;
using pellix::v1alpha1::MVBackupLocation;
using pellix::v1alpha1::MVBackupLocationList;
using pellix::v1alpha1::MVProvisioning;

// The first item of List whose UID is `id`, or, with an empty id, whose name
// is `name`.
template <class List>
auto FindByRef(const Context& ctx, runtime::Reader& client, std::string_view kind, std::string_view id,
               std::string_view name)
    -> Result<std::optional<typename std::remove_cvref_t<decltype(std::declval<List&>().Items())>::value_type>> {
  List list;
  if (auto r = client.List(ctx, list); !r) {
    return Err(Wrapf("failed to list " + std::string(kind) + ": ", r.error()));
  }
  // The lookup goes through RefNames so that it matches by the same rule as a reference in a spec:
  // once an id is given, the name plays no part.
  const pellix::v1alpha1::IDRef ref{.id = std::string(id), .name = std::string(name)};
  for (auto& item : list.MutableItems()) {
    // The match is moved out of the local list, which is dropped on return, so a large object is
    // not copied.
    if (RefNames(ref, item)) return std::move(item);
  }
  return std::nullopt;
}

std::string NotYourLocation(const MVBackupLocation& location) {
  return "unable to use backup location " + location.metadata.name + ", not your own";
}

// bindBackupLocation and waitForKind both start their texts with this prefix, and
// IsResourceWaitMessage knows a wait by it alone. A wait text built without it would stay in the
// status after the wait has ended, because SettleResourceWait would not clear it.
constexpr std::string_view kResourceWaitPrefix = "waiting for resource ";

}  // namespace

bool IsResourceWaitMessage(std::string_view message) { return message.starts_with(kResourceWaitPrefix); }

// An empty part is printed as empty: a reference with only the name "db" gives "{ID: Name:db}".
std::string RefText(const pellix::v1alpha1::IDRef& ref) { return "{ID:" + ref.id + " Name:" + ref.name + "}"; }

// There is no fallback from id to name. A reference {id "u1", name "db"} does not name an object
// "db" with UID "u2", so an object deleted and made again under its old name is not taken for the
// first one.
bool RefNames(const pellix::v1alpha1::IDRef& ref, const kube::Object& obj) {
  return ref.id.empty() ? obj.GetName() == ref.name : obj.GetMetadata().uid == ref.id;
}

bool CommonReconciler::HandOverUnfinished(const kube::Object& made, const kube::Object& meant_for) const {
  // The second test leaves out objects meant for the operator itself, which have no other owner to
  // go to. With no operator user set, OperatorsOwn is already false and the result is false.
  return OperatorsOwn(made) && RecordedOwner(meant_for) != operator_user_;
}

bool CommonReconciler::OperatorsOwn(const kube::Object& obj) const {
  // Without the empty test, an unset operator user would equal an empty recorded owner, and
  // unowned objects would pass for the operator's.
  return !operator_user_.empty() && RecordedOwner(obj) == operator_user_;
}

Error NewProvisioningError(std::string message) {
  // The text is copied first because the message itself is moved into the payload. Both hold the
  // same words, so a caller can read either.
  std::string text = message;
  return Error::WithPayload(std::move(text), ProvisioningError{std::move(message)});
}

const ProvisioningError* AsProvisioningError(const Error& err) { return err.As<ProvisioningError>(); }

CommonReconciler::CommonReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                   const kube::Scheme& scheme, std::chrono::nanoseconds deletion_check_delay)
    : client_(client),
      scheme_(scheme),
      rm_(client, std::string(resourcemanager::kFieldManager), deletion_check_delay),
      drivers_(drivers),
      resource_waits_(kResourceWaitBound) {}

// addWatch checks both pointers and returns an error while either is null, so no watch can be
// added before this call.
void CommonReconciler::SetController(runtime::Controller* controller, runtime::Cache* cache) {
  controller_ = controller;
  cache_ = cache;
}

Result<MVProvisioning> CommonReconciler::checkProvisioning(const Context& ctx, const log::Logger& logger,
                                                           std::string_view solution_type, std::string_view ns) {
  const log::Logger log = logger.WithValues("solution type", solution_type);

  // The lookup comes before the driver check, so an existing MVProvisioning is returned even for a
  // type that has no driver here.
  auto found = FindMVProvisioning(ctx, client_, solution_type);
  if (!found) return Err(found.error());
  if (*found) return std::move(**found);

  const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, solution_type);
  if (driver == nullptr) {
    return Err(NewProvisioningError("solution type " + std::string(solution_type) + " is not supported"));
  }
  // Only a kind the cluster does not serve is ours to install. A served
  // kind means someone else installed the engine; any other answer of the
  // mapper (discovery unreachable, a timeout) says nothing either way and
  // is retried rather than turned into a lasting refusal.
  const meta::GroupVersionKind gvk = driver->MainGVK();
  auto mapping = client_.rest_mapper().RESTMapping(ctx, gvk.GroupKind(), {gvk.version});
  if (mapping) return Err(NewProvisioningError(std::string(kMsgProvisionedByOthers)));
  if (!runtime::IsNoMatchError(mapping.error())) {
    return Err(Wrapf("failed to map " + gvk.String() + ": ", mapping.error()));
  }

  auto config = FindMVConfig(ctx, client_, solution_type);
  if (!config) return Err(config.error());
  if (!*config) {
    log.Info("MVConfig not found, skip creating mvprovisioning");
    return Err(NewProvisioningError(std::string(kMsgMVConfigNotFound)));
  }
  std::string version;
  // The first artifact of either type decides, even when its version is empty. With a package
  // repository of version "" followed by a chart repository of version "1.2", the loop stops at
  // the first and the call ends in kMsgNoPackageVersion.
  for (const auto& artifact : (*config)->spec.artifacts) {
    if (artifact.type == pellix::v1alpha1::kArtifactPackageRepository ||
        artifact.type == pellix::v1alpha1::kArtifactChartRepository) {
      version = artifact.version;
      break;
    }
  }
  if (version.empty()) return Err(NewProvisioningError(std::string(kMsgNoPackageVersion)));

  MVProvisioning prov;
  prov.type_meta.api_version = pellix::v1alpha1::MVProvisioningGVK.APIVersion();
  prov.type_meta.kind = pellix::v1alpha1::MVProvisioningGVK.kind;
  // The name depends on the solution type alone, so two passes that both found nothing try to
  // create the same object in `ns`. The later one gets AlreadyExists, which is what lets that
  // answer count as success below.
  prov.metadata.name = "tzl-mv-" + Sanitize(solution_type);
  prov.metadata.namespace_ = std::string(ns);
  prov.metadata.creation_timestamp = Time::Now();
  prov.spec.solution_type = std::string(solution_type);
  prov.spec.version = version;
  // A marshalling failure affects only the log line, which then shows "{}"; the create goes ahead.
  auto text = prov.MarshalJSON();
  log.Info("Creating MVProvisioning", "object", log::RawJson{text ? *text : std::string("{}")});

  // Create works on a copy, so `prov` stays as built whatever the call writes into its argument,
  // and can still be returned on AlreadyExists.
  MVProvisioning created = prov;
  if (auto r = client_.Create(ctx, created); !r) {
    if (IsAlreadyExists(r.error())) {
      log.Info("MVProvisioning already exists", "namespace", prov.metadata.namespace_, "name", prov.metadata.name);
      // This is the object as built here, not the stored one: it has no UID, and its version is
      // the one just read from MVConfig. A caller that needs the stored state has to read it.
      return prov;
    }
    return Err(Wrapf("failed to create MVProvisioning: ", r.error()));
  }
  return created;
}

Result<void> CommonReconciler::watchResourceForOwner(const Context& ctx, const log::Logger& logger,
                                                     const kube::Object& object, const kube::Object& owner_type) {
  std::unique_ptr<kube::Object> owner = owner_type.Clone();
  // The handler needs only the owner's type, so the clone is emptied before the handler takes
  // ownership of it.
  owner->Reset();
  return watchResource(ctx, logger, object,
                       std::make_shared<eventhandler::EnqueueRequestForOwner>(eventhandler::EnqueueRequestForOwner::Options{
                           .owner_type = std::move(owner), .is_controller = true, .namespaced = true}));
}

Result<void> CommonReconciler::watchResource(const Context& ctx, const log::Logger& logger, const kube::Object& object,
                                             runtime::EventHandlerPtr handler) {
  auto source = addWatch(logger, object, std::move(handler));
  if (!source) return Err(source.error());
  // A null source means the kind is already recorded, and there is no wait. This also holds for a
  // kind whose first sync timed out earlier: that call failed, but the next one returns success at
  // once without checking the sync again.
  if (!*source) return {};
  if (auto r = controller_->WaitForWatchSync(*source, watch_sync_timeout_); !r) {
    // The kind is dereferenced unchecked because addWatch has already looked it up for the same
    // object and would have returned its error.
    return Err(Wrapf(scheme_.ObjectKind(object)->String() + " watch for sync failed, error: ", r.error()));
  }
  (void)ctx;
  return {};
}

Result<void> CommonReconciler::watchFromStart(const Context& ctx, const log::Logger& logger, runtime::RESTMapper& mapper,
                                              const kube::Object& object, runtime::EventHandlerPtr handler) {
  auto gvk = scheme_.ObjectKind(object);
  if (!gvk) return Err(gvk.error());
  // A kind the cluster does not serve has no objects yet; once it is served,
  // the first watchResource of it starts the watch. A mapper that cannot
  // answer now (discovery down) leaves it so too: the operator starts.
  if (auto m = mapper.RESTMapping(ctx, {gvk->group, gvk->kind}, {gvk->version}); !m) {
    // Both answers of the mapper end in success with the kind unrecorded, which is what lets a
    // later watchResource start the watch. They differ only in that an answer other than no-match
    // is logged.
    if (!errors::IsNoMatchError(m.error())) {
      logger.ErrorWithoutStack(m.error(), "Failed to map a kind at start, its watch is left to its first use", "kind",
                               gvk->String());
    }
    return {};
  }
  // The source is not waited for, as watchResource would do: the controller has not started yet,
  // and its own start awaits the sync.
  auto source = addWatch(logger, object, std::move(handler));
  if (!source) return Err(source.error());
  return {};
}

Result<runtime::SourcePtr> CommonReconciler::addWatch(const log::Logger& logger, const kube::Object& object,
                                                      runtime::EventHandlerPtr handler) {
  auto gvk = scheme_.ObjectKind(object);
  if (!gvk) return Err(gvk.error());
  // Watches are recorded by kind alone, so the first handler given for a kind is the one that
  // stays. A later call for that kind with another handler or owner type adds nothing and its
  // handler is dropped.
  if (watches_.contains(*gvk)) return runtime::SourcePtr();
  const std::string kind_text = gvk->String();
  if (controller_ == nullptr || cache_ == nullptr) {
    return Err(kind_text + " watch failed, error: the controller is not set up");
  }

  // The source needs only the kind: an empty object of it.
  std::unique_ptr<kube::Object> type;
  // An Unstructured carries its kind as data and not in its C++ type, so the empty object is built
  // from the kind found above. A typed object keeps its type through Clone and Reset.
  if (dynamic_cast<const kube::Unstructured*>(&object) != nullptr) {
    type = std::make_unique<kube::Unstructured>(*gvk);
  } else {
    type = object.Clone();
    type->Reset();
  }
  runtime::SourcePtr source = runtime::Kind(*cache_, std::move(type), std::move(handler));
  // A failed registration returns before the kind is recorded, so the next call tries again.
  if (auto r = controller_->Watch(source); !r) return Err(Wrapf(kind_text + " watch failed, error: ", r.error()));

  // Recorded before any wait: a watch that is slow to sync is still
  // registered, and registering it again would double its events.
  watches_.insert(*gvk);
  logger.Info("Setup new watch", "gvk", kind_text);
  return source;
}

Result<std::optional<MVBackup>> CommonReconciler::findBackup(const Context& ctx, std::string_view id,
                                                             std::string_view name, runtime::Reader* reader) {
  // Only one reader is asked. Unlike findBackupLocation, an absence is not confirmed elsewhere, so
  // a caller that needs that passes the live reader itself.
  return FindByRef<MVBackupList>(ctx, reader != nullptr ? *reader : client_, "MVBackup", id, name);
}

Result<std::optional<MVBackupLocation>> CommonReconciler::findBackupLocation(const Context& ctx, std::string_view id,
                                                                             std::string_view name) {
  auto found = FindByRef<MVBackupLocationList>(ctx, client_, "MVBackupLocation", id, name);
  // Not found is final for what names it: an absence is confirmed where
  // it is, not taken from a cache behind a location made a moment ago.
  if (!found || *found || live_reader_ == nullptr || !references_live_) return found;
  return FindByRef<MVBackupLocationList>(ctx, *live_reader_, "MVBackupLocation", id, name);
}

Result<eventhandler::Standing> CommonReconciler::engineResourceStanding(const Context& ctx,
                                                                        const maravels::legacy::Solution& driver,
                                                                        const pellix::v1alpha1::MVInstance& instance,
                                                                        kube::Unstructured& engine) {
  // Whatever the caller's object held is discarded first, so nothing from an earlier read can be
  // mistaken for this instance's resource.
  engine = kube::Unstructured(driver.MainGVK());
  auto standing = eventhandler::ReadStanding(ctx, client_, live_reader_,
                                             {instance.metadata.namespace_, instance.metadata.name}, engine, instance);
  // A read that found nothing can leave the object without a kind. It is put back, also when the
  // read failed, so that the caller gets an object of the driver's kind in every case.
  if (engine.GetKind().empty()) engine.SetGroupVersionKind(driver.MainGVK());
  return standing;
}

Result<std::optional<pellix::v1alpha1::MVInstance>> CommonReconciler::findInstance(const Context& ctx,
                                                                                  const pellix::v1alpha1::IDRef& ref,
                                                                                  std::string_view ns) {
  // One lambda serves both readers, so the cached and the live lookup keep the same namespace
  // rule.
  auto find = [&](runtime::Reader& reader) -> Result<std::optional<pellix::v1alpha1::MVInstance>> {
    if (ref.id.empty()) return FindMVInstanceNN(ctx, reader, ns, ref.name);
    auto found = FindMVInstance(ctx, reader, ref);
    if (!found) return Err(found.error());
    // A UID match in another namespace becomes "not found", so it also leads to the live read
    // below when that is enabled, and is turned down there by the same test.
    if (*found && (*found)->metadata.namespace_ != ns) return std::nullopt;
    return found;
  };
  // As for locations: an absence is confirmed where it is.
  auto found = find(client_);
  if (!found || *found || live_reader_ == nullptr || !references_live_) return found;
  return find(*live_reader_);
}

Result<LocationBinding> CommonReconciler::bindBackupLocation(const Context& ctx, const log::Logger& logger,
                                                             const maravels::legacy::Solution& driver,
                                                             pellix::v1alpha1::MVInstance& instance,
                                                             const MVBackupLocation& location,
                                                             std::string_view workloads_namespace,
                                                             const kube::Object& waiter) {
  using Outcome = LocationBinding::Outcome;
  // A location's credentials are its owner's: a backup of someone else's
  // instance into it would write with them (and the first step below
  // already names it in the instance). The owner is the one the platform
  // records, which the store sets on every read.
  if (!SameOwnerOrBothUnowned(location, instance)) return LocationBinding{.message = NotYourLocation(location)};
  // The engine backs up the cluster that bears the instance's name: only one
  // whose controller record names this instance is its own (the name is
  // shared by every owner of the namespace).
  kube::Unstructured live(driver.MainGVK());
  auto standing = engineResourceStanding(ctx, driver, instance, live);
  // The engine operator is not installed yet (it may be coming up with the
  // instance): a wait, as for a resource not made yet.
  if (!standing && errors::IsNoMatchError(standing.error())) {
    return LocationBinding{.outcome = Outcome::kWaitForKind, .message = waitForKind(logger, waiter, driver.MainGVK())};
  }
  if (!standing) return Err(Wrapf("failed to get the instance's resource: ", standing.error()));
  // By the instance's names: a read that found nothing leaves none in `live`.
  const std::string subject =
      driver.MainGVK().kind + "/" + instance.metadata.namespace_ + "/" + instance.metadata.name;
  // Another object's resource is refused at once, while an absent or unrecorded one is waited for
  // below.
  if (*standing == eventhandler::Standing::kOther) {
    return LocationBinding{.message = "unable to backup instance " + instance.metadata.name + ", its resource " +
                                      subject + " is not its own"};
  }
  if (*standing != eventhandler::Standing::kOwn) {
    // Made by the instance controller once the instance is provisioned and
    // valid: a wait, but one that may never end (an instance whose resource
    // is refused or paused), so it says since when and is logged once past
    // its bound. The start is this process's first sight of it: every time
    // the object records is its tenant's to write.
    const Waits::Mark mark = resource_waits_.Wait(waiter.GetNamespace() + "/" + waiter.GetName(),
                                                  waiter.GetMetadata().uid, Time(), Time::Now());
    // For a kind "Cluster" and an instance "db" in "team", an absent resource reads "waiting for
    // resource Cluster/team/db of instance db to be created since" and the time. The time is the
    // start of the wait and not of this pass, so the text does not change from pass to pass.
    const std::string message = std::string(kResourceWaitPrefix) + subject + " of instance " + instance.metadata.name +
                                (*standing == eventhandler::Standing::kAbsent ? " to be created"
                                                                              : " to be recorded as its own") +
                                " since " + mark.since.RFC3339();
    LogOverdue(logger, mark, Error::New(message), "The instance's resource is overdue", resource_waits_.bound(),
               "instance", instance.metadata.name, "resource", subject);
    return LocationBinding{.outcome = Outcome::kWaitForResource, .message = message};
  }
  // The driver works on a copy, so the instance keeps its spec unless the names turn out to
  // differ. An instance without a resource hands the driver an empty one.
  kube::Unstructured resource = instance.spec.resource ? *instance.spec.resource : kube::Unstructured();
  auto change = driver.MutateBackupLocation(ctx, resource, location.metadata.name);
  if (!change) {
    // A driver error is made a refusal, so it reaches the status through resolveBackupTarget
    // instead of being returned as an error.
    return LocationBinding{.message = "failed to verify backup location: " + change.error().Message()};
  }
  // Differing names mean the driver changed the copy. From "" to "loc-a" the instance is stored
  // and the pass ends in a wait. With "loc-b" on both sides nothing is stored, and if "loc-a" was
  // asked for, the steps below end in kRebound.
  if (change->old_name != change->new_name) {
    logger.V(1).Info("updating backup location in solution instance", "instance id", instance.metadata.uid,
                     "location name", change->new_name);
    instance.spec.resource = std::move(resource);
    if (auto r = client_.Update(ctx, instance); !r) return Err(r.error());
    return LocationBinding{.outcome = Outcome::kWaitForInstance};
  }
  if (!change->new_name.empty()) {
    // The engine reads the location from its own resource, which the
    // instance controller applies from the spec after the spec changed.
    auto applied = driver.MutateBackupLocation(ctx, live, change->new_name);
    // The driver is used here only to read: `live` is a local copy that is never stored, and
    // old_name tells which location the engine's resource names now. While that is still "" and
    // the spec says "loc-a", the pass waits. A driver error counts as not there yet.
    if (!applied || applied->old_name != change->new_name) {
      logger.V(1).Info("waiting for the instance to name its backup location", "location name", change->new_name);
      return LocationBinding{.outcome = Outcome::kWaitForInstance};
    }
  }
  LocationBinding bound{.outcome = Outcome::kBound, .location = location};
  if (!change->new_name.empty() && change->new_name != location.metadata.name) {
    // The instance's resource gives only a name, so the id is empty and the first location of that
    // name is taken.
    auto other = findBackupLocation(ctx, "", change->new_name);
    if (!other) return Err(other.error());
    if (!*other) return LocationBinding{.message = "failed to verify backup location: " + change->new_name};
    // The owner test at the top covered only the location that was asked for. This is a different
    // one, so it is tested again before its use.
    if (!SameOwnerOrBothUnowned(**other, instance)) return LocationBinding{.message = NotYourLocation(**other)};
    bound = LocationBinding{.outcome = Outcome::kRebound, .location = std::move(**other)};
  }

  // Engine locations take the location's name in one namespace, so two
  // same-named locations share one; only the one that controls it may use it.
  std::optional<kube::Unstructured> engine =
      driver.BuildBackupLocation({std::string(workloads_namespace), bound.location.metadata.name}, {}, "");
  // The engine location is built only to learn its kind and is not written. A driver that returns
  // none has no engine location to share, and the check is skipped.
  if (engine) {
    kube::Unstructured stored(engine->GroupVersionKind());
    // The name is that of the bound location, which after a rebinding is not the one passed in.
    // Locations "loc" in namespaces "a" and "b" both lead to the one "loc" in the workloads
    // namespace.
    auto r = client_.Get(ctx, {std::string(workloads_namespace), bound.location.metadata.name}, stored);
    if (r && !eventhandler::IsControlledBy(stored, bound.location)) {
      return LocationBinding{.message =
                                 "backup location " + bound.location.metadata.name + " is in use by another location"};
    }
    // An engine location that does not exist, or whose kind is not served yet, is held by nobody,
    // so the binding stands. Any other failure leaves the holder unknown and is returned.
    if (!r && !IsNotFound(r.error()) && !errors::IsNoMatchError(r.error())) {
      return Err(Wrapf("failed to get backup location resource: ", r.error()));
    }
  }
  return bound;
}

std::string CommonReconciler::waitForKind(const log::Logger& logger, const kube::Object& waiter,
                                          const meta::GroupVersionKind& gvk) {
  // The key "namespace/name" is the one bindBackupLocation waits under and SettleResourceWait
  // ends. A waiter that goes from waiting for the kind to waiting for the resource thus has one
  // wait, and a key in another form would not be settled.
  const Waits::Mark mark =
      resource_waits_.Wait(waiter.GetNamespace() + "/" + waiter.GetName(), waiter.GetMetadata().uid, Time(), Time::Now());
  const std::string message =
      std::string(kResourceWaitPrefix) + "kind " + gvk.String() + " to be served since " + mark.since.RFC3339();
  LogOverdue(logger, mark, Error::New(message), "The resource kind is overdue", resource_waits_.bound(), "kind",
             gvk.String());
  return message;
}

// T needs the metadata, the three spec fields and the status message used below. On a refusal or a
// wait, `instance` and `location` in the result are left default-built, so the caller has to look
// at `refusal` and `wait` before using them.
template <class T>
Result<BackupTarget> CommonReconciler::resolveBackupTarget(const Context& ctx, const log::Logger& logger,
                                                           const maravels::legacy::Solution& driver, T& obj,
                                                           std::string_view workloads_namespace,
                                                           std::string_view not_own) {
  auto refused = [](std::string why) { return BackupTarget{.refusal = std::move(why)}; };
  auto found = findInstance(ctx, obj.spec.instance_ref, obj.metadata.namespace_);
  if (!found) return Err(found.error());
  if (!*found) return refused("instance " + RefText(obj.spec.instance_ref) + " not found");
  // A reference into `found`, so the change bindBackupLocation makes to the instance's spec is
  // seen here, and the same object is moved into the result at the end.
  pellix::v1alpha1::MVInstance& instance = **found;
  // The owner is tested before the type because the mismatch text below prints the instance's name
  // and type. In the other order, a tenant would be told the type of someone else's instance.
  if (!SameOwnerOrBothUnowned(instance, obj)) return BackupTarget{.refusal = std::string(not_own), .not_own = true};
  if (instance.spec.solution_type != obj.spec.solution_type) {
    return refused("solution type " + obj.spec.solution_type + " does not match solution type " +
                   instance.spec.solution_type + " of instance " + instance.metadata.name);
  }

  auto location = findBackupLocation(ctx, obj.spec.backup_location_ref.id, obj.spec.backup_location_ref.name);
  if (!location) return Err(location.error());
  if (!*location) return refused("backup location " + RefText(obj.spec.backup_location_ref) + " not found");
  auto binding = bindBackupLocation(ctx, logger, driver, instance, **location, workloads_namespace, obj);
  if (!binding) return Err(binding.error());
  using Outcome = LocationBinding::Outcome;
  switch (binding->outcome) {
    case Outcome::kRefused:
      return refused(std::move(binding->message));
    case Outcome::kWaitForKind:
      // The text is set only on the object in memory. Nothing in this method writes the status, so
      // storing it is left to the caller.
      obj.status.message = binding->message;
      return BackupTarget{.wait = kKindWait};
    case Outcome::kWaitForResource:
      obj.status.message = binding->message;
      return BackupTarget{.wait = kLocationWait};
    case Outcome::kWaitForInstance:
      // This wait has no text of its own, so the status message is left as it was.
      return BackupTarget{.wait = kLocationWait};
    case Outcome::kRebound:
      // Both id and name are recorded, so the next pass finds this same location by its UID. Its
      // name then equals the one the instance holds, and the binding ends in kBound instead of
      // rebinding again.
      obj.spec.backup_location_ref = {.id = binding->location.metadata.uid, .name = binding->location.metadata.name};
      logger.V(1).Info("updating backup location from solution instance", "backup location",
                       binding->location.metadata.name);
      if (auto r = UpdateKeepingStatus(ctx, client_, obj); !r) return Err(r.error());
      // A rebinding does not end the pass: once the new reference is stored, it goes on with the
      // location the instance names.
      break;
    case Outcome::kBound:
      break;
  }
  return BackupTarget{.instance = std::move(instance), .location = std::move(binding->location)};
}

// The template's body is in this source file, so each type it is used with elsewhere needs an
// instantiation here. A further type without one would compile at the caller and fail to link.
template Result<BackupTarget> CommonReconciler::resolveBackupTarget(const Context&, const log::Logger&,
                                                                    const maravels::legacy::Solution&,
                                                                    pellix::v1alpha1::MVBackup&, std::string_view,
                                                                    std::string_view);
template Result<BackupTarget> CommonReconciler::resolveBackupTarget(const Context&, const log::Logger&,
                                                                    const maravels::legacy::Solution&,
                                                                    pellix::v1alpha1::MVBackupSchedule&,
                                                                    std::string_view, std::string_view);

}  // namespace mv::controllers::legacycontrollers
