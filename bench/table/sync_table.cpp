// The first sync of many small config maps from one in-memory API server
// (in this process), by clients each run as a process of its own and
// measured by the kernel (wall, CPU, peak RSS of the whole process):
//
//   our API-server cache, typed, pages of 500    this program as a child
//   our API-server cache, unstructured           this program as a child
//   JavaScript client informer                   node <peers>/informer-sync.mjs
//   kubectl get configmaps -A -o json            kubectl with a kubeconfig of ours
//
// Rounds run the clients in rotating order; the table gives medians. A peer
// whose program (or whose installed packages) is missing is "not measured".
//
//   sync_table [--peers DIR] [--objects N] [--rounds N]
//   sync_table --client typed|unstructured --server URL     (a child's part)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "child.h"
#include "config_map.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/unstructured.h"
#include "runtime/apicache/api_server_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace apiserver = mv::testing::apiserver;

// A config map of about 1 KB as the server encodes it.
json Item(int i) { return mv::bench::BenchConfigMap(i, fmt::format("config-{:06}", i), 560); }

// --- a child's part: one first sync of our cache -----------------------------

int RunOurs(const std::string& form, const std::string& url) {
  mv::kube::Scheme scheme;
  if (!mv::kube::builtin::AddToScheme(scheme)) return 1;
  auto client = mv::kube::client::Client::New({.host = url, .qps = -1}, {.scheme = &scheme});
  if (!client) return 1;
  const auto start = std::chrono::steady_clock::now();
  auto cache = mv::runtime::apicache::ApiServerCache::New(**client, {.scheme = &scheme, .resync_period = {}});
  if (!cache) return 1;
  auto [ctx, stop] = mv::WithCancel(mv::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)(*cache)->Start(ctx); });
  while (!(*cache)->StartedForTest()) std::this_thread::sleep_for(50us);
  auto [read_ctx, cancel] = mv::WithTimeout(mv::Context::Background(), 120s);
  size_t items = 0;
  mv::Result<void> got;
  // The informer of the kind is handed out once its first list is in the
  // store: the point the peers' sync time ends at too. The first read, a
  // copy of every object for the caller, is timed apart.
  const mv::meta::GroupVersionKind kind{"", "v1", "ConfigMap"};
  auto informer = form == "typed" ? (*cache)->GetInformer(read_ctx, mv::kube::builtin::ConfigMap())
                                  : (*cache)->GetInformer(read_ctx, mv::kube::Unstructured(kind));
  const auto synced = std::chrono::steady_clock::now();
  if (!informer) {
    got = mv::Err(informer.error());
  } else if (form == "typed") {
    mv::kube::builtin::ConfigMapList list;
    got = (*cache)->List(read_ctx, list);
    items = list.Len();
  } else {
    mv::kube::UnstructuredList list({"", "v1", "ConfigMapList"});
    got = (*cache)->List(read_ctx, list);
    items = list.Len();
  }
  const auto read = std::chrono::steady_clock::now();
  cancel();
  std::printf("sync_ms %.1f items %zu read_ms %.1f\n", std::chrono::duration<double, std::milli>(synced - start).count(),
              items, std::chrono::duration<double, std::milli>(read - synced).count());
  std::fflush(stdout);
  stop();
  runner.join();
  return got ? 0 : 1;
}

// --- the comparison -----------------------------------------------------------

bool InPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

struct Row {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool in_process_sync = false;  // prints "sync_ms"
  std::string missing;           // why it is not measured; "" when it is
  std::vector<double> wall, cpu, rss, sync;
  int failures = 0;
};

std::string Cell(const std::vector<double>& v, const char* format) {
  auto m = mv::bench::Median(v);
  return m ? fmt::format(fmt::runtime(format), *m) : "–";
}

int Compare(const std::string& self, const std::string& peers, int objects, int rounds) {
  // Before the server and its objects make this process large.
  std::optional<mv::bench::Launcher> launcher = mv::bench::Launcher::Start();
  if (!launcher) {
    std::fprintf(stderr, "sync_table: cannot start the launcher\n");
    return 1;
  }
  apiserver::ServerOptions opts;
  opts.bookmark_interval = 10s;
  apiserver::Server server(opts);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "sync_table: server: %s\n", r.error().Message().c_str());
    return 1;
  }
  auto& store = server.store();
  if (!store.Create(apiserver::GroupVersionResource{"", "v1", "namespaces"}, "",
                    {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}})) {
    return 1;
  }
  const apiserver::GroupVersionResource config_maps{"", "v1", "configmaps"};
  for (int i = 0; i < objects; ++i) {
    if (auto r = store.Create(config_maps, "bench", Item(i)); !r) {
      std::fprintf(stderr, "sync_table: create: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  char dir_template[] = "/tmp/sync-table-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  const std::string kubeconfig = (dir / "kubeconfig").string();
  if (auto r = apiserver::WriteKubeconfig(kubeconfig, server.url()); !r) return 1;

  std::vector<Row> rows;
  rows.push_back({.name = "our API-server cache, typed, pages of 500",
                  .argv = {self, "--client", "typed", "--server", server.url()},
                  .in_process_sync = true});
  rows.push_back({.name = "our API-server cache, unstructured",
                  .argv = {self, "--client", "unstructured", "--server", server.url()},
                  .in_process_sync = true});
  Row js{.name = "JavaScript client (client-node) informer",
         .argv = {"node", (fs::path(peers) / "informer-sync.mjs").string()},
         .env = {"KUBECONFIG=" + kubeconfig},
         .in_process_sync = true};
  if (!InPath("node")) {
    js.missing = "node not found";
  } else if (!fs::exists(fs::path(peers) / "node_modules" / "@kubernetes" / "client-node")) {
    js.missing = "packages not installed";
  }
  rows.push_back(std::move(js));
  Row kubectl{.name = "kubectl get -A -o json",
              .argv = {"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", (dir / "cache").string(), "get",
                       "configmaps", "-A", "-o", "json"},
              .env = {"HOME=" + dir.string()}};
  if (!InPath("kubectl")) kubectl.missing = "kubectl not found";
  rows.push_back(std::move(kubectl));

  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < rows.size(); ++k) {
      Row& row = rows[(static_cast<size_t>(round) + k) % rows.size()];
      if (!row.missing.empty()) continue;
      mv::bench::ChildRun run = launcher->Run(row.argv, row.env, row.in_process_sync);
      auto ms = row.in_process_sync ? mv::bench::Field(run.out, "sync_ms") : std::nullopt;
      auto items = row.in_process_sync ? mv::bench::Field(run.out, "items") : std::nullopt;
      if (!run.ok || (row.in_process_sync && (!ms || !items || *items < objects))) {
        std::fprintf(stderr, "sync_table: %s: round %d failed (status %d): %s\n", row.name.c_str(), round + 1,
                     run.status, run.out.c_str());
        ++row.failures;
        continue;
      }
      row.wall.push_back(run.wall_s);
      row.cpu.push_back(run.cpu_s);
      row.rss.push_back(run.peak_rss_mb);
      if (ms) row.sync.push_back(*ms);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  server.Stop();

  std::printf("\nFirst sync of %d config maps of about 1 KB on one in-memory API server, %d rounds in rotating "
              "order, medians:\n\n",
              objects, rounds);
  std::printf("| client | wall s | CPU s | peak RSS MB | in-process sync ms |\n|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    if (!row.missing.empty() || row.wall.empty()) {
      const std::string why = row.missing.empty() ? "every round failed" : row.missing;
      std::printf("| %s | not measured (%s) | | | |\n", row.name.c_str(), why.c_str());
      continue;
    }
    std::printf("| %s | %s | %s | %s | %s |\n", row.name.c_str(), Cell(row.wall, "{:.2f}").c_str(),
                Cell(row.cpu, "{:.2f}").c_str(), Cell(row.rss, "{:.0f}").c_str(),
                row.in_process_sync ? Cell(row.sync, "{:.0f}").c_str() : "–");
  }
  std::fflush(stdout);
  int failed = 0;
  for (const Row& row : rows) failed += row.failures;
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string client, server, peers = "bench/peers";
  int objects = 10000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--client") {
      client = value;
    } else if (flag == "--server") {
      server = value;
    } else if (flag == "--peers") {
      peers = value;
    } else if (flag == "--objects") {
      objects = std::atoi(value.c_str());
    } else if (flag == "--rounds") {
      rounds = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "sync_table: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (!client.empty()) return RunOurs(client, server);
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return 1;
  return Compare(self, peers, objects, rounds);
}
