/*
 * Reconciles MVOrgConfig objects by merging their settings, handing the result to the driver for
 * their solution type, and then marking that driver's data objects with the config as controller.
 * A pass reads the config, stops early while a secure value is still masked, and otherwise runs
 * the driver, the ownership step and the condition update in that order. Content the driver
 * refuses ends up as a status condition, while other failures go back to the runtime as errors.
 * The fault tracker is kept across passes, keyed by the config's uid.
 */
#include "controllers/legacycontrollers/mvorgconfig_controller.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "apis/meta/condition.h"
#include "apis/meta/owner_annotation.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "com/utf8.h"
#include "controllers/content_faults.h"
#include "controllers/eventhandler/owner_references.h"
#include "maravels/legacy/solution.h"
#include "runtime/builder.h"

namespace mv::controllers::legacycontrollers {

using pellix::v1alpha1::MVOrgConfig;

// Later maps overwrite earlier ones, so the order of the list is the precedence: a key set to "a"
// in private_data, "b" in data and "c" in private_secure_data comes out as "c". The cast gives the
// third pointer the same type as the others, which the braced list needs.
std::map<std::string, std::string> MergedOrgData(const pellix::v1alpha1::MVOrgConfigSpec& spec) {
  std::map<std::string, std::string> merged;
  for (const auto* part : {&spec.private_data, &spec.data,
                           static_cast<const std::map<std::string, std::string>*>(&spec.private_secure_data)}) {
    for (const auto& [key, value] : *part) merged.insert_or_assign(key, value);
  }
  return merged;
}

// One value equal to the mask holds back the whole config; an empty map counts as ready.
bool SecureDataPending(const MVOrgConfig& config) {
  return std::ranges::any_of(config.spec.private_secure_data,
                             [](const auto& entry) { return entry.second == pellix::v1alpha1::kSecureMask; });
}

MVOrgConfigReconciler::MVOrgConfigReconciler(runtime::Client& client, const maravels::core::Registry& drivers,
                                             const kube::Scheme& scheme)
    : Client(client),
      Scheme(scheme),
      logger_(log::Log.WithName("controller").WithName("mvorgconfig")),
      drivers_(drivers) {}

Result<void> MVOrgConfigReconciler::SetupWithManager(runtime::Manager& mgr) {
  // Must come before the builder chain, because the log constructor below captures a copy of
  // logger_.
  logger_ = mgr.GetLogger().WithName("mvorgconfig");
  runtime::ControllerOptions opts;
  opts.max_concurrent_reconciles = 1;
  opts.recover_panic = true;
  return runtime::ControllerManagedBy(mgr)
      .For(std::make_unique<MVOrgConfig>())
      .Named("mvorgconfig")
      .WithOptions(std::move(opts))
      .WithLogConstructor([base = logger_](const runtime::Request* req) {
        // The request is null when the logger is not for a particular request.
        return req != nullptr ? base.WithValues("request", req->String()) : base;
      })
      .Complete(*this);
}

Result<runtime::ReconcileResult> MVOrgConfigReconciler::Reconcile(const Context& ctx, const runtime::Request& req) {
  log::Logger log = logger_.WithValues("request", req.String());
  MVOrgConfig config;
  if (auto r = Client.Get(ctx, req.Key(), config); !r) {
    // Deleted since the event: nothing is left to do, and nothing went wrong.
    if (IsNotFound(r.error())) return runtime::ReconcileResult{};
    log.Error(r.error(), "Unable to fetch MVOrgConfig");
    return Err(r.error());
  }
  log = log.WithValues("uid", config.metadata.uid, "solution type", config.spec.solution_type);
  if (SecureDataPending(config)) {
    log.Info("Skip reconcile that secure data not got decrypted yet");
    // Returning before the merge keeps the mask from reaching the driver as if it were a real
    // value. Requeueing without an error asks for another look later.
    return runtime::ReconcileResult{.requeue = true};
  }

  log.Info("Reconciling MVOrgConfig");
  const auto start = std::chrono::steady_clock::now();
  auto finished = [&] {
    log.Info("Reconciled MVOrgConfig", "cost", std::chrono::steady_clock::now() - start);
  };
  const maravels::legacy::Solution* driver = maravels::legacy::Find(drivers_, config.spec.solution_type);
  if (driver == nullptr) {
    finished();
    return Err("solution type " + config.spec.solution_type + " is not supported");
  }
  Result<void> r = driver->DataConfig(ctx, MergedOrgData(config.spec));
  // Runs only once the driver has succeeded, and its error takes the same path below as a driver
  // error.
  if (r) r = recordController(ctx, config, *driver);
  finished();
  if (!r && com::IsNotText(r.error())) {
    // The driver refuses before it writes; only a new content mends it.
    faults_.Failed(log, config.metadata.uid, SpecText(config), r.error(), "Refused the organisation's settings");
    // Success is returned once the condition is written, so the same refused content is not
    // retried as an error.
    if (auto w = writeCondition(ctx, config, r.error().Message()); !w) return Err(w.error());
    return runtime::ReconcileResult{};
  }
  if (!r) return Err(r.error());
  faults_.Cleared(log, config.metadata.uid, "The organisation's settings are taken again");
  if (auto w = writeCondition(ctx, config, std::nullopt); !w) return Err(w.error());
  return runtime::ReconcileResult{};
}

// Success is shown by the absence of the condition: a refusal sets it to false with the message,
// and nullopt removes it. An unchanged condition skips the update and the event it would cause.
Result<void> MVOrgConfigReconciler::writeCondition(const Context& ctx, MVOrgConfig& config,
                                                   const std::optional<std::string>& refused) {
  const std::string_view type = pellix::v1alpha1::kConditionReconcileSucceeded;
  const bool changed =
      refused ? meta::SetStatusCondition(config.status.conditions,
                                         {.type = std::string(type),
                                          .status = std::string(meta::kConditionFalse),
                                          .reason = std::string(pellix::v1alpha1::kReasonInvalidContent),
                                          .message = *refused})
              : meta::RemoveStatusCondition(config.status.conditions, type);
  if (!changed) return {};
  if (auto u = Client.Update(ctx, config); !u) {
    // Deleted or changed since the read: its own event brings a pass.
    if (IsNotFound(u.error()) || IsConflict(u.error())) return {};
    return Err(Wrap(u.error(), "failed to write the status of MVOrgConfig"));
  }
  return {};
}

Result<void> MVOrgConfigReconciler::recordController(const Context& ctx, const MVOrgConfig& config,
                                                     const maravels::legacy::Solution& driver) {
  // The config's own type_meta may carry no API version, so the registered group and version stand
  // in.
  const meta::OwnerReference ref{.api_version = config.type_meta.api_version.empty()
                                                    ? pellix::v1alpha1::MVOrgConfigGVK.GroupVersion().String()
                                                    : config.type_meta.api_version,
                                 .kind = "MVOrgConfig",
                                 .name = config.metadata.name,
                                 .uid = config.metadata.uid};
  for (const kube::Unstructured& want : driver.DataObjects()) {
    kube::Unstructured got(want.GroupVersionKind());
    if (auto g = Client.Get(ctx, {want.GetNamespace(), want.GetName()}, got); !g) {
      // An object that does not exist is skipped, not created here.
      if (IsNotFound(g.error())) continue;
      return Err(Wrap(g.error(), "failed to read " + want.GetKind() + " " + want.GetName()));
    }
    const auto now = meta::AnnotatedController(got.GetMetadata());
    // Comparing the uid means a config deleted and recreated under the same name replaces the old
    // record, while a matching record costs no write.
    if (now && now->uid == ref.uid && now->kind == ref.kind) continue;
    eventhandler::RecordController(ref, got);
    if (auto u = Client.Update(ctx, got); !u) {
      // Stops at the first failure, conflicts included. Objects already recorded stay so, and the
      // next pass skips them.
      return Err(Wrap(u.error(), "failed to record the MVOrgConfig on " + want.GetKind() + " " + want.GetName()));
    }
  }
  return {};
}

}  // namespace mv::controllers::legacycontrollers
