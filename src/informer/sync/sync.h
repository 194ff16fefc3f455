// Signals and waits shared by the informer library and the entity store.
//
// A stop signal here is a Context: it "closes" when the context ends. So
// ContextForChannel is a cancellable child of the signal, and needs no task
// of its own to follow it.
//
//   auto [ctx, cancel] = sync::ContextForChannel(options_stop);
//   auto list = session.ListDefinedEntities(ctx, type, filters);
//   cancel();
//
// Free functions, safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "com/context.h"

namespace mv::informer::sync {

// A context that ends when `stop` ends or when the returned function is
// called, whichever comes first. Call the function once done with it.
[[nodiscard]] std::pair<Context, CancelFunc> ContextForChannel(const Context& stop);

// How often WaitForCacheSync checks.
inline constexpr std::chrono::milliseconds kSyncPollPeriod{100};

// Checks every function at once and then every kSyncPollPeriod on stop's
// clock: true once all report true (true at once for none), false when `stop`
// ends first.
bool WaitForCacheSync(const Context& stop, const std::vector<std::function<bool()>>& synced);

}  // namespace mv::informer::sync
