// How the generic informer's first sync grows with the number of objects:
// 1,000, 10,000 and 100,000 generated objects of about 1 KB each, from a
// scripted lister/watcher, each size in a process of its own so that its
// peak RSS is its own. Per size: the child's wall time, CPU and peak RSS (the
// kernel's accounting), the in-process time from Run to synced and the
// resident memory the objects took before the informer ran; then the costs
// per object, which stay flat when growth is linear.
//
//   informer_curve_bench [--sizes 1000,10000,100000]
//   informer_curve_bench --objects N        (a child's part)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child.h"
#include "informer/cache/informer.h"
#include "informer/sync/sync.h"
#include "informertest/fake_lister_watcher.h"
#include "informertest/thing.h"

namespace {

using namespace mv::informer::cache;

double RssMb() {
  // Current resident set from statm (pages), not the peak.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

int RunSize(int n) {
  std::vector<ObjectPtr> objects;
  objects.reserve(n);
  const double before = RssMb();
  for (int i = 0; i < n; ++i) {
    // About 1 KB: the metadata, two labels and a value of 900 bytes.
    objects.push_back(mv::informertest::MakeThing(
        fmt::format("ns-{}", i % 50), fmt::format("obj-{:07}", i), std::string(900, static_cast<char>('a' + i % 26)),
        {{"app", "bench"}, {"index", std::to_string(i)}}));
  }
  const double objects_mb = RssMb() - before;
  auto lw = std::make_shared<mv::informertest::FakeListerWatcher>();
  lw->SetList(std::move(objects));
  auto informer = NewGenericInformer(lw, {WithKeyFunc([](const mv::kube::Object& o) {
                                       return mv::Result<std::string>(mv::kube::NamespacedName(o));
                                     })});
  size_t added = 0;
  auto h = std::make_unique<ResourceEventHandlerFuncs>();
  h->AddFunc = [&added](const ObjectPtr&) { ++added; };  // one listener thread
  informer->AddEventHandler(std::move(h));
  auto [ctx, cancel] = mv::WithCancel(mv::Context::Background());
  const auto start = std::chrono::steady_clock::now();
  std::thread run([&, ctx = ctx] { informer->Run(ctx); });
  const bool synced = mv::informer::sync::WaitForCacheSync(mv::Context::Background(), {informer->Synced()});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const size_t stored = informer->GetStore().ListKeys().size();
  std::printf("sync_ms %.1f objects_mb %.1f stored %zu\n", ms, objects_mb, stored);
  std::fflush(stdout);
  cancel();
  run.join();
  return synced && stored == static_cast<size_t>(n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--objects") return RunSize(std::atoi(argv[i + 1]));
    if (flag == "--sizes") {
      sizes.clear();
      std::string list = argv[i + 1];
      for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        sizes.push_back(std::atoi(list.substr(at, end - at).c_str()));
        at = end + 1;
      }
    }
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return 1;

  std::printf("The informer's first sync by size (objects of about 1 KB, one process per size):\n\n");
  std::printf("| objects | wall s | CPU s | peak RSS MB | objects' RSS MB | sync ms | sync µs/object | "
              "RSS KB/object |\n|---|---|---|---|---|---|---|---|\n");
  int failed = 0;
  for (int n : sizes) {
    mv::bench::ChildRun r = mv::bench::RunChild({self, "--objects", std::to_string(n)}, {}, true);
    auto ms = mv::bench::Field(r.out, "sync_ms");
    auto objects_mb = mv::bench::Field(r.out, "objects_mb");
    if (!r.ok || !ms || !objects_mb) {
      std::printf("| %d | failed (status %d) | | | | | | |\n", n, r.status);
      ++failed;
      continue;
    }
    std::printf("| %d | %.2f | %.2f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", n, r.wall_s, r.cpu_s, r.peak_rss_mb,
                *objects_mb, *ms, *ms * 1000.0 / n, r.peak_rss_mb * 1024.0 / n);
  }
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}
