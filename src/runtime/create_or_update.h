// CreateOrUpdate makes the stored object what a mutate function says:
//
//   kube::Unstructured cm({"", "v1", "ConfigMap"});
//   cm.GetMetadata().namespace_ = ns;  cm.GetMetadata().name = "settings";
//   auto op = CreateOrUpdate(ctx, client, cm, [&]() -> Result<void> {
//     cm.MutableContent()["data"]["mode"] = "fast";
//     return {};
//   });
//   // *op is kCreated, kUpdated or kNone ("created", "updated", "unchanged")
//
// The object is read by its namespace and name into `obj` (so mutate sees the
// stored state); absent, mutate runs on `obj` as given and it is created;
// present, mutate runs on the stored state and the object is updated only
// when the result differs semantically (equality.h). mutate must not change
// the name or namespace. Errors of the read, of mutate and of the write are
// returned as they are (a conflict means someone wrote in between: retry),
// but for a create that meets the object made since the read (a cache
// behind the server), which is such a conflict.
#pragma once

#include <functional>
#include <string_view>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {

enum class OperationResult { kNone, kCreated, kUpdated };

// "unchanged", "created", "updated".
std::string_view OperationResultName(OperationResult r);

using MutateFn = std::function<Result<void>()>;

[[nodiscard]] Result<OperationResult> CreateOrUpdate(const Context& ctx, Client& client, kube::Object& obj,
                                                     const MutateFn& mutate);

}  // namespace mv::runtime
