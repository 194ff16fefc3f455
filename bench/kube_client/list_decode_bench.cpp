// Decoding a 10,000-item list reply, the way the client decodes List
// answers: into a typed list and into an UnstructuredList, and a whole List
// call against the in-memory API server. Reports objects per second and the
// peak of heap bytes live during one decode (counted by the global
// allocation functions below).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "benchmark_main.h"
#include "heap_counter.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/client/decode.h"
#include "kube/unstructured.h"
#include "smoke.h"

using mv::bench::PeakScope;

namespace mv::kube::client {
namespace {

const int kItems = mv::bench::Size(10000, 200);

using builtin::ConfigMap;
using builtin::ConfigMapList;

nlohmann::json Item(int i) {
  const std::string name = "config-" + std::to_string(i);
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", name},
            {"namespace", "bench"},
            {"uid", "5b0c4e0e-8c52-4a55-9a1d-" + std::to_string(100000000000 + i)},
            {"resourceVersion", std::to_string(1000 + i)},
            {"creationTimestamp", "2024-05-01T10:00:00Z"},
            {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}, {"tier", i % 2 ? "odd" : "even"}}},
            {"annotations", {{"tzl-mv-meta/mvprovisioning-ref", "tzl-system/tzl-mv-mysql"}}}}},
          {"data",
           {{"values.yml", "mysql:\n  replicas: 3\n  storage: 10Gi\n"},
            {"endpoint", "https://mysql.example.com:3306"},
            {"user", "operator"}}}};
}

const std::string& ListReply() {
  static const std::string text = [] {
    nlohmann::json list = {{"apiVersion", "v1"}, {"kind", "ConfigMapList"}, {"metadata", {{"resourceVersion", "99999"}}}};
    nlohmann::json& items = list["items"] = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) items.push_back(Item(i));
    return list.dump();
  }();
  return text;
}

template <class List>
void Decode(benchmark::State& state, List& list) {
  const std::string& body = ListReply();
  int64_t peak = 0;
  for (auto _ : state) {
    PeakScope scope;
    auto r = DecodeReply(body, list);
    if (!r || list.Len() != kItems) {
      state.SkipWithError("decode failed");
      return;
    }
    peak = std::max(peak, scope.Peak());
    list.Reset();  // the next round starts from nothing, as a fresh List does
  }
  state.counters["objects_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems, benchmark::Counter::kIsRate);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}

void BM_DecodeTypedList(benchmark::State& state) {
  ConfigMapList list;
  Decode(state, list);
}
BENCHMARK(BM_DecodeTypedList)->Unit(benchmark::kMillisecond);

void BM_DecodeUnstructuredList(benchmark::State& state) {
  kube::UnstructuredList list({"", "v1", "ConfigMapList"});
  Decode(state, list);
}
BENCHMARK(BM_DecodeUnstructuredList)->Unit(benchmark::kMillisecond);

// A whole List call: the request, the server's answer and the decoding. The
// server runs in this process, so its encoding counts towards the peak.
void BM_ListFromServer(benchmark::State& state) {
  testing::apiserver::Server server;
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  auto& store = server.store();
  (void)store.Create({"", "v1", "namespaces"}, "", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}});
  for (int i = 0; i < kItems; ++i) {
    nlohmann::json item = Item(i);
    item["metadata"].erase("uid");
    item["metadata"].erase("resourceVersion");
    item["metadata"].erase("creationTimestamp");
    if (!store.Create({"", "v1", "configmaps"}, "bench", std::move(item))) {
      state.SkipWithError("populate failed");
      return;
    }
  }
  kube::Scheme scheme;
  if (!builtin::AddToScheme(scheme)) {
    state.SkipWithError("scheme failed");
    return;
  }
  RESTConfig cfg;
  cfg.host = server.url();
  auto client = Client::New(cfg, {.scheme = &scheme});
  if (!client) {
    state.SkipWithError("client failed");
    return;
  }
  Context ctx;
  int64_t peak = 0;
  for (auto _ : state) {
    ConfigMapList list;
    PeakScope scope;
    auto r = (*client)->List(ctx, list, {.namespace_ = "bench"});
    if (!r || list.Len() != kItems) {
      state.SkipWithError("list failed");
      return;
    }
    peak = std::max(peak, scope.Peak());
  }
  state.counters["objects_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems, benchmark::Counter::kIsRate);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  client->reset();
  server.Stop();
}
BENCHMARK(BM_ListFromServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mv::kube::client

MV_BENCHMARK_MAIN()
