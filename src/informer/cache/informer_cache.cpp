/*
 * Keeps one informer and one reader per group/version/kind and routes every read through
 * entryForKind, which finds or creates the pair and, once the cache is started, waits for its
 * first sync. Two locks split the state: mu_ covers the map, the stop context and the flags,
 * wg_mu_ the task count and the threads; where both are held, mu_ is taken first. Start launches
 * what is registered, blocks until its context ends, sets stopped_ and only then drains the tasks.
 */
#include "informer/cache/informer_cache.h"

#include <fmt/format.h>

#include "com/log/log.h"
#include "informer/sync/sync.h"

namespace mv::informer::cache {

// --- construction ---------------------------------------------------------

CacheOption WithCacheLogger(log::Logger logger) {
  // The captured logger is const inside the lambda, so it is copied and one option can be applied
  // to several caches.
  return [logger = std::move(logger)](InformerCache& c) { c.logger_ = logger; };
}

CacheOption WithInformerOptions(std::vector<Option> options) {
  return [options = std::move(options)](InformerCache& c) {
    // Appends, so several such options in one list add up in their order.
    c.informerOpts_.insert(c.informerOpts_.end(), options.begin(), options.end());
  };
}

InformerCache::InformerCache(std::shared_ptr<ClientFactory> factory)
    : clientFactory_(std::move(factory)), logger_(log::Log) {}

std::unique_ptr<InformerCache> NewInformerCache(std::shared_ptr<ClientFactory> factory,
                                                std::vector<CacheOption> options) {
  auto cache = std::make_unique<InformerCache>(std::move(factory));
  for (const CacheOption& opt : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (opt) opt(*cache);
  }
  return cache;
}

InformerCache::~InformerCache() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(wg_mu_);
    // Moved out under the lock but joined without it: a finishing task needs wg_mu_ to lower the
    // count, and a join with the lock held would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// --- entries and informer tasks -------------------------------------------

void InformerCache::StartInformerLocked(MapEntry& entry, std::string_view context) {
  GenericInformer* informer = entry.Informer.get();
  // stopCh_ must be set by now: Start assigns it before its loop, and entryForKind comes here only
  // when started_ is true.
  const Context stop = *stopCh_;
  const log::Logger l = logger_.WithValues("context", context, "task", "informerRun");
  std::lock_guard g(wg_mu_);
  // Counted before the thread exists, so Start cannot see zero while a launched task has yet to
  // begin.
  ++wg_;
  threads_.emplace_back([this, informer, stop, l] {
    l.V(1).Info("start");
    informer->Run(stop);
    {
      std::lock_guard done(wg_mu_);
      --wg_;
    }
    wg_cv_.notify_all();
    l.V(1).Info("done");
  });
}

// Looks up under the shared lock first so that reads of known kinds run in parallel, then again
// under the exclusive lock, because another thread may have added the kind in between. The
// returned pointer outlives the lock: entries are held by unique_ptr and never removed.
Result<MapEntry*> InformerCache::entryForKind(const meta::GroupVersionKind& gvk) {
  MapEntry* entry = nullptr;
  std::optional<Context> stop;
  {
    std::shared_lock l(mu_);
    if (auto it = informersByGVK_.find(gvk); it != informersByGVK_.end()) {
      entry = it->second.get();
      // Left empty before Start, which skips the wait below and hands out the idle informer.
      if (started_) stop = stopCh_;
    }
  }
  if (entry == nullptr) {
    std::unique_lock l(mu_);
    if (auto it = informersByGVK_.find(gvk); it != informersByGVK_.end()) {
      entry = it->second.get();
      if (started_) stop = stopCh_;
    } else {
      if (!clientFactory_) return Err("nil client factory");
      auto lw = clientFactory_->For(gvk);
      // Returns before the map is touched, so the next call for the kind asks the factory again.
      if (!lw) return Err(Wrap(lw.error(), fmt::format("creating listWatcher for type {}", gvk.String())));
      std::vector<Option> opts{WithLogger(logger_)};
      opts.insert(opts.end(), informerOpts_.begin(), informerOpts_.end());
      if (auto by = informerOptsByGVK_.find(gvk); by != informerOptsByGVK_.end()) {
        opts.insert(opts.end(), by->second.begin(), by->second.end());
      }
      auto created = std::make_unique<MapEntry>();
      created->Informer = NewGenericInformer(std::move(*lw), std::move(opts));
      created->Reader = std::make_unique<CacheReader>(created->Informer->GetStore(), gvk);
      entry = created.get();
      informersByGVK_.emplace(gvk, std::move(created));
      if (started_) {
        // Past the stop nobody would join the task: the sync wait below
        // fails at once instead.
        if (!stopped_) StartInformerLocked(*entry, "InformerCache.entryForKind");
        stop = stopCh_;
      }
    }
  }
  // Waited for without the cache's lock: readers of kinds already synced go
  // on meanwhile, also while this kind's first list keeps failing.
  if (stop) {
    // A failed wait leaves the entry registered; a later call finds it and waits again instead of
    // creating a second informer.
    if (!sync::WaitForCacheSync(*stop, {entry->Informer->Synced()})) {
      return Err(fmt::format("failed waiting for {} Informer to sync", gvk.String()));
    }
  }
  return entry;
}

// --- runtime::Cache -------------------------------------------------------

Result<void> InformerCache::Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                                const runtime::GetOptions& opts) {
  auto entry = entryForKind(obj.GroupVersionKind());
  if (!entry) return Err(entry.error());
  return (*entry)->Reader->Get(ctx, key, obj, opts);
}

Result<void> InformerCache::List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) {
  meta::GroupVersionKind gvk = list.GroupVersionKind();
  if (gvk.kind.size() < 4 || !gvk.kind.ends_with("List")) {
    return Err(fmt::format("non-list type {} (kind {:?}) passed as output", PrintedTypeName(list), gvk.String()));
  }
  // Items are cached under their own kind: "ThingList" (9 characters) becomes "Thing" (5).
  gvk.kind.resize(gvk.kind.size() - 4);
  auto entry = entryForKind(gvk);
  if (!entry) return Err(entry.error());
  return (*entry)->Reader->List(ctx, list, opts);
}

Result<Informer*> InformerCache::GetInformer(const Context&, const kube::Object& obj) {
  auto entry = entryForKind(obj.GroupVersionKind());
  if (!entry) return Err(entry.error());
  return (*entry)->Informer.get();
}

Result<Informer*> InformerCache::GetInformerForKind(const Context&, const meta::GroupVersionKind& gvk) {
  auto entry = entryForKind(gvk);
  if (!entry) return Err(entry.error());
  return (*entry)->Informer.get();
}

Result<void> InformerCache::IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                                       runtime::IndexerFunc extract) {
  // Creates the informer if the kind is new, and after Start also waits for its first sync.
  auto informer = GetInformer(ctx, obj);
  if (!informer) return Err(informer.error());
  return indexByField(**informer, field, std::move(extract));
}

Result<void> InformerCache::Start(const Context& ctx) {
  {
    // Held across the loop and the flag: a concurrent entryForKind either registered its informer
    // before, and it is started here, or sees started_ and starts it itself. None is missed or run
    // twice.
    std::unique_lock l(mu_);
    stopCh_ = ctx;
    for (auto& [gvk, entry] : informersByGVK_) StartInformerLocked(*entry, "InformerCache.Start");
    started_ = true;
  }
  // Informers that reads start later are this call's to stop and join too,
  // also when none existed at the start: the process may end, without the
  // cache's destructor, once the manager's stop sequence has waited for it.
  ctx.Wait();
  {
    std::unique_lock l(mu_);
    // entryForKind checks this flag under the same lock before it adds a task, so from here on the
    // count can only fall.
    stopped_ = true;
  }
  std::vector<std::thread> threads;
  {
    std::unique_lock g(wg_mu_);
    wg_cv_.wait(g, [&] { return wg_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return {};
}

bool InformerCache::StartedForTest() const {
  std::shared_lock l(mu_);
  return started_;
}

bool InformerCache::WaitForCacheSync(const Context& ctx) {
  auto [stop, cancel] = sync::ContextForChannel(ctx);
  std::vector<Context> synced_signals;
  {
    std::shared_lock l(mu_);
    // Only the signals are collected under the lock, so the wait does not block new kinds;
    // informers registered after this point are not waited for.
    for (const auto& [gvk, entry] : informersByGVK_) synced_signals.push_back(entry->Informer->Synced());
  }
  const bool synced = sync::WaitForCacheSync(stop, synced_signals);
  cancel();
  return synced;
}

}  // namespace mv::informer::cache
