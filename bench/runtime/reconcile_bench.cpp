// Controllers under load. The in-memory API server runs as a process of its
// own (kube-memserver) and the objects are created by a second copy of this
// program (--create), so the CPU time measured here is the operator side
// alone: the manager, the API-server cache (list, watch, decode, store), the
// queue and a reconciler that reads each object from the cache.
//
//   runtime_bench [--objects N] [--workers W]
//
// Prints the objects created, the reconciles made (each object must be
// reconciled exactly once), the reconcile rate over the whole run (bounded by
// how fast the objects arrive) and the operator's CPU time per reconcile.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/client/client.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "runtime/api_server.h"
#include "runtime/builder.h"
#include "runtime/manager.h"

namespace {

using namespace mv;
using std::chrono::steady_clock;

const meta::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
constexpr const char* kNamespace = "default";

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `argv`; with `out`, its first stdout line is read into it.
pid_t Spawn(std::vector<std::string> args, std::string* out) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    close(fds[1]);
    char c;
    while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') *out += c;
    close(fds[0]);
  }
  return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// --create URL N: creates bench-00000 .. bench-(N-1) with 8 writers.
int Create(const std::string& url, int n) {
  kube::Scheme scheme;
  auto client = kube::client::Client::New({.host = url, .qps = -1}, {.scheme = &scheme});
  if (!client) {
    std::fprintf(stderr, "create: %s\n", client.error().Message().c_str());
    return 1;
  }
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        kube::Unstructured cm(kConfigMap);
        char name[32];
        std::snprintf(name, sizeof(name), "bench-%05d", i);
        cm.GetMetadata().namespace_ = kNamespace;
        cm.GetMetadata().name = name;
        cm.MutableContent()["data"] = {{"index", std::to_string(i)}, {"payload", std::string(256, 'x')}};
        if (!(*client)->Create(Context::Background(), cm)) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  return failed == 0 ? 0 : 1;
}

class CountingReconciler final : public runtime::Reconciler {
 public:
  CountingReconciler(runtime::Manager& mgr, size_t want) : mgr_(mgr), want_(want) {}

  Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override {
    kube::Unstructured cm(kConfigMap);
    if (auto r = mgr_.GetClient().Get(ctx, req.Key(), cm); !r) return Err(r.error());
    std::lock_guard l(mu_);
    ++calls_;
    seen_.insert(req.name);
    if (seen_.size() == want_) {
      done_at_ = steady_clock::now();
      cv_.notify_all();
    }
    return runtime::ReconcileResult{};
  }
  bool WaitAll(std::chrono::seconds bound) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return seen_.size() >= want_; });
  }
  size_t calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t distinct() {
    std::lock_guard l(mu_);
    return seen_.size();
  }
  steady_clock::time_point done_at() {
    std::lock_guard l(mu_);
    return done_at_;
  }

 private:
  runtime::Manager& mgr_;
  const size_t want_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  std::set<std::string> seen_;
  steady_clock::time_point done_at_;
};

}  // namespace

int main(int argc, char** argv) {
  int objects = 10000;
  int workers = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--create" && i + 2 < argc) return Create(argv[i + 1], std::atoi(argv[i + 2]));
    if (a == "--objects" && i + 1 < argc) objects = std::atoi(argv[++i]);
    if (a == "--workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
  }
  if (objects <= 0 || workers <= 0) {
    std::fprintf(stderr, "usage: %s [--objects N] [--workers W]\n", argv[0]);
    return 2;
  }

  std::string line;
  const pid_t server = Spawn({MV_KUBE_MEMSERVER}, &line);
  const auto at = line.find("http://");
  if (server < 0 || at == std::string::npos) {
    std::fprintf(stderr, "kube-memserver did not start: %s\n", line.c_str());
    return 1;
  }
  const std::string url = line.substr(at);

  kube::Scheme scheme;
  runtime::Options o;
  o.scheme = &scheme;
  o.new_uncached_client = runtime::NewUncachedClient;
  o.new_cache = runtime::NewCache;
  o.metrics_bind_address = "0";
  o.logger = log::Logger();  // quiet
  auto mgr = runtime::NewManager({.host = url, .qps = -1}, std::move(o));
  if (!mgr) {
    std::fprintf(stderr, "manager: %s\n", mgr.error().Message().c_str());
    kill(server, SIGTERM);
    Wait(server);
    return 1;
  }
  CountingReconciler rec(**mgr, static_cast<size_t>(objects));
  auto ctrl = runtime::ControllerManagedBy(**mgr)
                  .For(std::make_unique<kube::Unstructured>(kConfigMap))
                  .WithOptions({.max_concurrent_reconciles = workers})
                  .Build(rec);
  if (!ctrl) {
    std::fprintf(stderr, "controller: %s\n", ctrl.error().Message().c_str());
    kill(server, SIGTERM);
    Wait(server);
    return 1;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> run_result;
  std::thread runner([&, ctx = ctx] { run_result = (*mgr)->Start(ctx); });
  // The manager leads at once (no election); a short pause more lets the
  // controller's watch open, so that the clock starts with a running
  // controller. (Objects created earlier would still be reconciled once, from
  // the first list.)
  while (!(*mgr)->IsLeader()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const double cpu0 = CPUSeconds();
  const auto t0 = steady_clock::now();
  const pid_t creator = Spawn({argv[0], "--create", url, std::to_string(objects)}, nullptr);
  const bool created = creator > 0 && Wait(creator) == 0;
  const auto created_at = steady_clock::now();
  const bool all = created && rec.WaitAll(std::chrono::seconds(600));
  const auto t1 = all ? rec.done_at() : steady_clock::now();
  const double cpu1 = CPUSeconds();
  // Anything reconciled twice would show now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  cancel();
  runner.join();
  mgr->reset();
  kill(server, SIGTERM);
  Wait(server);

  const double wall = std::chrono::duration<double>(t1 - t0).count();
  const double create_wall = std::chrono::duration<double>(created_at - t0).count();
  const size_t calls = rec.calls(), distinct = rec.distinct();
  std::printf("objects created:             %d (in %.2f s)\n", objects, create_wall);
  std::printf("reconciles:                  %zu for %zu objects%s\n", calls, distinct,
              calls == static_cast<size_t>(objects) && distinct == calls ? " (each once)" : " (NOT each once)");
  std::printf("workers:                     %d\n", workers);
  std::printf("reconcile rate:              %.0f /s (first create to last reconcile: %.2f s)\n", distinct / wall, wall);
  std::printf("operator CPU per reconcile:  %.1f us (%.2f s in all)\n", (cpu1 - cpu0) / distinct * 1e6, cpu1 - cpu0);
  if (!run_result) std::fprintf(stderr, "manager: %s\n", run_result.error().Message().c_str());
  return all && calls == static_cast<size_t>(objects) && distinct == calls && run_result ? 0 : 1;
}
