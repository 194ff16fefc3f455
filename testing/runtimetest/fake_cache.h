// Test doubles of the controller runtime's cache: FakeInformer is an
// informer the test drives by hand (Add/Update/Delete reach its handlers at
// once, on the calling thread; SetSynced decides HasSynced), and FakeCache
// hands out one FakeInformer per kind and answers Get and List from what the
// test put into those informers.
//
//   runtimetest::FakeCache cache;
//   auto src = runtime::Kind(cache, std::make_unique<kube::Unstructured>(gvk), handler);
//   ... start the controller ...
//   cache.InformerFor(gvk).Add(obj);     // the controller sees a create
//
// Every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/informer.h"

namespace mv::runtimetest {

using kube::ObjectPtr;

class FakeInformer final : public runtime::Informer {
 public:
  // runtime::Informer
  void AddEventHandler(std::unique_ptr<runtime::ResourceEventHandler> handler) override;
  Result<void> AddEventHandlerWithResyncPeriod(std::unique_ptr<runtime::ResourceEventHandler> handler,
                                               std::chrono::nanoseconds period) override;
  Result<void> AddIndexers(runtime::Indexers indexers) override;
  bool HasSynced() const override;
  void Run(const Context& ctx) override { ctx.Wait(); }

  // Stores the object (by namespace/name) and tells every handler.
  void Add(ObjectPtr obj);
  void Update(ObjectPtr obj);
  void Delete(const ObjectPtr& obj);
  void SetSynced(bool synced);
  size_t HandlerCount() const;
  // Waits (bounded, real time) until `n` handlers are registered.
  bool WaitForHandlers(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  std::vector<ObjectPtr> Objects() const;
  ObjectPtr Find(const std::string& ns, const std::string& name) const;

 private:
  mutable std::mutex mu_;  // guards the fields below; not held while handlers run
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<runtime::ResourceEventHandler>> handlers_;
  std::map<std::pair<std::string, std::string>, ObjectPtr> store_;
  bool synced_ = true;
};

class FakeCache final : public runtime::Cache {
 public:
  // The kind's informer, created on first use (synced unless told otherwise).
  FakeInformer& InformerFor(const meta::GroupVersionKind& gvk);
  // Makes GetInformer of the kind fail with `err` from now on.
  void FailKind(const meta::GroupVersionKind& gvk, Error err);
  // Whether Start is running.
  bool Started() const;

  // runtime::Reader
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts = {}) override;
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts = {}) override;
  // runtime::Cache
  Result<runtime::Informer*> GetInformer(const Context& ctx, const kube::Object& obj) override;
  Result<runtime::Informer*> GetInformerForKind(const Context& ctx, const meta::GroupVersionKind& gvk) override;
  Result<void> IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                          runtime::IndexerFunc extract) override;
  Result<void> Start(const Context& ctx) override;
  bool WaitForCacheSync(const Context& ctx) override;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::map<meta::GroupVersionKind, std::unique_ptr<FakeInformer>> informers_;
  std::map<meta::GroupVersionKind, Error> failures_;
  bool started_ = false;
};

}  // namespace mv::runtimetest
