// Classification of the cluster API's errors for controllers: whether a
// failed write is worth retrying, and whether the cluster serves a kind at
// all. Each test looks through wrapping. The tests never fail.
//
//   if (auto r = rm.Apply(ctx, obj, &instance); !r) {
//     SetFailedCondition(instance, r.error());                // always into status
//     if (IsRetriableError(r.error())) return Err(r.error());  // back-off retry
//     return ReconcileResult{};                                // wait for a change
//   }
#pragma once

#include "com/error.h"

namespace mv::controllers::errors {

// True when the error is, or wraps, the REST mapper's no-kind-match or
// no-resource-match error: the cluster does not serve the kind.
bool IsNoMatchError(const Error& err);

// True when the error is, or wraps, a failed API status whose message holds
// "typed patch object" in any case. Status errors here all come from failed
// replies, which are failures; a status whose code is a 2xx success is not.
bool IsTypedPatchObjectError(const Error& err);

// False for the errors that a retry cannot mend: an immutable-field error of
// server-side apply (a Conflict or an Invalid status), a typed-patch-object
// error, a no-match error, a Forbidden or BadRequest status, a status whose
// reason is "AlreadyExists", and an Invalid status. True for everything
// else (not found, timeouts and server errors included).
bool IsRetriableError(const Error& err);

}  // namespace mv::controllers::errors
