// Load program for the in-memory API server: creates custom resources over
// HTTP from several clients while a watch streams their events, then lists
// them whole and in pages. Prints requests per second and the memory each
// stored object costs, then the server's cost per page of 500 config maps
// of about 1 KB (the replies fetched, not decoded).
//
//   apiserver_bench [objects] [clients] [client]
//
// Defaults: 10000 objects, 8 clients, client "httplib": each writer has a
// cpp-httplib client on one kept-alive HTTP/1.1 connection; "operator" gives
// each the operator's own HTTP client (libcurl) instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "com/context.h"
#include "com/http/client.h"
#include "config_map.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

long RssBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the whole process, clients and server: on a loaded machine
// the CPU a request costs says more than the wall time.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Page faults of the whole process: fresh heap pages, whose first touch is
// dear on a virtual machine.
long PageFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

const char* kCRD = R"({"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.bench.example.com"},
  "spec": {"group": "bench.example.com", "scope": "Namespaced",
           "names": {"plural": "widgets", "kind": "Widget"},
           "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
             "schema": {"openAPIV3Schema": {"type": "object", "properties": {
               "spec": {"type": "object", "properties": {"size": {"type": "integer"}, "color": {"type": "string"},
                                                         "tags": {"type": "array", "items": {"type": "string"}}}},
               "status": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}}}]}})";

// Pages of 500 of `objects` config maps of about 1 KB, fetched over one
// kept-alive connection of the operator's client and not decoded: what a
// page costs the server, its write and the transfer. Each pass runs once
// steady and once just after a fork, as when the clients are child
// processes of the server's (every page the server writes to faults once).
bool ListConfigMapPages(mv::testing::apiserver::Server& server, int objects) {
  namespace apiserver = mv::testing::apiserver;
  auto& store = server.store();
  if (!store.Create(apiserver::GroupVersionResource{"", "v1", "namespaces"}, "",
                    json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}})) {
    return false;
  }
  const apiserver::GroupVersionResource cms{"", "v1", "configmaps"};
  for (int i = 0; i < objects; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "config-%06d", i);
    if (!store.Create(cms, "bench", mv::bench::BenchConfigMap(i, name, 560))) return false;
  }
  auto client = mv::com::http::Client::New({});
  if (!client) return false;
  const std::string base = server.url() + "/api/v1/configmaps?limit=500";
  constexpr std::string_view kContinue = "\"continue\":\"";
  // Milliseconds per page of one pass over every page, or a negative value.
  auto pass = [&] {
    int pages = 0;
    std::string cont;
    const auto start = Clock::now();
    do {
      auto r = (*client)->Do(mv::Context::Background(), {.url = base + (cont.empty() ? "" : "&continue=" + cont)});
      if (!r || r->status != 200) return -1.0;
      ++pages;
      // The token is base64: no quote or escape inside it.
      const size_t at = r->body.rfind(kContinue);
      cont.clear();
      if (at != std::string::npos) {
        const size_t from = at + kContinue.size();
        cont = r->body.substr(from, r->body.find('"', from) - from);
      }
    } while (!cont.empty());
    return Seconds(Clock::now() - start) * 1e3 / pages;
  };
  std::vector<double> steady, forked;
  long forked_faults = 0;
  for (int round = 0; round < 5; ++round) {
    steady.push_back(pass());
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
    const long faults = PageFaults();
    forked.push_back(pass());
    forked_faults += PageFaults() - faults;
  }
  std::sort(steady.begin(), steady.end());
  std::sort(forked.begin(), forked.end());
  if (steady.front() < 0 || forked.front() < 0) return false;
  std::printf("list pages:  %8.2f ms per page of 500 config maps of about 1 KB (%d objects, not decoded; median of "
              "5), %.2f ms just after a fork (%.0f page faults per page)\n",
              steady[2], objects, forked[2], forked_faults / 5.0 / (objects / 500.0));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::string client_kind = argc > 3 ? argv[3] : "httplib";
  if (objects <= 0 || clients <= 0 || (client_kind != "operator" && client_kind != "httplib")) {
    std::fprintf(stderr, "usage: apiserver_bench [objects] [clients] [httplib|operator]\n");
    return 2;
  }
  mv::testing::apiserver::ServerOptions opts;
  opts.store.watch_history = static_cast<size_t>(objects) + 100;
  opts.store.watcher_queue = static_cast<size_t>(objects) + 100;
  mv::testing::apiserver::Server server(opts);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().Message().c_str());
    return 1;
  }
  const int port = server.port();
  httplib::Client admin("127.0.0.1", port);
  admin.set_tcp_nodelay(true);
  if (auto r = admin.Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", kCRD, "application/json");
      !r || r->status != 201) {
    std::fprintf(stderr, "create CRD failed\n");
    return 1;
  }
  const std::string base = "/apis/bench.example.com/v1/namespaces/default/widgets";

  // One watch from now, counting ADDED events as they stream in.
  std::mutex mu;
  std::condition_variable cv;
  int added = 0;
  Clock::time_point last_event;
  std::thread watcher([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600, 0);
    std::string buf;
    c.Get((base + "?watch=true&timeoutSeconds=600").c_str(), [&](const char* data, size_t n) {
      buf.append(data, n);
      int lines = 0;
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) ++lines;
      std::lock_guard lock(mu);
      added += lines;
      last_event = Clock::now();
      cv.notify_all();
      return added < objects;
    });
  });

  const long rss_before = RssBytes();
  std::atomic<int> next{0}, failures{0};
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  const long faults_start = PageFaults();
  std::vector<std::thread> writers;
  for (int w = 0; w < clients; ++w) {
    writers.emplace_back([&] {
      auto widget = [](int i) {
        json obj = {{"apiVersion", "bench.example.com/v1"},
                    {"kind", "Widget"},
                    {"metadata", {{"name", "w-" + std::to_string(i)}, {"labels", {{"shard", std::to_string(i % 16)}}}}},
                    {"spec", {{"size", i}, {"color", "blue"}, {"tags", {"a", "b", "c"}}}}};
        return obj.dump();
      };
      if (client_kind == "httplib") {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        c.set_tcp_nodelay(true);
        for (int i = next++; i < objects; i = next++) {
          auto r = c.Post(base.c_str(), widget(i), "application/json");
          if (!r || r->status != 201) ++failures;
        }
        return;
      }
      auto c = mv::com::http::Client::New({.max_idle = 1});
      if (!c) {
        ++failures;
        return;
      }
      mv::com::http::Request req{.method = "POST", .url = server.url() + base};
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json");
      for (int i = next++; i < objects; i = next++) {
        req.body = widget(i);
        auto r = (*c)->Do(mv::Context::Background(), req);
        if (!r || r->status != 201) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto created = Clock::now();
  const double create_cpu = CpuSeconds() - cpu_start;
  const long create_faults = PageFaults() - faults_start;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return added >= objects; });
  }
  watcher.join();
  const long rss_after = RssBytes();

  const auto list_start = Clock::now();
  auto whole = admin.Get(base.c_str());
  const auto list_end = Clock::now();
  size_t listed = 0;
  if (whole && whole->status == 200) listed = json::parse(whole->body)["items"].size();

  int pages = 0;
  size_t paged = 0;
  std::string cont;
  const auto page_start = Clock::now();
  do {
    std::string path = base + "?limit=500" + (cont.empty() ? "" : "&continue=" + cont);
    auto r = admin.Get(path.c_str());
    if (!r || r->status != 200) break;
    json page = json::parse(r->body);
    paged += page["items"].size();
    cont = page["metadata"].value("continue", "");
    ++pages;
  } while (!cont.empty());
  const auto page_end = Clock::now();

  // The same creates straight on a store of their own, without HTTP: what
  // the store itself allows when the clients' threads write at once.
  mv::testing::apiserver::Store direct(opts.store);
  const mv::testing::apiserver::GroupVersionResource cms{"", "v1", "configmaps"};
  std::atomic<int> direct_next{0}, direct_failures{0};
  const auto direct_start = Clock::now();
  const double direct_cpu_start = CpuSeconds();
  std::vector<std::thread> direct_writers;
  for (int w = 0; w < clients; ++w) {
    direct_writers.emplace_back([&] {
      mv::testing::apiserver::WriteOptions wo;
      wo.field_manager = "bench";
      for (int i = direct_next++; i < objects; i = direct_next++) {
        json obj = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "c-" + std::to_string(i)}, {"labels", {{"shard", std::to_string(i % 16)}}}}},
                    {"data", {{"size", std::to_string(i)}, {"color", "blue"}}}};
        if (!direct.Create(cms, "default", std::move(obj), wo)) ++direct_failures;
      }
    });
  }
  for (auto& t : direct_writers) t.join();
  const double direct_s = Seconds(Clock::now() - direct_start);
  const double direct_cpu = CpuSeconds() - direct_cpu_start;

  const double create_s = Seconds(created - start);
  std::printf("objects: %d, clients: %d (%s), failed creates: %d\n", objects, clients, client_kind.c_str(),
              failures.load());
  std::printf("create:      %8.0f requests/s (%.2f s, %.0f us CPU and %.1f page faults per request, clients and "
              "watch included)\n",
              objects / create_s, create_s, create_cpu * 1e6 / objects, static_cast<double>(create_faults) / objects);
  std::printf("store only:  %8.0f creates/s (%d threads on the store, no HTTP, %.0f us CPU per create, %d failed)\n",
              objects / direct_s, clients, direct_cpu * 1e6 / objects, direct_failures.load());
  std::printf("watch:       %8.0f events/s (%d events, last %.2f s after the first create)\n",
              added / Seconds(last_event - start), added, Seconds(last_event - start));
  std::printf("list whole:  %8.0f items/s (%zu items, %.1f MB, %.3f s)\n", listed / Seconds(list_end - list_start),
              listed, whole ? whole->body.size() / 1e6 : 0.0, Seconds(list_end - list_start));
  std::printf("list paged:  %8.0f requests/s, client decoding included (%d pages of 500, %zu items, %.3f s)\n",
              pages / Seconds(page_end - page_start), pages, paged, Seconds(page_end - page_start));
  std::printf("memory:      %8.0f bytes per stored object (resident growth %.1f MB, with the watch history)\n",
              static_cast<double>(rss_after - rss_before) / objects, (rss_after - rss_before) / 1e6);
  const bool pages_ok = ListConfigMapPages(server, objects);
  server.Stop();
  return pages_ok && failures.load() == 0 && listed == static_cast<size_t>(objects) && paged == listed ? 0 : 1;
}
