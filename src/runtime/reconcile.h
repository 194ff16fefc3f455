// The reconcile contract. Controllers are level-based: a Request names an
// object (namespace and name) and carries no event, so a Reconciler reads
// the current state and drives the world towards it, whatever happened and
// however many changes were merged into one request.
//
//   Result<ReconcileResult> MVConfigReconciler::Reconcile(const Context& ctx, const Request& req) {
//     MVConfig cfg;
//     if (auto r = client_.Get(ctx, req.Key(), cfg); !r) {
//       if (IsNotFound(r.error())) return ReconcileResult{};   // gone: nothing to do
//       return Err(Wrap(r.error(), "failed to get MVConfig"));
//     }
//     ...
//     return ReconcileResult{.requeue_after = std::chrono::minutes(5)};  // safety net
//   }
//
// What the controller does with the outcome:
// - an error: the request is queued again with the rate limiter's growing
//   delay (AddRateLimited), unless it is a TerminalError, which is only
//   logged and counted;
// - requeue_after > 0: the request's failure history is forgotten and it is
//   queued again after that delay;
// - requeue (without requeue_after): queued again with the rate limiter's
//   delay, keeping the history;
// - otherwise: the history is forgotten and the request waits for the next
//   change of a watched object.
// A periodic requeue_after is a good safety net: watches can miss deletions.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {

// Names the object to reconcile. A plain value; ordered and hashable.
struct Request {
  std::string namespace_;  // empty for a cluster-scoped object
  std::string name;

  ObjectKey Key() const { return {namespace_, name}; }
  // "namespace/name", or the name alone without namespace.
  std::string String() const;
  auto operator<=>(const Request&) const = default;
  bool operator==(const Request&) const = default;
};

struct RequestHash {
  size_t operator()(const Request& r) const noexcept;
};

struct ReconcileResult {
  // Queue the request again through the rate limiter (see the file comment).
  bool requeue = false;
  // > 0: queue the request again after this long; wins over `requeue`.
  std::chrono::nanoseconds requeue_after{0};

  bool IsZero() const { return !requeue && requeue_after.count() <= 0; }
  bool operator==(const ReconcileResult&) const = default;
};

// Reconciler brings the object a Request names to its wanted state. It is
// called by the controller's workers: never twice at once for the same
// request, but for different requests concurrently when the controller has
// more than one worker. An exception escaping Reconcile is a fault; the
// controller catches it when RecoverPanic is on (see controller.h).
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  [[nodiscard]] virtual Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) = 0;
};

// A Reconciler made of a function.
class ReconcileFunc final : public Reconciler {
 public:
  using Func = std::function<Result<ReconcileResult>(const Context&, const Request&)>;
  explicit ReconcileFunc(Func fn) : fn_(std::move(fn)) {}
  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  const Func fn_;
};

// An error that retrying cannot mend: the controller logs and counts it but
// does not queue the request again. Its message is "terminal error: " and
// the inner message; TerminalErrorCause gives the inner error back (the
// classifiers, IsNotFound & co., see only the inner one through it).
[[nodiscard]] Error TerminalError(const Error& inner);
bool IsTerminalError(const Error& err);
// The error TerminalError wrapped; nullopt when `err` is not terminal.
std::optional<Error> TerminalErrorCause(const Error& err);

// A wait the reconciler expects, returned as an error for its back-off (an
// object still being deleted, an engine still coming up): the controller
// queues the request again as for any error but logs an info line, not an
// error, and counts it as a "requeue", not as an error (as it does a
// conflict). Wrapping keeps the mark.
[[nodiscard]] Error WaitError(std::string message);
bool IsWaitError(const Error& err);

// True when the error is, or wraps, a request no server answered (refused,
// reset, unresolved) or answered in time: the API server is away, a wait
// like the watches' retries. The controller logs such a run as one outage
// (log::Outage), not as a "Reconciler error" per pass, until a pass that a
// server answered.
bool IsOutageError(const Error& err);

}  // namespace mv::runtime
