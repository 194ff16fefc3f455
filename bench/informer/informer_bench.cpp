// The generic informer over a scripted lister/watcher, so that only the
// informer's own work is measured: queues, store, processor and handler
// delivery. "peak_rss_mb" is the process's peak resident memory so far.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "benchmark_main.h"
#include "informer/cache/informer.h"
#include "informer/sync/sync.h"
#include "informertest/fake_lister_watcher.h"
#include "informertest/thing.h"
#include "smoke.h"

namespace mv::informer::cache {
namespace {

using informertest::FakeListerWatcher;
using informertest::MakeThing;

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB. It is a high-water mark that
// does not fall, so a benchmark that runs later also reports the peaks of those before it.
double PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Counts notifications and wakes a waiter once a target is reached.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never reset, so targets passed to WaitFor are running totals.
  int64_t seen = 0;
  void Hit() {
    std::lock_guard l(mu);
    ++seen;
    cv.notify_all();
  }
  // Returns at once if n was already reached; there is no timeout, so a lost notification blocks
  // the benchmark for good.
  void WaitFor(int64_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return seen >= n; });
  }
};

Result<std::string> Key(const kube::Object& o) { return kube::NamespacedName(o); }

// Names depend only on i (51 gives ns-1/obj-51), so a second call with another value yields new
// versions of the same objects, not additional ones.
std::vector<ObjectPtr> Objects(int n, const std::string& value) {
  std::vector<ObjectPtr> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(MakeThing("ns-" + std::to_string(i % 50), "obj-" + std::to_string(i), value,
                            {{"app", "bench"}, {"index", std::to_string(i)}}));
  }
  return out;
}

// The handler keeps a reference to c, which must outlive every delivery. Adds, updates and deletes
// all count alike.
std::unique_ptr<ResourceEventHandler> Counting(Counter& c) {
  auto h = std::make_unique<ResourceEventHandlerFuncs>();
  h->AddFunc = [&c](const ObjectPtr&) { c.Hit(); };
  h->UpdateFunc = [&c](const ObjectPtr&, const ObjectPtr&) { c.Hit(); };
  h->DeleteFunc = [&c](const ObjectPtr&) { c.Hit(); };
  return h;
}

// From Run to the last of the first list's additions reaching a handler, and
// to the informer's sync signal.
void BM_InitialSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto objects = Objects(n, "v1");
  double synced_ms = 0;
  for (auto _ : state) {
    auto lw = std::make_shared<FakeListerWatcher>();
    lw->SetList(objects);
    auto informer = NewGenericInformer(lw, {WithKeyFunc(Key)});
    Counter c;
    informer->AddEventHandler(Counting(c));
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto start = std::chrono::steady_clock::now();
    std::thread run([&, ctx = ctx] { informer->Run(ctx); });
    c.WaitFor(n);
    // Taken before the wait for sync, so the reported iteration time ends at the last delivery,
    // while synced_ms runs until both have happened.
    const auto delivered = std::chrono::steady_clock::now();
    (void)sync::WaitForCacheSync(Context::Background(), {informer->Synced()});
    synced_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(std::chrono::duration<double>(delivered - start).count());
    state.PauseTiming();
    // Cancelling must come before the join, since Run works until its context ends.
    cancel();
    run.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["synced_ms"] = synced_ms / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = PeakRssMb();
}
BENCHMARK(BM_InitialSync)->Arg(mv::bench::Size(10000, 200))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(mv::bench::Size(5, 1));

// MODIFIED events for objects already in the store, from the watch channel
// to a handler.
void BM_WatchEvents(benchmark::State& state) {
  const int n = 10000;
  const int per_round = static_cast<int>(state.range(0));
  auto lw = std::make_shared<FakeListerWatcher>();
  lw->SetList(Objects(n, "v0"));
  auto informer = NewGenericInformer(lw, {WithKeyFunc(Key)});
  Counter c;
  informer->AddEventHandler(Counting(c));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { informer->Run(ctx); });
  // The first list's n additions also count as hits. Waiting them out here keeps them out of the
  // timed loop and is why target starts at n.
  c.WaitFor(n);
  auto w = lw->WaitForWatch(1);
  int round = 0;
  int64_t target = n;
  for (auto _ : state) {
    state.PauseTiming();
    // A new value each round (v1, v2, ...) makes every event a real change from the stored object.
    const auto updates = Objects(per_round, "v" + std::to_string(++round));
    state.ResumeTiming();
    for (const auto& o : updates) w->Send(kModified, o);
    // With 200 events per round the targets are 10200, 10400 and so on, one hit per event sent.
    target += per_round;
    c.WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * per_round);
  state.counters["peak_rss_mb"] = PeakRssMb();
  cancel();
  run.join();
}
// Wall time is used because the informer works on other threads while this one mostly waits, which
// its own CPU time would miss.
BENCHMARK(BM_WatchEvents)->Arg(mv::bench::Size(10000, 200))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mv::informer::cache

MV_BENCHMARK_MAIN()
