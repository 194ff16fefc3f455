// RunTenantPass is the pass skeleton of the tenant controllers whose status
// is written apart from the object (the backup, backup-schedule and restore
// controllers), so that a mend of it lands once: read the object
// of the request (gone since its event: the pass ends quietly; another read
// failure is logged "Unable to fetch <kind>" and returned), log "Requested
// <kind>" (verbosity 1) and "Reconciling <kind>", run the deletion path of an
// object being deleted and the reconciliation of any other, write the status
// in hand when it differs from the stored one ("Updated <kind> status"), and
// log "Reconciled <kind>" with the cost. A status write that finds the object
// gone ends the pass without error; any other failure of it replaces the
// pass's own outcome.
//
//   return RunTenantPass<MVBackup>(ctx, req, common_.client(), logger_, {
//       .kind = "MVBackup",
//       .remove = [&](const log::Logger& log, MVBackup& b) { return reconcileDelete(ctx, log, b); },
//       .reconcile = [&](const log::Logger& log, MVBackup& b) { return reconcileBackup(ctx, log, b); }});
//
// Their whole-object writes keep the status in hand (UpdateKeepingStatus,
// updates.h).
//
// Everything runs on the calling controller's worker; nothing here keeps state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "controllers/pass.h"
#include "controllers/updates.h"
#include "runtime/reconcile.h"

namespace mv::controllers {

// The steps of one kind's pass. `remove` is the deletion path: its failure
// is the pass's error (it marks the status itself when it should). An unset
// `log_object` logs the object as ObjectLogValue does.
template <class T>
struct TenantPassSteps {
  std::string_view kind;  // "MVBackup": names the log lines
  std::function<log::Value(const T&)> log_object;
  std::function<Result<void>(const log::Logger&, T&)> remove;
  std::function<Result<runtime::ReconcileResult>(const log::Logger&, T&)> reconcile;
};

// Writes the status in hand when it differs from the stored object's.
template <class T>
[[nodiscard]] Result<void> WriteTenantStatus(const Context& ctx, runtime::Client& client, const log::Logger& log,
                                             std::string_view kind, T& obj) {
  T latest;
  if (auto r = client.Get(ctx, {obj.metadata.namespace_, obj.metadata.name}, latest); !r) {
    return Err(Wrap(r.error(), "failed to get latest object when updating status"));
  }
  if (SameStatus(latest, obj)) return {};
  if (auto r = client.Status().Update(ctx, obj); !r) return Err(Wrap(r.error(), "failed to update status"));
  log.Info("Updated " + std::string(kind) + " status", "status", StatusLogValue(obj));
  return {};
}

template <class T>
[[nodiscard]] Result<runtime::ReconcileResult> RunTenantPass(const Context& ctx, const runtime::Request& req,
                                                             runtime::Client& client, const log::Logger& logger,
                                                             const TenantPassSteps<T>& steps) {
  const std::string kind(steps.kind);
  log::Logger log = logger.WithValues("request", req.String());
  auto read = ReadRequested<T>(ctx, client, req);
  if (!read) {
    log.Error(read.error(), "Unable to fetch " + kind);
    return Err(read.error());
  }
  // Deleted since the event: nothing is left to do, and nothing went wrong.
  if (!*read) return runtime::ReconcileResult{};
  T& obj = **read;
  log = log.WithValues("uid", obj.metadata.uid, "solution type", obj.spec.solution_type);
  log.V(1).Info("Requested " + kind, "object", steps.log_object ? steps.log_object(obj) : ObjectLogValue(obj));
  log.Info("Reconciling " + kind);
  const auto start = std::chrono::steady_clock::now();

  Result<runtime::ReconcileResult> pass;
  if (obj.metadata.deletion_timestamp) {
    if (auto r = steps.remove(log, obj); !r) pass = Err(r.error());
  } else {
    pass = steps.reconcile(log, obj);
  }

  Result<void> written = WriteTenantStatus(ctx, client, log, steps.kind, obj);
  log.Info("Reconciled " + kind, "cost", std::chrono::steady_clock::now() - start);
  if (!written) {
    if (IsNotFound(written.error())) return runtime::ReconcileResult{};
    return Err(written.error());
  }
  return pass;
}

}  // namespace mv::controllers
