// Ending is what a step of a pass returns when it may end the pass before its
// last step: nothing (the pass goes on), or the pass's result or error.
//
//   if (Ending end = readMainResource(ctx, log, instance, prov, current)) return *end;
#pragma once

#include <optional>

#include "com/error.h"
#include "runtime/reconcile.h"

namespace mv::controllers {

using Ending = std::optional<Result<runtime::ReconcileResult>>;

}  // namespace mv::controllers
