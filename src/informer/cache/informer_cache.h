// InformerCache serves reads of the kinds a ClientFactory supplies
// lister/watchers for (in this system the entity store's kind adapters)
// from informers of the informer library, one per group/version/kind,
// created on first use. Reads never reach the source: they are answered from
// the informer's in-memory store, always as deep copies, so callers may
// change what they get.
//
//   auto cache = NewInformerCache(factory, {WithCacheLogger(log.WithName("informer")),
//                                           WithInformerOptions({WithKeyFunc(kube_key), WithResyncPeriod(p)})});
//   std::thread t([&] { (void)cache->Start(ctx); });
//   MVInstance inst;
//   auto r = cache->Get(ctx, {"ns", "db1"}, inst);   // NotFound when absent from the store
//
// What it answers: single objects and whole lists filtered by labels, and
// exact matches on fields indexed with IndexField; a list limited to a
// namespace needs a "namespace" index, which these informers do not carry.
//
// Before Start, an informer created by a read is registered but idle and its
// store empty. After Start, the first read of a kind returns once the kind's
// first list has been applied; reads of kinds already synced never wait for
// another kind's first sync (the cache's lock is not held while waiting).
// Start runs until its context ends and returns once every informer, also
// those reads created meanwhile, has stopped and its thread is joined; a read
// of a new kind after that fails (the informer is registered, never run).
// Every method may be called from any thread; Start is called once.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/meta/group_version.h"
#include "client/cache.h"
#include "com/log/logger.h"
#include "informer/cache/cache_reader.h"
#include "informer/cache/indexer.h"
#include "informer/cache/informer.h"
#include "informer/cache/lister_watcher.h"

namespace mv::informer::cache {

// Supplies the lister/watcher of a kind.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<ListerWatcher>> For(const meta::GroupVersionKind& gvk) = 0;
};

// A ClientFactory made of a function.
class ClientFactoryFunc final : public ClientFactory {
 public:
  using Func = std::function<Result<std::shared_ptr<ListerWatcher>>(const meta::GroupVersionKind&)>;
  explicit ClientFactoryFunc(Func f) : f_(std::move(f)) {}
  Result<std::shared_ptr<ListerWatcher>> For(const meta::GroupVersionKind& gvk) override { return f_(gvk); }

 private:
  Func f_;
};

struct MapEntry {
  std::unique_ptr<GenericInformer> Informer;
  std::unique_ptr<CacheReader> Reader;
};

class InformerCache;
using CacheOption = std::function<void(InformerCache&)>;

// The cache's logger (default: the root logger).
CacheOption WithCacheLogger(log::Logger logger);
// Informer options applied to every informer the cache creates, after
// WithLogger(the cache's logger).
CacheOption WithInformerOptions(std::vector<Option> options);

class InformerCache final : public runtime::Cache {
 public:
  explicit InformerCache(std::shared_ptr<ClientFactory> factory);
  InformerCache(const InformerCache&) = delete;
  InformerCache& operator=(const InformerCache&) = delete;
  // Joins whatever informer tasks are left; the context given to Start must
  // have ended first.
  ~InformerCache() override;

  // runtime::Reader. The contexts of these calls are not used: a first read
  // waits for its kind's first sync until the cache's own context ends.
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts = {}) override;
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts = {}) override;

  // runtime::Cache
  Result<Informer*> GetInformer(const Context& ctx, const kube::Object& obj) override;
  Result<Informer*> GetInformerForKind(const Context& ctx, const meta::GroupVersionKind& gvk) override;
  Result<void> IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                          runtime::IndexerFunc extract) override;
  Result<void> Start(const Context& ctx) override;
  bool WaitForCacheSync(const Context& ctx) override;

  // Whether Start has begun (reads then start their kind's informer).
  bool StartedForTest() const;

 private:
  friend CacheOption WithCacheLogger(log::Logger logger);
  friend CacheOption WithInformerOptions(std::vector<Option> options);

  Result<MapEntry*> entryForKind(const meta::GroupVersionKind& gvk);
  // With mu_ held for writing: counts the task and starts it.
  void StartInformerLocked(MapEntry& entry, std::string_view context);

  const std::shared_ptr<ClientFactory> clientFactory_;  // constant after construction
  log::Logger logger_;                                 // set by options at construction
  std::vector<Option> informerOpts_;                   // set by options at construction
  std::map<meta::GroupVersionKind, std::vector<Option>> informerOptsByGVK_;  // never filled

  mutable std::shared_mutex mu_;  // guards the fields below
  std::map<meta::GroupVersionKind, std::unique_ptr<MapEntry>> informersByGVK_;  // never removed
  std::optional<Context> stopCh_;
  bool started_ = false;
  bool stopped_ = false;  // Start's context has ended: no informer starts any more

  std::mutex wg_mu_;  // guards the running count and the threads
  std::condition_variable wg_cv_;
  size_t wg_ = 0;
  std::vector<std::thread> threads_;
};

std::unique_ptr<InformerCache> NewInformerCache(std::shared_ptr<ClientFactory> factory,
                                                std::vector<CacheOption> options = {});

}  // namespace mv::informer::cache
