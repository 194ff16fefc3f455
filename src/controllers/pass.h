// What both pass skeletons (tenant_pass.h, provider_pass.h) and the steps
// of a pass share.
//
// Ending is what a step returns when it may end the pass before its last
// step: nothing (the pass goes on), or the pass's result or error.
//
//   if (Ending end = readMainResource(ctx, log, instance, prov, current)) return *end;
//
// ReadRequested reads the object of a pass's request; none when it was
// deleted since its event.
#pragma once

#include <optional>
#include <utility>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "runtime/reconcile.h"

namespace mv::controllers {

using Ending = std::optional<Result<runtime::ReconcileResult>>;

template <class T>
[[nodiscard]] Result<std::optional<T>> ReadRequested(const Context& ctx, runtime::Client& client,
                                                     const runtime::Request& req) {
  T obj;
  if (auto r = client.Get(ctx, req.Key(), obj); !r) {
    if (IsNotFound(r.error())) return std::optional<T>{};
    return Err(r.error());
  }
  return std::optional<T>(std::move(obj));
}

}  // namespace mv::controllers
