// Metering of the operator binary in the tenant role with the entity store:
// pod usage of the workloads namespace into the cluster's MVMetering record
// and one metering entity per maravel type, on a fake TZL platform shared by
// several operators. The tests run in order on one platform and cluster.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "e2e/provider_suite.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kClusterA = "metering-a";
constexpr const char* kMeteringType = "urn:pellix:type:zorvane:mvMetering:0.1.1";
constexpr const char* kEntityType = "urn:pellix:type:zorvane:meteringentity:1.0.0";
constexpr int kRetention = 3;

class MeteringE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    tzl_->With([&](tzl::State& s) {
      org_id_ = s.AddOrg("tenant-org");
      user_id_ = s.AddUser("tenant-org", "operator", "unused");
      s.GiveOperatorRights(user_id_);
      token_ = s.AddRefreshToken("tenant-org", "operator");
      // Two probe entities under the one platform-wide name that every
      // operator once used: left behind, they must not stop anyone here.
      for (int i = 0; i < 2; ++i) {
        const std::string id =
            s.AddEntity(kEntityType, "test", {{"dataschema", "zorvane-tzl-mvq-1.0.0"}, {"source", "test"}}, org_id_);
        s.entities.at(id).state = "RESOLVED";
      }
    });
    for (const char* id : {kClusterA, "metering-b", "metering-c", "metering-d"}) Register(id);
    ClusterOptions opts{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / ("metering_e2e_" + std::to_string(getpid())),
        .config_edits = {{"clusterID: \"\"", std::string("clusterID: ") + kClusterA},
                         {"url: https://127.0.0.1:8443", "url: " + tzl_->URL()},
                         {"  enabled: false", "  enabled: true"},
                         {"metering:\n  interval: 1h\n  retentionLimit: 24",
                          "metering:\n  interval: 1s\n  retentionLimit: " + std::to_string(kRetention)}},
        .operator_env = {"TZL_API_TOKEN=" + token_},
    };
    cluster_ = new Cluster(opts);
    auto r = cluster_->StartCluster();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto ns = cluster_->Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kWorkloads}}}});
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    // Two pods of one MySQL instance and one pod no driver claims; the
    // metrics server reports what each container requests.
    for (const char* pod : {"db-0", "db-1"}) {
      CreatePod(pod, {{"app.kubernetes.io/name", "mysql"}, {"app.kubernetes.io/instance", "db"}}, "250m", "256Mi");
    }
    CreatePod("stray", {{"app", "other"}}, "1", "1Gi");
    r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(cluster_->Stop(), 0);
    std::filesystem::remove_all(cluster_->kubeconfig().parent_path());
    delete cluster_;
    delete tzl_;
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = proc::ReadFile(cluster_->operator_log());
      std::cerr << "--- operator log (tail) ---\n" << log.substr(log.size() > 16000 ? log.size() - 16000 : 0);
    }
  }

  // The cluster's entity (with its virtual data centre) and its
  // registration, so that the operator starts at once.
  static void Register(const std::string& cluster_id) {
    tzl_->With([&](tzl::State& s) { AddRegisteredTenantCluster(s, org_id_, user_id_, cluster_id); });
  }
  static void CreatePod(const std::string& name, const json& labels, const char* cpu, const char* memory) {
    auto r = cluster_->Create(
        {{"apiVersion", "v1"},
         {"kind", "Pod"},
         {"metadata", {{"name", name}, {"namespace", kWorkloads}, {"labels", labels}}},
         {"spec",
          {{"containers",
            json::array({{{"name", "main"},
                          {"image", "registry.local/engine:1"},
                          {"resources", {{"requests", {{"cpu", cpu}, {"memory", memory}}}}}}})}}}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The stored entities of `type`, as {name, content}, in creation order.
  static std::vector<std::pair<std::string, json>> Entities(const std::string& type) {
    return tzl_->With([&](tzl::State& s) {
      std::vector<std::pair<std::string, json>> out;
      for (const auto& id : s.entity_order) {
        auto it = s.entities.find(id);
        if (it != s.entities.end() && it->second.entity_type == type) out.emplace_back(it->second.name, it->second.entity);
      }
      return out;
    });
  }
  // The content of the MVMetering record of `cluster_id`; null when none.
  static json Record(const std::string& cluster_id) {
    for (auto& [name, content] : Entities(kMeteringType)) {
      if (content["metadata"]["annotations"].value("tzl-mv-meta/cluster-id", "") == cluster_id) return content;
    }
    return json();
  }
  static size_t Samples(const json& record) {
    if (!record.is_object() || !record.contains("status") || !record["status"].contains("data")) return 0;
    return record["status"]["data"].size();
  }
  // Another operator beside the harness's, on its own cluster id.
  static bool Spawn(proc::Process& p, const std::string& cluster_id, const fs::path& log) {
    std::string config = proc::ReadFile(cluster_->config_file());
    const std::string from = std::string("clusterID: ") + kClusterA;
    config.replace(config.find(from), from.size(), "clusterID: " + cluster_id);
    const fs::path file = cluster_->config_file().parent_path() / (cluster_id + ".yaml");
    proc::WriteFile(file, config);
    return p.Spawn({MV_OPERATOR_BINARY, "--config", file.string(), "--kubeconfig", cluster_->kubeconfig().string()},
                   {"TZL_API_TOKEN=" + token_}, log);
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  static inline std::string org_id_, user_id_, token_;
};

// Each pass adds a sample at the front; the history grows to the retention
// limit and stays there. The two pods of "db" make one MySQL entry.
TEST_F(MeteringE2E, TenantHistoryGrowsToTheRetentionLimit) {
  ASSERT_TRUE(Eventually([] { return Samples(Record(kClusterA)) == kRetention; }, 60s)) << Record(kClusterA).dump();
  const json record = Record(kClusterA);
  EXPECT_EQ(record["metadata"]["name"], std::string(kClusterA) + "-metering");
  EXPECT_EQ(record["metadata"]["labels"]["tzl-mv/resource-usage"], "real-time");
  const json& newest = record["status"]["data"][0];
  ASSERT_EQ(newest["solutions"].size(), 1u) << newest.dump();
  const json& mysql = newest["solutions"][0];
  EXPECT_EQ(mysql["type"], "MySQL");
  EXPECT_EQ(mysql["instances"], json::array({std::string(kWorkloads) + "/db"}));
  EXPECT_EQ(mysql["metrics"]["cpu"], 500);
  EXPECT_EQ(mysql["metrics"]["memory"], 512 * 1024 * 1024);
  EXPECT_EQ(newest["metricsSum"]["cpu"], 500) << "the stray pod is not counted";
  // Newest first: the samples' times do not rise along the list.
  const json& data = record["status"]["data"];
  for (size_t i = 1; i < data.size(); ++i) EXPECT_GE(data[i - 1]["timestamp"], data[i]["timestamp"]);
  // The history stays at the limit over later passes.
  ASSERT_TRUE(Eventually([&] { return Record(kClusterA)["status"]["data"][0]["timestamp"] != newest["timestamp"]; }, 30s));
  EXPECT_EQ(Samples(Record(kClusterA)), static_cast<size_t>(kRetention));
  // The record is shared read-only with the cluster's organisation.
  const bool shared = tzl_->With([&](tzl::State& s) {
    for (const auto& [id, e] : s.entities) {
      if (e.entity_type != kMeteringType) continue;
      for (const auto& g : e.grants) {
        if (g.member_id == org_id_ && g.access_level_id == "urn:pellix:accessLevel:ReadOnly") return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(shared);
}

// One metering entity per maravel type, its content the event envelope.
TEST_F(MeteringE2E, OneMeteringEntityPerTypeWithTheEnvelope) {
  std::vector<std::pair<std::string, json>> mine;
  ASSERT_TRUE(Eventually([&] {
    mine.clear();
    for (auto& e : Entities(kEntityType)) {
      if (e.second.value("source", "") == kClusterA) mine.push_back(e);
    }
    return mine.size() == 1;
  }, 30s));
  const auto& [name, c] = mine.front();
  EXPECT_EQ(name, std::string("tenant-org.") + kClusterA + ".MySQL");
  EXPECT_EQ(c["datacontenttype"], "application/json");
  EXPECT_EQ(c["dataschema"], "zorvane-tzl-mvq-1.0.0");
  EXPECT_EQ(c["specversion"], "1.0");
  EXPECT_EQ(c["type"], "urn:pellix:type:zorvane:meteringtag:1.0.0");
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(c["time"].get<std::string>().ends_with("Z"));
  const json& d = c["data"];
  EXPECT_EQ(d["solutionType"], "MySQL");
  EXPECT_EQ(d["clusterId"], kClusterA);
  EXPECT_EQ(d["orgId"], org_id_);
  EXPECT_TRUE(d["ovdcId"].get<std::string>().starts_with("urn:pellix:vdc:"));
  EXPECT_FALSE(d["siteId"].get<std::string>().empty());
  EXPECT_EQ(d["cpu"], 500);
  EXPECT_EQ(d["memory"], 512 * 1024 * 1024);
  EXPECT_EQ(d["storage"], 0);
  // The probe cleaned up after itself; the left-over shared ones stay.
  size_t probes = 0;
  for (auto& [n, content] : Entities(kEntityType)) probes += n.starts_with("test");
  EXPECT_EQ(probes, 2u);
}

// A second operator on the same platform meters too: the probes of the two
// do not meet.
TEST_F(MeteringE2E, TwoOperatorsOnOnePlatformBothMeter) {
  proc::Process b;
  const fs::path log = cluster_->config_file().parent_path() / "operator-b.log";
  ASSERT_TRUE(Spawn(b, "metering-b", log));
  ASSERT_TRUE(Eventually([] { return Samples(Record("metering-b")) >= 2; }, 60s)) << proc::ReadFile(log);
  EXPECT_GE(Samples(Record(kClusterA)), 1u);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(30s), 0);
  EXPECT_FALSE(proc::FindEntry(log, "Failed to test meteringentity, skip metering").has_value());
}

// The platform refuses this operator's probe, or fails it otherwise:
// either way metering is off with its line, and the operator runs on until
// it is stopped.
TEST_F(MeteringE2E, AFailedProbeSwitchesMeteringOffAndTheOperatorStaysUp) {
  struct Case {
    const char* cluster;
    int status;
    const char* minor;
    const char* line;
  };
  const Case cases[] = {
      {"metering-c", 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "Not allowed to access meteringentity, skip metering"},
      {"metering-d", 503, "SERVICE_UNAVAILABLE", "Failed to test meteringentity, skip metering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    const std::string probe = std::string("test-") + c.cluster;
    tzl_->Handle("POST", "/cloudapi/1.0.0/entityTypes/" + std::string(kEntityType), [probe, c](tzl::Call& call) {
      if (call.req.body.find(probe) == std::string::npos) return tzl::Reply{.status = tzl::FakeServer::kPass};
      return tzl::ErrorReply(c.status, c.minor, "meteringentity cannot be created now");
    });
    proc::Process p;
    const fs::path log = cluster_->config_file().parent_path() / ("operator-" + std::string(c.cluster) + ".log");
    ASSERT_TRUE(Spawn(p, c.cluster, log));
    ASSERT_TRUE(Eventually([&] { return proc::FindEntry(log, c.line).has_value(); }, 60s)) << proc::ReadFile(log);
    EXPECT_EQ(Samples(Record(c.cluster)), 0u) << "no pass after the failed probe";
    EXPECT_FALSE(p.Wait(2s).has_value()) << "the operator ended\n" << proc::ReadFile(log);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0);
  }
}

}  // namespace
}  // namespace mv::testing::e2e
