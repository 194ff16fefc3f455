// CacheReader answers a cache's reads of one kind from an informer's store,
// the way every informer-based cache of this code base answers them: keyed
// gets and label-selected lists, as deep copies, and exact field matches
// through the "field:" indices that indexByField adds.
//
//   CacheReader reader(informer.GetStore(), gvk);
//   auto r = reader.Get(ctx, {"ns", "db1"}, instance);   // NotFound when not stored
//
// A reader holds no state of its own beyond the store it borrows; it is as
// safe for concurrent use as the store.
#pragma once

#include <string>
#include <string_view>

#include "apis/meta/group_version.h"
#include "client/cache.h"
#include "client/client.h"
#include "client/informer.h"
#include "com/context.h"
#include "com/error.h"
#include "informer/cache/indexer.h"
#include "kube/object.h"

namespace mv::informer::cache {

// The name of the index behind exact field matches: "field:" + field.
std::string FieldIndexName(std::string_view field);
// The index value of a field value: "ns/value", or "__all_namespaces/value"
// for a list over every namespace.
std::string KeyToNamespacedKey(std::string_view ns, std::string_view value);

// Reads one kind's store. Borrows the store, which must outlive it.
class CacheReader {
 public:
  CacheReader(Indexer& indexer, meta::GroupVersionKind gvk) : indexer_(indexer), groupVersionKind_(std::move(gvk)) {}

  // NotFound (group: the kind's group, resource: its kind name) when absent;
  // "cache had type X, but Y was asked for" when obj is of another type than
  // the stored one. obj receives a deep copy, type metadata included.
  [[nodiscard]] Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                                 const runtime::GetOptions& opts) const;
  // Label selection, and one exact field match through its index ("non-exact
  // field matches are not supported by the cache" otherwise). The list's
  // items become deep copies of the selected objects, in the store's order;
  // its metadata is left as it was; limit and continue are not applied.
  [[nodiscard]] Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) const;

 private:
  Indexer& indexer_;
  const meta::GroupVersionKind groupVersionKind_;
};

// Adds the index "field:<field>" to the informer: an object in a namespace
// is indexed under "ns/value" and "__all_namespaces/value" for each value,
// a cluster-scoped one under "__all_namespaces/value".
[[nodiscard]] Result<void> indexByField(runtime::Informer& informer, std::string_view field, runtime::IndexerFunc extract);

}  // namespace mv::informer::cache
