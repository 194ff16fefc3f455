#include "informer/cache/informer_cache.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "informer/sync/sync.h"
#include "kube/unstructured.h"
#include "runtime/labels.h"

namespace mv::informer::cache {

namespace {

constexpr std::string_view kAllNamespacesPrefix = "__all_namespaces/";

struct FieldRequirement {
  std::string field;
  std::string op;  // "=", "==" or "!="
  std::string value;
};

// Splits selector text at unescaped commas and each term at its operator;
// "\x" in a value stands for x.
Result<std::vector<FieldRequirement>> ParseFieldSelector(std::string_view text) {
  std::vector<std::string> terms(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      terms.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == ',') {
      terms.emplace_back();
    } else {
      terms.back() += text[i];
    }
  }
  std::vector<FieldRequirement> out;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    size_t at = std::string::npos;
    std::string op;
    for (size_t i = 0; i < term.size(); ++i) {
      if (term[i] == '\\') {
        ++i;
        continue;
      }
      if (term.compare(i, 2, "!=") == 0 || term.compare(i, 2, "==") == 0) {
        at = i;
        op = term.substr(i, 2);
        break;
      }
      if (term[i] == '=') {
        at = i;
        op = "=";
        break;
      }
    }
    if (at == std::string::npos) {
      return Err(fmt::format("invalid selector: '{}'; can't understand '{}'", text, term));
    }
    std::string value;
    for (size_t i = at + op.size(); i < term.size(); ++i) {
      if (term[i] == '\\' && i + 1 < term.size()) ++i;
      value += term[i];
    }
    out.push_back({term.substr(0, at), op, std::move(value)});
  }
  return out;
}

// The stored object's type as the cache's errors name it: "v1alpha1.MVInstance".
std::string TypeName(const kube::RuntimeObject& obj) { return PrintedTypeName(obj).substr(1); }

// A deep copy of src into dst, which has src's dynamic type.
Result<void> CopyInto(const kube::Object& src, kube::Object& dst) {
  if (const auto* su = dynamic_cast<const kube::Unstructured*>(&src)) {
    dynamic_cast<kube::Unstructured&>(dst) = *su;
    return {};
  }
  // The object model has no polymorphic assignment; the JSON form is
  // lossless for every kind (secret maps write their values).
  auto value = src.ToValue();
  if (!value) return Err(Wrap(value.error(), "copying cached object"));
  dst.Reset();
  if (auto r = dst.FromValue(*value); !r) return Err(Wrap(r.error(), "copying cached object"));
  return {};
}

Result<runtime::LabelSelector> LabelSelection(const runtime::ListOptions& opts) {
  std::vector<runtime::LabelSelector::Requirement> reqs = runtime::SelectorFromSet(opts.labels).requirements();
  if (!opts.label_selector.empty()) {
    auto parsed = runtime::ParseLabelSelector(opts.label_selector);
    if (!parsed) return Err(parsed.error());
    reqs.insert(reqs.end(), parsed->requirements().begin(), parsed->requirements().end());
  }
  return runtime::LabelSelector(std::move(reqs));
}

}  // namespace

std::string FieldIndexName(std::string_view field) { return "field:" + std::string(field); }

std::string KeyToNamespacedKey(std::string_view ns, std::string_view value) {
  if (!ns.empty()) return std::string(ns) + "/" + std::string(value);
  return std::string(kAllNamespacesPrefix) + std::string(value);
}

// --- CacheReader ----------------------------------------------------------

Result<void> CacheReader::Get(const Context&, const runtime::ObjectKey& key, kube::Object& obj,
                              const runtime::GetOptions&) const {
  const std::string store_key = key.namespace_.empty() ? key.name : key.namespace_ + "/" + key.name;
  auto stored = indexer_.GetByKey(store_key);
  if (!stored) return Err(stored.error());
  if (*stored == nullptr) {
    const meta::GroupResource gr{groupVersionKind_.group, groupVersionKind_.kind};
    return Err(NewNotFound(gr.String(), key.name));
  }
  const kube::Object& src = **stored;
  if (typeid(src) != typeid(obj)) {
    return Err(fmt::format("cache had type {}, but {} was asked for", TypeName(src), TypeName(obj)));
  }
  return CopyInto(src, obj);
}

Result<void> CacheReader::List(const Context&, kube::ObjectList& list, const runtime::ListOptions& opts) const {
  Result<std::vector<ObjectPtr>> objs;
  const bool field_selection = !opts.fields.empty() || !opts.field_selector.empty();
  if (field_selection) {
    std::vector<FieldRequirement> reqs;
    for (const auto& [field, value] : opts.fields) reqs.push_back({field, "=", value});
    auto parsed = ParseFieldSelector(opts.field_selector);
    if (!parsed) return Err(parsed.error());
    reqs.insert(reqs.end(), parsed->begin(), parsed->end());
    // requiresExactMatch: one "=" or "==" requirement, nothing else.
    if (reqs.size() != 1 || reqs[0].op == "!=") return Err("non-exact field matches are not supported by the cache");
    objs = indexer_.ByIndex(FieldIndexName(reqs[0].field), KeyToNamespacedKey(opts.namespace_, reqs[0].value));
  } else if (!opts.namespace_.empty()) {
    objs = indexer_.ByIndex("namespace", opts.namespace_);
  } else {
    objs = indexer_.List();
  }
  if (!objs) return Err(objs.error());

  auto selector = LabelSelection(opts);
  if (!selector) return Err(selector.error());
  list.ClearItems();
  for (const ObjectPtr& obj : *objs) {
    if (!selector->Empty() && !selector->Matches(obj->GetMetadata().labels)) continue;
    if (auto r = list.Append(*obj); !r) return r;  // Append stores a deep copy
  }
  return {};
}

// --- construction ---------------------------------------------------------

CacheOption WithCacheLogger(log::Logger logger) {
  return [logger = std::move(logger)](InformerCache& c) { c.logger_ = logger; };
}

CacheOption WithInformerOptions(std::vector<Option> options) {
  return [options = std::move(options)](InformerCache& c) {
    c.informerOpts_.insert(c.informerOpts_.end(), options.begin(), options.end());
  };
}

InformerCache::InformerCache(std::shared_ptr<ClientFactory> factory)
    : clientFactory_(std::move(factory)), logger_(log::Log) {}

std::unique_ptr<InformerCache> NewInformerCache(std::shared_ptr<ClientFactory> factory,
                                                std::vector<CacheOption> options) {
  auto cache = std::make_unique<InformerCache>(std::move(factory));
  for (const CacheOption& opt : options) {
    if (opt) opt(*cache);
  }
  return cache;
}

InformerCache::~InformerCache() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(wg_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// --- entries and informer tasks -------------------------------------------

void InformerCache::StartInformerLocked(MapEntry& entry, std::string_view context) {
  GenericInformer* informer = entry.Informer.get();
  const Context stop = *stopCh_;
  const log::Logger l = logger_.WithValues("context", context, "task", "informerRun");
  std::lock_guard g(wg_mu_);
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

Result<MapEntry*> InformerCache::entryForKind(const meta::GroupVersionKind& gvk) {
  MapEntry* entry = nullptr;
  std::optional<Context> stop;
  {
    std::shared_lock l(mu_);
    if (auto it = informersByGVK_.find(gvk); it != informersByGVK_.end()) {
      entry = it->second.get();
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
        StartInformerLocked(*entry, "InformerCache.entryForKind");
        stop = stopCh_;
      }
    }
  }
  // Waited for without the cache's lock: readers of kinds already synced go
  // on meanwhile, also while this kind's first list keeps failing.
  if (stop) {
    GenericInformer* informer = entry->Informer.get();
    if (!sync::WaitForCacheSync(*stop, {[informer] { return informer->HasSynced(); }})) {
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
  auto informer = GetInformer(ctx, obj);
  if (!informer) return Err(informer.error());
  return indexByField(**informer, field, std::move(extract));
}

Result<void> indexByField(Informer& informer, std::string_view field, runtime::IndexerFunc extract) {
  IndexFunc fn = [extract = std::move(extract)](const kube::Object& obj) -> Result<std::vector<std::string>> {
    const std::vector<std::string> values = extract ? extract(obj) : std::vector<std::string>{};
    std::vector<std::string> out;
    const std::string& ns = obj.GetNamespace();
    if (ns.empty()) {
      for (const std::string& v : values) out.push_back(KeyToNamespacedKey("", v));
      return out;
    }
    out.reserve(values.size() * 2);
    for (const std::string& v : values) out.push_back(KeyToNamespacedKey(ns, v));
    for (const std::string& v : values) out.push_back(KeyToNamespacedKey("", v));
    return out;
  };
  return informer.AddIndexers({{FieldIndexName(field), std::move(fn)}});
}

Result<void> InformerCache::Start(const Context& ctx) {
  {
    std::unique_lock l(mu_);
    stopCh_ = ctx;
    for (auto& [gvk, entry] : informersByGVK_) StartInformerLocked(*entry, "InformerCache.Start");
    started_ = true;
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

bool InformerCache::WaitForCacheSync(const Context& ctx) {
  auto [stop, cancel] = sync::ContextForChannel(ctx);
  std::vector<std::function<bool()>> hasSyncedFuncs;
  {
    std::shared_lock l(mu_);
    for (const auto& [gvk, entry] : informersByGVK_) {
      GenericInformer* informer = entry->Informer.get();
      hasSyncedFuncs.push_back([informer] { return informer->HasSynced(); });
    }
  }
  const bool synced = sync::WaitForCacheSync(stop, hasSyncedFuncs);
  cancel();
  return synced;
}

}  // namespace mv::informer::cache
