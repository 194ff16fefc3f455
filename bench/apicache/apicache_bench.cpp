// The API-server cache against the in-memory API server (in this process):
//
//   BM_InitialSync   a new cache's first sync of 10,000 config maps (paged
//                    list, decode, store), typed and schemaless; reports
//                    objects per second, the heap's peak during the sync
//                    and what the synced store keeps.
//   BM_WatchEvents   updates made in the server's store reaching a handler
//                    of a synced cache; reports events per second and the
//                    heap's peak during a burst.
//
// Heap bytes are counted by the global allocation functions below, for the
// whole process: the peaks include the server's encoding of the list pages
// and watch events; the kept bytes are the cache's store.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "benchmark_main.h"
#include "config_map.h"
#include "heap_counter.h"
#include "informer/cache/informer.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/unstructured.h"
#include "runtime/apicache/api_server_cache.h"
#include "smoke.h"

using mv::bench::PeakScope;

namespace mv::runtime::apicache {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const int kObjects = mv::bench::Size(10000, 200);
const int kBurst = mv::bench::Size(2000, 50);
const testing::apiserver::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

json Item(int i) { return bench::BenchConfigMap(i, "config-" + std::to_string(i)); }

// A server holding kObjects config maps in namespace "bench", and a client.
struct World {
  testing::apiserver::Server server;
  kube::Scheme scheme;
  std::unique_ptr<kube::client::Client> client;

  bool Init() {
    if (!kube::builtin::AddToScheme(scheme) || !server.Start()) return false;
    auto& store = server.store();
    if (!store.Create(testing::apiserver::GroupVersionResource{"", "v1", "namespaces"}, "",
                      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}})) {
      return false;
    }
    for (int i = 0; i < kObjects; ++i) {
      if (!store.Create(kConfigMaps, "bench", Item(i))) return false;
    }
    // Unthrottled: the tests send bursts.
    auto c = kube::client::Client::New({.host = server.url(), .qps = -1}, {.scheme = &scheme});
    if (!c) return false;
    client = std::move(*c);
    return true;
  }
};

// A started cache; stopped and joined on destruction.
struct Running {
  std::unique_ptr<ApiServerCache> cache;
  Context ctx;
  CancelFunc stop;
  std::thread runner;

  explicit Running(World& w) {
    cache = std::move(*ApiServerCache::New(*w.client, {.scheme = &w.scheme, .resync_period = {}}));
    std::tie(ctx, stop) = WithCancel(Context::Background());
    runner = std::thread([this] { (void)cache->Start(ctx); });
    while (!cache->StartedForTest()) std::this_thread::sleep_for(100us);
  }
  ~Running() {
    stop();
    runner.join();
  }
};

template <class List>
void InitialSync(benchmark::State& state, List prototype) {
  World w;
  if (!w.Init()) {
    state.SkipWithError("server setup failed");
    return;
  }
  int64_t peak = 0;
  int64_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<PeakScope> scope;
    {
      Running r(w);
      scope.emplace();
      state.ResumeTiming();
      // The first read of the kind returns once its first list is applied.
      List list = prototype;
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      auto got = r.cache->List(ctx, list);
      cancel();
      state.PauseTiming();
      if (!got || list.Len() != static_cast<size_t>(kObjects)) {
        state.SkipWithError("sync failed");
        break;
      }
      list = prototype;  // what the read copied out is not the cache's
      peak = std::max(peak, scope->Peak());
      kept = scope->Kept();
    }
    state.ResumeTiming();
  }
  state.counters["objects_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["kept_bytes"] = static_cast<double>(kept);
}

void BM_InitialSyncTyped(benchmark::State& state) { InitialSync(state, kube::builtin::ConfigMapList()); }
BENCHMARK(BM_InitialSyncTyped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(mv::bench::Size(5, 1));

void BM_InitialSyncUnstructured(benchmark::State& state) {
  InitialSync(state, kube::UnstructuredList({"", "v1", "ConfigMapList"}));
}
BENCHMARK(BM_InitialSyncUnstructured)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(mv::bench::Size(5, 1));

// Counts handled notifications and lets the benchmark wait for a number.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t seen = 0;

  void Note() {
    {
      std::lock_guard l(mu);
      ++seen;
    }
    cv.notify_all();
  }
  bool WaitFor(int64_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return seen >= n; });
  }
};

void BM_WatchEvents(benchmark::State& state) {
  World w;
  if (!w.Init()) {
    state.SkipWithError("server setup failed");
    return;
  }
  Running r(w);
  auto informer = r.cache->GetInformer(Context::Background(), kube::builtin::ConfigMap());
  if (!informer) {
    state.SkipWithError("no informer");
    return;
  }
  auto counter = std::make_shared<Counter>();
  auto h = std::make_unique<informer::cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [counter](const informer::cache::ObjectPtr&) { counter->Note(); };
  h->UpdateFunc = [counter](const informer::cache::ObjectPtr&, const informer::cache::ObjectPtr&) { counter->Note(); };
  (*informer)->AddEventHandler(std::move(h));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  if (!r.cache->WaitForCacheSync(ctx) || !counter->WaitFor(kObjects)) {
    state.SkipWithError("sync failed");
    return;
  }
  cancel();

  int64_t expected = kObjects;
  int64_t peak = 0;
  int round = 0;
  for (auto _ : state) {
    PeakScope scope;
    ++round;
    for (int i = 0; i < kBurst; ++i) {
      const std::string value = std::to_string(round);
      auto updated = w.server.store().Mutate(
          kConfigMaps, "bench", "config-" + std::to_string(i % kObjects),
          [&](const json* cur) -> Result<json> {
            json obj = *cur;
            obj["data"]["round"] = value + "-" + std::to_string(i);
            return obj;
          },
          testing::apiserver::WriteOptions{}, false);
      if (!updated) {
        state.SkipWithError("update failed");
        return;
      }
    }
    expected += kBurst;
    if (!counter->WaitFor(expected)) {
      state.SkipWithError("events did not arrive");
      return;
    }
    peak = std::max(peak, scope.Peak());
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBurst, benchmark::Counter::kIsRate);
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_WatchEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(mv::bench::Size(10, 1));

}  // namespace
}  // namespace mv::runtime::apicache

MV_BENCHMARK_MAIN()
