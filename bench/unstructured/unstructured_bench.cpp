// What Unstructured's kept metadata view saves. An object of an engine kind
// (labels, annotations, owner references, managed fields) is read the way
// handlers, predicates and the cache read objects: several metadata reads per
// event. "DecodeEachRead" is what a tree-only value would pay for the same
// reads; "ReadAfterTreeEdit" and "EditThroughView" are the view's own costs
// (read again after the tree changed; written back before the tree is read).
// "ReadFromText"/"ReadAsTree" read an object from its compact text and its
// metadata, held as the text or as a tree, with the heap bytes each keeps.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/meta/object_meta.h"
#include "benchmark_main.h"
#include "com/json.h"
#include "heap_counter.h"
#include "kube/unstructured.h"
#include "smoke.h"

namespace mv::kube {
namespace {

// Metadata reads per event: namespace/name for the key, labels for the
// selector, the owner for the handler, the generation for the predicate.
constexpr int kReadsPerEvent = 5;

nlohmann::json EngineObject() {
  nlohmann::json managed = nlohmann::json::array();
  for (const char* manager : {"maravels-operator", "engine-operator", "kubectl"}) {
    managed.push_back({{"manager", manager},
                       {"operation", "Apply"},
                       {"apiVersion", "engines.example.com/v1"},
                       {"time", "2024-05-01T10:00:00Z"},
                       {"fieldsType", "FieldsV1"},
                       {"fieldsV1", {{"f:spec", {{"f:replicas", nlohmann::json::object()},
                                                 {"f:version", nlohmann::json::object()}}}}}});
  }
  return {{"apiVersion", "engines.example.com/v1"},
          {"kind", "Cluster"},
          {"metadata",
           {{"name", "orders"},
            {"namespace", "tenant-a"},
            {"uid", "5b0c4e0e-8c52-4a55-9a1d-100000000001"},
            {"resourceVersion", "12345"},
            {"generation", 4},
            {"creationTimestamp", "2024-05-01T10:00:00Z"},
            {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}, {"tier", "gold"}, {"team", "payments"}}},
            {"annotations", {{"tzl-mv-meta/mvprovisioning-ref", "tzl-system/tzl-mv-mysql"},
                             {"tzl-mv-meta/owner-references", "[{\"kind\":\"MVInstance\",\"name\":\"orders\"}]"}}},
            {"ownerReferences", {{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                  {"kind", "MVInstance"},
                                  {"name", "orders"},
                                  {"uid", "7f0c4e0e-8c52-4a55-9a1d-100000000002"},
                                  {"controller", true}}}},
            {"finalizers", {"pellix.zorvane.com/finalizer"}},
            {"managedFields", managed}}},
          {"spec", {{"replicas", 3}, {"version", "8.0.36"}, {"storage", {{"size", "10Gi"}}}}},
          {"status", {{"phase", "Ready"}, {"observedGeneration", 4}}}};
}

size_t Touch(const meta::ObjectMeta& m) {
  return m.name.size() + m.namespace_.size() + m.labels.size() + m.owner_references.size() +
         static_cast<size_t>(m.generation);
}

void BM_ViewReads(benchmark::State& state) {
  const Unstructured u = *Unstructured::FromTree(EngineObject());
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < kReadsPerEvent; ++i) n += Touch(u.GetMetadata());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewReads);

void BM_DecodeEachRead(benchmark::State& state) {
  const Unstructured u = *Unstructured::FromTree(EngineObject());
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < kReadsPerEvent; ++i) {
      meta::ObjectMeta m;
      (void)json::Decode(json::Node(u.Content()["metadata"]), m);
      n += Touch(m);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEachRead);

void BM_ReadAfterTreeEdit(benchmark::State& state) {
  Unstructured u = *Unstructured::FromTree(EngineObject());
  int64_t i = 0;
  for (auto _ : state) {
    u.MutableContent()["status"]["observedGeneration"] = ++i;
    size_t n = 0;
    for (int r = 0; r < kReadsPerEvent; ++r) n += Touch(std::as_const(u).GetMetadata());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAfterTreeEdit);

void BM_EditThroughView(benchmark::State& state) {
  Unstructured u = *Unstructured::FromTree(EngineObject());
  int64_t i = 0;
  for (auto _ : state) {
    u.GetMetadata().labels["revision"] = std::to_string(++i);
    benchmark::DoNotOptimize(u.Content().size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EditThroughView);

// An engine object read from its text (as a reply or list page brings it),
// its metadata read once, as the cache does; `objects` kept, to count bytes.
template <class Read>
void ReadObjects(benchmark::State& state, Read read) {
  const std::string text = *Unstructured::FromTree(EngineObject())->MarshalJSON();
  const int kObjects = mv::bench::Size(1000, 50);
  int64_t kept = 0;
  for (auto _ : state) {
    std::vector<Unstructured> objects;
    objects.reserve(kObjects);
    bench::PeakScope heap;
    for (int i = 0; i < kObjects; ++i) {
      objects.push_back(read(text));
      benchmark::DoNotOptimize(Touch(std::as_const(objects.back()).GetMetadata()));
    }
    kept = heap.Kept();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.counters["kept_bytes_per_object"] = static_cast<double>(kept) / kObjects;
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_ReadFromText(benchmark::State& state) {
  ReadObjects(state, [](const std::string& text) { return *Unstructured::Parse(text); });
}
BENCHMARK(BM_ReadFromText);

void BM_ReadAsTree(benchmark::State& state) {
  ReadObjects(state, [](const std::string& text) { return *Unstructured::FromTree(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_ReadAsTree);

}  // namespace
}  // namespace mv::kube

MV_BENCHMARK_MAIN()
