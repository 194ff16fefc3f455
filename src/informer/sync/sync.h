// Signals and waits shared by the informer library and the entity store.
//
// A stop signal here is a Context: it "closes" when the context ends. So
// ContextForChannel is a cancellable child of the signal, and needs no task
// of its own to follow it. A store's sync is signalled the same way: a
// context that ends once the store has synced (GenericInformer::Synced).
//
//   auto [ctx, cancel] = sync::ContextForChannel(options_stop);
//   auto list = session.ListDefinedEntities(ctx, type, filters);
//   cancel();
//
//   if (!sync::WaitForCacheSync(stop, {informer->Synced()})) ...
//
// Free functions, safe from any thread.
#pragma once

#include <utility>
#include <vector>

#include "com/context.h"

namespace mv::informer::sync {

// A context that ends when `stop` ends or when the returned function is
// called, whichever comes first. Call the function once done with it.
[[nodiscard]] std::pair<Context, CancelFunc> ContextForChannel(const Context& stop);

// Blocks until every signal of `synced` has ended (true, at once for none or
// when they all have already), or until `stop` ends first (false). Wakes on
// the signals themselves: nothing is polled.
bool WaitForCacheSync(const Context& stop, const std::vector<Context>& synced);

}  // namespace mv::informer::sync
