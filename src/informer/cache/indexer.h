// Indexer is an informer's store: the objects of one kind keyed by a key
// function, with named indices that map index values to keys. The informer
// writes it while readers (the informer cache) read it; objects are stored
// and returned as immutable snapshots.
//
//   Indexer store(NamespaceKeyFunc, {{"namespace", NamespaceIndexFunc}});
//   auto in_ns = store.ByIndex("namespace", "team-a");
//
// Every method is safe for concurrent use. Index functions run under the
// store's lock and must not call back into it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/informer.h"
#include "com/error.h"
#include "informer/cache/lister_watcher.h"
#include "informer/internal/queue/delta_fifo.h"

namespace mv::informer::cache {

using KeyFunc = internal::queue::KeyFunc;
// The values an object has under one index, and named indices.
using runtime::IndexFunc;
using runtime::Indexers;

class Indexer final : public internal::queue::KeyListerGetter {
 public:
  explicit Indexer(KeyFunc key_func, Indexers indexers = {});
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Store or replace the object under its key. A key or index failure leaves
  // the store as it was and is returned.
  [[nodiscard]] Result<void> Add(ObjectPtr obj);
  [[nodiscard]] Result<void> Update(ObjectPtr obj);
  // Removes the object under obj's key; an absent key is no error.
  [[nodiscard]] Result<void> Delete(const ObjectPtr& obj);

  // The object stored under obj's key: nullptr when none.
  [[nodiscard]] Result<ObjectPtr> Get(const kube::Object& obj) const;
  // queue::KeyListerGetter
  [[nodiscard]] Result<ObjectPtr> GetByKey(std::string_view key) const override;
  std::vector<std::string> ListKeys() const override;
  // Every stored object, in no set order.
  std::vector<ObjectPtr> List() const;
  size_t Len() const;

  // The objects whose values under index `name` meet any of obj's values.
  [[nodiscard]] Result<std::vector<ObjectPtr>> Index(std::string_view name, const kube::Object& obj) const;
  // The objects with `value` under index `name`; "Index with name <name>
  // does not exist" for an unknown index.
  [[nodiscard]] Result<std::vector<ObjectPtr>> ByIndex(std::string_view name, std::string_view value) const;
  [[nodiscard]] Result<std::vector<std::string>> IndexKeys(std::string_view name, std::string_view value) const;
  // The values present under index `name` (empty for an unknown index).
  std::vector<std::string> ListIndexFuncValues(std::string_view name) const;

  // Adds indices while the store is empty: "cannot add indexers to running
  // index" once it holds objects, "indexer conflict: <names>" for a name in
  // use.
  [[nodiscard]] Result<void> AddIndexers(Indexers indexers);
  std::vector<std::string> IndexerNames() const;

 private:
  using IndexMap = std::unordered_map<std::string, std::set<std::string>>;  // value -> keys

  Result<void> Put(ObjectPtr obj);
  // The values of obj under every index, in indexers_ order.
  Result<std::vector<std::vector<std::string>>> ValuesLocked(const kube::Object& obj) const;
  void UnindexLocked(const std::string& key, const std::vector<std::vector<std::string>>& values);
  void IndexLocked(const std::string& key, const std::vector<std::vector<std::string>>& values);
  Result<const IndexMap*> IndexLocked(std::string_view name) const;

  const KeyFunc key_func_;  // constant after construction

  mutable std::shared_mutex mu_;  // guards the fields below
  Indexers indexers_;
  std::map<std::string, IndexMap, std::less<>> indices_;
  struct Item {
    ObjectPtr obj;
    std::vector<std::vector<std::string>> values;  // its index values, as indexed
  };
  std::unordered_map<std::string, Item> items_;
};

}  // namespace mv::informer::cache
