// The deletion road of the BXR instance controller: the cluster, then the
// hand-over of the BXR's archive to a new MVArchivedCluster, the additional
// resources (last first), the log-bundle labels, then the finalizer. Every
// step is safe to repeat: a pass cut short anywhere is taken up again by
// the next one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <openssl/evp.h>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/log_bundle.h"
#include "client/client.h"
#include "client/errors.h"
#include "com/time.h"
#include "controllers/bxrcontrollers/mvarchivedcluster_controller.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "controllers/eventhandler/owner_references.h"
#include "controllers/finders.h"
#include "controllers/owner.h"
#include "controllers/waits.h"
#include "runtime/finalizer.h"
#include "runtime/reconcile.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
using v1::MVInstance;

namespace {

void SetDeleteFailed(MVInstance& instance, std::string_view reason, const Error& err) {
  meta::SetStatusCondition(instance.status.conditions,
                           meta::Condition{.type = std::string(v1::kConditionReconcileSucceeded),
                                           .status = std::string(meta::kConditionFalse),
                                           .reason = std::string(reason),
                                           .message = err.Message()});
}

// FNV-1a of `text`, 32 bits, in hex.
std::string ShortDigest(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

bool IsDatabaseConfig(const kube::Unstructured& u) { return u.GetKind() == "DatabaseConfig"; }

// Whether the instance brings a DatabaseConfig of its own, which the
// archive may take over.
bool NamesDatabaseConfig(const MVInstance& instance) {
  return std::ranges::any_of(instance.spec.additional_resources, IsDatabaseConfig);
}

// An archive that a deletion handed over for another, earlier instance of
// the name. The mark is the operator's own, on the BXR's object.
bool EarlierInstances(const kube::Unstructured& archived, std::string_view uid) {
  if (!eventhandler::GetControllerOf(archived)) return false;
  const std::string id = Annotation(archived, kAnnotationMVInstanceID);
  return !id.empty() && id != uid;
}

}  // namespace

std::string EarlierArchiveNameOf(std::string_view name, std::string_view instance_uid) {
  return std::string(name) + "-" + ShortDigest(instance_uid);
}

std::string ArchiveNameOf(std::string_view name, std::string_view instance_uid, std::string_view archived_uid) {
  const std::string text = std::string(instance_uid) + "/" + std::string(archived_uid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string suffix = "-";
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 8 && i < n; ++i) {
      suffix += kHex[digest[i] >> 4];
      suffix += kHex[digest[i] & 0xf];
    }
  } else {
    suffix += ShortDigest(text);
  }
  // A name of 253 characters still makes a name: its end gives way, and a
  // '.' left at the cut would make it none.
  std::string head(name.substr(0, std::min(name.size(), 253 - suffix.size())));
  while (!head.empty() && head.back() == '.') head.pop_back();
  return head + suffix;
}

Result<void> MVInstanceReconciler::reconcileDelete(const Context& ctx, const log::Logger& log, MVInstance& instance) {
  if (!runtime::ContainsFinalizer(instance, v1::kMVInstanceFinalizer)) {
    log.Info("Deleting resource directly without a finalizer");
    return {};
  }
  kube::Unstructured main = instance.spec.resource ? *instance.spec.resource : kube::Unstructured();
  main.GetMetadata().name = instance.metadata.name;
  main.GetMetadata().namespace_ = instance.metadata.namespace_;
  auto entry = rm_.Delete(ctx, main, &instance, runtime::kDeletePropagationForeground);
  if (!entry) {
    Error err = Wrapf("failed to delete main resource: ", entry.error());
    SetDeleteFailed(instance, kReasonDeleteResource, err);
    return Err(err);
  }
  // From here on the BXR deletes (and archives) the cluster whatever the
  // instance's content says next.
  deleting_[instance.metadata.namespace_ + "/" + instance.metadata.name] = instance.metadata.uid;
  if (entry->action == resourcemanager::kActionConfigured) {
    // The cluster's own deletion event brings the instance back.
    log.Info("main resource still exists when deleting");
    return {};
  }
  log.Info("Deleted main resource", "change set", ChangeSetText(*entry));

  auto archived = checkOrCreateMVArchivedCluster(ctx, log, instance);
  if (!archived) {
    // A wait for the BXR is no failure of the hand-over.
    const bool waiting = runtime::IsWaitError(archived.error());
    SetDeleteFailed(instance, waiting ? kReasonWaitingForArchive : kReasonArchiveFailed, archived.error());
    return Err(Wrapf("failed to check archived cluster: ", archived.error()));
  }
  log.Info("Checked MVArchivedCluster after instance deletion", "archiveEnabled", archived->archived);

  std::optional<std::string> remaining;
  const auto& additional = instance.spec.additional_resources;
  for (auto it = additional.rbegin(); it != additional.rend(); ++it) {
    kube::Unstructured u = *it;
    if (u.GetName().empty()) u.GetMetadata().name = instance.metadata.name;
    u.GetMetadata().namespace_ = instance.metadata.namespace_;
    // Only the DatabaseConfig the archive took stays; the others are the
    // deleted instance's and go with it.
    if (!archived->database_config.empty() && IsDatabaseConfig(u) && u.GetName() == archived->database_config) {
      continue;
    }
    auto deleted = rm_.Delete(ctx, u, &instance, runtime::kDeletePropagationForeground);
    if (!deleted) {
      Error err = Wrapf("failed to delete additional resource: ", deleted.error());
      SetDeleteFailed(instance, kReasonDeleteResource, err);
      return Err(err);
    }
    if (deleted->action == resourcemanager::kActionConfigured) {
      remaining = deleted->subject;  // the last one seen stands first in the list
      log.Info("Deleting additional resource", "change set", ChangeSetText(*deleted));
    }
  }
  if (remaining) {
    log.Info("resource still exists when deleting", "resource", *remaining);
    return {};
  }
  if (auto r = labelLogBundles(ctx, log, instance); !r) return r;

  log.Info("Removing finalizer");
  runtime::RemoveFinalizer(instance, v1::kMVInstanceFinalizer);
  return {};
}

Result<MVInstanceReconciler::ArchiveHandOver> MVInstanceReconciler::checkOrCreateMVArchivedCluster(
    const Context& ctx, const log::Logger& log, const MVInstance& instance) {
  const std::string& ns = instance.metadata.namespace_;
  const std::string& name = instance.metadata.name;
  const std::string nn = ns + "/" + name;
  const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, instance.spec.solution_type);
  if (driver == nullptr) {
    // The archive's kind comes from the driver: without one nothing can be
    // handed over, and the deletion goes on as without an archive.
    log.Info("no BXR driver for the solution type, skip creating MVArchivedCluster");
    return ArchiveHandOver{};
  }
  kube::Unstructured archived = EmptyArchivedCluster(*driver, ns, name);
  Result<void> got = client_.Get(ctx, {ns, name}, archived);
  // Both "no archive" and "an earlier instance's archive" delete the
  // DatabaseConfigs; the cache may not have seen the archive the BXR made
  // as the cluster went, in place of an earlier one or of none.
  if (live_reader_ != nullptr && (got ? EarlierInstances(archived, instance.metadata.uid) : IsNotFound(got.error()))) {
    archived = EmptyArchivedCluster(*driver, ns, name);
    got = live_reader_->Get(ctx, {ns, name}, archived);
  }
  if (!got) {
    if (!IsNotFound(got.error())) {
      return Err("waiting for archived cluster " + nn + " to be created, reason: " + got.error().Message());
    }
    log.V(1).Info("no Archived Postgres/MySQL Cluster is created, skip creating MVArchivedCluster");
    return ArchiveHandOver{};
  }
  watchArchives(log, archived.GroupVersionKind());

  if (auto owner = eventhandler::GetControllerOf(archived)) {
    if (EarlierInstances(archived, instance.metadata.uid)) return ArchiveHandOver{};
    // A hand-over cut short after the archive was marked still has the
    // DatabaseConfig to move.
    v1::MVArchivedCluster archive;
    archive.metadata.namespace_ = ns;
    archive.metadata.name = owner->name;
    archive.metadata.uid = owner->uid;
    auto config = handOverDatabaseConfig(ctx, log, instance, archive, archived);
    if (!config) return Err(config.error());
    return ArchiveHandOver{.archived = true, .database_config = std::move(*config)};
  }

  auto text = kube::NestedString(archived, {"spec", "expiresAt"});
  if (!text || !*text) {
    return Err("unable to get expration time for archived cluster " + nn +
               ", reason: " + (text ? std::string("<nil>") : text.error().Message()));
  }
  auto expires = ParseRFC3339(**text);
  if (!expires) {
    return Err("unable to convert expration time for archived cluster " + nn + ", reason: " + expires.error().Message());
  }

  auto archive = createMVArchivedCluster(ctx, log, instance, archived, *expires);
  if (!archive && runtime::IsWaitError(archive.error())) return Err(archive.error());
  if (!archive) return Err("unable to create MVArchivedCluster " + nn + ", reason: " + archive.error().Message());

  if (auto r = eventhandler::SetControllerReference(*archive, archived, scheme_); !r) {
    return Err(Wrapf("set owner reference failed, error: ", r.error()));
  }
  archived.GetMetadata().annotations[std::string(kAnnotationMVInstanceID)] = instance.metadata.uid;
  if (auto r = client_.Update(ctx, archived); !r) return Err(Wrapf("update owner reference failed, error: ", r.error()));
  auto config = handOverDatabaseConfig(ctx, log, instance, *archive, archived);
  if (!config) return Err(config.error());
  return ArchiveHandOver{.archived = true, .database_config = std::move(*config)};
}

Result<v1::MVArchivedCluster> MVInstanceReconciler::createMVArchivedCluster(const Context& ctx, const log::Logger& log,
                                                                           const MVInstance& instance,
                                                                           const kube::Unstructured& archived,
                                                                           Time expires) {
  const std::string& ns = instance.metadata.namespace_;
  const std::string& name = instance.metadata.name;
  const std::string& uid = instance.metadata.uid;
  const std::string owner_id = Annotation(instance, meta::kAnnotationEntityOwnerID);
  // A name is any owner's to pick: a record of the name that is another
  // instance's or another owner's (posted before the deletion, or while its
  // create was under way) neither stops the hand-over nor takes the archive.
  // The record then goes under a name of the instance's own, of a digest of
  // the BXR's archive's UID, which only the operator reads: no other owner
  // can post it beforehand. The name the earlier release used instead (of
  // the instance's UID alone, which the instance's organisation reads) is
  // looked at only for a record a hand-over of that release left.
  const std::string own = ArchiveNameOf(name, uid, archived.GetMetadata().uid);
  const std::string earlier = EarlierArchiveNameOf(name, uid);
  for (const std::string& candidate : {name, earlier, own}) {
    const bool creates = candidate != earlier;
    // The record of an earlier pass whose hand-over stopped: taken up again
    // when it was made for this instance.
    auto existing = FindMVArchivedClusterNN(ctx, client_, ns, candidate);
    if (!existing) return Err(existing.error());
    if (*existing) {
      // The record's content is its tenant's to edit: its instance mark
      // alone could claim another owner's archive. Its owner is the
      // platform's: the instance's, or still the operator's own when the
      // create's hand-over to the owner was cut short.
      const std::string owner = Annotation(**existing, meta::kAnnotationEntityOwnerID);
      if (Annotation(**existing, kAnnotationMVInstanceID) != uid || (owner != owner_id && !isSystemOwner(owner))) {
        log.Info("an MVArchivedCluster of another instance exists", "name", candidate);
        continue;
      }
      log.Info("found MVArchivedCluster of this instance", "ID", (*existing)->metadata.uid);
      if (owner == owner_id) return std::move(**existing);
      // Still the operator's: a create again finishes the hand-over (the
      // entity store takes up its own try); one it does not take up stays.
    } else if (!creates) {
      continue;
    }
    v1::MVArchivedCluster archive;
    archive.metadata.namespace_ = ns;
    archive.metadata.name = candidate;
    auto& annotations = archive.metadata.annotations;
    annotations[std::string(meta::kAnnotationEntityOwnerID)] = owner_id;
    annotations[std::string(meta::kAnnotationOrgID)] = Annotation(instance, meta::kAnnotationOrgID);
    annotations[std::string(kAnnotationMVInstanceID)] = uid;
    if (candidate != name) annotations[std::string(kAnnotationArchivedClusterName)] = name;
    archive.spec.solution_type = instance.spec.solution_type;
    archive.spec.expires_at = expires;
    if (auto r = client_.Create(ctx, archive); !r) {
      if (*existing && IsAlreadyExists(r.error())) return std::move(**existing);
      // A namesake took the name meanwhile.
      if (IsAlreadyExists(r.error())) continue;
      return Err(r.error());
    }
    log.Info("created MVArchivedCluster", "ID", archive.metadata.uid, "name", candidate);
    return archive;
  }
  // Both names are others' (the instance's own only by a chance of one in
  // 2^64): a wait with a start and a bound, which ends once either is free.
  const ArchiveWaits::Mark mark = archive_waits_.Wait(ns + "/" + name, uid, Time(), Time::Now());
  Error wait = runtime::WaitError("an MVArchivedCluster of another instance exists (" + name + ", " + own + ") since " +
                                  mark.since.RFC3339());
  LogOverdue(log, mark, wait, "The archived cluster's record is overdue", kArchiveWaitBound.Get());
  return Err(std::move(wait));
}

Result<std::string> MVInstanceReconciler::handOverDatabaseConfig(const Context& ctx, const log::Logger& log,
                                                          const MVInstance& instance,
                                                          const v1::MVArchivedCluster& archive,
                                                          const kube::Unstructured& archived) {
  // Until the BXR has recorded the cluster's spec in its archive, the
  // archive names no DatabaseConfig yet: handing over then would leave the
  // instance's DatabaseConfig to the deleted instance for ever.
  const std::string key = instance.metadata.namespace_ + "/" + instance.metadata.name;
  if (NamesDatabaseConfig(instance)) {
    if (const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, instance.spec.solution_type)) {
      if (auto recorded = driver->ArchivedClusterSpecRecorded(archived); recorded && !*recorded) {
        // Since the BXR made the archive, as the cluster went: a time the
        // API server set, which no tenant writes.
        const ArchiveWaits::Mark mark = archive_waits_.Wait(key, instance.metadata.uid,
                                                            archived.GetMetadata().creation_timestamp, Time::Now());
        Error wait = runtime::WaitError("waiting for archived cluster " + archived.GetNamespace() + "/" +
                                        archived.GetName() + " to record the cluster spec since " +
                                        mark.since.RFC3339());
        LogOverdue(log, mark, wait, "The archived cluster's record is overdue", kArchiveWaitBound.Get());
        return Err(std::move(wait));
      }
    }
  }
  archive_waits_.End(key);
  // Read live: a DatabaseConfig the cache has not seen would stay the
  // deleted instance's.
  runtime::Reader& reader = live_reader_ != nullptr ? static_cast<runtime::Reader&>(*live_reader_) : client_;
  auto config = getDatabaseConfig(ctx, reader, drivers_, instance.spec.solution_type, archived);
  if (!config) return Err(Wrapf("get Database Config failed, error: ", config.error()));
  if (!*config) return std::string();
  kube::Unstructured& c = **config;
  // Moved by a pass before, which stopped short of deleting the others.
  if (eventhandler::IsControlledBy(c, archive)) return c.GetName();
  if (!eventhandler::IsControlledBy(c, instance)) return std::string();
  eventhandler::RemoveControllerReference(c);
  if (auto r = eventhandler::SetControllerReference(archive, c, scheme_); !r) {
    return Err(Wrapf("set owner reference failed, error: ", r.error()));
  }
  if (auto r = client_.Update(ctx, c); !r) return Err(Wrapf("update owner reference failed, error: ", r.error()));
  log.Info("updated owner reference", "DatabaseConfig", c.GetNamespace() + "/" + c.GetName());
  return c.GetName();
}

Result<bool> MVInstanceReconciler::deletionBegun(const Context& ctx, const MVInstance& instance) const {
  const std::string key = instance.metadata.namespace_ + "/" + instance.metadata.name;
  if (auto it = deleting_.find(key); it != deleting_.end() && it->second == instance.metadata.uid) return true;
  // Across a restart: the instance's cluster being deleted, or the BXR's
  // archive that this instance's deletion marked as its own (the
  // operator's marks on the BXR's objects).
  const maravels::bxr::Solution* driver = maravels::bxr::Find(drivers_, instance.spec.solution_type);
  if (driver == nullptr) return false;
  auto main = getExistingMainResource(ctx, instance, *driver);
  if (main && *main && (*main)->GetMetadata().deletion_timestamp) return true;
  kube::Unstructured archived = EmptyArchivedCluster(*driver, instance.metadata.namespace_, instance.metadata.name);
  if (auto r = client_.Get(ctx, {instance.metadata.namespace_, instance.metadata.name}, archived); !r) {
    if (IsNotFound(r.error()) || runtime::IsNoMatchError(r.error())) return false;
    return Err(Wrapf("failed to get archived cluster: ", r.error()));
  }
  return eventhandler::GetControllerOf(archived).has_value() &&
         Annotation(archived, kAnnotationMVInstanceID) == instance.metadata.uid;
}

Result<void> MVInstanceReconciler::labelLogBundles(const Context& ctx, const log::Logger& log,
                                                   const MVInstance& instance) {
  v1::MVLogBundleList list;
  if (auto r = client_.List(ctx, list); !r) return Err(Wrapf("failed to list MVLogBundle: ", r.error()));
  if (!list.items) return {};
  const std::string label(kLabelLogBundleTargetDeleted);
  for (v1::MVLogBundle& bundle : *list.items) {
    if (bundle.spec.target_ref.name != instance.metadata.name ||
        bundle.metadata.namespace_ != instance.metadata.namespace_ || bundle.metadata.labels.contains(label)) {
      continue;
    }
    // A name is shared by every owner of the namespace: another owner's
    // request naming it asked for someone else's logs, and is not this
    // instance's to end.
    if (!SameKnownOwner(bundle, instance) ||
        Annotation(bundle, meta::kAnnotationOrgID) != Annotation(instance, meta::kAnnotationOrgID)) {
      continue;
    }
    bundle.metadata.labels[label] = "";
    if (auto r = client_.Update(ctx, bundle); !r) return Err(Wrapf("failed to update MVLogBundle: ", r.error()));
    log.Info("Labelled MVLogBundle", "MVLogBundle", bundle.metadata.namespace_ + "/" + bundle.metadata.name);
  }
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
