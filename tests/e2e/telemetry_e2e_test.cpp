// Telemetry of the operator binary in the tenant role with the entity store:
// one record per instance entity of this cluster to the collector, nothing
// without a customer-programme id, and a collector that has gone silent
// holds neither the task nor the operator's stop. The tests run in order on
// one platform, collector and cluster.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collector/fake_collector.h"
#include "e2e/cluster.h"
#include "e2e/provider_suite.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kClusterID = "telemetry-a";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kUXTP = "uxtp-e2e-42";

class TelemetryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = collector::FakeCollector::Start();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    collector_ = c->release();
    tzl_ = new tzl::FakeServer();
    tzl_->With([&](tzl::State& s) {
      org_id_ = s.AddOrg("tenant-org");
      user_id_ = s.AddUser("tenant-org", "operator", "unused");
      s.GiveOperatorRights(user_id_);
      token_ = s.AddRefreshToken("tenant-org", "operator");
      // The cluster's entity (metering reads its virtual data centre) and
      // its registration, so that the operator starts at once.
      AddRegisteredTenantCluster(s, org_id_, user_id_, kClusterID);
      // Two instances of this cluster and one of another.
      for (const auto& [name, cluster] : {std::pair{"shop", kClusterID}, {"blog", kClusterID}, {"theirs", "telemetry-b"}}) {
        const std::string iid = s.AddEntity(
            kInstanceType, name,
            {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
             {"kind", "MVInstance"},
             {"metadata",
              {{"name", name},
               {"namespace", "tzl-mv-workloads"},
               {"creationTimestamp", "2026-01-01T00:00:00Z"},
               {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
             {"spec",
              {{"solutionType", "Quolm"},
               {"resource",
                {{"apiVersion", "quolm.zorvane.com/v1"},
                 {"kind", "QuolmoCluster"},
                 {"metadata", {{"name", name}}},
                 {"spec", {{"replicas", 3}, {"resources", {{"requests", {{"cpu", "250m"}, {"memory", "1Gi"}}}}}}}}}}}},
            org_id_);
        s.entities.at(iid).state = "RESOLVED";
        s.entities.at(iid).owner_id = user_id_;
        ids_[name] = iid;
      }
    });
    ClusterOptions opts{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / ("telemetry_e2e_" + std::to_string(getpid())),
        .config_edits = {{"clusterID: \"\"", std::string("clusterID: ") + kClusterID},
                         {"url: https://127.0.0.1:8443", "url: " + tzl_->URL()},
                         {"  enabled: false", "  enabled: true"},
                         {"telemetry:\n  interval: 24h\n  scAPIURL: https://127.0.0.1:9443/telemetry",
                          "telemetry:\n  interval: 1s\n  scAPIURL: " + collector_->URL()}},
        .operator_env = {"TZL_API_TOKEN=" + token_},
    };
    cluster_ = new Cluster(opts);
    auto r = cluster_->Start();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static void TearDownTestSuite() {
    cluster_->Stop();
    std::filesystem::remove_all(cluster_->kubeconfig().parent_path());
    delete cluster_;
    delete tzl_;
    delete collector_;
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = proc::ReadFile(cluster_->operator_log());
      std::cerr << "--- operator log (tail) ---\n" << log.substr(log.size() > 16000 ? log.size() - 16000 : 0);
    }
  }
  // Stops the operator and starts it again (the cluster stays).
  static void RestartOperator() {
    ::kill(cluster_->operator_pid(), SIGTERM);
    ASSERT_EQ(cluster_->WaitOperator(30s), 0);
    auto r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The platform's programme id given and the operator restarted to take
  // it up, the first time a test asks.
  static void WithProgrammeID() {
    if (with_id_) return;
    tzl_->With([](tzl::State& s) { s.uxtp_id = kUXTP; });
    RestartOperator();
    with_id_ = !::testing::Test::HasFatalFailure();
  }
  // How many received records name the instance entity `id`.
  static size_t RecordsOf(const std::string& id) {
    size_t n = 0;
    for (const json& r : collector_->Records()) n += r.value("instance_id", "") == id;
    return n;
  }

  static inline collector::FakeCollector* collector_ = nullptr;
  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  static inline std::string org_id_, user_id_, token_;
  static inline std::map<std::string, std::string> ids_;
  static inline bool with_id_ = false;
};

// The platform gives this session no programme id: telemetry ends at once
// and the collector hears nothing, while the operator runs on.
TEST_F(TelemetryE2E, WithoutAProgrammeIDNothingIsSent) {
  ASSERT_TRUE(Eventually([] { return proc::FindEntry(cluster_->operator_log(), "UXTP is not available, skip telemetry").has_value(); }, 30s));
  EXPECT_FALSE(cluster_->WaitOperator(2s).has_value()) << "the operator ended";
  EXPECT_EQ(collector_->Count(), 0u);
}

// With an id, each pass sends one record per instance entity of this
// cluster; another cluster's instance is never reported.
TEST_F(TelemetryE2E, EachPassSendsOneRecordPerInstance) {
  WithProgrammeID();
  ASSERT_TRUE(Eventually([] { return RecordsOf(ids_["shop"]) >= 2 && RecordsOf(ids_["blog"]) >= 2; }, 60s))
      << collector_->Count();
  std::set<std::string> seen;
  for (const json& r : collector_->Records()) {
    seen.insert(r.value("instance_id", ""));
    EXPECT_EQ(r["tzl_uxtp_id"], kUXTP);
    EXPECT_EQ(r["k8s_cluster_id"], kClusterID);
    EXPECT_EQ(r["domain"], "127.0.0.1");
    EXPECT_EQ(r["reporter"], "OPERATOR");
    EXPECT_FALSE(r.value("mvo_version", "").empty());
    EXPECT_EQ(r["solution_type"], "QUOLM");
    EXPECT_EQ(r["instance_requested_cores"], 750);
    EXPECT_EQ(r["instance_owner_id"], user_id_);
    EXPECT_EQ(r["org_id"], org_id_);
    EXPECT_EQ(r["org_name"], "tenant-org");
  }
  EXPECT_EQ(seen, (std::set<std::string>{ids_["shop"], ids_["blog"]}));
  // Passes send both records each: the counts never drift apart by more
  // than the pass in flight.
  const long shop = static_cast<long>(RecordsOf(ids_["shop"])), blog = static_cast<long>(RecordsOf(ids_["blog"]));
  EXPECT_LE(std::abs(shop - blog), 1) << shop << " " << blog;
}

// A collector that holds its replies: each record costs the time limit, the
// next pass still runs, and the operator stops when told to, the send it cut
// short no error line.
TEST_F(TelemetryE2E, ASilentCollectorHoldsNeitherTheTaskNorTheStop) {
  WithProgrammeID();
  collector_->SetDelay(10min);
  const size_t from = collector_->Count();
  // Both records of one pass and the first of the next.
  ASSERT_TRUE(Eventually([&] { return collector_->Count() >= from + 3; }, 120s)) << collector_->Count() - from;
  ASSERT_TRUE(Eventually([] { return proc::FindEntry(cluster_->operator_log(), "Failed to send the instance status to scapi server").has_value(); }, 30s));
  // The request in flight ends with the task's context (the unit tests
  // show it against an unbounded time limit).
  ::kill(cluster_->operator_pid(), SIGTERM);
  EXPECT_EQ(cluster_->WaitOperator(60s), 0);
  EXPECT_TRUE(proc::FindEntry(cluster_->operator_log(), "Stopped sending telemetry data").has_value());
  for (json e : proc::LogEntries(cluster_->operator_log())) {
    if (e.value("level", "") != "error") continue;
    e.erase("stacktrace");
    EXPECT_EQ(e.value("error", "").find("context canceled"), std::string::npos) << e.dump();
  }
}

}  // namespace
}  // namespace mv::testing::e2e
