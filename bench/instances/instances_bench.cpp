// 1,000 instances of one engine at once (MySQL by default, or PostgreSQL):
// the operator (a process) against the local cluster (kube-memcluster with the
// package-installation and engine operator doubles, a process). The engine
// operator is installed first, so the time measured is
// the instances' own road: validation, finalizer, the main and additional
// resources applied and watched, the engine's "Running" and the status
// written back. Prints the time until every instance is Ready, the
// operator's CPU seconds over that time and its peak resident memory.
//
//   instances_bench [--type mysql|postgres] [--instances N] [--namespaces M] [--keep-logs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "proc/process.h"

namespace {

using nlohmann::json;
namespace e2e = mv::testing::e2e;
namespace proc = mv::testing::proc;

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

int Run(const Engine& engine, int instances, int namespaces, bool keep) {
  e2e::ClusterOptions opts{
      .cluster_binary = MV_KUBE_MEMCLUSTER,
      .operator_binary = MV_OPERATOR_BINARY,
      .crd_dir = MV_CRD_DIR,
      .sample_config = MV_SAMPLE_CONFIG,
      .dir = std::filesystem::temp_directory_path() / ("instances_bench_" + std::to_string(getpid())),
      .cluster_args = {"--install-delay", "100ms", "--ready-delay", "100ms"},
      .config_edits = {},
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
  const bool all = proc::Eventually(
      [&] {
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
  cluster.Stop();
  if (keep) {
    std::printf("logs kept in %s\n", opts.dir.c_str());
  } else {
    std::filesystem::remove_all(opts.dir);
  }

  const double create_s = std::chrono::duration<double>(created - t0).count();
  const double total_s = std::chrono::duration<double>(t1 - t0).count();
  std::printf("%s instances: %d in %d namespaces%s\n", engine.type.c_str(), instances, namespaces,
              all ? "" : " (NOT all Ready)");
  std::printf("  created in           %8.2f s\n", create_s);
  std::printf("  all Ready after      %8.2f s  (%d Ready)\n", total_s, ready);
  std::printf("  operator CPU         %8.2f s  (%.2f ms per instance)\n", cpu1 - cpu0,
              1000.0 * (cpu1 - cpu0) / instances);
  std::printf("  operator peak RSS    %8.1f MB  (%.1f MB at the end)\n", hwm / 1024.0, rss / 1024.0);
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int instances = 1000, namespaces = 10;
  bool keep = false;
  std::string type = "mysql";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--type" && i + 1 < argc) type = argv[++i];
    if (a == "--instances" && i + 1 < argc) instances = std::atoi(argv[++i]);
    if (a == "--namespaces" && i + 1 < argc) namespaces = std::atoi(argv[++i]);
    if (a == "--keep-logs") keep = true;
  }
  const Engine* engine = FindEngine(type);
  if (engine == nullptr || instances < 1 || namespaces < 1) {
    std::fprintf(stderr, "usage: instances_bench [--type mysql|postgres] [--instances N] [--namespaces M] [--keep-logs]\n");
    return 2;
  }
  return Run(*engine, instances, namespaces, keep);
}
