// The operator binary with the entity store enabled: its own kinds live as
// entities of the fake TZL platform (in this process), every other kind in
// the local cluster. One platform, cluster and operator for the whole
// program; the tests run in order along one instance's road.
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
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kClusterID = "e2e-cluster";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";
// The instance watch interval of this run.
constexpr auto kInterval = 2s;

class RdeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      org_id_ = s.AddOrg("tenant-org");
      user_id_ = s.AddUser("tenant-org", "operator", "unused");
      token = s.AddRefreshToken("tenant-org", "operator");
    });
    ClusterOptions opts{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / ("rde_e2e_" + std::to_string(getpid())),
        .cluster_args = {"--install-delay", "300ms", "--ready-delay", "300ms"},
        .config_edits = {{"clusterID: \"\"", std::string("clusterID: ") + kClusterID},
                         {"url: https://127.0.0.1:8443", "url: " + tzl_->URL()},
                         {"  enabled: false", "  enabled: true"},
                         {"MVInstance: 30s", "MVInstance: 2s"},
                         {"MVProvisioning: 30s", "MVProvisioning: 2s"},
                         {"MVConfig: 1m", "MVConfig: 2s"}},
        .operator_env = {"TZL_API_TOKEN=" + token},
    };
    cluster_ = new Cluster(opts);
    auto r = cluster_->Start();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    for (const char* ns : {"tzl-mv-system", kWorkloads}) {
      auto c = cluster_->Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      ASSERT_TRUE(c.has_value()) << c.error().Message();
    }
    // What the configuration controller would have made of the MySQL
    // configuration: the repository the engine operator installs from.
    auto repo = cluster_->ApplyYaml(R"(
apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageRepository
metadata: {name: mysql-operator-repo, namespace: tzl-mv-system}
spec: {fetch: {qimbundBundle: {image: "registry.local/maravels/mysql-operator-repo:1.10.1"}}}
)");
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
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

  // A resolved entity of this cluster, owned by the operator's user; its id.
  static std::string AddEntity(const char* type, json content) {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org_id_);
      auto& e = s.entities.at(id);
      e.state = "RESOLVED";
      e.owner_id = user_id_;
      return id;
    });
  }
  // The entity's content; null once it is gone.
  static json Content(const std::string& id) {
    return tzl_->With([&](tzl::State& s) {
      auto it = s.entities.find(id);
      return it == s.entities.end() ? json() : it->second.entity;
    });
  }
  template <class F>
  static void Edit(const std::string& id, F f) {
    tzl_->With([&](tzl::State& s) {
      auto& e = s.entities.at(id);
      f(e.entity);
      ++e.revision;
    });
  }
  static json Get(const char* api, const char* kind, const std::string& ns, const std::string& name) {
    auto r = cluster_->Get(api, kind, ns, name);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r ? **r : json();
  }
  static bool Ready(const json& content) {
    return content.is_object() && content.contains("status") && ConditionStatus(content, "Ready") == "True";
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  static inline std::string org_id_, user_id_, provisioning_id_, instance_id_;
};

json Meta(const std::string& name, const std::string& ns, const std::string& created) {
  return {{"name", name},
          {"namespace", ns},
          {"creationTimestamp", created},
          {"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}}}};
}

// A provisioning entity of the MySQL type installs the engine operator; its
// finalizer and status come back into the entity.
TEST_F(RdeE2E, ProvisioningEntityInstallsAndItsStatusLandsInTheEntity) {
  AddEntity("urn:pellix:type:zorvane:mvConfig:0.1.0",
            {{"apiVersion", kPellix},
             {"kind", "MVConfig"},
             {"metadata", {{"name", "mysql"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
             {"spec",
              {{"solutionType", "MySQL"},
               {"artifacts", json::array({{{"name", "mysql-operator-repo"},
                                           {"type", "PackageRepository"},
                                           {"image", "registry.local/maravels/mysql-operator-repo:1.10.1"},
                                           {"version", "1.10.1"}}})}}}});
  provisioning_id_ = AddEntity(kProvisioningType, {{"apiVersion", kPellix},
                                                   {"kind", "MVProvisioning"},
                                                   {"metadata", Meta("tzl-mv-mysql", "tzl-mv-system", "2026-01-01T00:00:00Z")},
                                                   {"spec", {{"solutionType", "MySQL"}, {"version", "1.10.1"}}}});
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(provisioning_id_);
        return content.is_object() && ConditionStatus(content, "InstallSucceeded") == "True";
      },
      60s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["finalizers"].size(), 1u);
  EXPECT_TRUE(Get("packaging.lunex.dev/v1alpha1", "PackageInstall", "tzl-mv-system", "tzl-mv-mysql-install").is_object());
  EXPECT_GT(tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + provisioning_id_), 0u);
}

// An instance entity carrying this cluster's id is reconciled within one
// watch interval: its engine resource and Secret appear in the cluster, its
// finalizer and status land in the entity.
TEST_F(RdeE2E, InstanceEntityIsReconciledWithinOneInterval) {
  const auto start = std::chrono::steady_clock::now();
  instance_id_ = AddEntity(
      kInstanceType,
      {{"apiVersion", kPellix},
       {"kind", "MVInstance"},
       {"metadata", Meta("db1", kWorkloads, "2026-01-01T00:00:00Z")},
       {"spec",
        {{"solutionType", "MySQL"},
         {"resource",
          {{"apiVersion", kMySQLAPI}, {"kind", "MySQL"}, {"metadata", {{"name", "db1"}}},
           {"spec", {{"version", "8.0.36"}, {"members", 1}}}}},
         {"additionalResources",
          json::array({{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "db1-credentials"}}},
                        {"stringData", {{"password", "change-me"}}}}})}}}});
  // One interval for the poll to see it, and room for the reconcile itself on
  // a busy machine.
  ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1").is_object(); },
                         kInterval + 8s));
  const auto seen = std::chrono::steady_clock::now() - start;
  EXPECT_LT(seen, kInterval + 8s);
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "db1-credentials").is_object());

  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = Content(instance_id_)); }, 30s)) << content.dump();
  EXPECT_EQ(content["metadata"]["finalizers"], json::array({"finalizers.mvinstances.pellix.zorvane.com/deletion"}));
  EXPECT_EQ(content["status"]["transport"]["port"], 3306);
  EXPECT_FALSE(content["spec"]["additionalResources"][0].contains("stringData"));
  EXPECT_GT(tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + instance_id_), 0u);
}

// An edit made on the platform reaches the engine resource within an
// interval.
TEST_F(RdeE2E, PlatformEditIsSeenWithinOneInterval) {
  Edit(instance_id_, [](json& c) { c["spec"]["resource"]["spec"]["members"] = 3; });
  EXPECT_TRUE(Eventually(
      [&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1").value("/spec/members"_json_pointer, 0) == 3; },
      kInterval + 8s));
}

// A write from a state older than the entity's is refused as a conflict,
// and the controller converges from the stored state. The instance road
// meets one by itself: after each write the controller runs again before
// its cache holds what it wrote, and writes from the older state.
TEST_F(RdeE2E, StaleWriteGetsConflictAndConverges) {
  const std::string log = proc::ReadFile(cluster_->operator_log());
  EXPECT_NE(log.find("does not match the one"), std::string::npos) << "no stale write met its conflict";
  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = Content(instance_id_)); })) << content.dump();
  EXPECT_EQ(content["spec"]["resource"]["spec"]["members"], 3) << "the platform's edit is kept";
}

// A same-named duplicate created later is marked, not reconciled.
TEST_F(RdeE2E, SameNamedDuplicateIsMarkedConflict) {
  json dup = Content(instance_id_);
  dup["metadata"]["creationTimestamp"] = "2026-06-01T00:00:00Z";
  dup["metadata"].erase("finalizers");
  dup.erase("status");
  const std::string dup_id = AddEntity(kInstanceType, dup);
  json content;
  EXPECT_TRUE(Eventually(
      [&] {
        content = Content(dup_id);
        return content.value("/metadata/annotations/tzl-mv-meta~1conflict"_json_pointer, "") == "true";
      },
      kInterval + 8s))
      << content.dump();
  EXPECT_TRUE(Content(instance_id_)["metadata"]["annotations"].value("tzl-mv-meta/conflict", "").empty());
  // Gone again, so that it does not become the keeper when db1 is deleted.
  tzl_->With([&](tzl::State& s) {
    s.entities.erase(dup_id);
    std::erase(s.entity_order, dup_id);
  });
}

// A deletion timestamp on the platform runs the deletion steps, then the
// entity is deleted; the operator's kinds were never stored in the cluster.
TEST_F(RdeE2E, DeletionTimestampLeadsToDeletionStepsThenDelete) {
  EXPECT_TRUE(cluster_->List(kPellix, "MVInstance", "")->empty());
  EXPECT_TRUE(cluster_->List(kPellix, "MVProvisioning", "")->empty());

  Edit(instance_id_, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  EXPECT_TRUE(Eventually([&] { return Content(instance_id_).is_null(); }, 30s));
  EXPECT_EQ(tzl_->CountRequests("DELETE", "/cloudapi/1.0.0/entities/" + instance_id_), 1u);
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "db1").is_null());
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "db1-credentials").is_null());
}

}  // namespace
}  // namespace mv::testing::e2e
