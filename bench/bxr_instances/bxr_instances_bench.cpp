// 1,000 BXR instances at once (BXR Postgres by default, or BXR MySQL) in the
// provider role with the entity store: the operator (a process) against the
// local cluster (kube-memcluster with the package-installation controller and
// the BXR's clusters, a process), the fake TZL platform and the fake BXR
// gateway (in this process). The BXR's consumption operator is installed
// first, so the time measured is the instances' own road: each entity listed
// by the instance adapter, validated, its cluster applied in its
// organisation's namespace, the cluster's "Ready" and connection collected,
// its e-mail recipients (one platform user and one address) written to the
// gateway, and the entity updated. Prints the time until every instance is
// Ready, the requests per instance to the API server, the platform and the
// gateway, the operator's CPU seconds over that time and its peak resident
// memory.
//
//   bxr_instances_bench [--type postgres|mysql] [--instances N] [--orgs M] [--no-notifications] [--keep-logs]
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "bxr/fake_gateway.h"
#include "com/base64.h"
#include "e2e/cluster.h"
#include "proc/process.h"
#include "smoke.h"
#include "tzl/fake_server.h"

namespace {

using nlohmann::json;
namespace e2e = mv::testing::e2e;
namespace proc = mv::testing::proc;
namespace bxr = mv::testing::bxr;
namespace tzl = mv::testing::tzl;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kInfraID = "infra-bench";
constexpr const char* kDatabasesAPI = "databases.bexarhubs.zorvane.com/v1alpha1";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

struct ClusterType {
  std::string solution;  // the maravel type
  std::string slug;
  std::string kind;
  std::string version;
  std::string db_type;  // the gateway's name of the type
};

const ClusterType* FindType(const std::string& slug) {
  static const ClusterType kTypes[] = {
      {"BXR Postgres", "postgres", "PostgresCluster", "15.2+zorvane.1.0", "POSTGRES"},
      {"BXR MySQL", "mysql", "MySQLCluster", "8.0.36+zorvane.1.0", "MYSQL"}};
  for (const ClusterType& t : kTypes) {
    if (t.slug == slug) return &t;
  }
  return nullptr;
}

bool Fail(const char* step, const std::string& why) {
  std::fprintf(stderr, "bxr_instances_bench: %s: %s\n", step, why.c_str());
  return false;
}

std::string RandomPassword() {
  unsigned char bytes[18];
  RAND_bytes(bytes, sizeof bytes);
  return mv::com::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                               mv::com::Base64::kRawURL);
}

// The API server's requests so far (its apiserver_request_total, all
// methods); -1 when they cannot be read.
long APIRequests(const std::filesystem::path& kubeconfig) {
  const std::string text = proc::ReadFile(kubeconfig);
  const size_t at = text.find("server: ");
  if (at == std::string::npos) return -1;
  const std::string url = text.substr(at + 8, text.find('\n', at) - at - 8);
  httplib::Client client(url);
  auto r = client.Get("/metrics");
  if (!r || r->status != 200) return -1;
  long total = 0;
  const std::string key = "apiserver_request_total{";
  for (size_t p = r->body.find(key); p != std::string::npos; p = r->body.find(key, p + 1)) {
    total += std::atol(r->body.c_str() + r->body.find("} ", p) + 2);
  }
  return total;
}

// A resolved entity of `org`; its id.
std::string AddEntity(tzl::State& s, const char* type, json content, const std::string& org) {
  const std::string name = content["metadata"]["name"];
  const std::string id = s.AddEntity(type, name, std::move(content), org);
  s.entities.at(id).state = "RESOLVED";
  return id;
}

bool HasTrue(const json& obj, const std::string& type) { return e2e::ConditionStatus(obj, type) == "True"; }

int Run(const ClusterType& type, int instances, int orgs, bool notify, bool keep) {
  const std::string password = RandomPassword();
  auto gw = bxr::FakeGateway::Start({.user = "ops@bxr.local", .password = password});
  if (!gw) return Fail("gateway", gw.error().Message()), 1;
  bxr::FakeGateway& gateway = **gw;
  tzl::FakeServer platform;
  std::string token, system_org;
  std::vector<std::string> org_ids, user_ids;
  platform.With([&](tzl::State& s) {
    system_org = s.FindOrgByName("System")->id;
    s.AddUser("System", "provider", "");
    token = s.AddRefreshToken("System", "provider");
    // Registered by an earlier start, so that this one goes on.
    AddEntity(s, "urn:pellix:type:zorvane:mvCluster:0.1.2",
              {{"apiVersion", kPellix},
               {"kind", "MVCluster"},
               {"metadata", {{"name", "mvcluster"}, {"annotations", {{"tzl-mv-meta/cluster-id", "bench-provider"}}}}}},
              system_org);
    for (int i = 0; i < orgs; ++i) {
      const std::string org = "bench-org-" + std::to_string(i);
      org_ids.push_back(s.AddOrg(org));
      user_ids.push_back(s.AddUser(org, "user", "", "user@" + org + ".example"));
    }
  });

  e2e::ClusterOptions opts{
      .cluster_binary = MV_KUBE_MEMCLUSTER,
      .operator_binary = MV_OPERATOR_BINARY,
      .crd_dir = MV_CRD_DIR,
      .sample_config = MV_SAMPLE_CONFIG,
      .dir = std::filesystem::temp_directory_path() / ("bxr_instances_bench_" + std::to_string(getpid())),
      .cluster_args = {"--install-delay", "100ms", "--ready-delay", "100ms"},
      .config_edits = {{"clusterID: \"\"", "clusterID: bench-provider"},
                       {"infraID: \"\"", std::string("infraID: ") + kInfraID},
                       {"provider: false", "provider: true"},
                       {"url: https://127.0.0.1:8443", "url: " + platform.URL()},
                       {"  enabled: false", "  enabled: true"},
                       {"MVInstance: 30s", "MVInstance: 5s"},
                       {"MVProvisioning: 30s", "MVProvisioning: 1s"},
                       {"MVConfig: 1m", "MVConfig: 1s"}},
      .operator_env = {"TZL_API_TOKEN=" + token},
  };
  e2e::Cluster cluster(opts);
  if (auto r = cluster.Start(); !r) return Fail("start", r.error().Message()), 1;
  std::vector<std::string> namespaces;
  for (const auto& org : org_ids) namespaces.push_back(mv::meta::OrgNamespace(org));
  std::vector<std::string> all_ns = namespaces;
  all_ns.push_back(kSystem);
  for (const auto& ns : all_ns) {
    if (auto r = cluster.Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}); !r) {
      return Fail("namespace", r.error().Message()), 1;
    }
  }
  // The consumption operator's repository, as the configuration controller
  // makes it, its configuration, and the provisioning with the gateway's
  // settings.
  if (auto r = cluster.ApplyYaml(R"(
apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageRepository
metadata: {name: bexar-hub-repo, namespace: tzl-mv-system}
spec: {fetch: {qimbundBundle: {image: "registry.local/maravels/bexar-hub-repo:9.1.0"}}}
)");
      !r) {
    return Fail("repository", r.error().Message()), 1;
  }
  platform.With([&](tzl::State& s) {
    const std::string created = "2026-01-01T00:00:00Z";
    for (const auto& [name, solution] : std::map<std::string, std::string>{
             {"bexar-hub", "Bexar Hub"}, {"bxr-mysql", "BXR MySQL"}, {"bxr-postgres", "BXR Postgres"}}) {
      json artifacts = json::array();
      if (solution == "Bexar Hub") {
        artifacts.push_back({{"name", "bexar-hub-repo"},
                             {"type", "PackageRepository"},
                             {"image", "registry.local/maravels/bexar-hub-repo:9.1.0"},
                             {"version", "9.1.0"}});
      }
      AddEntity(s, "urn:pellix:type:zorvane:mvConfig:0.1.0",
                {{"apiVersion", kPellix},
                 {"kind", "MVConfig"},
                 {"metadata", {{"name", name}, {"creationTimestamp", created}}},
                 {"spec", {{"solutionType", solution}, {"artifacts", artifacts}}}},
                system_org);
    }
    AddEntity(s, "urn:pellix:type:zorvane:mvProvisioning:0.1.2",
              {{"apiVersion", kPellix},
               {"kind", "MVProvisioning"},
               {"metadata",
                {{"name", "tzl-mv-bexar-hub"},
                 {"namespace", kSystem},
                 {"creationTimestamp", created},
                 // As a tenant posts it: the platform masks secure values in
                 // its lists, and this asks for them to be read in full.
                 {"annotations",
                  {{"tzl-mv-meta/cluster-id", "bench-provider"}, {std::string(mv::meta::kAnnotationSecure), ""}}}}},
               {"spec",
                {{"solutionType", "Bexar Hub"},
                 {"version", "9.1.0"},
                 {"privateSecureValues",
                  {{"bxr_user", "ops@bxr.local"},
                   {"bxr_password", password},
                   {"bxr_endpoint", gateway.URL()},
                   {"root_ca", gateway.CACertificatePEM()}}}}}},
              system_org);
  });
  const bool installed = proc::Eventually(
      [&] {
        auto p = cluster.Get("packaging.lunex.dev/v1alpha1", "PackageInstall", kSystem, "tzl-mv-bexar-hub-install");
        auto cm = cluster.Get("v1", "ConfigMap", "bexar-hub-system", "bxr-consumption-cluster-info");
        return p && *p && HasTrue(**p, "ReconcileSucceeded") && cm && *cm;
      },
      120s);
  if (!installed) return Fail("install", "the consumption operator was not installed"), 1;
  auto info = cluster.Get("v1", "ConfigMap", "bexar-hub-system", "bxr-consumption-cluster-info");
  const std::string cluster_uid = (**info)["data"].value("uid", "");

  // The BXR knows every cluster; the entities appear at once.
  for (int i = 0; i < instances; ++i) {
    gateway.AddCluster(bxr::GatewayNamespace(cluster_uid, namespaces[i % orgs]), type.db_type,
                       "bxr-" + std::to_string(i));
  }
  // Let the installation settle (the cluster types' provisionings, the
  // first notification pass) before counting; a smoke run counts nothing.
  if (!mv::bench::Smoke()) std::this_thread::sleep_for(5s);
  const long api0 = APIRequests(cluster.kubeconfig());
  const size_t tzl0 = platform.CountRequests("", "");
  const size_t gw0 = gateway.CountRequests("", "");
  const double cpu0 = proc::CPUSeconds(cluster.operator_pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  platform.With([&](tzl::State& s) {
    for (int i = 0; i < instances; ++i) {
      const std::string name = "bxr-" + std::to_string(i);
      json spec = {{"solutionType", type.solution},
                   {"resource",
                    {{"apiVersion", kDatabasesAPI},
                     {"kind", type.kind},
                     {"metadata", {{"name", name}}},
                     {"spec", {{"version", type.version}, {"storageSpace", "10Gi"}}}}}};
      if (notify) {
        spec["notifications"] = {
            {"email", {{"users", json::array({user_ids[i % orgs]})}, {"addresses", json::array({"ops@bench.example"})}}}};
      }
      ids.push_back(AddEntity(s, kInstanceType,
                              {{"apiVersion", kPellix},
                               {"kind", "MVInstance"},
                               {"metadata",
                                {{"name", name},
                                 {"creationTimestamp", "2026-01-01T00:00:00Z"},
                                 {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                               {"spec", spec}},
                              org_ids[i % orgs]));
    }
  });

  // Polled twice a second: every read holds the platform's lock.
  int ready = 0;
  bool all = false;
  const auto limit = t0 + (mv::bench::Smoke() ? 2min : 15min);
  while (!all && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(500ms);
    ready = platform.With([&](tzl::State& s) {
      int n = 0;
      for (const auto& id : ids) {
        auto it = s.entities.find(id);
        if (it == s.entities.end()) continue;
        const json& e = it->second.entity;
        if (HasTrue(e, "Ready") && HasTrue(e, "ReconcileSucceeded") && HasTrue(e, "StatusSynced") &&
            (!notify || HasTrue(e, "NotificationsStatus"))) {
          ++n;
        }
      }
      return n;
    });
    all = ready == instances;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = proc::CPUSeconds(cluster.operator_pid());
  const long hwm = proc::StatusKB(cluster.operator_pid(), "VmHWM");
  const long rss = proc::StatusKB(cluster.operator_pid(), "VmRSS");
  const long api1 = APIRequests(cluster.kubeconfig());
  const size_t tzl1 = platform.CountRequests("", "");
  const size_t gw1 = gateway.CountRequests("", "");
  int recipients = 0;
  if (notify) {
    for (int i = 0; i < instances; ++i) {
      auto r = gateway.Recipients(bxr::GatewayNamespace(cluster_uid, namespaces[i % orgs]), type.db_type,
                                  "bxr-" + std::to_string(i));
      if (r && r->is_array() && r->size() == 2) ++recipients;
    }
  }
  cluster.Stop();
  if (keep) {
    std::printf("logs kept in %s\n", opts.dir.c_str());
  } else {
    std::filesystem::remove_all(opts.dir);
  }

  const double total_s = std::chrono::duration<double>(t1 - t0).count();
  const double n = instances;
  std::printf("%s instances: %d in %d organisations, notifications %s%s\n", type.solution.c_str(), instances, orgs,
              notify ? "on" : "off", all ? "" : " (NOT all Ready)");
  std::printf("  all Ready after      %8.2f s  (%d Ready)\n", total_s, ready);
  std::printf("  API server requests  %8.2f per instance (%ld)\n", (api1 - api0) / n, api1 - api0);
  std::printf("  platform requests    %8.2f per instance (%zu)\n", double(tzl1 - tzl0) / n, tzl1 - tzl0);
  std::printf("  gateway requests     %8.2f per instance (%zu)\n", double(gw1 - gw0) / n, gw1 - gw0);
  if (notify) std::printf("  clusters with both recipients %d\n", recipients);
  std::printf("  operator CPU         %8.2f s  (%.2f ms per instance)\n", cpu1 - cpu0, 1000.0 * (cpu1 - cpu0) / n);
  std::printf("  operator peak RSS    %8.1f MB  (%.1f MB at the end)\n", hwm / 1024.0, rss / 1024.0);
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int instances = 1000, orgs = 10;
  bool keep = false, notify = true;
  std::string type = "postgres";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--type" && i + 1 < argc) type = argv[++i];
    if (a == "--instances" && i + 1 < argc) instances = std::atoi(argv[++i]);
    if (a == "--orgs" && i + 1 < argc) orgs = std::atoi(argv[++i]);
    if (a == "--no-notifications") notify = false;
    if (a == "--keep-logs") keep = true;
  }
  const ClusterType* t = FindType(type);
  if (t == nullptr || instances < 1 || orgs < 1) {
    std::fprintf(stderr,
                 "usage: bxr_instances_bench [--type postgres|mysql] [--instances N] [--orgs M] [--no-notifications] "
                 "[--keep-logs]\n");
    return 2;
  }
  return Run(*t, instances, orgs, notify, keep);
}
