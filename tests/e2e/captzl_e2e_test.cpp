// The operator binary in a cluster of the platform's cluster provider: its
// clusterID names the provider's cluster entity, whose API endpoints the
// preflight checks against the certificate the cluster's own API service
// presents (the local cluster serves HTTPS with a CA made at its start, and
// the operator trusts that CA as its service account's). One platform and
// cluster for the program; the tests run in order, each starting the
// operator again.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClusterType = "urn:pellix:type:zorvane:mvCluster:0.1.2";
// A port nothing listens on: an endpoint that cannot be reached.
const tzl::APIEndpoint kUnreachable{"127.0.0.1", 1};

const std::vector<std::string> kYamlSet = {
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cni\n",
    "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: tzl-mv-system\n  labels:\n    tzl-mv/installation-manifest: "
    "\"true\"\n",
    "kind: [broken",
    "{\"apiVersion\": \"v1\", \"kind\": \"Secret\", \"metadata\": {\"name\": \"op\", \"labels\": "
    "{\"tzl-mv/installation-manifest\": \"\"}}}",
};

class CAPTZLE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    std::string token;
    const fs::path dir = fs::temp_directory_path() / ("captzl_e2e_" + std::to_string(getpid()));
    tzl_->With([&](tzl::State& s) {
      org_id_ = s.AddOrg("tenant-org");
      s.GiveOperatorRights(s.AddUser("tenant-org", "operator", "unused"));
      token = s.AddRefreshToken("tenant-org", "operator");
      // Its endpoints are set once the cluster's TLS port is known.
      cluster_id_ = s.AddCAPTZLCluster("cluster-a", {}, kYamlSet, org_id_);
    });
    cluster_ = new Cluster({
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = dir,
        .cluster_args = {"--tls-ca-file", (dir / "ca.crt").string()},
        .config_edits = {{"clusterID: \"\"", "clusterID: " + cluster_id_},
                         {"url: https://127.0.0.1:8443", "url: " + tzl_->URL()},
                         {"  enabled: false", "  enabled: true"}},
        .operator_env = {"TZL_API_TOKEN=" + token, "MV_SERVICE_ACCOUNT_CA_FILE=" + (dir / "ca.crt").string()},
    });
    auto r = cluster_->StartCluster();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The API service's address, as the preflight itself reads it.
    auto endpoints = cluster_->Get("v1", "Endpoints", "default", "kubernetes");
    ASSERT_TRUE(endpoints && *endpoints) << "no Endpoints default/kubernetes";
    const json& subset = (**endpoints)["subsets"][0];
    service_ = {subset["addresses"][0]["ip"].get<std::string>(), subset["ports"][0]["port"].get<int>()};
  }
  static void TearDownTestSuite() {
    if (cluster_ != nullptr) cluster_->Stop();
    delete cluster_;
    delete tzl_;
  }

  static void SetEndpoints(const std::vector<tzl::APIEndpoint>& eps) {
    tzl_->With([&](tzl::State& s) {
      json list = json::array();
      for (const auto& ep : eps) list.push_back({{"host", ep.host}, {"port", ep.port}});
      auto& e = s.entities.at(cluster_id_);
      e.entity["status"]["captzl"]["clusterApiStatus"]["apiEndpoints"] = list;
      ++e.revision;
    });
  }
  // Starts the operator and waits for it to end on its own; its exit status
  // and log.
  static std::pair<std::optional<int>, std::string> RunToExit() {
    auto r = cluster_->StartOperator(/*await_controllers=*/false);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    auto code = cluster_->WaitOperator(60s);
    return {code, proc::ReadFile(cluster_->operator_log())};
  }
  static std::vector<std::string> MVClusterIDs() {
    return tzl_->With([](tzl::State& s) {
      std::vector<std::string> ids;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type == kClusterType) ids.push_back(id);
      }
      return ids;
    });
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  static inline std::string org_id_, cluster_id_;
  static inline tzl::APIEndpoint service_;
};

std::string Tail(const std::string& log) { return log.substr(log.size() > 3000 ? log.size() - 3000 : 0); }

// No endpoint presents the service's certificate: start-up ends before the
// manager, and neither the manifests nor the registration are touched.
TEST_F(CAPTZLE2E, PreflightFailsWhenNoEndpointMatches) {
  SetEndpoints({kUnreachable});
  auto [code, log] = RunToExit();
  EXPECT_EQ(code, 1);
  EXPECT_NE(log.find("Unable to check preflight"), std::string::npos) << Tail(log);
  EXPECT_NE(log.find("no matched API endpoint found for the cluster"), std::string::npos) << Tail(log);
  EXPECT_TRUE(MVClusterIDs().empty());
  EXPECT_EQ(tzl_->With([](tzl::State& s) { return s.entities.at(cluster_id_).entity["spec"]["yamlSet"]; }),
            json(kYamlSet));
}

// An unreachable first endpoint does not end the preflight: the second one
// matches. The run then registers the cluster under the entity's name,
// asking for the restart, and removes the operator's own manifests from the
// cluster entity (the restart at the latest); the restart runs.
TEST_F(CAPTZLE2E, ALaterMatchingEndpointPassesThenManifestsAreCleanedAndTheClusterRegistered) {
  SetEndpoints({kUnreachable, service_});
  auto [code, log] = RunToExit();
  EXPECT_EQ(code, 1);
  EXPECT_NE(log.find("Preflight check passed"), std::string::npos) << Tail(log);
  EXPECT_NE(log.find("restart to ensure created MVCluster entity: cluster-a ("), std::string::npos) << Tail(log);

  auto r = cluster_->StartOperator();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The clean-up runs beside the registration, whose request for a restart
  // may stop the first run before it: the restart does it at the latest.
  json left;
  EXPECT_TRUE(proc::Eventually(
      [&] {
        left = tzl_->With([](tzl::State& s) { return s.entities.at(cluster_id_).entity["spec"]["yamlSet"]; });
        return left == json({kYamlSet[0], kYamlSet[2]});
      },
      30s))
      << left.dump() << ": the labelled ones go, the malformed one stays";
  const auto ids = MVClusterIDs();
  ASSERT_EQ(ids.size(), 1u);
  tzl_->With([&](tzl::State& s) {
    const json& content = s.entities.at(ids[0]).entity;
    EXPECT_EQ(content["metadata"]["name"], "cluster-a");
    EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], cluster_id_);
    EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-name"], "cluster-a");
  });
  EXPECT_EQ(cluster_->WaitOperator(1s), std::nullopt) << "the restart keeps running";
}

}  // namespace
}  // namespace mv::testing::e2e
