// The deletion road of the BXR instance controller: the cluster, then the
// additional resources (last first), then the finalizer. The archive
// hand-over and the log-bundle labels have their own steps below.
#include <optional>

#include "client/client.h"
#include "client/errors.h"
#include "controllers/bxrcontrollers/mvinstance_controller.h"
#include "runtime/finalizer.h"

namespace mv::controllers::bxrcontrollers {

namespace v1 = pellix::v1alpha1;
using v1::MVInstance;

namespace {

Error Wrapf(std::string message, const Error& inner) {
  return Error::WithCause(std::move(message) + inner.Message(), inner);
}

void SetDeleteFailed(MVInstance& instance, std::string_view reason, const Error& err) {
  meta::SetStatusCondition(instance.status.conditions,
                           meta::Condition{.type = std::string(v1::kConditionReconcileSucceeded),
                                           .status = std::string(meta::kConditionFalse),
                                           .reason = std::string(reason),
                                           .message = err.Message()});
}

std::string ChangeSetText(const resourcemanager::ChangeSetEntry& entry) { return entry.subject + " " + entry.action; }

}  // namespace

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
  if (entry->action == resourcemanager::kActionConfigured) {
    // The cluster's own deletion event brings the instance back.
    log.Info("main resource still exists when deleting");
    return {};
  }
  log.Info("Deleted main resource", "change set", ChangeSetText(*entry));

  auto archived = checkOrCreateMVArchivedCluster(ctx, log, instance);
  if (!archived) {
    SetDeleteFailed(instance, kReasonNotAuthorized, archived.error());
    return Err(Wrapf("failed to check archived cluster: ", archived.error()));
  }
  log.Info("Checked MVArchivedCluster after instance deletion", "archiveEnabled", *archived);

  std::optional<std::string> remaining;
  const auto& additional = instance.spec.additional_resources;
  for (auto it = additional.rbegin(); it != additional.rend(); ++it) {
    kube::Unstructured u = *it;
    if (u.GetName().empty()) u.GetMetadata().name = instance.metadata.name;
    u.GetMetadata().namespace_ = instance.metadata.namespace_;
    if (*archived && u.GetKind() == "DatabaseConfig") continue;  // it stays for the archive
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

// The hand-over of the BXR's archived cluster is not in this build: no
// archive is taken over, so every additional resource goes.
Result<bool> MVInstanceReconciler::checkOrCreateMVArchivedCluster(const Context&, const log::Logger&,
                                                                  const MVInstance&) {
  return false;
}

// Log bundles are not in this build: nothing to label.
Result<void> MVInstanceReconciler::labelLogBundles(const Context&, const log::Logger&, const MVInstance&) {
  return {};
}

}  // namespace mv::controllers::bxrcontrollers
