#include "controllers/legacycontrollers/mvbackuplocation_controller.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/secure_data.h"
#include "client/errors.h"
#include "com/utf8.h"
#include "controllers/content_faults.h"
#include "controllers/legacycontrollers/common_reconciler.h"
#include "controllers/eventhandler/enqueue_owner.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/owner.h"
#include "controllers/labels.h"
#include "kube/builtin/core.h"
#include "runtime/builder.h"
#include "runtime/create_or_update.h"
#include "runtime/handler.h"
#include "runtime/predicate.h"
#include "runtime/source.h"

namespace mv::controllers::legacycontrollers {
namespace {

using pellix::v1alpha1::MVBackupLocation;
using pellix::v1alpha1::MVBackupLocationList;
using pellix::v1alpha1::MVProvisioning;
using pellix::v1alpha1::MVProvisioningList;
using resourcemanager::ResourceManager;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What decides whether a location pass has something new to write for a
// provisioning.
struct InstallState {
  bool installed = false;
  std::string version;
  bool operator==(const InstallState&) const = default;
};

InstallState InstallStateOf(const kube::Object* obj) {
  const auto* prov = dynamic_cast<const MVProvisioning*>(obj);
  if (prov == nullptr) return {};
  return {ProvisioningInstalled(*prov), prov->status.last_successfully_installed_version};
}

// What the location's content, or another's object of its name, causes:
// a retry cannot mend it.
bool IsRefusal(const Error& err) {
  // An engine not installed yet is a wait; an API server that answers
  // nobody an outage, which the controller's retries tell once.
  if (runtime::IsNoMatchError(err) || runtime::IsOutageError(err)) return false;
  return resourcemanager::IsAlreadyAssociated(err) || !errors::IsRetriableError(err);
}

}  // namespace

template <class... Args>
void MVBackupLocationReconciler::logFailure(const log::Logger& log, const MVBackupLocation& location,
                                            const Error& err, std::string_view msg, Args&&... kvs) {
  if (IsRefusal(err)) {
    faults_.Failed(log, location.metadata.uid, err.Message(), err, msg, std::forward<Args>(kvs)...);
    return;
  }
  if (runtime::IsNoMatchError(err) || runtime::IsOutageError(err)) {
    log.V(1).Info(msg, "error", err.Message(), std::forward<Args>(kvs)...);
    return;
  }
  log.Error(err, msg, std::forward<Args>(kvs)...);
}

maravels::legacy::BackupLocationConfig BackupLocationConfigOf(const MVBackupLocation& location) {
  const auto& s3 = location.spec.storage.s3;
  return {.bucket = s3.bucket,
          .region = s3.region,
          .endpoint = s3.endpoint,
          .ca_bundle = std::string(s3.ca_bundle.begin(), s3.ca_bundle.end()),
          .force_path_style = s3.force_path_style,
          .retention_days = location.spec.retention_policy.duration,
          .secret_ref = location.metadata.name};
}

bool ProvisioningInstalled(const MVProvisioning& prov) {
  const meta::Condition* c =
      meta::FindStatusCondition(prov.status.conditions, pellix::v1alpha1::kConditionInstallSucceeded);
  return c != nullptr && c->status == meta::kConditionTrue && !prov.status.last_successfully_installed_version.empty();
}

MVBackupLocationReconciler::MVBackupLocationReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                                       const kube::Scheme& scheme, std::string workloads_namespace,
                                                       std::chrono::nanoseconds requeue_after)
    : client_(client),
      scheme_(scheme),
      rm_(client, std::string(resourcemanager::kFieldManager), std::chrono::nanoseconds(0)),
      workloads_namespace_(std::move(workloads_namespace)),
      requeue_after_(requeue_after),
      logger_(log::Log.WithName("controller").WithName("mvbackuplocation")),
      drivers_(drivers) {}

Result<void> MVBackupLocationReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvbackuplocation");
  live_ = &mgr.GetAPIReader();
  rm_.SetLiveReader(mgr.GetAPIReader());
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // Every location, when an engine operator's install state changes.
  runtime::Client& reader = mgr.GetClient();
  auto every_location = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [&reader, log = logger_](const Context& ctx, const kube::Object&) {
        std::vector<runtime::Request> out;
        MVBackupLocationList list;
        if (auto r = reader.List(ctx, list); !r) {
          log.Error(r.error(), "Failed to list MVBackupLocation");
          return out;
        }
        for (const auto& l : list.Items()) out.push_back(runtime::RequestForObject(l));
        return out;
      });
  auto install_changed = runtime::ToPredicatePtr(runtime::PredicateFuncs{
      .on_create = [](const runtime::CreateEvent& ev) { return InstallStateOf(ev.object.get()).installed; },
      .on_update =
          [](const runtime::UpdateEvent& ev) {
            return InstallStateOf(ev.object_old.get()) != InstallStateOf(ev.object_new.get());
          },
      .on_delete = [](const runtime::DeleteEvent&) { return false; },
      .on_generic = [](const runtime::GenericEvent&) { return false; },
  });
  // The objects made for a location bring back the location their
  // controller record names (only the operator writes it), the first
  // listing among their events: one deleted while no operator ran is found
  // gone by its pass, which removes them (removeLeftovers).
  auto to_location = [] {
    return std::make_shared<eventhandler::EnqueueRequestForOwner>(eventhandler::EnqueueRequestForOwner::Options{
        .owner_type = std::make_unique<MVBackupLocation>(), .is_controller = true, .namespaced = true});
  };
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVBackupLocation>())
                  .Watches(std::make_unique<MVProvisioning>(), every_location, {install_changed})
                  .Watches(std::make_unique<kube::builtin::Secret>(), to_location())
                  .Named("mvbackuplocation")
                  .WithOptions(std::move(opts))
                  .WithLogConstructor([base = logger_](const runtime::Request* req) {
                    return req != nullptr ? base.WithValues("request", req->String()) : base;
                  })
                  .Build(*this);
  if (!ctrl) return Err(ctrl.error());
  controller_ = *ctrl;
  cache_ = &mgr.GetCache();
  for (const maravels::core::Solution* s : drivers_.List()) {
    const auto* driver = dynamic_cast<const maravels::legacy::Solution*>(s);
    std::optional<kube::Unstructured> kind = driver != nullptr ? driver->BuildBackupLocation({}, {}, "") : std::nullopt;
    if (!kind) continue;
    const meta::GroupVersionKind gvk = kind->GroupVersionKind();
    // A kind not served yet has no objects: none made before this process.
    if (auto m = mgr.GetRESTMapper().RESTMapping(Context::Background(), {gvk.group, gvk.kind}, {gvk.version}); !m) {
      if (errors::IsNoMatchError(m.error())) continue;
      return Err(Wrap(m.error(), "failed to map " + gvk.String()));
    }
    auto source = runtime::Kind(*cache_, std::make_unique<kube::Unstructured>(gvk), to_location());
    if (auto r = controller_->Watch(source); !r) return Err(Wrapf(gvk.String() + " watch failed, error: ", r.error()));
  }
  return {};
}

Result<void> MVBackupLocationReconciler::watchSyncedBackups(const log::Logger& log,
                                                            const maravels::legacy::Solution& driver) {
  std::optional<kube::Unstructured> kind = driver.BuildBackup({}, {});
  if (!kind || controller_ == nullptr || cache_ == nullptr) return {};
  const meta::GroupVersionKind gvk = kind->GroupVersionKind();
  if (synced_watches_.contains(gvk)) return {};
  // A backup the engine syncs brings back the location of the name it was
  // synced under at once: stamped later, it could meet that location
  // deleted and made anew, and be refused as an earlier one's.
  auto handler = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [&driver](const Context&, const kube::Object& obj) {
        std::vector<runtime::Request> out;
        const auto* backup = dynamic_cast<const kube::Unstructured*>(&obj);
        if (backup == nullptr || eventhandler::GetControllerOf(obj) || SyncedForOwner(obj)) return out;
        if (std::string name = driver.SyncedBackupLocation(*backup); !name.empty()) {
          out.push_back({obj.GetNamespace(), std::move(name)});
        }
        return out;
      });
  runtime::SourcePtr source = runtime::Kind(*cache_, std::make_unique<kube::Unstructured>(gvk), std::move(handler));
  if (auto r = controller_->Watch(source); !r) return Err(Wrapf(gvk.String() + " watch failed, error: ", r.error()));
  synced_watches_.insert(gvk);
  log.Info("Setup new watch", "gvk", gvk.String());
  return {};
}

Result<runtime::ReconcileResult> MVBackupLocationReconciler::Reconcile(const Context& ctx,
                                                                      const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  MVBackupLocation location;
  if (auto r = client_.Get(ctx, req.Key(), location); !r) {
    // Gone: what the operator made for it goes too, so that no credentials
    // outlive it and its name works again.
    if (IsNotFound(r.error())) {
      if (auto removed = removeLeftovers(ctx, log, req.name, nullptr); !removed) return Err(removed.error());
      return runtime::ReconcileResult{};
    }
    log.Error(r.error(), "Unable to fetch MVBackupLocation");
    return Err(r.error());
  }
  const runtime::ReconcileResult again{.requeue_after = requeue_after_};

  const std::string& key = location.spec.storage.s3.secret_access_key;
  if (key.empty() || key == pellix::v1alpha1::kSecureMask) {
    log.Info("Skip reconcile that secret access key not decypted yet");
    return again;
  }

  log = log.WithValues("uid", location.metadata.uid);
  // The CA goes into the engine locations as text, which would not keep
  // invalid bytes as given; only a new content mends it.
  if (auto ca = com::Text(location.spec.storage.s3.ca_bundle, "spec.storage.s3.caBundle"); !ca) {
    ca_faults_.Failed(log, location.metadata.uid, SpecText(location), ca.error(), "Refused the MVBackupLocation");
    tellRefusal(ctx, log, location, ca.error());
    return again;
  }
  ca_faults_.Cleared(log, location.metadata.uid, "The MVBackupLocation is taken again");
  log.V(1).Info("Reconciling MVBackupLocation");
  const auto start = std::chrono::steady_clock::now();
  bool changed = false;
  // Before the writes: a location of the name made again (by anyone) finds
  // the objects of the one gone under its name.
  Result<void> pass = removeLeftovers(ctx, log, location.metadata.name, &location);
  if (pass) pass = applyEngineLocations(ctx, log, location, changed);
  if (pass) pass = writeSecret(ctx, log, location, changed);
  // Every location passes again at each interval: one that changes nothing
  // would otherwise fill the log with two lines a pass.
  (changed ? log : log.V(1)).Info("Reconciled MVBackupLocation", "cost", std::chrono::steady_clock::now() - start);
  // An engine's location kind the cluster does not serve yet (its
  // provisioning is on its way): looked at again soon, without an error line.
  if (!pass && runtime::IsNoMatchError(pass.error())) {
    const runtime::ReconcileResult soon{.requeue_after = kKindWait};
    return soon;
  }
  if (!pass && !IsRefusal(pass.error())) return Err(pass.error());
  // A refusal is looked at again at the next timed pass, not in a loop of
  // retries: every one would meet it again until its cause goes.
  if (pass) faults_.Cleared(log, location.metadata.uid, "MVBackupLocation is written again");
  tellRefusal(ctx, log, location, pass ? std::nullopt : std::optional<Error>(pass.error()));
  return again;
}

void MVBackupLocationReconciler::tellRefusal(const Context& ctx, const log::Logger& log, MVBackupLocation& location,
                                             const std::optional<Error>& refusal) {
  const std::string type(pellix::v1alpha1::kConditionReconcileSucceeded);
  const bool changed =
      refusal ? meta::SetStatusCondition(location.status.conditions,
                                         meta::Condition{.type = type,
                                                         .status = std::string(meta::kConditionFalse),
                                                         .reason = std::string(kReasonRefused),
                                                         .message = refusal->Message()})
              : meta::RemoveStatusCondition(location.status.conditions, type);
  if (!changed) return;
  // The next timed pass tries again; the refusal itself was logged.
  if (auto r = client_.Status().Update(ctx, location); !r) {
    log.V(1).Info("Unable to write the status of MVBackupLocation", "error", r.error().Message());
  }
}

Result<void> MVBackupLocationReconciler::removeLeftovers(const Context& ctx, const log::Logger& log,
                                                         const std::string& name, const MVBackupLocation* current) {
  std::vector<kube::Unstructured> objects;
  for (const maravels::core::Solution* s : drivers_.List()) {
    const auto* driver = dynamic_cast<const maravels::legacy::Solution*>(s);
    if (driver == nullptr) continue;
    if (auto engine = driver->BuildBackupLocation({workloads_namespace_, name}, {}, "")) objects.push_back(*engine);
  }
  objects.emplace_back(meta::GroupVersionKind{"", "v1", "Secret"});
  std::optional<MVBackupLocationList> locations;  // listed once one is needed
  for (kube::Unstructured& stored : objects) {
    Result<void> r = client_.Get(ctx, {workloads_namespace_, name}, stored);
    // The cache may not show a leftover yet (a location made again at once):
    // an absence is confirmed where it is, so the writes meet none.
    if (!r && IsNotFound(r.error()) && live_ != nullptr) r = live_->Get(ctx, {workloads_namespace_, name}, stored);
    if (!r) {
      if (IsNotFound(r.error()) || errors::IsNoMatchError(r.error())) continue;
      return Err(Wrap(r.error(), "failed to read the objects of location " + name));
    }
    // Only the operator writes the controller record: the uid it names is
    // the location the object was made for, whatever the object's content.
    std::optional<meta::OwnerReference> ref = eventhandler::GetControllerOf(stored);
    if (!ref || ref->kind != pellix::v1alpha1::MVBackupLocationGVK.kind || ref->name != name) continue;
    if (auto gv = meta::ParseGroupVersion(ref->api_version);
        !gv || gv->group != pellix::v1alpha1::MVBackupLocationGVK.group) {
      continue;
    }
    if (current != nullptr && ref->uid == current->metadata.uid) continue;
    if (stored.GetMetadata().deletion_timestamp) continue;  // asked before
    if (!locations) {
      locations.emplace();
      if (auto r = client_.List(ctx, *locations); !r) return Err(Wrap(r.error(), "failed to list MVBackupLocation"));
    }
    // Its location is still there (a namesake of another namespace, say):
    // not a leftover; the apply refuses it.
    if (std::ranges::any_of(locations->Items(), [&](const MVBackupLocation& l) { return l.metadata.uid == ref->uid; })) {
      continue;
    }
    // Deleted as the gone location would: the resource manager's owner
    // check holds for the uid its controller record names.
    MVBackupLocation gone;
    gone.metadata.name = name;
    gone.metadata.namespace_ = workloads_namespace_;
    gone.metadata.uid = ref->uid;
    auto deleted = rm_.Delete(ctx, stored, &gone, "");
    if (!deleted) return Err(Wrap(deleted.error(), "failed to delete the objects of a location gone"));
    // Only "configured" (with no deletion check) says a delete was sent: the
    // others found it gone or another's.
    if (deleted->action != resourcemanager::kActionConfigured) continue;
    log.Info("Deleted the object of a location gone", "change set", resourcemanager::ChangeSetText(*deleted), "location uid", ref->uid);
  }
  return {};
}

Result<void> MVBackupLocationReconciler::applyEngineLocations(const Context& ctx, const log::Logger& base,
                                                              const MVBackupLocation& location, bool& changed) {
  MVProvisioningList provisionings;
  if (auto r = client_.List(ctx, provisionings); !r) {
    base.Error(r.error(), "Failed to list MVProvisioning");
    return Err(Wrap(r.error(), "failed to list MVProvisioning"));
  }
  const maravels::legacy::BackupLocationConfig config = BackupLocationConfigOf(location);
  for (const MVProvisioning& prov : provisionings.Items()) {
    const log::Logger log = base.WithValues("solution type", prov.spec.solution_type);
    if (!ProvisioningInstalled(prov)) {
      log.V(1).Info("Provisioning is not ready");
      continue;
    }
    const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, prov.spec.solution_type);
    if (driver == nullptr) continue;
    std::optional<kube::Unstructured> obj = driver->BuildBackupLocation(
        {workloads_namespace_, location.metadata.name}, config, prov.status.last_successfully_installed_version);
    if (!obj) continue;

    const std::string subject = ResourceManager::ChangeSetEntry(*obj, "").subject;
    if (auto r = eventhandler::SetControllerReference(location, *obj, scheme_); !r) {
      log.Error(r.error(), "set owner reference failed", "resource", subject);
      return Err(Wrap(r.error(), subject + " set owner reference failed, error"));
    }
    obj->GetMetadata().labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
    auto entry = rm_.Apply(ctx, *obj, &location);
    if (!entry) {
      logFailure(log, location, entry.error(), "Unable to apply BackupLocation resource", "resource", subject);
      return Err(entry.error());
    }
    if (entry->action != resourcemanager::kActionUnchanged) {
      changed = true;
      log.Info("Applied resource", "change set", entry->subject + " " + entry->action);
    }
    if (auto r = stampSyncedBackups(ctx, log, location, *driver, *obj); !r) {
      log.Error(r.error(), "Unable to stamp synced backups", "resource", subject);
      return Err(r.error());
    }
    // Installed, the engine serves its backup kind.
    if (auto r = watchSyncedBackups(log, *driver); !r) {
      log.Error(r.error(), "Unable to watch synced backups", "resource", subject);
      return Err(r.error());
    }
  }
  return {};
}

Result<void> MVBackupLocationReconciler::stampSyncedBackups(const Context& ctx, const log::Logger& log,
                                                            const MVBackupLocation& location,
                                                            const maravels::legacy::Solution& driver,
                                                            const kube::Unstructured& engine_location) {
  std::optional<kube::Unstructured> kind = driver.BuildBackup({}, {});
  if (!kind) return {};
  kube::Unstructured stored(engine_location.GroupVersionKind());
  if (auto r = client_.Get(ctx, {engine_location.GetNamespace(), engine_location.GetName()}, stored); !r) {
    // Just created and not in the cache yet: the next pass stamps.
    if (IsNotFound(r.error())) return {};
    return Err(Wrap(r.error(), "failed to get backup location resource"));
  }
  if (!eventhandler::IsControlledBy(stored, location)) return {};
  const meta::GroupVersionKind gvk = kind->GroupVersionKind();
  kube::UnstructuredList list(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
  runtime::ListOptions opts;
  opts.namespace_ = workloads_namespace_;
  if (auto r = client_.List(ctx, list, opts); !r) {
    if (errors::IsNoMatchError(r.error())) return {};
    return Err(Wrap(r.error(), "failed to list backup resource"));
  }
  const std::string stamp =
      nlohmann::json{{"location", location.metadata.uid}, {"owner", RecordedOwner(location)}}.dump();
  for (kube::Unstructured& backup : list.items) {
    if (backup.GetKind().empty()) backup.SetGroupVersionKind(gvk);
    if (eventhandler::GetControllerOf(backup) || SyncedForOwner(backup)) continue;
    if (driver.SyncedBackupLocation(backup) != location.metadata.name) continue;
    // Synced before this engine location was made: from the storage of an
    // earlier one of the name, whoever held that. Only the API server sets
    // both times (whole seconds: the same second counts).
    if (backup.GetMetadata().creation_timestamp < stored.GetMetadata().creation_timestamp) continue;
    backup.GetMetadata().annotations[std::string(kAnnotationSyncedFrom)] = stamp;
    if (auto r = client_.Update(ctx, backup); !r) return Err(Wrap(r.error(), "failed to stamp synced backup"));
    log.Info("Stamped synced backup", "backup", backup.GetName());
  }
  return {};
}

std::optional<std::string> SyncedForOwner(const kube::Object& engine_backup) {
  if (!kube::HasAnnotation(engine_backup, kAnnotationSyncedFrom)) return std::nullopt;
  const nlohmann::json stamp =
      nlohmann::json::parse(kube::Annotation(engine_backup, kAnnotationSyncedFrom), nullptr, /*allow_exceptions=*/false);
  if (!stamp.is_object()) return std::nullopt;
  auto owner = stamp.find("owner");
  return owner != stamp.end() && owner->is_string() ? owner->get<std::string>() : std::string();
}

Result<void> MVBackupLocationReconciler::writeSecret(const Context& ctx, const log::Logger& log,
                                                     const MVBackupLocation& location, bool& changed) {
  const std::string subject = "Secret/" + workloads_namespace_ + "/" + location.metadata.name;
  const auto& s3 = location.spec.storage.s3;
  auto write = [&](runtime::Client& writer) {
    kube::builtin::Secret secret;
    secret.metadata.namespace_ = workloads_namespace_;
    secret.metadata.name = location.metadata.name;
    return runtime::CreateOrUpdate(ctx, writer, secret, [&]() -> Result<void> {
      // A stored Secret of this name that the location does not control is
      // someone else's, even without any owner: never take it over.
      if (!secret.metadata.uid.empty() && !eventhandler::IsControlledBy(secret, location)) {
        return Err(Error::WithPayload(subject + " is already associated with a different object",
                                      resourcemanager::AlreadyAssociated{subject}));
      }
      if (auto r = eventhandler::SetControllerReference(location, secret, scheme_); !r) return r;
      secret.metadata.labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
      secret.data = {{std::string(kBackupLocationAccessKeyID), Bytes(s3.access_key_id)},
                     {std::string(kBackupLocationSecretAccessKey), Bytes(s3.secret_access_key)}};
      return {};
    });
  };
  auto op = write(client_);
  // The cache may lag either way: not show a Secret made a moment ago (by
  // this location's pass before or by someone else), or still show one
  // deleted a moment ago (a gone location's): judged as the API server has it.
  if (!op && (IsAlreadyExists(op.error()) || resourcemanager::IsAlreadyAssociated(op.error())) && live_ != nullptr) {
    op = write(*live_);
  }
  if (!op) {
    logFailure(log, location, op.error(), "Unable to create or update BackupLocation Secret");
    return Err(Wrap(op.error(), "failed to write the credentials Secret"));
  }
  if (*op != runtime::OperationResult::kNone) {
    changed = true;
    log.Info("CreateOrUpdated BackupLocation Secret", "OperationResult", runtime::OperationResultName(*op));
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
