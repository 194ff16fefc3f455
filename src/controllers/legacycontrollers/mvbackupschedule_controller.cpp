#include "controllers/legacycontrollers/mvbackupschedule_controller.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "controllers/errors/errors.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/eventhandler/standing.h"
#include "controllers/labels.h"
#include "controllers/legacycontrollers/mvbackup_controller.h"
#include "controllers/owner.h"
#include "controllers/tenant_pass.h"
#include "controllers/updates.h"
#include "controllers/waits.h"
#include "kube/scheme.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"
#include "runtime/handler.h"

namespace mv::controllers::legacycontrollers {
namespace {

using pellix::v1alpha1::kMVBackupScheduleFinalizer;
using pellix::v1alpha1::kScheduleStateDisabled;
using pellix::v1alpha1::kScheduleStateEnabled;
using pellix::v1alpha1::kScheduleStateError;
using pellix::v1alpha1::MVBackup;
using pellix::v1alpha1::MVBackupLocation;
using pellix::v1alpha1::MVBackupSchedule;
using pellix::v1alpha1::MVBackupScheduleList;
using pellix::v1alpha1::MVInstance;
using resourcemanager::ResourceManager;

void SetError(MVBackupSchedule& schedule, std::string message) {
  schedule.status.state = std::string(kScheduleStateError);
  schedule.status.message = std::move(message);
}

// `err`, which the pass returns, also becomes the "Error" message.
Error ErrorWith(MVBackupSchedule& schedule, Error err) {
  SetError(schedule, err.Message());
  return err;
}

// The deletion of the engine schedule goes on: a wait, retried.
Error StillExists(const resourcemanager::ChangeSetEntry& entry) { return StillExistsWhenDeleting(entry.subject); }

// The schedules an event of an instance or a location may change the
// outcome of: those that name it (an instance only in its own namespace),
// and for a location also every refused one, whose instance may name that
// location instead.
std::vector<runtime::Request> SchedulesAffectedBy(const Context& ctx, runtime::Reader& reader, const log::Logger& log,
                                                  const kube::Object& obj, bool instance) {
  std::vector<runtime::Request> out;
  MVBackupScheduleList list;
  if (auto r = reader.List(ctx, list); !r) {
    log.Error(r.error(), "Failed to list MVBackupSchedule");
    return out;
  }
  for (const MVBackupSchedule& schedule : list.Items()) {
    const bool named = instance ? schedule.metadata.namespace_ == obj.GetNamespace() &&
                                      RefNames(schedule.spec.instance_ref, obj)
                                : RefNames(schedule.spec.backup_location_ref, obj) ||
                                      schedule.status.state == kScheduleStateError;
    if (named) out.push_back(runtime::RequestForObject(schedule));
  }
  return out;
}

// Whether an MVBackup of a scheduled engine backup's name is another
// instance's, type's or owner's than the schedule's.
bool ClashesWith(const MVBackup& existing, const MVBackupSchedule& schedule) {
  return !ScheduleAdoptsInto(schedule, existing);
}

std::string ClashMessage(const kube::Unstructured& engine, const MVBackup& existing) {
  return "scheduled backup " + ResourceManager::ChangeSetEntry(engine, "").subject + " clashes with MVBackup " +
         existing.metadata.namespace_ + "/" + existing.metadata.name +
         " of another instance, type or owner, and is left unadopted";
}

// The index key of a request's kept backups ("namespace/name" and this),
// beside that of the schedule's own clashes.
constexpr std::string_view kKeptKey = "#kept";

// What an adoption takes from the schedule: its uid, the owner the platform
// records for it, its type and references.
std::string ClaimOf(const MVBackupSchedule& schedule) {
  auto ref = [](const pellix::v1alpha1::IDRef& r) { return nlohmann::json{{"id", r.id}, {"name", r.name}}; };
  return nlohmann::json{{"schedule", schedule.metadata.uid},
                        {"owner", kube::Annotation(schedule, meta::kAnnotationEntityOwnerID)},
                        {"solutionType", schedule.spec.solution_type},
                        {"instanceRef", ref(schedule.spec.instance_ref)},
                        {"backupLocationRef", ref(schedule.spec.backup_location_ref)}}
      .dump();
}

// The schedule, as far as an adoption needs it, that the engine backup was
// kept for (kAnnotationKeptFor), when its claim names one of `req`'s name.
std::optional<MVBackupSchedule> ClaimedFor(const kube::Object& engine, const runtime::Request& req) {
  const std::string text = kube::Annotation(engine, kAnnotationKeptFor);
  if (text.empty()) return std::nullopt;
  const nlohmann::json claim = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!claim.is_object()) return std::nullopt;
  auto str = [](const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto ref = [&](const char* key) {
    auto it = claim.find(key);
    return it != claim.end() && it->is_object() ? pellix::v1alpha1::IDRef{.id = str(*it, "id"), .name = str(*it, "name")}
                                                : pellix::v1alpha1::IDRef{};
  };
  MVBackupSchedule schedule;
  schedule.metadata.namespace_ = req.namespace_;
  schedule.metadata.name = req.name;
  schedule.metadata.uid = str(claim, "schedule");
  if (schedule.metadata.uid.empty()) return std::nullopt;
  if (const std::string owner = str(claim, "owner"); !owner.empty()) {
    schedule.metadata.annotations[std::string(meta::kAnnotationEntityOwnerID)] = owner;
  }
  schedule.spec.solution_type = str(claim, "solutionType");
  schedule.spec.instance_ref = ref("instanceRef");
  schedule.spec.backup_location_ref = ref("backupLocationRef");
  return schedule;
}

// One engine backup left unadopted for the MVBackup of its name.
struct Clash {
  Time created;        // the engine backup's, by the API server
  std::string name;    // the engine backup's, the MVBackup's too
  std::string text;    // ClashMessage
};

// How many clashes the "Enabled" message names; the rest it counts.
constexpr size_t kClashesNamed = 3;

// The "Enabled" message: the oldest clashes and how many there are in all,
// or empty. A schedule may clash with any number of MVBackups, and a status
// grows with nothing else.
std::string ClashesMessage(std::vector<Clash> clashes) {
  std::sort(clashes.begin(), clashes.end(),
            [](const Clash& a, const Clash& b) { return std::tie(a.created, a.name) < std::tie(b.created, b.name); });
  std::string out;
  for (size_t i = 0; i < clashes.size() && i < kClashesNamed; ++i) out += (out.empty() ? "" : "; ") + clashes[i].text;
  if (clashes.size() > kClashesNamed) {
    out += "; and " + std::to_string(clashes.size() - kClashesNamed) + " more, " + std::to_string(clashes.size()) +
           " scheduled backups left unadopted in all";
  }
  return out;
}

// The engine backup kind of each driver whose schedules label their
// backups, with that label.
struct ScheduledKind {
  kube::Unstructured kind;
  std::string label;
};
std::vector<ScheduledKind> ScheduledKinds(const maravels::core::Registry& drivers) {
  std::vector<ScheduledKind> out;
  for (const maravels::core::Solution* core : drivers.List()) {
    const auto* driver = dynamic_cast<const maravels::legacy::Solution*>(core);
    std::optional<kube::Unstructured> kind = driver != nullptr ? driver->BuildBackup({}, {}) : std::nullopt;
    std::string label = driver != nullptr ? driver->BackupFromScheduleLabel() : "";
    if (kind && !label.empty()) out.push_back({std::move(*kind), std::move(label)});
  }
  return out;
}

// A labelled engine backup's event brings back the request of its label's
// schedule name.
runtime::EventHandlerPtr ByScheduleLabel(std::string label) {
  return std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [label = std::move(label)](const Context&, const kube::Object& obj) {
        std::vector<runtime::Request> out;
        const auto& labels = obj.GetMetadata().labels;
        if (auto it = labels.find(label); it != labels.end()) out.push_back({obj.GetNamespace(), it->second});
        return out;
      });
}

}  // namespace

// Written by the worker at each pass that looks at the clashes, read by the
// MVBackup watch's handler on the informer's thread.
class MVBackupScheduleReconciler::ClashIndex {
 public:
  // The MVBackups ("namespace/name") in the way of the schedule `key`'s backups.
  void Set(const std::string& key, std::set<std::string> backups) {
    std::lock_guard l(mu_);
    if (backups.empty()) {
      by_schedule_.erase(key);
    } else {
      by_schedule_[key] = std::move(backups);
    }
  }
  // From before the pass of the schedule `key` reads the MVBackups of its
  // backups' names until it has Set what it found (or ended: Close), an
  // event of any MVBackup of its namespace brings it back: one read before
  // the event and noted after it would otherwise wait for another event.
  void Open(const std::string& key) {
    std::lock_guard l(mu_);
    open_.insert(key);
  }
  void Close(const std::string& key) {
    std::lock_guard l(mu_);
    open_.erase(key);
  }
  // The schedules whose backups `backup` is in the way of, or may be.
  std::vector<runtime::Request> SchedulesOf(const kube::Object& backup) const {
    const std::string name = backup.GetNamespace() + "/" + backup.GetName();
    std::vector<runtime::Request> out;
    auto request = [&](const std::string& key) {
      const size_t slash = key.find('/');
      const size_t kept = key.find(kKeptKey, slash);
      out.push_back({key.substr(0, slash), key.substr(slash + 1, kept == std::string::npos ? kept : kept - slash - 1)});
    };
    std::lock_guard l(mu_);
    for (const auto& [key, backups] : by_schedule_) {
      if (backups.contains(name) && !open_.contains(key)) request(key);
    }
    for (const std::string& key : open_) {
      if (key.starts_with(backup.GetNamespace() + "/")) request(key);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, std::set<std::string>> by_schedule_;
  std::set<std::string> open_;
};

Result<std::optional<Time>> OwnEngineScheduleSince(const Context& ctx, runtime::Reader& reader, runtime::Reader* live,
                                                   const maravels::legacy::Solution& driver,
                                                   const MVBackupSchedule& schedule) {
  std::optional<kube::Unstructured> identity =
      driver.BuildBackupSchedule({schedule.metadata.namespace_, schedule.metadata.name}, {});
  if (!identity) return std::optional<Time>{};
  kube::Unstructured engine(identity->GroupVersionKind());
  auto standing = eventhandler::ReadStanding(ctx, reader, live, {identity->GetNamespace(), identity->GetName()},
                                             engine, schedule);
  if (!standing) return Err(standing.error());
  if (*standing != eventhandler::Standing::kOwn) return std::optional<Time>{};
  return std::optional<Time>(engine.GetMetadata().creation_timestamp);
}

bool MadeSince(const kube::Object& engine_backup, Time since) {
  return engine_backup.GetMetadata().creation_timestamp >= since;
}

MVBackupScheduleReconciler::MVBackupScheduleReconciler(runtime::Client& client,
                                                       const maravels::core::Registry& drivers,
                                                       const kube::Scheme& scheme, std::string workloads_namespace)
    : common_(client, drivers, scheme, std::chrono::nanoseconds(0)),
      workloads_namespace_(std::move(workloads_namespace)),
      logger_(log::Log.WithName("controller").WithName("mvbackupschedule")),
      clashes_(std::make_shared<ClashIndex>()),
      handover_waits_(kHandOverWaitBound) {}

MVBackupScheduleReconciler::~MVBackupScheduleReconciler() = default;

std::unique_ptr<MVBackupScheduleReconciler> NewMVBackupScheduleReconciler(runtime::Client& client,
                                                                          const maravels::core::Registry& drivers,
                                                                          const kube::Scheme& scheme,
                                                                          std::string_view workloads_namespace) {
  return std::make_unique<MVBackupScheduleReconciler>(client, drivers, scheme, std::string(workloads_namespace));
}

Result<void> MVBackupScheduleReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvbackupschedule");
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  // A schedule refused for its instance or location comes back once they
  // are there, or ready.
  auto affected = [&](bool instance) {
    return std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
        [reader = &mgr.GetClient(), log = logger_, instance](const Context& ctx, const kube::Object& obj) {
          return SchedulesAffectedBy(ctx, *reader, log, obj, instance);
        });
  };
  // An MVBackup in the way of a scheduled backup brings its schedule back
  // when it changes: deleted, it frees the name for the adoption.
  auto in_the_way = std::make_shared<runtime::EnqueueRequestsFromMapFunc>(
      [clashes = clashes_](const Context&, const kube::Object& obj) { return clashes->SchedulesOf(obj); });
  auto ctrl = runtime::ControllerManagedBy(mgr)
                  .For(std::make_unique<MVBackupSchedule>())
                  .Watches(std::make_unique<MVInstance>(), affected(/*instance=*/true))
                  .Watches(std::make_unique<MVBackupLocation>(), affected(/*instance=*/false))
                  .Watches(std::make_unique<MVBackup>(), std::move(in_the_way))
                  .Named("mvbackupschedule")
                  .WithOptions(std::move(opts))
                  .WithLogConstructor([base = logger_](const runtime::Request* req) {
                    return req != nullptr ? base.WithValues("request", req->String()) : base;
                  })
                  .Build(*this);
  if (!ctrl) return Err(ctrl.error());
  common_.SetController(*ctrl, &mgr.GetCache());
  // Its engine resource may be deleted right after it was applied.
  common_.rm().SetLiveReader(mgr.GetAPIReader());
  common_.SetLiveReader(mgr.GetAPIReader());
  // A kept backup outlives its schedule and this process: the first listing
  // of the scheduled backups brings back each name one is kept for
  // (handOverKept), whatever schedules there are, and so do its events.
  for (const ScheduledKind& k : ScheduledKinds(common_.drivers())) {
    if (auto r = common_.watchFromStart(Context::Background(), logger_, mgr.GetRESTMapper(), k.kind,
                                        ByScheduleLabel(k.label));
        !r) {
      return Err(Wrap(r.error(), "failed to watch scheduled backups"));
    }
  }
  return {};
}

Result<runtime::ReconcileResult> MVBackupScheduleReconciler::Reconcile(const Context& ctx,
                                                                      const runtime::Request& req) {
  if (auto r = handOverKept(ctx, logger_.WithValues("request", req.String()), req); !r) return Err(r.error());
  return RunTenantPass<MVBackupSchedule>(
      ctx, req, common_.client(), logger_,
      {.kind = "MVBackupSchedule",
       .remove = [&](const log::Logger& log, MVBackupSchedule& schedule) -> Result<void> {
         auto r = reconcileDelete(ctx, log, schedule);
         SettleResourceWait(common_, schedule);
         if (!r) return Err(ErrorWith(schedule, r.error()));
         return {};
       },
       .reconcile = [&](const log::Logger& log, MVBackupSchedule& schedule) {
         auto r = reconcileSchedule(ctx, log, schedule);
         clashes_->Close(schedule.metadata.namespace_ + "/" + schedule.metadata.name);
         handover_waits_.Settle(schedule.metadata.namespace_ + "/" + schedule.metadata.name);
         SettleResourceWait(common_, schedule);
         return r;
       }});
}

Result<resourcemanager::ChangeSetEntry> MVBackupScheduleReconciler::deleteEngineSchedule(
    const Context& ctx, const maravels::legacy::Solution& driver, const MVBackupSchedule& schedule) {
  std::optional<kube::Unstructured> identity =
      driver.BuildBackupSchedule({schedule.metadata.namespace_, schedule.metadata.name}, {});
  if (!identity) return resourcemanager::ChangeSetEntry{.action = std::string(resourcemanager::kActionDeleted)};
  return common_.rm().Delete(ctx, *identity, &schedule, maravels::legacy::kForeground);
}

Result<runtime::ReconcileResult> MVBackupScheduleReconciler::reconcileSchedule(const Context& ctx,
                                                                             const log::Logger& log,
                                                                             MVBackupSchedule& schedule) {
  const runtime::ReconcileResult done;
  const maravels::legacy::Solution* driver = scheduleDriver(schedule);
  if (driver == nullptr) return done;
  if (auto r = addFinalizer(ctx, log, schedule); !r) return Err(r.error());
  if (schedule.spec.disabled) return disableSchedule(ctx, log, *driver, schedule);

  auto target = common_.resolveBackupTarget(ctx, log, *driver, schedule, workloads_namespace_,
                                            "unable to schedule backups of an instance not your own");
  if (!target) return Err(target.error());
  if (target->refusal && target->not_own) {
    return refuse(ctx, log, *driver, schedule, *target->refusal, "Deleted backup schedule resource for owner not matched");
  }
  if (target->refusal) return refuse(ctx, log, *driver, schedule, *target->refusal);
  if (target->wait.count() != 0) return runtime::ReconcileResult{.requeue_after = target->wait};

  auto scheduled = readScheduledBackups(ctx, log, *driver, schedule);
  if (!scheduled) return Err(scheduled.error());
  if (Ending end = applyEngineSchedule(ctx, log, *driver, schedule, *target)) return *end;
  return adoptScheduledBackups(ctx, log, schedule, *scheduled);
}

const maravels::legacy::Solution* MVBackupScheduleReconciler::scheduleDriver(MVBackupSchedule& schedule) const {
  const std::string& type = schedule.spec.solution_type;
  const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), type);
  if (driver == nullptr) {
    SetError(schedule, "solution type " + type + " is not supported");
    return nullptr;
  }
  if (!driver->BuildBackupSchedule({schedule.metadata.namespace_, schedule.metadata.name}, {})) {
    SetError(schedule, "backup schedule of solution type " + type + " is not supported");
    return nullptr;
  }
  return driver;
}

Result<void> MVBackupScheduleReconciler::addFinalizer(const Context& ctx, const log::Logger& log,
                                                      MVBackupSchedule& schedule) {
  if (!runtime::AddFinalizer(schedule, kMVBackupScheduleFinalizer)) return {};
  log.Info("Adding finalizer");
  if (auto r = UpdateKeepingStatus(ctx, common_.client(), schedule); !r) return Err(ErrorWith(schedule, Wrap(r.error(), "failed to add finalizer")));
  return {};
}

Result<runtime::ReconcileResult> MVBackupScheduleReconciler::disableSchedule(const Context& ctx,
                                                                           const log::Logger& log,
                                                                           const maravels::legacy::Solution& driver,
                                                                           MVBackupSchedule& schedule) {
  auto deleted = deleteEngineSchedule(ctx, driver, schedule);
  if (!deleted) {
    SetError(schedule, deleted.error().Message());
    return Err("failed to delete backup schedule resource for disabled: " + deleted.error().Message());
  }
  if (deleted->action == resourcemanager::kActionConfigured) return Err(StillExists(*deleted));
  log.Info("Deleted backup schedule resource for disabled", "change set", ChangeSetText(*deleted));
  schedule.status = {.state = std::string(kScheduleStateDisabled), .message = ""};
  return runtime::ReconcileResult{};
}

Result<std::vector<MVBackupScheduleReconciler::ScheduledBackup>> MVBackupScheduleReconciler::readScheduledBackups(
    const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
    const MVBackupSchedule& schedule) {
  // Another's MVBackup under a scheduled backup's name leaves that one
  // backup unadopted and says so; it never stops the schedule, or any owner
  // could stop another's by naming a backup like its next one. Only what the
  // engine schedule made is looked at: one not there yet has made nothing
  // (its events bring the schedule back).
  auto since = OwnEngineScheduleSince(ctx, common_.client(), common_.live_reader(), driver, schedule);
  if (!since) return Err(Wrap(since.error(), "failed to get backup schedule resource"));
  clashes_->Open(schedule.metadata.namespace_ + "/" + schedule.metadata.name);
  auto scheduled = listScheduledBackups(ctx, log, driver, schedule, *since);
  if (!scheduled) return Err(scheduled.error());
  for (ScheduledBackup& backup : *scheduled) {
    if (!backup.clash) continue;
    if (auto r = keepFor(ctx, backup.engine, schedule); !r) return Err(r.error());
  }
  return scheduled;
}

Ending MVBackupScheduleReconciler::applyEngineSchedule(const Context& ctx, const log::Logger& log,
                                                       const maravels::legacy::Solution& driver,
                                                       MVBackupSchedule& schedule, const BackupTarget& target) {
  std::optional<kube::Unstructured> engine = driver.BuildBackupSchedule(
      {schedule.metadata.namespace_, schedule.metadata.name},
      {.instance_name = target.instance.metadata.name,
       .backup_location_name = target.location.metadata.name,
       .schedule = schedule.spec.schedule});
  const std::string subject = ResourceManager::ChangeSetEntry(*engine, "").subject;
  if (auto r = eventhandler::SetControllerReference(schedule, *engine, common_.scheme()); !r) {
    return Err(ErrorWith(schedule, Wrap(r.error(), subject + " set owner reference failed, error")));
  }
  engine->GetMetadata().labels = {{std::string(kLabelCreatedBy), std::string(kCreatedByValue)}};
  auto entry = common_.rm().Apply(ctx, *engine, &schedule);
  if (!entry) {
    const std::string message = "failed to apply resource: " + entry.error().Message();
    if (errors::IsRetriableError(entry.error())) {
      SetError(schedule, message);
      return Err(entry.error());
    }
    return refuse(ctx, log, driver, schedule, message);
  }
  if (entry->action != resourcemanager::kActionUnchanged) {
    log.Info("Applied resource", "change set", ChangeSetText(*entry));
  }
  if (auto r = common_.watchResourceForOwner(ctx, log, *engine, MVBackupSchedule()); !r) {
    return Err(ErrorWith(schedule, Wrap(r.error(), "failed to watch resource")));
  }
  schedule.status = {.state = std::string(kScheduleStateEnabled), .message = ""};
  return std::nullopt;
}

Result<runtime::ReconcileResult> MVBackupScheduleReconciler::adoptScheduledBackups(
    const Context& ctx, const log::Logger& log, MVBackupSchedule& schedule, std::vector<ScheduledBackup>& scheduled) {
  // A clash keeps its engine backup, named for as long as it lasts; the
  // MVBackups in the way bring the schedule back when they change (a
  // deletion frees the name). Named before the adoption, which a failure may
  // end: the message stays what it was, and the status is not written again
  // for it.
  const std::string key = schedule.metadata.namespace_ + "/" + schedule.metadata.name;
  std::vector<Clash> clashes;
  std::set<std::string> in_the_way;
  auto note = [&](const ScheduledBackup& backup, std::string text) {
    clashes.push_back({backup.engine.GetMetadata().creation_timestamp, backup.engine.GetName(), std::move(text)});
    in_the_way.insert(backup.engine.GetNamespace() + "/" + backup.engine.GetName());
    schedule.status.message = ClashesMessage(clashes);
    clashes_->Set(key, in_the_way);
  };
  for (ScheduledBackup& backup : scheduled) {
    if (backup.clash) note(backup, ClashMessage(backup.engine, *backup.existing));
  }
  // A hand-over the platform refuses is waited for, since when said in the
  // message, and once past its bound logged as an error once; the other
  // backups are adopted meanwhile.
  std::optional<Error> handing_over;
  for (ScheduledBackup& backup : scheduled) {
    if (backup.clash) continue;
    auto late = adoptBackup(ctx, log, schedule, backup);
    if (!late && backup.unfinished && runtime::IsWaitError(late.error())) {
      const Waits::Mark mark = handover_waits_.Wait(key, schedule.metadata.uid, Time(), Time::Now());
      std::string text = late.error().Message() + ", waiting since " + mark.since.RFC3339();
      LogOverdue(log, mark, Error::New(text), "The hand-over of a scheduled backup is overdue",
                 handover_waits_.bound(), "backup", backup.engine.GetName());
      if (!handing_over) handing_over = runtime::WaitError(text);
      note(backup, std::move(text));
      continue;
    }
    if (!late) return Err(late.error());
    if (*late) note(backup, std::move(**late));
  }
  clashes_->Set(key, std::move(in_the_way));
  clashes_->Close(key);
  if (handing_over) return Err(*handing_over);
  return runtime::ReconcileResult{};
}

Result<runtime::ReconcileResult> MVBackupScheduleReconciler::refuse(const Context& ctx, const log::Logger& log,
                                                                  const maravels::legacy::Solution& driver,
                                                                  MVBackupSchedule& schedule, std::string message,
                                                                  std::string_view deleted_line) {
  // An engine schedule left running would go on making backups that no
  // MVBackup reports or expires.
  auto deleted = deleteEngineSchedule(ctx, driver, schedule);
  if (!deleted) return Err(ErrorWith(schedule, deleted.error()));
  if (deleted->action == resourcemanager::kActionConfigured) return Err(StillExists(*deleted));
  log.Info(std::string(deleted_line), "change set", ChangeSetText(*deleted));
  SetError(schedule, std::move(message));
  return runtime::ReconcileResult{};
}

Result<void> MVBackupScheduleReconciler::watchScheduledBackup(const Context& ctx, const log::Logger& log,
                                                              const kube::Unstructured& backup,
                                                              const std::string& label) {
  return common_.watchResource(ctx, log, backup, ByScheduleLabel(label));
}

Result<std::vector<MVBackupScheduleReconciler::ScheduledBackup>> MVBackupScheduleReconciler::listScheduledBackups(
    const Context& ctx, const log::Logger& log, const maravels::legacy::Solution& driver,
    const MVBackupSchedule& schedule, std::optional<Time> since) {
  std::vector<ScheduledBackup> out;
  std::optional<kube::Unstructured> kind = driver.BuildBackup({}, {});
  const std::string label = driver.BackupFromScheduleLabel();
  if (!kind || label.empty()) return out;
  meta::GroupVersionKind gvk = kind->GroupVersionKind();
  kube::UnstructuredList list(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
  runtime::ListOptions opts;
  opts.namespace_ = schedule.metadata.namespace_;
  opts.labels[label] = schedule.metadata.name;
  if (auto r = common_.client().List(ctx, list, opts); !r) {
    // A kind the cluster does not serve holds no backups; the engine
    // schedule's apply says why.
    if (errors::IsNoMatchError(r.error())) return out;
    return Err(Wrap(r.error(), "failed to list resource"));
  }
  // Changes of the scheduled backups bring the schedule back, also while it
  // is refused for a clash.
  if (auto r = watchScheduledBackup(ctx, log, *kind, label); !r) return Err(Wrap(r.error(), "failed to watch resource"));
  if (!since) return out;

  for (kube::Unstructured& engine : list.items) {
    if (engine.GetKind().empty()) engine.SetGroupVersionKind(gvk);
    // Made before this schedule's engine schedule: an earlier namesake's,
    // neither adopted nor ended here.
    if (!MadeSince(engine, *since)) continue;
    // Someone's already, unless it is an adoption this controller began.
    if (eventhandler::GetControllerOf(engine) && !IsAdoptionPending(engine, engine.GetName())) continue;
    auto backup = withMVBackup(ctx, std::move(engine), schedule);
    if (!backup) return Err(backup.error());
    out.push_back(std::move(*backup));
  }
  return out;
}

Result<MVBackupScheduleReconciler::ScheduledBackup> MVBackupScheduleReconciler::withMVBackup(
    const Context& ctx, kube::Unstructured engine, const MVBackupSchedule& schedule) {
  ScheduledBackup backup{.engine = std::move(engine)};
  MVBackup existing;
  auto got = common_.client().Get(ctx, {backup.engine.GetNamespace(), backup.engine.GetName()}, existing);
  if (!got && !IsNotFound(got.error())) {
    return Err(Error::WithCause("failed to get MVBackup:" + got.error().Message(), got.error()));
  }
  if (got) {
    // The operator's by the platform's record while the schedule is
    // another's: a create of this controller whose hand-over was cut
    // short, created again (adoptBackup).
    backup.unfinished = common_.HandOverUnfinished(existing, schedule);
    backup.clash = !backup.unfinished && ClashesWith(existing, schedule);
    backup.existing = std::move(existing);
  }
  return backup;
}

Result<void> MVBackupScheduleReconciler::keepFor(const Context& ctx, kube::Unstructured& engine,
                                                 const MVBackupSchedule& schedule) {
  const std::string claim = ClaimOf(schedule);
  const bool pending = IsAdoptionPending(engine, engine.GetName());
  if (!pending && kube::Annotation(engine, kAnnotationKeptFor) == claim) return {};
  if (common_.live_reader() != nullptr) {
    // A cache behind the last write would have it written again, and again.
    kube::Unstructured live(engine.GroupVersionKind());
    auto got = common_.live_reader()->Get(ctx, {engine.GetNamespace(), engine.GetName()}, live);
    if (!got && !IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to get backup resource"));
    if (!got) return {};
    if (live.GetKind().empty()) live.SetGroupVersionKind(engine.GroupVersionKind());
    engine = std::move(live);
    if (!IsAdoptionPending(engine, engine.GetName()) && kube::Annotation(engine, kAnnotationKeptFor) == claim) return {};
  }
  const bool pending_now = IsAdoptionPending(engine, engine.GetName());
  if (!pending_now && eventhandler::GetControllerOf(engine)) return {};  // someone's since
  // Named by an adoption begun before the clash was seen: undone once, and
  // the engine backup stays unclaimed by any MVBackup, but kept for the
  // schedule's owner, on the engine backup, which only the operator writes:
  // the schedule may go before the name is free.
  if (pending_now) eventhandler::RemoveControllerReference(engine);
  engine.GetMetadata().annotations[std::string(kAnnotationKeptFor)] = claim;
  if (auto u = common_.client().Update(ctx, engine); !u) {
    return Err(Wrap(u.error(), "failed to update backup with owner ref"));
  }
  return {};
}

Result<void> MVBackupScheduleReconciler::handOverKept(const Context& ctx, const log::Logger& log,
                                                      const runtime::Request& req) {
  // The claims of this schedule while it lives are its own passes' to take.
  MVBackupSchedule live;
  std::string live_uid;
  if (auto r = common_.client().Get(ctx, req.Key(), live); r) {
    live_uid = live.metadata.uid;
  } else if (!IsNotFound(r.error())) {
    return Err(r.error());
  }
  std::set<std::string> held;
  for (const ScheduledKind& k : ScheduledKinds(common_.drivers())) {
    const kube::Unstructured* kind = &k.kind;
    const std::string& label = k.label;
    const meta::GroupVersionKind gvk = kind->GroupVersionKind();
    kube::UnstructuredList list(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind + "List"});
    runtime::ListOptions opts;
    opts.namespace_ = req.namespace_;
    opts.labels[label] = req.name;
    if (auto r = common_.client().List(ctx, list, opts); !r) {
      if (errors::IsNoMatchError(r.error())) continue;
      return Err(Wrap(r.error(), "failed to list resource"));
    }
    // Their changes, and after a restart their first listing, come back here.
    if (auto r = watchScheduledBackup(ctx, log, *kind, label); !r) return Err(Wrap(r.error(), "failed to watch resource"));
    for (kube::Unstructured& engine : list.items) {
      if (engine.GetKind().empty()) engine.SetGroupVersionKind(gvk);
      std::optional<MVBackupSchedule> claim = ClaimedFor(engine, req);
      if (!claim || claim->metadata.uid == live_uid) continue;
      if (eventhandler::GetControllerOf(engine) && !IsAdoptionPending(engine, engine.GetName())) continue;
      auto found = withMVBackup(ctx, std::move(engine), *claim);
      if (!found) return Err(found.error());
      ScheduledBackup& backup = *found;
      const std::string name = backup.engine.GetNamespace() + "/" + backup.engine.GetName();
      if (backup.clash) {
        held.insert(name);
        continue;
      }
      log.Info("Handing a kept scheduled backup to its owner", "backup", name, "owner",
               kube::Annotation(*claim, meta::kAnnotationEntityOwnerID));
      auto late = adoptBackup(ctx, log, *claim, backup);
      if (!late && backup.unfinished && runtime::IsWaitError(late.error())) {
        held.insert(name);
        continue;
      }
      if (!late) return Err(late.error());
      if (*late) held.insert(name);
    }
  }
  // The MVBackups still in the way bring this request back when they change.
  clashes_->Set(req.namespace_ + "/" + req.name + std::string(kKeptKey), std::move(held));
  if (live_uid.empty()) clashes_->Set(req.namespace_ + "/" + req.name, {});
  return {};
}

Result<std::optional<std::string>> MVBackupScheduleReconciler::adoptBackup(const Context& ctx, const log::Logger& log,
                                                                          MVBackupSchedule& schedule,
                                                                          ScheduledBackup& scheduled) {
  kube::Unstructured& engine = scheduled.engine;
  const std::string subject = ResourceManager::ChangeSetEntry(engine, "").subject;
  auto write_owner = [&](const MVBackup& owner) -> Result<std::optional<std::string>> {
    if (auto r = eventhandler::SetControllerReference(owner, engine, common_.scheme()); !r) {
      return Err(Wrap(r.error(), subject + " set owner reference failed, error"));
    }
    if (auto r = common_.client().Update(ctx, engine); !r) {
      // Wrapped, so that a conflict with the engine's own write reads as one.
      return Err(Wrap(r.error(), "failed to update backup with owner ref"));
    }
    return std::nullopt;
  };
  if (scheduled.existing && !scheduled.unfinished) return write_owner(*scheduled.existing);

  MVBackup backup;
  backup.type_meta.api_version = pellix::v1alpha1::MVBackupGVK.APIVersion();
  backup.type_meta.kind = pellix::v1alpha1::MVBackupGVK.kind;
  backup.metadata.name = engine.GetName();
  backup.metadata.namespace_ = engine.GetNamespace();
  backup.metadata.creation_timestamp = Time::Now();
  const std::string_view owner_key = meta::kAnnotationEntityOwnerID;
  backup.metadata.annotations[std::string(owner_key)] = Annotation(schedule, owner_key);
  // What its create is for: another engine backup of this name is another
  // create. The earlier version's creates named none, so its tries carry a
  // key made without it: one of those that is this schedule's create of the
  // name (the operator's by the platform's record, of the schedule's
  // instance and type, which only the operator writes while it owns the
  // entity) is created again as it was made, for the entity store to take up.
  const std::string_view made_for = pellix::v1alpha1::kAnnotationEngineBackupUID;
  const bool earlier_try = scheduled.unfinished && scheduled.existing &&
                           Annotation(*scheduled.existing, made_for).empty() &&
                           scheduled.existing->spec.instance_ref == schedule.spec.instance_ref &&
                           scheduled.existing->spec.solution_type == schedule.spec.solution_type;
  if (!earlier_try) backup.metadata.annotations[std::string(made_for)] = engine.GetMetadata().uid;
  backup.spec.solution_type = schedule.spec.solution_type;
  backup.spec.backup_location_ref = schedule.spec.backup_location_ref;
  backup.spec.instance_ref = schedule.spec.instance_ref;

  // The engine backup names its MVBackup before that exists, so the backup
  // controller waits for it rather than failing it as someone else's. The
  // try that made an unfinished hand-over's MVBackup named it already: a
  // create that meets another's entity writes nothing more, so a clash the
  // listing could not tell from an unfinished hand-over settles too.
  if (!scheduled.unfinished && !IsAdoptionPending(engine, engine.GetName())) {
    if (auto r = write_owner(backup); !r) return r;
  }

  log.Info("Creating MVBackup", "object", ObjectLogValue(backup));
  MVBackup owner = backup;
  if (auto r = common_.client().Create(ctx, owner); !r) {
    if (scheduled.unfinished && !IsAlreadyExists(r.error())) {
      // The operator's own try, taken up again, and its hand-over refused
      // once more: a wait, not a fault.
      return Err(runtime::WaitError("MVBackup " + backup.metadata.namespace_ + "/" + backup.metadata.name +
                                    " is still the operator's, not yet handed over to its owner (" +
                                    r.error().Message() + ")"));
    }
    if (!IsAlreadyExists(r.error())) return Err(Wrap(r.error(), "failed to create MVBackup"));
    // Stored since the listing, or not seen by it yet.
    log.Info("Scheduled MVBackup already exists", "namespace", backup.metadata.namespace_, "name",
             backup.metadata.name);
    if (auto g = common_.client().Get(ctx, {backup.metadata.namespace_, backup.metadata.name}, owner); !g) {
      std::string message = "failed to get MVBackup:" + g.error().Message();
      // Stored, but not in the cache yet: the retry finds it there.
      if (IsNotFound(g.error())) return Err(runtime::WaitError(std::move(message)));
      return Err(Error::WithCause(std::move(message), g.error()));
    }
  }
  // Another's (AlreadyExists), or an earlier try taken up that is not of
  // this schedule's instance and type.
  if (ClashesWith(owner, schedule)) {
    if (auto u = keepFor(ctx, engine, schedule); !u) return Err(u.error());
    return ClashMessage(engine, owner);
  }
  return write_owner(owner);
}

Result<void> MVBackupScheduleReconciler::reconcileDelete(const Context& ctx, const log::Logger& log,
                                                         MVBackupSchedule& schedule) {
  if (runtime::ContainsFinalizer(schedule, kMVBackupScheduleFinalizer)) {
    // A driver gone since the finalizer was set leaves nothing to delete.
    if (const maravels::legacy::Solution* driver = maravels::legacy::Find(common_.drivers(), schedule.spec.solution_type)) {
      auto deleted = deleteEngineSchedule(ctx, *driver, schedule);
      if (!deleted) return Err(Wrap(deleted.error(), "failed to delete backup schedule resource"));
      if (deleted->action == resourcemanager::kActionConfigured) return Err(StillExists(*deleted));
      log.Info("Deleted backup schedule resource", "change set", ChangeSetText(*deleted));
    }
    log.Info("Removing finalizer");
    runtime::RemoveFinalizer(schedule, kMVBackupScheduleFinalizer);
    if (auto r = UpdateKeepingStatus(ctx, common_.client(), schedule); !r) return Err(Wrap(r.error(), "failed to remove finalizer"));
  }
  // The clashes stay indexed: once the schedule is gone, their MVBackups'
  // changes still bring its name back, for the kept backups' hand-over.
  if (schedule.metadata.finalizers.empty()) {
    log.Info("Deleting MVBackupSchedule");
    if (auto r = DeleteAsRead(ctx, common_.client(), schedule); !r) return Err(r.error());
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
