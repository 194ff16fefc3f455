// 1,000 instances of one engine at once (MySQL by default, or PostgreSQL):
// the operator (a process) against the local cluster (kube-memcluster with the
// package-installation and engine operator doubles, a process). The engine
// operator is installed first, so the time measured is
// the instances' own road: validation, finalizer, the main and additional
// resources applied and watched, the engine's "Running" and the status
// written back. Prints the time until every instance is Ready, the
// operator's CPU seconds over that time, its peak resident memory and its
// requests to the API server per instance, by method and resource. Runs with
// the client's own throttle and then without it (a test-only setting of the
// operator), unless --throttle names one.
//
//   instances_bench [--type mysql|postgres] [--instances N] [--namespaces M]
//                   [--throttle on|off|both] [--keep-logs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "proc/process.h"

namespace {

using nlohmann::json;
namespace e2e = mv::testing::e2e;
namespace proc = mv::testing::proc;

// The API server's requests so far by method, resource and dry-run (its
// apiserver_resource_request_total); empty when they cannot be read.
using RequestKey = std::tuple<std::string, std::string, bool>;
std::map<RequestKey, long> APIRequests(const std::filesystem::path& kubeconfig) {
  std::map<RequestKey, long> out;
  const std::string text = proc::ReadFile(kubeconfig);
  const size_t at = text.find("server: ");
  if (at == std::string::npos) return out;
  httplib::Client client(text.substr(at + 8, text.find('\n', at) - at - 8));
  auto r = client.Get("/metrics");
  if (!r || r->status != 200) return out;
  auto label = [&](size_t from, const std::string& name) {
    const size_t start = r->body.find(name + "=\"", from) + name.size() + 2;
    return r->body.substr(start, r->body.find('"', start) - start);
  };
  const std::string key = "apiserver_resource_request_total{";
  for (size_t p = r->body.find(key); p != std::string::npos; p = r->body.find(key, p + 1)) {
    out[{label(p, "method"), label(p, "resource"), label(p, "dry_run") == "true"}] =
        std::atol(r->body.c_str() + r->body.find("} ", p) + 2);
  }
  return out;
}

bool Fail(const char* step, const mv::Error& e) {
  std::fprintf(stderr, "instances_bench: %s: %s\n", step, e.Message().c_str());
  return false;
}

// What the benchmark needs of one engine: its configuration and
// provisioning, and an instance of it.
struct Engine {
  std::string type;    // the maravel type
  std::string slug;    // in the provisioning's name
  std::string setup;   // YAML: MVConfig and MVProvisioning
  json (*instance)(const std::string& ns, const std::string& name);
};

// The engine's MVConfig and MVProvisioning (version 1.10.1 of its package).
std::string Setup(const std::string& type, const std::string& slug) {
  std::string yaml = R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: @SLUG@}
spec:
  solutionType: @TYPE@
  artifacts:
  - {name: @SLUG@-operator-repo, type: PackageRepository, image: "registry.local/maravels/@SLUG@-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-@SLUG@, namespace: tzl-mv-system}
spec: {solutionType: @TYPE@, version: 1.10.1}
)";
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@SLUG@", slug}, {"@TYPE@", type}}) {
    for (size_t at = yaml.find(from); at != std::string::npos; at = yaml.find(from, at + to.size())) {
      yaml.replace(at, from.size(), to);
    }
  }
  return yaml;
}

// An instance of `type` with its main resource and a credentials Secret.
json Instance(const std::string& ns, const std::string& name, const std::string& type, json resource) {
  json credentials = {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", name + "-credentials"}}},
                      {"stringData", {{"password", "bench"}}}};
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"solutionType", type},
            {"resource", std::move(resource)},
            {"additionalResources", json::array({std::move(credentials)})}}}};
}

json MySQLInstance(const std::string& ns, const std::string& name) {
  return Instance(ns, name, "MySQL",
                  {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                   {"kind", "MySQL"},
                   {"metadata", {{"name", name}}},
                   {"spec", {{"version", "8.0.36"}, {"members", 1}}}});
}

json PostgresInstance(const std::string& ns, const std::string& name) {
  return Instance(ns, name, "Postgres",
                  {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                   {"kind", "Postgres"},
                   {"metadata", {{"name", name}}},
                   {"spec", {{"version", "14.5"}, {"instances", 1}}}});
}

const Engine* FindEngine(const std::string& name) {
  static const Engine kEngines[] = {{"MySQL", "mysql", Setup("MySQL", "mysql"), MySQLInstance},
                                    {"Postgres", "postgres", Setup("Postgres", "postgres"), PostgresInstance}};
  for (const Engine& e : kEngines) {
    if (e.slug == name) return &e;
  }
  return nullptr;
}

int Run(const Engine& engine, int instances, int namespaces, bool throttled, bool keep) {
  e2e::ClusterOptions opts{
      .cluster_binary = MV_KUBE_MEMCLUSTER,
      .operator_binary = MV_OPERATOR_BINARY,
      .crd_dir = MV_CRD_DIR,
      .sample_config = MV_SAMPLE_CONFIG,
      .dir = std::filesystem::temp_directory_path() / ("instances_bench_" + std::to_string(getpid())),
      .cluster_args = {"--install-delay", "100ms", "--ready-delay", "100ms"},
      .config_edits = {},
      // The operator's client without its throttle: what the road costs
      // when requests are free.
      .operator_env = throttled ? std::vector<std::string>{} : std::vector<std::string>{"MV_TEST_CLIENT_QPS=-1"},
  };
  e2e::Cluster cluster(opts);
  if (auto r = cluster.Start(); !r) return Fail("start", r.error()), 1;
  std::vector<std::string> nss = {"tzl-mv-system"};
  for (int i = 0; i < namespaces; ++i) nss.push_back("bench-" + std::to_string(i));
  for (const auto& ns : nss) {
    if (auto r = cluster.Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}); !r) {
      return Fail("namespace", r.error()), 1;
    }
  }
  if (auto r = cluster.ApplyYaml(engine.setup); !r) {
    return Fail("provisioning", r.error()), 1;
  }
  const bool installed = proc::Eventually(
      [&] {
        auto p = cluster.Get("pellix.zorvane.com/v1alpha1", "MVProvisioning", "tzl-mv-system", "tzl-mv-" + engine.slug);
        return p && *p && e2e::ConditionStatus(**p, "InstallSucceeded") == "True";
      },
      std::chrono::seconds(60));
  if (!installed) return Fail("install", mv::Error::New("the " + engine.type + " operator was not installed")), 1;

  const std::map<RequestKey, long> requests0 = APIRequests(cluster.kubeconfig());
  const double cpu0 = proc::CPUSeconds(cluster.operator_pid());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < instances; ++i) {
    const std::string ns = nss[1 + i % namespaces];
    if (auto r = cluster.Create(engine.instance(ns, engine.slug + "-" + std::to_string(i))); !r) {
      return Fail("create", r.error()), 1;
    }
  }
  const auto created = std::chrono::steady_clock::now();
  int ready = 0;
  long polls = 0;  // the benchmark's own reads of the instances
  const bool all = proc::Eventually(
      [&] {
        ++polls;
        auto list = cluster.List("pellix.zorvane.com/v1alpha1", "MVInstance", "");
        if (!list) return false;
        ready = 0;
        for (const auto& item : *list) {
          if (e2e::ConditionStatus(item, "Ready") == "True" &&
              e2e::ConditionStatus(item, "ReconcileSucceeded") == "True") {
            ++ready;
          }
        }
        return ready == instances;
      },
      std::chrono::minutes(10));
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = proc::CPUSeconds(cluster.operator_pid());
  const long hwm = proc::StatusKB(cluster.operator_pid(), "VmHWM");
  const long rss = proc::StatusKB(cluster.operator_pid(), "VmRSS");
  std::map<RequestKey, long> requests = APIRequests(cluster.kubeconfig());
  for (const auto& [key, n] : requests0) requests[key] -= n;
  // Leave out the benchmark's own creates and reads of the instances.
  const std::string instances_resource = "mvinstances";
  requests[{"POST", instances_resource, false}] -= instances;
  requests[{"GET", instances_resource, false}] -= polls;
  long total = 0;
  for (const auto& [key, n] : requests) total += n;
  cluster.Stop();
  if (keep) {
    std::printf("logs kept in %s\n", opts.dir.c_str());
  } else {
    std::filesystem::remove_all(opts.dir);
  }

  const double create_s = std::chrono::duration<double>(created - t0).count();
  const double total_s = std::chrono::duration<double>(t1 - t0).count();
  std::printf("%s instances: %d in %d namespaces, client %s%s\n", engine.type.c_str(), instances, namespaces,
              throttled ? "throttled" : "unthrottled", all ? "" : " (NOT all Ready)");
  std::printf("  created in           %8.2f s\n", create_s);
  std::printf("  all Ready after      %8.2f s  (%d Ready)\n", total_s, ready);
  std::printf("  operator CPU         %8.2f s  (%.2f ms per instance)\n", cpu1 - cpu0,
              1000.0 * (cpu1 - cpu0) / instances);
  std::printf("  operator peak RSS    %8.1f MB  (%.1f MB at the end)\n", hwm / 1024.0, rss / 1024.0);
  std::printf("  API requests         %8.2f per instance (%ld)\n", double(total) / instances, total);
  for (const auto& [key, n] : requests) {
    if (n == 0) continue;
    const auto& [method, resource, dry_run] = key;
    std::printf("    %-7s %-28s %8.2f per instance (%ld)\n", (method + (dry_run ? "*" : "")).c_str(),
                resource.empty() ? "(other)" : resource.c_str(), double(n) / instances, n);
  }
  std::printf("    (* dry-run)\n");
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int instances = 1000, namespaces = 10;
  bool keep = false;
  std::string type = "mysql", throttle = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--type" && i + 1 < argc) type = argv[++i];
    if (a == "--instances" && i + 1 < argc) instances = std::atoi(argv[++i]);
    if (a == "--namespaces" && i + 1 < argc) namespaces = std::atoi(argv[++i]);
    if (a == "--throttle" && i + 1 < argc) throttle = argv[++i];
    if (a == "--keep-logs") keep = true;
  }
  const Engine* engine = FindEngine(type);
  if (engine == nullptr || instances < 1 || namespaces < 1 ||
      (throttle != "on" && throttle != "off" && throttle != "both")) {
    std::fprintf(stderr,
                 "usage: instances_bench [--type mysql|postgres] [--instances N] [--namespaces M] "
                 "[--throttle on|off|both] [--keep-logs]\n");
    return 2;
  }
  int rc = 0;
  if (throttle != "off") rc |= Run(*engine, instances, namespaces, true, keep);
  if (throttle != "on") rc |= Run(*engine, instances, namespaces, false, keep);
  return rc;
}
