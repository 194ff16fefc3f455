// ApiServerCache is the runtime::Cache of objects read from the API server:
// one generic informer of the informer library per kind and form (typed, or
// schemaless kube::Unstructured), each fed by a ListerWatcher over the
// Kubernetes client, created on the first read, GetInformer or IndexField of
// the kind.
//
//   auto cache = ApiServerCache::New(client, {.scheme = &scheme, .resync_period = sync_period});
//   std::thread t([&] { (void)(*cache)->Start(ctx); });   // returns once ctx ends
//   kube::builtin::Secret s;
//   auto r = (*cache)->Get(ctx, {"ns", "creds"}, s);    // NotFound when absent from the store
//
// Kinds: a typed object's kind comes from the scheme by its C++ type (its
// type metadata may be empty); an Unstructured names its own. A typed read
// and a schemaless read of one kind use two informers, so each store holds
// the form its readers ask for.
//
// Reads: Get and List answer from the kind's store with deep copies. List
// selects by namespace (through the "namespace" index every informer here
// carries), by labels, and by one exact field match on a field indexed with
// IndexField; limit and continue are not applied. A kind's store may lag the
// server: NotFound is not a proof of deletion. An object that does not decode
// into its kind's type (a list item or a watch event) is left out with an
// error line naming it, and counted; every other object flows on. A kind the server stopped
// serving (its definition deleted, or gone after a restart) is emptied by its
// informer, and its reads fail with the no-match error until it is listed
// again.
//
// Lifecycle: before Start, a kind's informer is registered idle and its
// store empty (reads find nothing). Start runs every informer, and later ones
// at creation, until its context ends. While running, the first read of a
// kind returns once the kind's first list has been applied, or fails when
// the caller's context or the cache's ends first; no lock of the cache is
// held meanwhile, so reads of other kinds go on. IndexField adds its index
// before a new informer starts; on a kind whose store already holds objects
// it is refused.
//
// Every method may be called from any thread; Start is called once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/meta/group_version.h"
#include "client/cache.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/log.h"
#include "runtime/apicache/lister_watcher.h"
#include "metrics/counter.h"

namespace mv::kube {
class Scheme;
}
namespace mv::informer::cache {
class CacheReader;
class GenericInformer;
}  // namespace mv::informer::cache

namespace mv::runtime::apicache {

// The informers' relist period when none is given, as controllers usually
// have it.
inline constexpr std::chrono::nanoseconds kDefaultResyncPeriod = std::chrono::hours(10);

// What the server is asked for one kind.
struct KindSelection {
  // nullopt: the cache's namespace.
  std::optional<std::string> namespace_;
  // Selector texts, as the server reads them; "" selects everything.
  std::string label_selector;
  std::string field_selector;
};

struct ApiServerCacheOptions {
  // Required; borrowed, must outlive the cache.
  const kube::Scheme* scheme = nullptr;
  // Planned length of an informer's cycle: each relist tells every handler
  // of every object again. Zero: informers relist only after a failure or a
  // 410.
  std::chrono::nanoseconds resync_period = kDefaultResyncPeriod;
  // Only this namespace is cached; "": all.
  std::string namespace_;
  // Per kind (any version); kinds not named get the cache's namespace and
  // every object.
  std::map<meta::GroupKind, KindSelection> by_kind;
  // Items per list page; 0 asks for everything in one reply.
  int64_t page_size = 500;
  log::Logger logger = log::Log.WithName("cache");
  // Counts, by kind ("kind" label: group/version, Kind=...), the objects left
  // out because they do not decode into the kind's type; borrowed, may be
  // null.
  metrics::CounterVec* not_decoded = nullptr;
};

class ApiServerCache final : public runtime::Cache {
 public:
  // Borrows `client` (used for lists and watches only), which must outlive
  // the cache. Fails without a scheme or with a label selector that does not
  // parse.
  [[nodiscard]] static Result<std::unique_ptr<ApiServerCache>> New(runtime::WithWatch& client,
                                                                   ApiServerCacheOptions opts);
  // The same with a client of its own.
  [[nodiscard]] static Result<std::unique_ptr<ApiServerCache>> New(std::unique_ptr<runtime::WithWatch> client,
                                                                   ApiServerCacheOptions opts);

  ApiServerCache(const ApiServerCache&) = delete;
  ApiServerCache& operator=(const ApiServerCache&) = delete;
  // Start, when called, must have returned.
  ~ApiServerCache() override;

  // runtime::Reader
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts = {}) override;
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts = {}) override;

  // runtime::Cache
  Result<runtime::Informer*> GetInformer(const Context& ctx, const kube::Object& obj) override;
  // The typed informer when the scheme has a typed kind for gvk, else the
  // schemaless one.
  Result<runtime::Informer*> GetInformerForKind(const Context& ctx, const meta::GroupVersionKind& gvk) override;
  Result<void> IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                          runtime::IndexerFunc extract) override;
  // Blocks until ctx ends and every informer has stopped. A second call
  // fails at once.
  Result<void> Start(const Context& ctx) override;
  // True once every informer created so far has synced; false when ctx (or
  // the cache's own context) ends first.
  bool WaitForCacheSync(const Context& ctx) override;

  // Whether Start has begun (reads then wait for their kind's first sync).
  bool StartedForTest() const;

 private:
  struct Key {
    meta::GroupVersionKind gvk;
    bool unstructured = false;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry;
  // Runs on a new informer before it may start (IndexField's index).
  using Prepare = std::function<Result<void>(informer::cache::GenericInformer&)>;

  ApiServerCache(runtime::WithWatch& client, ApiServerCacheOptions opts);

  Result<Key> KeyForObject(const kube::Object& obj) const;
  Result<Key> KeyForList(const kube::ObjectList& list) const;
  // The kind's entry, created when missing (after `prepare`). With `wait`,
  // returns once the informer has synced when the cache runs.
  Result<Entry*> EntryFor(const Context& ctx, const Key& key, bool wait, const Prepare& prepare = {});
  Result<std::unique_ptr<Entry>> NewEntry(const Key& key) const;
  // With mu_ held for writing, the cache started and not stopped.
  void StartLocked(Entry& entry);
  Result<void> WaitSynced(const Context& ctx, const Key& key, informer::cache::GenericInformer& informer) const;
  // The mapper's no-match error when the kind's informer found it no longer
  // served (its store is then empty).
  static Result<void> Served(const Key& key, const Entry& entry);

  // Constant after construction.
  std::unique_ptr<runtime::WithWatch> owned_client_;  // set when the cache owns its client
  runtime::WithWatch& client_;                          // does its own locking
  const ApiServerCacheOptions opts_;

  mutable std::shared_mutex mu_;  // guards the fields below
  std::map<Key, std::unique_ptr<Entry>> entries_;  // never removed
  std::optional<Context> stop_;                    // set by Start
  bool stopped_ = false;                           // Start is past its context: no informer starts

  std::mutex run_mu_;  // guards the fields below
  std::condition_variable run_cv_;
  size_t running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace mv::runtime::apicache
