// Cache answers reads from memory: per kind, an informer lists and watches
// the kind once and keeps a store that Get and List read (always as deep
// copies, so callers may change what they get). The API-server cache and the
// entity store's informer cache implement it; controllers and the manager
// see only this interface.
//
//   if (auto r = cache.Get(ctx, {ns, name}, instance); !r) {
//     if (IsNotFound(r.error())) ...   // absent from the cache, which can lag
//   }                                  // the server: not a proof of deletion
//
// The first read or GetInformer of a kind creates its informer. Before Start
// that informer is idle and its store empty; after Start a new informer is
// started at once and the call returns after its first sync.
//
// Implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apis/meta/group_version.h"
#include "client/client.h"
#include "client/informer.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {

// The values of one field of an object, for IndexField.
using IndexerFunc = std::function<std::vector<std::string>(const kube::Object& obj)>;

class Cache : public Reader {
 public:
  // Reader: Get and List answer from the kind's store. List supports label
  // selection and exact field matches on indexed fields (IndexField).

  // The informer of the object's kind (the kind the object reports, typed
  // or schemaless); it lives as long as the cache. Handlers added to it
  // receive the store's changes (client/informer.h).
  [[nodiscard]] virtual Result<Informer*> GetInformer(const Context& ctx, const kube::Object& obj) = 0;
  [[nodiscard]] virtual Result<Informer*> GetInformerForKind(const Context& ctx, const meta::GroupVersionKind& gvk) = 0;
  // Adds an index on `field` of the object's kind, so that List can select
  // by it ("field=value"). Only before the kind's informer holds objects.
  [[nodiscard]] virtual Result<void> IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                                                IndexerFunc extract) = 0;
  // Runs every informer, those created later too, until ctx ends; returns
  // once they have all stopped.
  [[nodiscard]] virtual Result<void> Start(const Context& ctx) = 0;
  // Blocks until every informer created so far has synced: true, or false
  // when ctx ends first.
  virtual bool WaitForCacheSync(const Context& ctx) = 0;
};

}  // namespace mv::runtime
