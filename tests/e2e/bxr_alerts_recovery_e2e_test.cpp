// The operator binary in the provider role with the entity store, for what
// its periodic tasks do to a tenant's BXR instance: the fake TZL platform
// (a tenant organisation and its user) and the fake BXR gateway in this
// process, the local cluster playing the BXR's clusters. The tests run in
// order on one instance: the BXR's alerts reach its status and clear again,
// a lost instance entity comes back as a recovered instance that controls
// the cluster, and a change of the infrastructure id brings no second one.
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "bxr/fake_gateway.h"
#include "e2e/provider_suite.h"
#include "e2e/suite.h"
#include "engines/engines.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kClusterID = "e2e-periodic";
constexpr const char* kDatabasesAPI = "databases.bexarhubs.zorvane.com/v1alpha1";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kName = "orders";

// The hex SHA-256 of `text`.
std::string SHA256Hex(const std::string& text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  std::string out;
  char buf[3];
  for (unsigned char c : sum) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

class BXRAlertsRecoveryE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    auto gw = bxr::FakeGateway::Start({.user = "ops@bxr.local", .password = "gateway-pass-77ab"});
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gateway_ = gw->release();
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      const std::string system_org = s.FindOrgByName("System")->id;
      s.AddUser("System", "provider", "unused");
      token = s.AddRefreshToken("System", "provider");
      tenant_org_ = s.AddOrg("acme");
      ann_ = s.AddUser("acme", "ann", "unused");
      AddRegisteredCluster(s, system_org, kClusterID);
      system_org_ = system_org;
    });
    StartSuite("bxr_alerts_recovery_e2e", {"--install-delay", "300ms"}, {kSystem},
               ProviderEdits(kClusterID, tzl_->URL(), "",
                  {{"MVInstance: 30s", "MVInstance: 1s"},
                   {"MVProvisioning: 30s", "MVProvisioning: 1s"},
                   {"MVConfig: 1m", "MVConfig: 1s"},
                   {"alert:\n  interval: 5m", "alert:\n  interval: 1s"},
                   {"recovery:\n  interval: 10m", "recovery:\n  interval: 1s"}}),
               {"TZL_API_TOKEN=" + token, "MV_TEST_INFRA_SYNC_INTERVAL=1s"});
  }
  static void TearDownTestSuite() {
    StopSuite();
    delete tzl_;
    delete gateway_;
  }

  static std::string AddResolved(const char* type, json content, const std::string& org, const std::string& owner) {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org);
      s.entities.at(id).state = "RESOLVED";
      if (!owner.empty()) s.entities.at(id).owner_id = owner;
      return id;
    });
  }
  // The instance entities named kName: id -> record.
  static std::map<std::string, tzl::EntityRecord> Instances() {
    return tzl_->With([&](tzl::State& s) {
      std::map<std::string, tzl::EntityRecord> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type.find(":mvInstance:") != std::string::npos && e.name == kName) out.emplace(id, e);
      }
      return out;
    });
  }
  static json Content(const std::string& id) {
    return tzl_->With([&](tzl::State& s) { return s.entities.contains(id) ? s.entities.at(id).entity : json(); });
  }
  static bool Ready(const json& content) {
    const json status = content.is_object() ? content.value("status", json::object()) : json::object();
    for (const json& c : status.value("conditions", json::array())) {
      if (Text(c, {"type"}) == "Ready" && Text(c, {"status"}) == "True") return true;
    }
    return false;
  }
  // Sets or, with null, removes the level the BXR reports for the cluster.
  static void SetAlertLevel(const json& level) {
    const std::string ns = meta::OrgNamespace(tenant_org_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      json cluster = Get(kDatabasesAPI, "MySQLCluster", ns, kName);
      ASSERT_TRUE(cluster.is_object());
      if (level.is_null()) {
        cluster["metadata"]["annotations"].erase(engines::kBXRAlertLevelAnnotation);
      } else {
        cluster["metadata"]["annotations"][engines::kBXRAlertLevelAnnotation] = level;
      }
      if (cluster_->Update(cluster)) return;
    }
    FAIL() << "the cluster could not be annotated";
  }
  static void SetInfraID(const std::string& id) {
    Apply("apiVersion: system.bexarhubs.zorvane.com/v1alpha1\nkind: BxrSystemConfig\nmetadata: {name: "
          "bxr-system-config}\nspec: {ip: 10.0.0.2, netmask: 255.255.255.0, gateway: 10.0.0.1, bxrProviderId: " +
          id + "}\n");
    EXPECT_TRUE(Eventually([&] { return LogCount("Infrastructure id is changing", {{"new", id}}) >= 1; }, 60s)) << id;
  }

  // The consumption operator installed, the infrastructure known, and the
  // tenant's instance its Ready cluster, made the first time a test asks;
  // the instance's id ("" when it never got there).
  static std::string Instance() {
    if (!instance_made_) {
      instance_made_ = true;
      MakeInstance();
    }
    return ::testing::Test::HasFatalFailure() ? "" : instance_id_;
  }
  static void MakeInstance() {
    Apply(R"(
  apiVersion: packaging.lunex.dev/v1alpha1
  kind: PackageRepository
  metadata: {name: bexar-hub-repo, namespace: tzl-mv-system}
  spec: {fetch: {qimbundBundle: {image: "registry.local/maravels/bexar-hub-repo:1.10.1"}}}
  )");
    const std::string config_type = "urn:pellix:type:zorvane:mvConfig:0.1.0";
    AddResolved(config_type.c_str(),
                {{"apiVersion", kPellix},
                 {"kind", "MVConfig"},
                 {"metadata", {{"name", "bexar-hub"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
                 {"spec",
                  {{"solutionType", "Bexar Hub"},
                   {"artifacts", json::array({{{"name", "bexar-hub-repo"},
                                               {"type", "PackageRepository"},
                                               {"image", "registry.local/maravels/bexar-hub-repo:1.10.1"},
                                               {"version", "1.10.1"}}})}}}},
                system_org_, "");
    for (const auto& [name, type] : {std::pair{"bxr-mysql", "BXR MySQL"}, {"bxr-postgres", "BXR Postgres"}}) {
      AddResolved(config_type.c_str(),
                  {{"apiVersion", kPellix},
                   {"kind", "MVConfig"},
                   {"metadata", {{"name", name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
                   {"spec", {{"solutionType", type}, {"artifacts", json::array()}}}},
                  system_org_, "");
    }
    AddResolved("urn:pellix:type:zorvane:mvProvisioning:0.1.2",
                {{"apiVersion", kPellix},
                 {"kind", "MVProvisioning"},
                 {"metadata",
                  {{"name", "tzl-mv-bexar-hub"},
                   {"namespace", kSystem},
                   {"creationTimestamp", "2026-01-01T00:00:00Z"},
                   {"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}, {"tzl-mv-meta/secure", ""}}}}},
                 {"spec",
                  {{"solutionType", "Bexar Hub"},
                   {"version", "1.10.1"},
                   {"privateSecureValues",
                    {{"bxr_user", "ops@bxr.local"},
                     {"bxr_password", "gateway-pass-77ab"},
                     {"bxr_endpoint", gateway_->URL()},
                     {"root_ca", gateway_->CACertificatePEM()}}}}}},
                system_org_, "");
    const json pkgi = Await("packaging.lunex.dev/v1alpha1", "PackageInstall", kSystem, "tzl-mv-bexar-hub-install",
                            [](const json& o) { return ConditionStatus(o, "ReconcileSucceeded") == "True"; }, 60s);
    ASSERT_EQ(ConditionStatus(pkgi, "ReconcileSucceeded"), "True") << pkgi.dump();
    SetInfraID("infra-a");

    const std::string ns = meta::OrgNamespace(tenant_org_);
    Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
    instance_id_ = AddResolved(kInstanceType,
                               {{"apiVersion", kPellix},
                                {"kind", "MVInstance"},
                                {"metadata",
                                 {{"name", kName},
                                  {"creationTimestamp", "2026-01-01T00:00:00Z"},
                                  {"annotations", {{"tzl-mv-meta/infra-id", "infra-a"}}}}},
                                {"spec",
                                 {{"solutionType", "BXR MySQL"},
                                  {"resource",
                                   {{"apiVersion", kDatabasesAPI},
                                    {"kind", "MySQLCluster"},
                                    {"metadata", {{"name", kName}}},
                                    {"spec", {{"version", "8.0.36+zorvane.1.0"}, {"members", 3}}}}}}}},
                               tenant_org_, ann_);
    const json cluster = Await(kDatabasesAPI, "MySQLCluster", ns, kName, [](const json&) { return true; }, 60s);
    ASSERT_TRUE(cluster.is_object());
    EXPECT_EQ(ControllerUID(cluster), instance_id_);
    ASSERT_TRUE(Eventually(
        [&] {
          const json c = Content(instance_id_);
          return Ready(c) && Text(c, {"status", "resource", "alertLevel"}) == "OK";
        },
        60s))
        << Content(instance_id_).dump();
  }

  // The instance entity lost while its cluster lives on, and its recovered
  // instance Resolved, made the first time a test asks; the recovered id
  // ("" when it never got there). The platform answers the recovery's first
  // create past the client's time limit.
  static std::string Recovered() {
    if (!recovered_id_.empty()) return recovered_id_;
    if (Instance().empty()) return "";
    tzl_->With([&](tzl::State& s) {
      s.slow_creates["mvInstance"] = 35s;
      s.entities.erase(instance_id_);
      std::erase(s.entity_order, instance_id_);
    });
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& [id, e] : Instances()) {
            if (id != instance_id_ && e.state == "RESOLVED") {
              recovered_id_ = id;
              return true;
            }
          }
          return false;
        },
        150s));
    return recovered_id_;
  }

  static inline bxr::FakeGateway* gateway_ = nullptr;
  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline std::string system_org_, tenant_org_, ann_;
  static inline std::string instance_id_, recovered_id_;
  static inline bool instance_made_ = false;
};

// The consumption operator is installed, the infrastructure known, and the
// tenant's instance has become its Ready cluster.
TEST_F(BXRAlertsRecoveryE2E, TheTenantsInstanceBecomesItsCluster) { ASSERT_FALSE(Instance().empty()); }

// The BXR's warning and critical alerts reach the instance's status newest
// first, every member copied; once the BXR is back to "OK" the list goes.
// Neither write takes anything else of the instance away.
TEST_F(BXRAlertsRecoveryE2E, TheBXRsAlertsReachTheStatusAndClearAtOK) {
  ASSERT_FALSE(Instance().empty());
  const json info = Get("v1", "ConfigMap", "bexar-hub-system", "bxr-consumption-cluster-info");
  ASSERT_TRUE(info.is_object());
  const std::string gateway_ns = SHA256Hex(Text(info, {"data", "uid"})).substr(0, 6) + "-" +
                                 meta::OrgNamespace(tenant_org_);
  gateway_->SetAlerts(gateway_ns, "MYSQL", kName,
                      {{.id = "lag", .level = "WARNING", .updated = 1'700'000'000, .message = "replica lags"},
                       {.id = "note", .level = "INFO", .updated = 1'700'000'500, .message = "backup ran"},
                       {.id = "disk",
                        .level = "CRITICAL",
                        .updated = 1'700'000'100,
                        .message = "disk full",
                        .target_id = "node-1",
                        .target_name = "orders-0",
                        .target_type = "NODE",
                        .suggestion = "grow the volume",
                        .alert_type_display_text = "Disk usage",
                        .alert_description = "the data volume is full",
                        .alert_type_enum = "DISK_USAGE"}});
  SetAlertLevel("CRITICAL");
  const json want = json::parse(R"([
    {"id":"disk","targetId":"node-1","targetName":"orders-0","targetType":"NODE","message":"disk full",
     "suggestion":"grow the volume","alertTypeDisplayText":"Disk usage","alertDescription":"the data volume is full",
     "alertTypeEnum":"DISK_USAGE","alertLevel":"CRITICAL","updatedTimestamp":"2023-11-14T22:15:00Z"},
    {"id":"lag","message":"replica lags","alertLevel":"WARNING","updatedTimestamp":"2023-11-14T22:13:20Z"}])");
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(instance_id_);
        return content["status"].value("alerts", json()) == want;
      },
      60s))
      << content.dump();
  for (const json& c : {content, Content(instance_id_)}) {
    EXPECT_TRUE(Ready(c)) << c.dump();
    EXPECT_FALSE(Text(c, {"status", "defaultUser", "username"}).empty());
    EXPECT_FALSE(Text(c, {"status", "transport", "hostname"}).empty() && Text(c, {"status", "transport", "ip"}).empty());
    EXPECT_EQ(Text(c, {"spec", "resource", "kind"}), "MySQLCluster");
  }

  gateway_->SetAlerts(gateway_ns, "MYSQL", kName, {});
  SetAlertLevel(nullptr);
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(instance_id_);
        return Text(content, {"status", "resource", "alertLevel"}) == "OK" && !content["status"].contains("alerts");
      },
      60s))
      << content.dump();
  EXPECT_TRUE(Ready(content)) << content.dump();
  EXPECT_FALSE(Text(content, {"status", "defaultUser", "username"}).empty());
}

// The tenant's entity goes while its cluster lives on: the cluster comes
// back as a recovered instance of the same organisation and owner, which
// controls the cluster and reports it. The platform runs the recovery's
// first create but answers past the client's time limit: the next pass
// finds that entity and finishes it, so there is never a second one.
TEST_F(BXRAlertsRecoveryE2E, ALostInstanceEntityComesBackAsARecoveredInstance) {
  ASSERT_FALSE(Recovered().empty());
  EXPECT_EQ(Instances().size(), 1u) << "one recovered entity, none left from the lost reply";
  tzl::EntityRecord e = Instances().at(recovered_id_);
  EXPECT_EQ(e.org_id, tenant_org_);
  EXPECT_EQ(e.owner_id, ann_);
  EXPECT_TRUE(e.entity["metadata"]["labels"].contains("tzl-mv/recovered"));
  EXPECT_EQ(Text(e.entity, {"metadata", "annotations", "tzl-mv-meta/original-id"}), instance_id_);
  EXPECT_EQ(Text(e.entity, {"metadata", "annotations", "tzl-mv-meta/infra-id"}), "infra-a");
  EXPECT_EQ(Text(e.entity, {"spec", "solutionType"}), "BXR MySQL");

  const std::string ns = meta::OrgNamespace(tenant_org_);
  EXPECT_EQ(ControllerUID(Get(kDatabasesAPI, "MySQLCluster", ns, kName)), recovered_id_);
  json content;
  EXPECT_TRUE(Eventually(
      [&] {
        content = Content(recovered_id_);
        return Ready(content) && ConditionStatus(content, "StatusSynced") == "True";
      },
      60s))
      << content.dump();
}

// After the infrastructure id changes, the recovered instance is no longer
// among the listed instances, yet it lives: the recovery passes leave its
// cluster alone.
TEST_F(BXRAlertsRecoveryE2E, ChangingTheInfrastructureIDMakesNoSecondInstance) {
  ASSERT_FALSE(Recovered().empty());
  SetInfraID("infra-b");
  const size_t passes = LogCount("Finished processing orphan instances for bxr solutions");
  ASSERT_TRUE(Eventually(
      [&] { return LogCount("Finished processing orphan instances for bxr solutions") >= passes + 3; }, 60s));
  const auto found = Instances();
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.contains(recovered_id_));
  EXPECT_EQ(ControllerUID(Get(kDatabasesAPI, "MySQLCluster", meta::OrgNamespace(tenant_org_), kName)), recovered_id_);
}

// Neither task faulted (a fault would end it for the life of the process),
// and the BXR's password never reached the log.
TEST_F(BXRAlertsRecoveryE2E, NeitherTaskFaultedAndNoSecretWasLogged) {
  ASSERT_FALSE(Instance().empty());
  EXPECT_EQ(LogCount("alert.Run panic recovered"), 0u);
  EXPECT_EQ(LogCount("recovery.Run panic recovered"), 0u);
  EXPECT_GE(LogCount("Finished processing orphan instances for bxr solutions"), 1u);
  EXPECT_EQ(proc::ReadFile(cluster_->operator_log()).find("gateway-pass-77ab"), std::string::npos);
}

}  // namespace
}  // namespace mv::testing::e2e
