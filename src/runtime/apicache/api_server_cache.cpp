/*
 * Answers reads from local stores that informers keep in step with the API server. A call derives
 * a Key from the caller's object or list, and EntryFor turns it into an Entry, creating and
 * starting its informer when needed; for reads, the entry's reader then answers from the
 * informer's store. Start runs the informers registered so far and blocks until its context has
 * ended and they have stopped. mu_ guards the entries and lifecycle flags, run_mu_ the threads and
 * their count; where both are held, mu_ is taken first.
 */
#include "runtime/apicache/api_server_cache.h"

#include <utility>

#include <fmt/format.h>

#include "client/errors.h"
#include "client/labels.h"
#include "client/rest_mapper.h"
#include "com/retry.h"
#include "informer/cache/informer.h"
#include "informer/cache/informer_cache.h"
#include "informer/sync/sync.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"

namespace mv::runtime::apicache {

namespace icache = informer::cache;

namespace {

constexpr std::string_view kNamespaceIndex = "namespace";

// The pauses of a kind's watch after failures: 0.1 s doubling to 5 s, each
// lengthened by up to a fifth (the kinds do not all come back in one
// burst), then about 5 s for as long as the API server is away, so that the
// controllers hear of changes within seconds once it is back.
constexpr com::Backoff kWatchBackoff{.duration = std::chrono::milliseconds(100),
                                     .factor = 2.0,
                                     .jitter = 0.2,
                                     .steps = 1000,
                                     .cap = std::chrono::seconds(5)};

Result<std::string> NamespaceKey(const kube::Object& obj) { return kube::NamespacedName(obj); }

Result<std::vector<std::string>> NamespaceIndexFunc(const kube::Object& obj) {
  return std::vector<std::string>{obj.GetNamespace()};
}

// Reverses the suffix cut of KeyForList: ConfigMap becomes ConfigMapList.
meta::GroupVersionKind ListKind(meta::GroupVersionKind gvk) {
  gvk.kind += "List";
  return gvk;
}

}  // namespace

// Members are destroyed in reverse order, so the reader goes before the informer whose store it
// was built over.
struct ApiServerCache::Entry {
  std::unique_ptr<icache::GenericInformer> informer;
  std::unique_ptr<icache::CacheReader> reader;
};

// --- construction -----------------------------------------------------------

ApiServerCache::ApiServerCache(runtime::WithWatch& client, ApiServerCacheOptions opts)
    : client_(client), opts_(std::move(opts)) {}

// Joins outside run_mu_, because an ending informer thread takes that lock to lower running_ and
// would deadlock with a join that held it.
ApiServerCache::~ApiServerCache() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(run_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

Result<std::unique_ptr<ApiServerCache>> ApiServerCache::New(runtime::WithWatch& client, ApiServerCacheOptions opts) {
  if (opts.scheme == nullptr) return Err("api server cache: a scheme is required");
  // The parsed selectors are discarded; parsing here makes a bad one fail at construction, with
  // its kind named, instead of at that kind's first list.
  for (const auto& [gk, sel] : opts.by_kind) {
    if (auto r = runtime::ParseLabelSelector(sel.label_selector); !r) {
      return Err(Wrap(r.error(), "api server cache: label selector of " + gk.String()));
    }
  }
  return std::unique_ptr<ApiServerCache>(new ApiServerCache(client, std::move(opts)));
}

// The cache refers to the client object itself, so moving the pointer afterwards leaves that
// reference valid. owned_client_ is the first member declared and thus destroyed last, after the
// entries whose informers list through it.
Result<std::unique_ptr<ApiServerCache>> ApiServerCache::New(std::unique_ptr<runtime::WithWatch> client,
                                                            ApiServerCacheOptions opts) {
  if (!client) return Err("api server cache: a client is required");
  auto cache = New(*client, std::move(opts));
  if (!cache) return Err(cache.error());
  (*cache)->owned_client_ = std::move(client);
  return cache;
}

// --- kinds and entries --------------------------------------------------------

Result<ApiServerCache::Key> ApiServerCache::KeyForObject(const kube::Object& obj) const {
  const bool unstructured = dynamic_cast<const kube::Unstructured*>(&obj) != nullptr;
  auto gvk = opts_.scheme->ObjectKind(obj);
  if (!gvk) return Err(gvk.error());
  return Key{std::move(*gvk), unstructured};
}

Result<ApiServerCache::Key> ApiServerCache::KeyForList(const kube::ObjectList& list) const {
  const bool unstructured = dynamic_cast<const kube::UnstructuredList*>(&list) != nullptr;
  meta::GroupVersionKind gvk;
  if (unstructured) {
    gvk = list.GroupVersionKind();
  } else {
    auto kind = opts_.scheme->ObjectKind(list);
    if (!kind) return Err(kind.error());
    gvk = std::move(*kind);
  }
  // A bare "List" has only the 4 suffix characters and would leave no item kind, so it is refused
  // too. "ConfigMapList" is cut from 13 characters to 9, "ConfigMap", which lets List share the
  // entry that Get uses.
  if (!gvk.kind.ends_with("List") || gvk.kind.size() <= 4) {
    return Err(fmt::format("non-list type {} (kind {:?}) passed as output", icache::PrintedTypeName(list),
                           gvk.String()));
  }
  gvk.kind.resize(gvk.kind.size() - 4);
  return Key{std::move(gvk), unstructured};
}

Result<std::unique_ptr<ApiServerCache::Entry>> ApiServerCache::NewEntry(const Key& key) const {
  std::unique_ptr<kube::ObjectList> prototype;
  if (key.unstructured) {
    prototype = std::make_unique<kube::UnstructuredList>(ListKind(key.gvk));
  } else {
    auto list = opts_.scheme->NewList(ListKind(key.gvk));
    if (!list) return Err(list.error());
    prototype = std::move(*list);
  }

  ListWatchOptions lw_opts{.namespace_ = opts_.namespace_, .page_size = opts_.page_size};
  // The label holds only the kind, such as "/v1, Kind=ConfigMap", so the typed and schemaless
  // informers of a kind add to the same counter.
  if (opts_.not_decoded != nullptr) lw_opts.not_decoded = &opts_.not_decoded->WithLabelValues({key.gvk.String()});
  // Looked up without the version. A namespace set here replaces the cache's even when it is "":
  // with the cache limited to "a", such a kind is still read from all namespaces.
  if (auto it = opts_.by_kind.find(meta::GroupKind{key.gvk.group, key.gvk.kind}); it != opts_.by_kind.end()) {
    if (it->second.namespace_) lw_opts.namespace_ = *it->second.namespace_;
    lw_opts.label_selector = it->second.label_selector;
    lw_opts.field_selector = it->second.field_selector;
  }
  const log::Logger logger = opts_.logger.WithValues("gvk", key.gvk.String(), "unstructured", key.unstructured);
  auto lw = std::make_shared<ListerWatcher>(client_, std::move(prototype), key.gvk, std::move(lw_opts), logger);

  auto entry = std::make_unique<Entry>();
  entry->informer = icache::NewGenericInformer(
      std::move(lw), {icache::WithLogger(logger), icache::WithKeyFunc(NamespaceKey),
                      icache::WithResyncPeriod(opts_.resync_period), icache::WithBackoff(kWatchBackoff)});
  if (auto r = entry->informer->AddIndexers({{std::string(kNamespaceIndex), NamespaceIndexFunc}}); !r) {
    return Err(r.error());
  }
  entry->reader = std::make_unique<icache::CacheReader>(entry->informer->GetStore(), key.gvk);
  return entry;
}

// The count and the thread are added under one hold of run_mu_, so Start cannot see one without
// the other. The context is copied because the thread does not hold mu_, and the raw pointer stays
// good because entries are not removed and the thread is joined before they are destroyed.
void ApiServerCache::StartLocked(Entry& entry) {
  icache::GenericInformer* informer = entry.informer.get();
  const Context stop = *stop_;
  std::lock_guard l(run_mu_);
  ++running_;
  threads_.emplace_back([this, informer, stop] {
    informer->Run(stop);
    {
      std::lock_guard done(run_mu_);
      --running_;
    }
    // Runs after the count has dropped, so this thread can still touch the cache when running_ is
    // 0; that is why Start joins the threads as well as waiting for the count.
    run_cv_.notify_all();
  });
}

// Tries a shared lock first, so reads of known kinds do not block each other. On a miss the mapper
// is asked with no lock held, then the map is searched again under the exclusive lock, since
// another thread may have added the kind meanwhile. The returned pointer outlives the lock because
// entries stay in the map.
Result<ApiServerCache::Entry*> ApiServerCache::EntryFor(const Context& ctx, const Key& key, bool wait,
                                                        const Prepare& prepare) {
  Entry* entry = nullptr;
  bool running = false;
  bool created = false;
  {
    std::shared_lock l(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      entry = it->second.get();
      running = stop_.has_value();
    }
  }
  if (entry == nullptr) {
    // A kind the cluster does not serve gets no informer: its reads fail at
    // once with the mapper's no-match error instead of waiting for a sync
    // that cannot come.
    if (auto m = client_.rest_mapper().RESTMapping(ctx, key.gvk.GroupKind(), {key.gvk.version}); !m) {
      return Err(m.error());
    }
    std::unique_lock l(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      entry = it->second.get();
    } else {
      auto made = NewEntry(key);
      if (!made) return Err(Wrap(made.error(), fmt::format("creating listWatcher for type {}", key.gvk.String())));
      // Runs before the entry is registered or started, so an index is in place before the first
      // object arrives, and a failure drops the new entry without a trace in the map.
      if (prepare) {
        if (auto r = prepare(*(*made)->informer); !r) return Err(r.error());
      }
      entry = made->get();
      entries_.emplace(key, std::move(*made));
      created = true;
      // Start only goes over the entries it finds, so later ones are started here. Once stopped_
      // is set no thread may be added, as Start may already have collected them.
      if (stop_ && !stopped_) StartLocked(*entry);
    }
    // Stays true after the cache has stopped, so a waiting read of an unsynced kind fails on the
    // ended context instead of answering from an empty store.
    running = stop_.has_value();
  }
  // An informer that already existed gets the preparation here, possibly while running, and its
  // refusal goes back to the caller.
  if (prepare && !created) {
    if (auto r = prepare(*entry->informer); !r) return Err(r.error());
  }
  // Waited for without the cache's lock: reads of kinds already synced go on
  // meanwhile, also while this kind's first list keeps failing.
  if (wait && running) {
    if (auto r = WaitSynced(ctx, key, *entry->informer); !r) return Err(r.error());
  }
  return entry;
}

Result<void> ApiServerCache::WaitSynced(const Context& ctx, const Key& key, icache::GenericInformer& informer) const {
  if (informer.HasSynced()) return {};
  Context stop;
  {
    std::shared_lock l(mu_);
    stop = *stop_;
  }
  // The wait ends with the caller's context, and the callback below also cancels it when the
  // cache's own context ends.
  auto [wait, cancel] = WithCancel(ctx);
  DoneCallback on_stop = stop.OnDone(cancel);
  const bool synced = informer::sync::WaitForCacheSync(wait, {informer.Synced()});
  on_stop.Stop();
  cancel();
  if (synced) return {};
  const std::string msg = fmt::format("failed waiting for {} Informer to sync", key.gvk.String());
  // Tells the two endings apart: the caller's own cancellation or deadline stays recognizable in
  // the wrapped error, while a stopping cache gives the message alone.
  if (auto err = ctx.Err()) return Err(Wrap(*err, msg));
  return Err(msg);
}

// EntryFor asks the mapper only when it finds no entry, so a kind that disappears later has to be
// noticed here, on each read.
Result<void> ApiServerCache::Served(const Key& key, const Entry& entry) {
  if (entry.informer->Served()) return {};
  return Err(runtime::NewNoKindMatchError(key.gvk.group, key.gvk.kind, {key.gvk.version}));
}

// --- runtime::Reader ------------------------------------------------------------

Result<void> ApiServerCache::Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                                 const runtime::GetOptions& opts) {
  auto k = KeyForObject(obj);
  if (!k) return Err(k.error());
  auto entry = EntryFor(ctx, *k, true);
  if (!entry) return Err(entry.error());
  if (auto r = Served(*k, **entry); !r) return r;
  return (*entry)->reader->Get(ctx, key, obj, opts);
}

Result<void> ApiServerCache::List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) {
  auto k = KeyForList(list);
  if (!k) return Err(k.error());
  auto entry = EntryFor(ctx, *k, true);
  if (!entry) return Err(entry.error());
  if (auto r = Served(*k, **entry); !r) return r;
  return (*entry)->reader->List(ctx, list, opts);
}

// --- runtime::Cache -------------------------------------------------------------

Result<runtime::Informer*> ApiServerCache::GetInformer(const Context& ctx, const kube::Object& obj) {
  auto k = KeyForObject(obj);
  if (!k) return Err(k.error());
  auto entry = EntryFor(ctx, *k, true);
  if (!entry) return Err(entry.error());
  // Served is not asked, so a caller can hold the informer of a kind that is gone for now. Before
  // Start the idle informer comes back at once, and handlers can be added ahead of the first list.
  return (*entry)->informer.get();
}

Result<runtime::Informer*> ApiServerCache::GetInformerForKind(const Context& ctx, const meta::GroupVersionKind& gvk) {
  // A kind can be known to the scheme and still be registered as unstructured, so both questions
  // are needed to choose the form.
  const bool typed = opts_.scheme->Recognizes(gvk) && !opts_.scheme->IsUnstructuredKind(gvk);
  auto entry = EntryFor(ctx, Key{gvk, !typed}, true);
  if (!entry) return Err(entry.error());
  return (*entry)->informer.get();
}

Result<void> ApiServerCache::IndexField(const Context& ctx, const kube::Object& obj, std::string field,
                                        runtime::IndexerFunc extract) {
  auto k = KeyForObject(obj);
  if (!k) return Err(k.error());
  // Does not wait for a sync, since the index should come before the objects. Capturing by
  // reference works because EntryFor calls the function before it returns.
  auto entry = EntryFor(ctx, *k, false, [&](icache::GenericInformer& informer) {
    return icache::indexByField(informer, field, extract);
  });
  if (!entry) return Err(entry.error());
  return {};
}

Result<void> ApiServerCache::Start(const Context& ctx) {
  {
    // Setting stop_ and starting the entries under one exclusive hold means a kind created
    // concurrently is either in the map here or sees stop_ set, and is started once. stop_ is not
    // cleared, so a later call fails even after the first has returned.
    std::unique_lock l(mu_);
    if (stop_) return Err("api server cache: already started");
    stop_ = ctx;
    for (auto& [key, entry] : entries_) StartLocked(*entry);
  }
  ctx.Wait();
  {
    // The exclusive lock lets any EntryFor that is starting an informer finish first, so its
    // thread is counted before the wait below.
    std::unique_lock l(mu_);
    stopped_ = true;
  }
  std::vector<std::thread> threads;
  {
    std::unique_lock l(run_mu_);
    run_cv_.wait(l, [&] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return {};
}

bool ApiServerCache::StartedForTest() const {
  std::shared_lock l(mu_);
  return stop_.has_value();
}

// Covers the entries present at the call; kinds added during the wait are not included. With no
// entries it succeeds at once, and before Start only ctx bounds it, because there is no stop
// context to tie in.
bool ApiServerCache::WaitForCacheSync(const Context& ctx) {
  std::vector<Context> synced;
  std::optional<Context> stop;
  {
    std::shared_lock l(mu_);
    stop = stop_;
    for (const auto& [key, entry] : entries_) synced.push_back(entry->informer->Synced());
  }
  auto [wait, cancel] = WithCancel(ctx);
  DoneCallback on_stop;
  if (stop) on_stop = stop->OnDone(cancel);
  const bool ok = informer::sync::WaitForCacheSync(wait, synced);
  on_stop.Stop();
  cancel();
  return ok;
}

}  // namespace mv::runtime::apicache
