// Source feeds a controller's queue: it delivers the events of one watch,
// through its predicates, to its handler, which adds requests. Kind watches
// one kind through the cache's informer; a controller can add sources while
// it runs and wait for each one's first sync.
//
//   auto src = Kind(cache, std::make_unique<MVInstance>(), std::make_shared<EnqueueRequestForObject>(),
//                   {GenerationChanged()});
//   if (auto r = ctrl.Watch(src); !r) ...
//   if (auto r = ctrl.WaitForWatchSync(src, std::chrono::seconds(120)); !r) ...
//
// Sources are shared by shared_ptr between the controller and the caller.
// Start is called once; WaitForSync may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "com/context.h"
#include "com/error.h"
#include "runtime/handler.h"
#include "runtime/predicate.h"
#include "runtime/workqueue.h"

namespace mv::kube {
class Scheme;
}
namespace mv::runtime {

class Cache;
class RESTMapper;

class Source {
 public:
  virtual ~Source() = default;

  // Hands the scheme and the mapper (either may be null) to the handler and
  // predicates that take them (handler.h), before Start. An error fails the
  // watch's registration.
  [[nodiscard]] virtual Result<void> Inject(const kube::Scheme* scheme, RESTMapper* mapper) = 0;
  // Begins delivering events to `queue` until ctx ends; returns once the
  // watch is registered. The source keeps the queue alive while it may
  // still deliver.
  [[nodiscard]] virtual Result<void> Start(const Context& ctx, std::shared_ptr<Queue> queue) = 0;
  // Blocks until the watch has delivered its first full listing: ctx's
  // error when ctx ends first, an error when the source was not started.
  [[nodiscard]] virtual Result<void> WaitForSync(const Context& ctx) = 0;
  // "kind source: Kind.group/version", for logs and errors.
  virtual std::string String() const = 0;
};

using SourcePtr = std::shared_ptr<Source>;

// Watches the kind of `type` (typed, or a kube::Unstructured naming its
// kind) through `cache`, which must outlive the source's start.
SourcePtr Kind(Cache& cache, std::unique_ptr<kube::Object> type, EventHandlerPtr handler,
               std::vector<PredicatePtr> predicates = {});

}  // namespace mv::runtime
