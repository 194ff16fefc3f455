// RunProviderPass is the pass skeleton of the provider controllers whose
// status travels with the object (the BXR instance, archived-cluster,
// log-bundle and metrics-target controllers), so that a mend of it lands
// once: read the object of the request (gone since its event: "Unable to
// fetch <kind>, request not found", the kind's `gone` step, and the pass ends
// quietly; another read failure is returned), let the kind's `skip` end the
// pass before anything is logged, log "Requested <kind>" (verbosity 1; the
// object is encoded only when the line is written) and time the pass
// (TrackTime), keep a copy, run the pass, collect the status whatever the
// pass met (a failure of it is logged "failed to collect status"), and end
// with the one FinalUpdate (updates.h) against the copy. A final update that
// finds the object gone ends the pass without error, any other failure of it
// replaces the pass's own outcome, unless the kind's `update_failed` says.
//
//   return RunProviderPass<MVLogBundle>(ctx, req, client_, logger_, {
//       .kind = "MVLogBundle",
//       .redact_log = redactMVLogBundle,
//       .reconcile = [&](const log::Logger& log, MVLogBundle& b) { return reconcileLogBundle(ctx, log, b); },
//       .collect_status = [&](MVLogBundle& b) { return collectStatus(ctx, b); },
//       .update = {.kind = "MVLogBundle", .redact = dropSecret}});
//
// Everything runs on the calling controller's worker; nothing here keeps state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "com/log/redact.h"
#include "controllers/pass.h"
#include "controllers/track_time.h"
#include "controllers/updates.h"
#include "runtime/reconcile.h"

namespace mv::controllers {

// The steps of one kind's pass; `kind`, `reconcile`, `collect_status` and
// `update` are required.
template <class T>
struct ProviderPassSteps {
  std::string_view kind;  // "MVLogBundle": names the log lines
  // The object is gone: what the controller keeps of the request goes.
  std::function<void()> gone;
  // True ends the pass right after the read, with nothing logged or written
  // (a paused object); it logs what it should on the request's logger.
  std::function<bool(const log::Logger&, const T&)> skip;
  // The copy the "Requested" line shows (Secret payloads dropped); unset:
  // the object as it is.
  std::function<T(const T&)> redact_log;
  std::function<Result<void>(const log::Logger&, T&)> reconcile;
  std::function<Result<void>(T&)> collect_status;
  FinalUpdateRule<T> update;
  // The pass's outcome when the final update failed with `err`, `pass` being
  // the pass's own; unset: a gone object ends the pass quietly, any other
  // failure is returned.
  std::function<Result<runtime::ReconcileResult>(const Error& err, const Result<void>& pass)> update_failed;
  // A pass error this holds true for is looked at again with the queue's
  // growing delays, as an error would be, without being returned (the pass
  // logged it where it met it).
  std::function<bool(const Error&)> requeue_quietly;
};

// The request's logger with the object's uid and type: "solution type", or
// "type" for a kind whose spec has no solution type.
template <class T>
log::Logger WithObjectValues(const log::Logger& log, const T& obj) {
  if constexpr (requires { obj.spec.solution_type; }) {
    return log.WithValues("uid", obj.metadata.uid, "solution type", obj.spec.solution_type);
  } else {
    return log.WithValues("uid", obj.metadata.uid, "type", obj.spec.type);
  }
}

template <class T>
[[nodiscard]] Result<runtime::ReconcileResult> RunProviderPass(const Context& ctx, const runtime::Request& req,
                                                               runtime::Client& client, const log::Logger& logger,
                                                               const ProviderPassSteps<T>& steps) {
  auto read = ReadRequested<T>(ctx, client, req);
  if (!read) return Err(read.error());
  const std::string kind(steps.kind);
  log::Logger log = logger.WithValues("request", req.String());
  if (!*read) {
    log.Info("Unable to fetch " + kind + ", request not found");
    if (steps.gone) steps.gone();
    return runtime::ReconcileResult{};
  }
  T& obj = **read;
  if (steps.skip && steps.skip(log, obj)) return runtime::ReconcileResult{};
  log = WithObjectValues(log, obj);
  if (const log::Logger debug = log.V(1); debug.Enabled()) {
    auto text = (steps.redact_log ? steps.redact_log(obj) : obj).MarshalJSON();
    debug.Info("Requested " + kind, "object", log::ObjectJSON(text ? *text : std::string_view("{}")));
  }
  ReconcileTimer timer = TrackTime(log);
  const T kept = obj;

  Result<void> pass = steps.reconcile(log, obj);
  if (auto r = steps.collect_status(obj); !r) log.Error(r.error(), "failed to collect status");
  if (auto r = FinalUpdate(ctx, client, log, obj, kept, steps.update); !r) {
    if (steps.update_failed) return steps.update_failed(r.error(), pass);
    if (IsNotFound(r.error())) return runtime::ReconcileResult{};
    return Err(r.error());
  }
  if (!pass && steps.requeue_quietly && steps.requeue_quietly(pass.error())) {
    return runtime::ReconcileResult{.requeue = true};
  }
  if (!pass) return Err(pass.error());
  return runtime::ReconcileResult{};
}

}  // namespace mv::controllers
