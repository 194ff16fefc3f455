/*
 * Keeps each object together with the index values it was filed under, next to one map per index
 * from value to keys. A write computes the key and all index values first, then withdraws the old
 * entries and files the new ones under the exclusive lock. Readers take the shared lock and go
 * from index value to key to object. Values are matched to indices by position, so indexers_ and
 * indices_ must hold the same names and iterate them in the same order.
 */
#include "informer/cache/indexer.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace mv::informer::cache {

namespace {

Error NoSuchIndex(std::string_view name) { return Error::New(fmt::format("Index with name {} does not exist", name)); }

const Error kNilObject = Error::New("object is nil");

}  // namespace

Indexer::Indexer(KeyFunc key_func, Indexers indexers) : key_func_(std::move(key_func)), indexers_(std::move(indexers)) {
  // Creates an empty map per name, which lets a lookup tell a known index without values from an
  // unknown name.
  for (const auto& [name, fn] : indexers_) indices_[name];
}

// Element i of the result belongs to the i-th index. The first failing index function ends the
// call, and Put then rejects the whole write.
Result<std::vector<std::vector<std::string>>> Indexer::ValuesLocked(const kube::Object& obj) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(indexers_.size());
  for (const auto& [name, fn] : indexers_) {
    auto values = fn(obj);
    if (!values) {
      return Err(Wrap(values.error(),
                      fmt::format("unable to calculate an index entry for key {:?} on index {:?}",
                                  key_func_(obj).value_or(""), name)));
    }
    out.push_back(std::move(*values));
  }
  return out;
}

void Indexer::UnindexLocked(const std::string& key, const std::vector<std::vector<std::string>>& values) {
  size_t i = 0;
  for (auto& [name, index] : indices_) {
    if (i >= values.size()) break;
    for (const std::string& v : values[i]) {
      auto it = index.find(v);
      // An object may report the same value twice; the first round can already have removed the
      // entry.
      if (it == index.end()) continue;
      it->second.erase(key);
      // Emptied entries are dropped, so ListIndexFuncValues reports just the values still in use.
      if (it->second.empty()) index.erase(it);
    }
    ++i;
  }
}

void Indexer::IndexLocked(const std::string& key, const std::vector<std::vector<std::string>>& values) {
  size_t i = 0;
  for (auto& [name, index] : indices_) {
    if (i >= values.size()) break;
    for (const std::string& v : values[i]) index[v].insert(key);
    ++i;
  }
}

Result<void> Indexer::Put(ObjectPtr obj) {
  if (!obj) return Err(kNilObject);
  auto key = key_func_(*obj);
  if (!key) return Err(key.error());
  std::unique_lock l(mu_);
  // Must come before try_emplace, which would otherwise leave a blank item behind when an index
  // function fails.
  auto values = ValuesLocked(*obj);
  if (!values) return Err(values.error());
  auto [it, inserted] = items_.try_emplace(*key);
  // The old entries are found through the values recorded at the last write. Moving `ns/a` from
  // `tier=db` to `tier=web` erases it under the first and files it under the second.
  if (!inserted) UnindexLocked(*key, it->second.values);
  IndexLocked(*key, *values);
  it->second = Item{std::move(obj), std::move(*values)};
  return {};
}

Result<void> Indexer::Add(ObjectPtr obj) { return Put(std::move(obj)); }
Result<void> Indexer::Update(ObjectPtr obj) { return Put(std::move(obj)); }

Result<void> Indexer::Delete(const ObjectPtr& obj) {
  if (!obj) return Err(kNilObject);
  auto key = key_func_(*obj);
  if (!key) return Err(key.error());
  std::unique_lock l(mu_);
  auto it = items_.find(*key);
  if (it == items_.end()) return {};
  // obj has supplied the key alone, so an outdated copy works too: the recorded values say which
  // entries to remove.
  UnindexLocked(*key, it->second.values);
  items_.erase(it);
  return {};
}

Result<ObjectPtr> Indexer::Get(const kube::Object& obj) const {
  auto key = key_func_(obj);
  if (!key) return Err(key.error());
  return GetByKey(*key);
}

Result<ObjectPtr> Indexer::GetByKey(std::string_view key) const {
  std::shared_lock l(mu_);
  auto it = items_.find(std::string(key));
  if (it == items_.end()) return ObjectPtr{};
  return it->second.obj;
}

std::vector<std::string> Indexer::ListKeys() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, item] : items_) out.push_back(k);
  return out;
}

std::vector<ObjectPtr> Indexer::List() const {
  std::shared_lock l(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, item] : items_) out.push_back(item.obj);
  return out;
}

size_t Indexer::Len() const {
  std::shared_lock l(mu_);
  return items_.size();
}

// The caller must hold mu_ for as long as it uses the returned pointer, which points into
// indices_.
Result<const Indexer::IndexMap*> Indexer::IndexLocked(std::string_view name) const {
  auto it = indices_.find(name);
  if (it == indices_.end()) return Err(NoSuchIndex(name));
  return &it->second;
}

Result<std::vector<ObjectPtr>> Indexer::Index(std::string_view name, const kube::Object& obj) const {
  std::shared_lock l(mu_);
  auto index = IndexLocked(name);
  if (!index) return Err(index.error());
  auto fn = indexers_.find(std::string(name));
  auto values = fn->second(obj);
  if (!values) return Err(values.error());
  // A set, because an object that meets several of the values must appear once; it also puts the
  // result in key order.
  std::set<std::string> keys;
  for (const std::string& v : *values) {
    if (auto it = (*index)->find(v); it != (*index)->end()) keys.insert(it->second.begin(), it->second.end());
  }
  std::vector<ObjectPtr> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(items_.at(k).obj);
  return out;
}

Result<std::vector<ObjectPtr>> Indexer::ByIndex(std::string_view name, std::string_view value) const {
  std::shared_lock l(mu_);
  auto index = IndexLocked(name);
  if (!index) return Err(index.error());
  std::vector<ObjectPtr> out;
  if (auto it = (*index)->find(std::string(value)); it != (*index)->end()) {
    out.reserve(it->second.size());
    // at() would throw on a missing key; it finds each one because Put and Delete change items_
    // and the indices under the same exclusive lock.
    for (const std::string& k : it->second) out.push_back(items_.at(k).obj);
  }
  return out;
}

Result<std::vector<std::string>> Indexer::IndexKeys(std::string_view name, std::string_view value) const {
  std::shared_lock l(mu_);
  auto index = IndexLocked(name);
  if (!index) return Err(index.error());
  auto it = (*index)->find(std::string(value));
  if (it == (*index)->end()) return std::vector<std::string>{};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

std::vector<std::string> Indexer::ListIndexFuncValues(std::string_view name) const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  auto it = indices_.find(name);
  if (it == indices_.end()) return out;
  for (const auto& [v, keys] : it->second) out.push_back(v);
  return out;
}

Result<void> Indexer::AddIndexers(Indexers indexers) {
  std::unique_lock l(mu_);
  // Objects already stored would have no values for the new indices, so ByIndex would miss them.
  if (!items_.empty()) return Err("cannot add indexers to running index");
  // All names are checked before the first is added, so a conflict adds none of them.
  std::vector<std::string> conflicts;
  for (const auto& [name, fn] : indexers) {
    if (indexers_.contains(name)) conflicts.push_back(name);
  }
  if (!conflicts.empty()) return Err(fmt::format("indexer conflict: [{}]", fmt::join(conflicts, " ")));
  for (auto& [name, fn] : indexers) {
    indices_[name];
    indexers_.emplace(name, std::move(fn));
  }
  return {};
}

std::vector<std::string> Indexer::IndexerNames() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, fn] : indexers_) out.push_back(name);
  return out;
}

}  // namespace mv::informer::cache
