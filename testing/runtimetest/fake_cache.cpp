/*
 * Keeps an in-memory store of objects per kind and plays a controller's informer and cache over
 * it. A change made through FakeInformer goes into store_ under mu_, then to a copy of the handler
 * list once the lock is released, so a handler may call back into the same informer. FakeCache
 * creates informers on demand, and its Get and List read their stores directly, whether or not
 * Start is running or HasSynced is true. FakeCache holds its own mu_, which is not recursive, in
 * short scopes, because InformerFor locks it again.
 */
#include "runtimetest/fake_cache.h"

#include <nlohmann/json.hpp>

#include "kube/unstructured.h"

namespace mv::runtimetest {

namespace {
std::pair<std::string, std::string> KeyOf(const kube::Object& o) { return {o.GetNamespace(), o.GetName()}; }
}  // namespace

void FakeInformer::AddEventHandler(std::unique_ptr<runtime::ResourceEventHandler> handler) {
  std::shared_ptr<runtime::ResourceEventHandler> h(std::move(handler));
  std::vector<ObjectPtr> existing;
  {
    std::lock_guard l(mu_);
    handlers_.push_back(h);
    // Copied under the same lock that registers the handler: an object stored before this point is
    // replayed from the copy, one stored later arrives through handlers_, so none is missed or
    // announced twice as an addition.
    for (const auto& [k, o] : store_) existing.push_back(o);
  }
  cv_.notify_all();
  // As the informer does: a late handler first receives the store as additions.
  for (const auto& o : existing) h->OnAdd(o);
}

Result<void> FakeInformer::AddEventHandlerWithResyncPeriod(std::unique_ptr<runtime::ResourceEventHandler>,
                                                           std::chrono::nanoseconds) {
  return Err("not supported");
}

Result<void> FakeInformer::AddIndexers(runtime::Indexers) { return {}; }

bool FakeInformer::HasSynced() const {
  std::lock_guard l(mu_);
  return synced_;
}

void FakeInformer::Add(ObjectPtr obj) {
  std::vector<std::shared_ptr<runtime::ResourceEventHandler>> hs;
  {
    std::lock_guard l(mu_);
    store_[KeyOf(*obj)] = obj;
    hs = handlers_;
  }
  for (const auto& h : hs) h->OnAdd(obj);
}

void FakeInformer::Update(ObjectPtr obj) {
  std::vector<std::shared_ptr<runtime::ResourceEventHandler>> hs;
  ObjectPtr old;
  {
    std::lock_guard l(mu_);
    auto& slot = store_[KeyOf(*obj)];
    // An update of an object that is not stored yet reports the new object as the old one too, so
    // handlers do not get a null.
    old = slot ? slot : obj;
    slot = obj;
    hs = handlers_;
  }
  for (const auto& h : hs) h->OnUpdate(old, obj);
}

void FakeInformer::Delete(const ObjectPtr& obj) {
  std::vector<std::shared_ptr<runtime::ResourceEventHandler>> hs;
  {
    std::lock_guard l(mu_);
    store_.erase(KeyOf(*obj));
    hs = handlers_;
  }
  for (const auto& h : hs) h->OnDelete(obj);
}

void FakeInformer::SetSynced(bool synced) {
  std::lock_guard l(mu_);
  synced_ = synced;
}

size_t FakeInformer::HandlerCount() const {
  std::lock_guard l(mu_);
  return handlers_.size();
}

bool FakeInformer::WaitForHandlers(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return handlers_.size() >= n; });
}

std::vector<ObjectPtr> FakeInformer::Objects() const {
  std::lock_guard l(mu_);
  std::vector<ObjectPtr> out;
  for (const auto& [k, o] : store_) out.push_back(o);
  return out;
}

ObjectPtr FakeInformer::Find(const std::string& ns, const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = store_.find({ns, name});
  return it == store_.end() ? nullptr : it->second;
}

FakeInformer& FakeCache::InformerFor(const meta::GroupVersionKind& gvk) {
  std::lock_guard l(mu_);
  // The map owns informers through pointers and no entry is removed, so the returned reference
  // stays valid for the life of the cache.
  auto& slot = informers_[gvk];
  if (!slot) slot = std::make_unique<FakeInformer>();
  return *slot;
}

void FakeCache::FailKind(const meta::GroupVersionKind& gvk, Error err) {
  std::lock_guard l(mu_);
  failures_.insert_or_assign(gvk, std::move(err));
}

bool FakeCache::Started() const {
  std::lock_guard l(mu_);
  return started_;
}

Result<void> FakeCache::Get(const Context&, const runtime::ObjectKey& key, kube::Object& obj,
                            const runtime::GetOptions&) {
  auto found = InformerFor(obj.GroupVersionKind()).Find(key.namespace_, key.name);
  if (!found) return Err(NewNotFound(obj.GroupVersionKind().kind, key.name));
  if (auto* u = dynamic_cast<kube::Unstructured*>(&obj)) {
    if (auto* src = dynamic_cast<const kube::Unstructured*>(found.get())) {
      *u = *src;
      return {};
    }
  }
  // Any other pairing of types goes through the generic value tree, which both sides can convert.
  auto tree = found->ToValue();
  if (!tree) return Err(tree.error());
  return obj.FromValue(*tree);
}

Result<void> FakeCache::List(const Context&, kube::ObjectList& list, const runtime::ListOptions& opts) {
  auto gvk = list.GroupVersionKind();
  // Informers are kept under the item's kind, so "PodList" is cut by four characters to "Pod".
  if (gvk.kind.ends_with("List")) gvk.kind.resize(gvk.kind.size() - 4);
  list.ClearItems();
  for (const auto& o : InformerFor(gvk).Objects()) {
    if (!opts.namespace_.empty() && o->GetNamespace() != opts.namespace_) continue;
    if (auto r = list.Append(*o); !r) return r;
  }
  return {};
}

Result<runtime::Informer*> FakeCache::GetInformer(const Context& ctx, const kube::Object& obj) {
  return GetInformerForKind(ctx, obj.GroupVersionKind());
}

Result<runtime::Informer*> FakeCache::GetInformerForKind(const Context&, const meta::GroupVersionKind& gvk) {
  {
    std::lock_guard l(mu_);
    // Only the two GetInformer calls look at failures_; Get and List of a failed kind still
    // answer.
    if (auto it = failures_.find(gvk); it != failures_.end()) return Err(it->second);
  }
  return &InformerFor(gvk);
}

Result<void> FakeCache::IndexField(const Context&, const kube::Object&, std::string, runtime::IndexerFunc) {
  return {};
}

Result<void> FakeCache::Start(const Context& ctx) {
  {
    // The lock must be gone before Wait, or Started and InformerFor would block until the context
    // ends.
    std::lock_guard l(mu_);
    started_ = true;
  }
  ctx.Wait();
  std::lock_guard l(mu_);
  started_ = false;
  return {};
}

bool FakeCache::WaitForCacheSync(const Context&) { return true; }

}  // namespace mv::runtimetest
