#include "controllers/bxrcontrollers/mvarchivedcluster_controller.h"

#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/meta/condition.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "client/errors.h"
#include "com/json.h"
#include "com/time.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "controllers/eventhandler/enqueue_owner.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/provider_pass.h"
#include "controllers/updates.h"
#include "controllers/waits.h"
#include "runtime/builder.h"
#include "runtime/equality.h"
#include "runtime/finalizer.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
using v1::MVArchivedCluster;

namespace {

// No observed generation: the kind has no status endpoint, so every write of
// the record is a new generation, and a condition carrying it would differ
// on each pass and write the record again for ever.
void SetReconcile(MVArchivedCluster& archive, std::string_view status, std::string_view reason,
                  std::string message = "") {
  meta::SetStatusCondition(archive.status.conditions,
                           meta::Condition{.type = std::string(v1::kConditionMVReconcileSucceeded),
                                           .status = std::string(status),
                                           .reason = std::string(reason),
                                           .message = std::move(message)});
}

void SetFailed(MVArchivedCluster& archive, std::string_view reason, const Error& err) {
  SetReconcile(archive, meta::kConditionFalse, reason, err.Message());
}

std::string NN(const kube::Object& obj) { return obj.GetNamespace() + "/" + obj.GetName(); }

// databaseConfig.name of a cluster spec; "" when missing or not text.
std::string DatabaseConfigName(const nlohmann::json& spec) {
  if (!spec.is_object()) return "";
  auto it = spec.find("databaseConfig");
  if (it == spec.end() || !it->is_object()) return "";
  auto name = it->find("name");
  return name != it->end() && name->is_string() ? name->get<std::string>() : "";
}

const meta::GroupVersionKind& DatabaseConfigKind() {
  static const meta::GroupVersionKind k{std::string(bxrapis::api::databases::v1alpha1::kGroup),
                                        std::string(bxrapis::api::databases::v1alpha1::kVersion), "DatabaseConfig"};
  return k;
}

// The BXR's two archive kinds.
const std::vector<meta::GroupVersionKind>& ArchiveKinds() {
  static const std::vector<meta::GroupVersionKind> kinds = [] {
    const std::string group(bxrapis::api::databases::v1alpha1::kGroup);
    const std::string version(bxrapis::api::databases::v1alpha1::kVersion);
    return std::vector<meta::GroupVersionKind>{{group, version, "ArchivedPostgresCluster"},
                                               {group, version, "ArchivedMySQLCluster"}};
  }();
  return kinds;
}

// The name of the BXR's archived cluster the record follows.
std::string ArchivedClusterName(const MVArchivedCluster& archive) {
  std::string name = Annotation(archive, kAnnotationArchivedClusterName);
  return name.empty() ? archive.metadata.name : name;
}

}  // namespace

kube::Unstructured EmptyArchivedCluster(const maravels::bxr::Solution& driver, std::string_view ns,
                                        std::string_view name) {
  kube::Unstructured u(driver.ArchivedClusterGVK());
  u.GetMetadata().namespace_ = std::string(ns);
  u.GetMetadata().name = std::string(name);
  return u;
}

Result<std::string> archivedDatabaseConfigName(const maravels::bxr::Solution& driver,
                                               const kube::Unstructured& archived) {
  auto spec = driver.ArchivedClusterSpec(archived);
  if (!spec) return Err(Wrapf("get Archived Cluster Spec failed, error: ", spec.error()));
  return *spec ? DatabaseConfigName(**spec) : std::string();
}

Result<std::optional<kube::Unstructured>> getDatabaseConfig(const Context& ctx, runtime::Reader& client,
                                                            const maravels::core::Registry& drivers, std::string_view solution_type,
                                                            const kube::Unstructured& archived) {
  const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers, solution_type);
  if (driver == nullptr) return Err("solution type " + std::string(solution_type) + " is not supported");
  auto name = archivedDatabaseConfigName(*driver, archived);
  if (!name) return Err(name.error());
  if (name->empty()) return std::optional<kube::Unstructured>{};
  kube::Unstructured config(DatabaseConfigKind());
  if (auto r = client.Get(ctx, {archived.GetNamespace(), *name}, config); !r) {
    if (IsNotFound(r.error())) return std::optional<kube::Unstructured>{};
    return Err(r.error());
  }
  return std::optional<kube::Unstructured>(std::move(config));
}

MVArchivedClusterReconciler::MVArchivedClusterReconciler(runtime::Client& client, const maravels::core::Registry& drivers)
    : client_(client),
      drivers_(drivers),
      rm_(client, std::string(resourcemanager::kFieldManager), std::chrono::nanoseconds(0)),
      logger_(log::Log.WithName("controller").WithName("mvarchivedcluster")) {}

std::unique_ptr<MVArchivedClusterReconciler> NewMVArchivedClusterReconciler(runtime::Client& client,
                                                                            const maravels::core::Registry& drivers) {
  return std::make_unique<MVArchivedClusterReconciler>(client, drivers);
}

Result<void> MVArchivedClusterReconciler::SetupWithManager(runtime::Manager& mgr) {
  logger_ = mgr.GetLogger().WithName("mvarchivedcluster");
  live_reader_ = &mgr.GetAPIReader();
  rm_.SetLiveReader(mgr.GetAPIReader());
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  auto owner = [] {
    return std::make_shared<eventhandler::EnqueueRequestForOwner>(eventhandler::EnqueueRequestForOwner::Options{
        .owner_type = std::make_unique<MVArchivedCluster>(), .is_controller = true, .namespaced = true});
  };
  // The record of the archive's own name too: one that is not its
  // controller (waiting for it, or another owner's namesake) is decided
  // again when the archive changes, not by retries.
  auto named = [] { return std::make_shared<runtime::EnqueueRequestForObject>(); };
  runtime::Builder builder = runtime::ControllerManagedBy(mgr);
  builder.For(std::make_unique<MVArchivedCluster>());
  for (const meta::GroupVersionKind& gvk : ArchiveKinds()) {
    builder.Watches(std::make_unique<kube::Unstructured>(gvk), owner())
        .Watches(std::make_unique<kube::Unstructured>(gvk), named());
  }
  return builder.Named("mvarchivedcluster")
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        return req != nullptr ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

Result<runtime::ReconcileResult> MVArchivedClusterReconciler::Reconcile(const Context& ctx,
                                                                        const runtime::Request& req) {
  if (auto r = releaseUnheld(ctx, req); !r) return Err(r.error());
  return RunProviderPass<MVArchivedCluster>(
      ctx, req, client_, logger_,
      {.kind = "MVArchivedCluster",
       .gone = [&] { waits_.End(req.String()); },
       .reconcile = [&](const log::Logger& log, MVArchivedCluster& archive) { return reconcileArchive(ctx, log, archive); },
       .collect_status = [&](MVArchivedCluster& archive) { return collectStatus(ctx, archive); },
       .update = {.kind = "MVArchivedCluster", .write_when_gone = false}});
}

Result<void> MVArchivedClusterReconciler::reconcileArchive(const Context& ctx, const log::Logger& log,
                                                           MVArchivedCluster& archive) {
  if (archive.metadata.deletion_timestamp) return reconcileDelete(ctx, log, archive);
  if (auto r = validateRequest(archive); !r) {
    faults_.Failed(log, archive.metadata.uid, SpecText(archive), r.error(), "Invalid request");
    return {};
  }
  if (runtime::AddFinalizer(archive, v1::kMVArchivedClusterFinalizer)) log.Info("Adding finalizer");

  // One wait, for the record's archive to be its own: since this process
  // first saw it (the record's own timestamps are its tenant's).
  auto wait = [&](const std::string& what, std::string_view overdue) {
    const ArchiveWaits::Mark mark = waits_.Wait(NN(archive), archive.metadata.uid, Time(), Time::Now());
    Error err = runtime::WaitError(what + " since " + mark.since.RFC3339());
    SetFailed(archive, kReasonWaitingForArchive, err);
    LogOverdue(log, mark, err, overdue, kArchiveWaitBound.Get());
    return std::pair{mark, std::move(err)};
  };
  auto archived = getArchivedCluster(ctx, archive);
  if (!archived && runtime::IsWaitError(archived.error())) {
    return Err(wait(archived.error().Message(), "The archived cluster's hand-over is overdue").second);
  }
  if (archived && !*archived) {
    // An archive the operator follows is held (its finalizer) until its
    // record has gone, so a record without one never followed one: a
    // tenant's own (maybe marked with an instance's id, content any tenant
    // writes), or one whose archive went before the hold was put on it. It
    // is not the operator's to delete: past the bound it stays, and is not
    // retried.
    auto [mark, err] = wait("waiting for archived cluster " + archive.metadata.namespace_ + "/" +
                                ArchivedClusterName(archive) + " to be created",
                            "The archived cluster's creation is overdue");
    if (mark.past) return {};
    return Err(std::move(err));
  }
  waits_.End(NN(archive));
  if (!archived) {
    SetFailed(archive, v1::kReasonResourceError, archived.error());
    if (isResourceOwnerConflictError(archived.error())) {
      // Another record's archive (a namesake's): every pass would meet it
      // again, so it is logged once per content and not retried; the
      // archive's own events bring the record back.
      const std::string name = archive.metadata.namespace_ + "/" + ArchivedClusterName(archive);
      faults_.Failed(log, archive.metadata.uid, SpecText(archive) + "\n" + name, archived.error(),
                     "The archived cluster is controlled by another record", "archived cluster", name);
      return {};
    }
    return Err(archived.error());
  }
  if ((*archived)->GetMetadata().deletion_timestamp) {
    log.Info("the archived cluster is expired.", "MVArchivedCluster", NN(archive));
    return client_.Delete(ctx, archive);
  }
  if (auto r = syncMVArchiveCluster(ctx, archive, **archived); !r) {
    SetFailed(archive, v1::kReasonResourceError, r.error());
    return r;
  }
  faults_.Cleared(log, archive.metadata.uid, "MVArchivedCluster is reconciled again");
  SetReconcile(archive, meta::kConditionTrue, v1::kReasonUpToDate);
  return {};
}

Result<void> MVArchivedClusterReconciler::validateRequest(MVArchivedCluster& archive) const {
  if (maravels::bxr::Find(drivers_, archive.spec.solution_type) != nullptr) return {};
  Error err = Error::New("solution type " + archive.spec.solution_type + " is not supported");
  SetFailed(archive, kReasonSolutionTypeNotSupported, err);
  return Err(err);
}

Result<std::optional<kube::Unstructured>> MVArchivedClusterReconciler::getArchivedCluster(
    const Context& ctx, const MVArchivedCluster& archive) const {
  const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, archive.spec.solution_type);
  if (driver == nullptr) return Err("solution type " + archive.spec.solution_type + " is not supported");
  const std::string name = ArchivedClusterName(archive);
  kube::Unstructured archived = EmptyArchivedCluster(*driver, archive.metadata.namespace_, name);
  const runtime::ObjectKey key{archive.metadata.namespace_, name};
  Result<void> got = client_.Get(ctx, key, archived);
  // "Gone" deletes the record, and another owner fails it: the cache may
  // not have seen the archive of a record made a moment ago, nor the
  // hand-over that names the record its controller.
  if (live_reader_ != nullptr && (got ? !eventhandler::IsControlledBy(archived, archive) : IsNotFound(got.error()))) {
    archived = EmptyArchivedCluster(*driver, archive.metadata.namespace_, name);
    got = live_reader_->Get(ctx, key, archived);
  }
  if (!got) {
    if (IsNotFound(got.error())) return std::optional<kube::Unstructured>{};
    return Err(got.error());
  }
  if (!eventhandler::IsControlledBy(archived, archive)) {
    // No controller yet: the deletion that made the record has still to
    // name it in the archive. Nothing of the archive is taken meanwhile.
    if (!eventhandler::GetControllerOf(archived)) {
      return Err(runtime::WaitError("waiting for archived cluster " + NN(archived) + " to be handed over"));
    }
    return Err(NewResourceOwnerConflict());
  }
  return std::optional<kube::Unstructured>(std::move(archived));
}

Result<void> MVArchivedClusterReconciler::syncMVArchiveCluster(const Context& ctx, const MVArchivedCluster& archive,
                                                               kube::Unstructured& archived) {
  auto text = kube::NestedString(archived, {"spec", "expiresAt"});
  Result<Time> current = text ? ParseRFC3339(text->value_or("")) : Result<Time>(Err(text.error()));
  if (!current) return Err(Wrapf("unable to covert expiresAt field, error: ", current.error()));
  // The archive is held until its record has gone, so that its expiry is
  // seen also when no operator ran as the BXR let it go: the hold, on an
  // object only the operator and the BXR write, is the mark of a record
  // the operator follows, where the record's own marks are its tenant's.
  const bool held = runtime::AddFinalizer(archived, v1::kMVArchivedClusterFinalizer);
  // A record without an expiry has none to push: writing it would wipe the
  // BXR's.
  const bool expiry = !archive.spec.expires_at.IsZero() && *current != archive.spec.expires_at;
  if (expiry) {
    if (auto r = kube::SetNestedString(archived, archive.spec.expires_at.RFC3339(), {"spec", "expiresAt"}); !r) {
      return Err(Wrapf("unable to set expiresAt field, error: ", r.error()));
    }
  }
  if (!held && !expiry) return {};
  if (auto r = client_.Update(ctx, archived); !r) {
    return Err(Wrapf(expiry ? "unable to update expiresAt field, error: " : "unable to hold archived cluster, error: ",
                     r.error()));
  }
  return {};
}

Result<void> MVArchivedClusterReconciler::letGo(const Context& ctx, kube::Unstructured& archived) {
  if (!runtime::RemoveFinalizer(archived, v1::kMVArchivedClusterFinalizer)) return {};
  if (auto r = client_.Update(ctx, archived); !r && !IsNotFound(r.error())) {
    return Err(Wrapf("unable to release archived cluster, error: ", r.error()));
  }
  return {};
}

Result<void> MVArchivedClusterReconciler::releaseUnheld(const Context& ctx, const runtime::Request& req) {
  for (const meta::GroupVersionKind& gvk : ArchiveKinds()) {
    kube::Unstructured archived(gvk);
    if (auto r = client_.Get(ctx, {req.namespace_, req.name}, archived); !r) {
      if (IsNotFound(r.error())) continue;
      return Err(r.error());
    }
    if (!archived.GetMetadata().deletion_timestamp || !runtime::ContainsFinalizer(archived, v1::kMVArchivedClusterFinalizer)) {
      continue;
    }
    if (auto owner = eventhandler::GetControllerOf(archived)) {
      MVArchivedCluster record;
      auto got = client_.Get(ctx, {req.namespace_, owner->name}, record);
      if (!got && !IsNotFound(got.error())) return Err(got.error());
      // Its record's deletion lets it go, while the record still follows
      // it: a record whose type or archive name its tenant changed looks
      // at another archive, and would hold this one for as long as it is.
      const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, record.spec.solution_type);
      if (got && record.metadata.uid == owner->uid && driver != nullptr &&
          driver->ArchivedClusterGVK().kind == archived.GetKind() && ArchivedClusterName(record) == archived.GetName()) {
        continue;
      }
    }
    if (auto r = letGo(ctx, archived); !r) return r;
    logger_.Info("Released archived cluster no record holds", "request", req.String(), "archived cluster", NN(archived));
  }
  return {};
}

Result<void> MVArchivedClusterReconciler::collectStatus(const Context& ctx, MVArchivedCluster& archive) const {
  const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, archive.spec.solution_type);
  if (driver == nullptr) return {};
  auto found = getArchivedCluster(ctx, archive);
  if (!found) {
    if (isResourceOwnerConflictError(found.error()) || runtime::IsWaitError(found.error())) return {};
    return Err(Wrapf("unable to find Archived(MySQL/Postgres)Cluster, error ", found.error()));
  }
  if (!*found) return {};
  const kube::Unstructured& archived = **found;
  auto failed = [&](std::string_view field) {
    return Error::New("unable to get status." + std::string(field) + " from Archived(MySQL/Postgres)Cluster " +
                      NN(archive));
  };

  auto conditions = kube::NestedSlice(archived, {"status", "conditions"});
  if (!conditions) return Err(failed("conditions"));
  if (*conditions) {
    std::vector<meta::Condition> converted;
    if (auto r = json::Unmarshal((*conditions)->dump(), converted); !r) return Err(r.error());
    for (const meta::Condition& c : converted) meta::SetStatusCondition(archive.status.conditions, c);
  }

  // A spec not recorded yet is no fault (the MySQL driver's is an error
  // then): the BXR's write of it brings the next pass.
  auto recorded = driver->ArchivedClusterSpecRecorded(archived);
  if (!recorded || *recorded) {
    auto spec = driver->ArchivedClusterSpec(archived);
    if (!spec) return Err(spec.error());
    std::string config_name;
    if (*spec) {
      const nlohmann::json& s = **spec;
      config_name = DatabaseConfigName(s);
      const bool stored = s.is_object() && s.contains("storageSpace") && s["storageSpace"].is_string() &&
                          !s["storageSpace"].get<std::string>().empty();
      if (stored) {
        try {
          archive.status.cluster_spec.text = s.dump();
        } catch (const std::exception& e) {
          return Err(std::string("unable to marshal cluster spec: ") + e.what());
        }
      }
    }
    // The deletion needs the name after the BXR's archive is gone, also when
    // the spec itself was not stored.
    if (!config_name.empty()) archive.metadata.annotations[std::string(kAnnotationDatabaseConfigName)] = config_name;

    auto config = getDatabaseConfig(ctx, client_, drivers_, archive.spec.solution_type, archived);
    if (!config) return Err(config.error());
    if (*config) {
      auto params = kube::NestedStringMap(**config, {"spec", "params"});
      if (!params) return Err(params.error());
      archive.status.database_config = v1::DatabaseConfigSpec{.params = params->value_or(std::map<std::string, std::string>{})};
    }
  }

  auto backup = kube::NestedString(archived, {"status", "backupId"});
  if (!backup) return Err(failed("backupId"));
  if (*backup) archive.status.backup_id = **backup;
  auto dbname = kube::NestedString(archived, {"status", "databaseName"});
  if (!dbname) return Err(failed("databaseName"));
  if (*dbname) archive.status.database_name = **dbname;
  auto upgrade = kube::NestedFieldCopy(archived, {"status", "upgradeStatus"});
  if (!upgrade) return Err(failed("upgradeStatus"));
  if (*upgrade) {
    v1::UpgradeVersionStatus status;
    if (auto r = json::Unmarshal((*upgrade)->dump(), status); !r) return Err(r.error());
    archive.status.upgrade_status = std::move(status);
  }
  return {};
}

Result<void> MVArchivedClusterReconciler::reconcileDelete(const Context& ctx, const log::Logger& log,
                                                          MVArchivedCluster& archive) {
  // The record goes: its archive is held for it no longer. Read live, so
  // that a hold the cache has not seen yet is let go too.
  if (const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, archive.spec.solution_type)) {
    kube::Unstructured archived = EmptyArchivedCluster(*driver, archive.metadata.namespace_, ArchivedClusterName(archive));
    runtime::Reader& reader = live_reader_ != nullptr ? static_cast<runtime::Reader&>(*live_reader_) : client_;
    Result<void> got = reader.Get(ctx, {archived.GetNamespace(), archived.GetName()}, archived);
    if (!got && !IsNotFound(got.error())) return Err(got.error());
    if (got && eventhandler::IsControlledBy(archived, archive)) {
      if (auto r = letGo(ctx, archived); !r) {
        SetFailed(archive, kReasonDeleteResource, r.error());
        return r;
      }
    }
  }
  if (!runtime::ContainsFinalizer(archive, v1::kMVArchivedClusterFinalizer)) {
    log.Info("Deleting resource directly without a finalizer");
    return {};
  }
  nlohmann::json spec = nlohmann::json::object();
  if (!archive.status.cluster_spec.text.empty()) {
    spec = nlohmann::json::parse(archive.status.cluster_spec.text, nullptr, false);
    if (spec.is_discarded()) return Err("unable to delete DatabaseConfig, error invalid cluster spec");
  }
  std::string name = DatabaseConfigName(spec);
  if (name.empty()) name = Annotation(archive, kAnnotationDatabaseConfigName);
  if (!name.empty()) {
    kube::Unstructured config(DatabaseConfigKind());
    config.GetMetadata().namespace_ = archive.metadata.namespace_;
    config.GetMetadata().name = name;
    auto entry = rm_.DeleteObject(ctx, config, &archive, runtime::kDeletePropagationForeground);
    if (!entry) {
      Error err = Wrapf("failed to delete DatabaseConfig: ", entry.error());
      SetFailed(archive, kReasonDeleteResource, err);
      return Err(err);
    }
    if (entry->action == resourcemanager::kActionConfigured) {
      return Err(StillExistsWhenDeleting(entry->subject));
    }
    log.Info("Deleted DatabaseConfig", "change set", entry->subject + " " + entry->action);
  }
  log.Info("Removing finalizer");
  runtime::RemoveFinalizer(archive, v1::kMVArchivedClusterFinalizer);
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
