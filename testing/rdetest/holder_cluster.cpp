/*
 * Simulates restarts and kills of an operator against one in-memory API server. Each Start builds
 * a process from an uncached client, a Counting wrapper around it and a cache on its own thread,
 * then binds new HolderRecords to the cache and the wrapper. The wrappers share the cluster's two
 * counters, so totals span processes, while a write budget belongs to one process. PutEarlierForm
 * and EarlierForm use the cluster's own client, which bypasses the counters, the budget and the
 * hook.
 */
#include "rdetest/holder_cluster.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "com/strconv.h"

#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "runtime/api_server.h"
#include "runtimetest/forwarding_client.h"

namespace mv::rdetest {

namespace {

// Counts a process's requests; past its last write it writes nothing more,
// as a process killed then.
class Counting final : public runtimetest::ForwardingClient {
 public:
  Counting(runtime::Client& inner, std::shared_ptr<std::atomic<int>> n, std::shared_ptr<std::atomic<int64_t>> bytes,
           int writes, HolderCluster::WriteHook before_write)
      : Forwarding(inner), n_(std::move(n)), bytes_(std::move(bytes)), writes_(writes),
        before_write_(std::move(before_write)) {}
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    ++*n_;
    return Forwarding::Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    ++*n_;
    return Forwarding::List(ctx, list, opts);
  }
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    // The budget is checked first: a refused write is not counted, runs no hook and does not reach
    // the server. An allowed one is counted before the server answers, so a create the server
    // rejects still adds to the totals.
    if (!Write()) return Err("the process is killed");
    ++*n_;
    Count(obj);
    if (before_write_) before_write_(obj);
    return Forwarding::Create(ctx, obj, opts);
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    if (!Write()) return Err("the process is killed");
    ++*n_;
    Count(obj);
    if (before_write_) before_write_(obj);
    return Forwarding::Update(ctx, obj, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    if (!Write()) return Err("the process is killed");
    ++*n_;
    if (before_write_) before_write_(obj);
    return Forwarding::Delete(ctx, obj, opts);
  }

 private:
  void Count(const kube::Object& obj) {
    if (auto v = obj.ToValue()) *bytes_ += static_cast<int64_t>(v->dump().size());
  }
  // Takes one write from the budget and tells whether the caller may go on. With 2 left, two calls
  // lower it to 1 and then 0 and succeed; the third finds 0 and fails. A negative budget skips the
  // loop and is not lowered, so it does not run out. A failed compare-exchange reloads `left`, so
  // concurrent writers cannot both take the last write.
  bool Write() {
    int left = writes_.load();
    while (left > 0 && !writes_.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
  }
  std::shared_ptr<std::atomic<int>> n_;
  std::shared_ptr<std::atomic<int64_t>> bytes_;
  std::atomic<int> writes_;  // left before the kill; negative: no kill
  const HolderCluster::WriteHook before_write_;
};

}  // namespace

int HolderCluster::requests() const { return requests_->load(); }

int64_t HolderCluster::bytes_written() const { return bytes_->load(); }

HolderCluster::HolderCluster(std::string ns) : ns_(std::move(ns)) {
  if (!server_.Start() || !kube::builtin::AddToScheme(scheme_)) std::abort();
  auto c = runtime::NewUncachedClient({.host = server_.url()}, {.scheme = &scheme_});
  if (!c) std::abort();
  client_ = std::move(*c);
  kube::builtin::Namespace system;
  system.metadata.name = ns_;
  if (!client_->Create(Context::Background(), system)) std::abort();
}

HolderCluster::~HolderCluster() {
  for (auto& p : processes_) {
    // Cancel before joining, since the runner is inside cache->Start with this context. The join
    // is needed because destroying a joinable thread terminates the program. The server stops
    // last, after the caches that use it.
    p->stop();
    p->runner.join();
  }
  server_.Stop();
}

std::shared_ptr<rde::adapter::shape::HolderRecords> HolderCluster::Start(int writes, WriteHook before_write) {
  auto p = std::make_unique<Process>();
  // Unthrottled: a test's thousands of claims are no load the records
  // should wait out in it.
  kube::client::RESTConfig rest{.host = server_.url()};
  rest.qps = -1;
  auto c = runtime::NewUncachedClient(rest, {.scheme = &scheme_});
  auto cache = runtime::NewCache(rest, {.scheme = &scheme_});
  if (!c || !cache) std::abort();
  p->client = std::move(*c);
  p->counted = std::make_unique<Counting>(*p->client, requests_, bytes_, writes, std::move(before_write));
  p->cache = std::move(*cache);
  auto [ctx, stop] = WithCancel(Context::Background());
  p->stop = stop;
  // The thread holds a raw cache pointer, which stays valid when `p` moves into processes_: the
  // move passes on ownership without relocating the cache.
  p->runner = std::thread([cache = p->cache.get(), ctx] { (void)cache->Start(ctx); });
  auto records = std::make_shared<rde::adapter::shape::HolderRecords>(ns_);
  records->Bind(*p->cache, *p->counted);
  processes_.push_back(std::move(p));
  return records;
}

void HolderCluster::PutEarlierForm(std::string_view table, const rde::adapter::shape::Holders& holders) {
  // The earlier version's form: 16 shards by an FNV-1a hash of the key, an
  // entry of JSON per key named by that hash.
  std::map<std::string, kube::builtin::ConfigMap> shards;
  for (const auto& [key, holder] : holders) {
    // The newline keeps apart pairs that would otherwise join alike, such as ("a", "bc") and
    // ("ab", "c").
    const uint64_t h = com::Fnv1a64(key.space + "\n" + key.name);
    char entry[17], shard[3];
    std::snprintf(entry, sizeof entry, "%016llx", static_cast<unsigned long long>(h));
    // The shard is the hash's last hex digit, so an entry name ending in b goes to the ConfigMap
    // whose name ends in "-b".
    std::snprintf(shard, sizeof shard, "%x", static_cast<unsigned>(h % 16));
    kube::builtin::ConfigMap& cm = shards[shard];
    cm.metadata.namespace_ = ns_;
    cm.metadata.name = "tzl-mv-holders-" + com::ToLower(table) + "-" + shard;
    cm.metadata.labels = {{"tzl-mv/holders", std::string(table)}, {"app.kubernetes.io/created-by", "tzl-mv"}};
    cm.data[entry] = nlohmann::json{{"holder", holder}, {"space", key.space}, {"name", key.name}}.dump();
  }
  // The map holds just the shards that received an entry, so empty `holders` creates nothing.
  for (auto& [shard, cm] : shards) {
    if (!client_->Create(Context::Background(), cm)) std::abort();
  }
}

std::vector<std::string> HolderCluster::EarlierForm() {
  kube::builtin::ConfigMapList list;
  if (!client_->List(Context::Background(), list, {.namespace_ = ns_})) std::abort();
  std::vector<std::string> names;
  for (const auto& cm : list.items.value_or(std::vector<kube::builtin::ConfigMap>{})) {
    if (cm.metadata.labels.contains("tzl-mv/holders")) names.push_back(cm.metadata.name);
  }
  return names;
}

}  // namespace mv::rdetest
