// The operator binary in the provider role with the entity store: the fake
// TZL platform and the fake BXR gateway in this process, the local cluster
// with the BXR's consumption operator as a package. The tests run in order:
// the "Bexar Hub" provisioning installs the consumption operator, the BXR's
// definitions reach the dynamic starter, and the infrastructure syncer
// mirrors the BXR's objects, keeps the gateway's policies and the mail-server
// flag, and cleans up stale entities. What a test needs of an earlier one (the
// installed hub, the BXR's infrastructure objects) is made by whichever asks
// first.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "bxr/fake_gateway.h"
#include "com/base64.h"
#include "com/yaml.h"
#include "e2e/provider_suite.h"
#include "e2e/suite.h"
#include "e2e/tenant_user.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kClusterID = "e2e-provider";
constexpr const char* kInfraID = "infra-e2e";
constexpr const char* kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";
constexpr const char* kConfigType = "urn:pellix:type:zorvane:mvConfig:0.1.0";
constexpr const char* kPolicyType = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1";
constexpr const char* kLocationType = "urn:pellix:type:zorvane:mvStorageLocation:0.1.1";
constexpr const char* kOrgConfigType = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kPoliciesPath = "/apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/bxr-system/bexarhubpolicies";
constexpr const char* kDatabasesAPI = "databases.bexarhubs.zorvane.com/v1alpha1";

// Whether the object's status holds a condition of `type` with `field` equal
// to `value` and, when `status` is set, that status.
bool HasCondition(const json& obj, const std::string& type, const std::string& field, const std::string& value) {
  if (!obj.is_object() || !obj.contains("status") || !obj["status"].is_object()) return false;
  const json& conds = obj["status"].contains("conditions") ? obj["status"]["conditions"] : json();
  if (!conds.is_array()) return false;
  for (const json& c : conds) {
    if (Text(c, {"type"}) == type && Text(c, {field.c_str()}) == value) return true;
  }
  return false;
}

std::string Base64Text(const json& v) {
  if (!v.is_string()) return "";
  auto d = com::Base64Decode(v.get<std::string>());
  return d ? std::string(d->begin(), d->end()) : "";
}

class ProviderE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    auto gw = bxr::FakeGateway::Start({.user = "ops@bxr.local", .password = "gateway-pass-5d1e"});
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gateway_ = gw->release();
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      system_org_ = s.FindOrgByName("System")->id;
      provider_id_ = s.AddUser("System", "provider", "unused");
      token = s.AddRefreshToken("System", "provider");
      // Registered by an earlier start: without it the first start ends
      // asking for a restart.
      AddRegisteredCluster(s, system_org_, kClusterID);
    });
    // The operator's cache sees the BXR's archives late: a deleted
    // instance's cluster is gone before its archive shows there.
    StartSuite("provider_e2e",
               {"--install-delay", "300ms", "--watch-delay", "databases.bexarhubs.zorvane.com/archivedpostgresclusters=5s",
                "--watch-delay", "databases.bexarhubs.zorvane.com/archivedmysqlclusters=5s"},
               {kSystem},
               ProviderEdits(kClusterID, tzl_->URL(), "",
                  {{"MVInstance: 30s", "MVInstance: 1s"},
                   {"MVProvisioning: 30s", "MVProvisioning: 1s"},
                   {"MVConfig: 1m", "MVConfig: 1s"},
                   {"MVOrgConfig: 1m", "MVOrgConfig: 1s"},
                   {"MVInfrastructurePolicy: 5m", "MVInfrastructurePolicy: 1s"},
                   {"MVStorageLocation: 5m", "MVStorageLocation: 1s"},
                   {"MVMetricsTarget: 5m", "MVMetricsTarget: 1s"},
                   {"notification:\n  interval: 5m", "notification:\n  interval: 1s"},
                   {"metering:\n  interval: 1h", "metering:\n  interval: 1s"}}),
               {"TZL_API_TOKEN=" + token, "MV_TEST_INFRA_SYNC_INTERVAL=1s", "MV_TEST_ARCHIVE_WAIT_BOUND=2s"});
    // What the configuration controller would have made of the type's
    // configuration: the repository the consumption operator comes from.
    Apply(R"(
apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageRepository
metadata: {name: bexar-hub-repo, namespace: tzl-mv-system}
spec: {fetch: {qimbundBundle: {image: "registry.local/maravels/bexar-hub-repo:9.1.0"}}}
)");
  }
  static void TearDownTestSuite() {
    StopSuite();
    delete tzl_;
    delete gateway_;
  }

  // A resolved entity of `org` (the system organisation when empty); its id.
  static std::string AddEntity(const char* type, json content, const std::string& org = "") {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org.empty() ? system_org_ : org);
      s.entities.at(id).state = "RESOLVED";
      return id;
    });
  }
  // The contents of the resolved entities of `type` (its name part, any
  // version) named `name`.
  static std::vector<json> Entities(const std::string& entity_name, const std::string& name) {
    return tzl_->With([&](tzl::State& s) {
      std::vector<json> out;
      for (const auto& id : s.entity_order) {
        auto it = s.entities.find(id);
        if (it == s.entities.end()) continue;
        const auto& e = it->second;
        if (e.entity_type.find(":" + entity_name + ":") != std::string::npos && e.name == name &&
            e.state == "RESOLVED") {
          out.push_back(e.entity);
        }
      }
      return out;
    });
  }
  // The id of the MVArchivedCluster entity `name` once its archive is in
  // step ("UpToDate"); "" when none is within 60 s.
  static std::string RecordInStep(const std::string& name) {
    std::string record;
    (void)Eventually(
        [&] {
          record = tzl_->With([&](tzl::State& s) {
            for (const auto& [id, e] : s.entities) {
              if (e.entity_type.find(":mvArchivedCluster:") != std::string::npos && e.name == name &&
                  HasCondition(e.entity, "MVReconcileSucceeded", "reason", "UpToDate")) {
                return id;
              }
            }
            return std::string();
          });
          return !record.empty();
        },
        60s);
    return record;
  }
  static bool Exists(const std::string& id) {
    return tzl_->With([&](tzl::State& s) { return s.entities.contains(id); });
  }
  static std::string Annotation(const json& content, const std::string& key) {
    const json* a = content.is_object() && content["metadata"].contains("annotations")
                        ? &content["metadata"]["annotations"]
                        : nullptr;
    return a && a->contains(key) && (*a)[key].is_string() ? (*a)[key].get<std::string>() : "";
  }
  // Waits for `n` more passes of the syncer: each reads the gateway's two
  // policies.
  static void AwaitPasses(int n) {
    const size_t from = gateway_->CountRequests("GET", kPoliciesPath);
    ASSERT_TRUE(Eventually([&] { return gateway_->CountRequests("GET", kPoliciesPath) >= from + 2 * n; }, 60s));
  }
  static json Mirror(const json& annotations, const std::string& kind, const std::string& name) {
    return {{"apiVersion", kPellix},
            {"kind", kind},
            {"metadata", {{"name", name}, {"annotations", annotations}}},
            {"spec", json::object()}};
  }

  // The configurations of the "Bexar Hub" type and of the two cluster types,
  // and the hub's provisioning; the provisioning's id.
  static std::string AddHub() {
    AddEntity(kConfigType, {{"apiVersion", kPellix},
                            {"kind", "MVConfig"},
                            {"metadata", {{"name", "bexar-hub"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
                            {"spec",
                             {{"solutionType", "Bexar Hub"},
                              {"artifacts", json::array({{{"name", "bexar-hub-repo"},
                                                          {"type", "PackageRepository"},
                                                          {"image", "registry.local/maravels/bexar-hub-repo:9.1.0"},
                                                          {"version", "9.1.0"}}})}}}});
    // The cluster types' configurations name no artifacts: they install nothing.
    for (const auto& [name, type] : {std::pair{"bxr-mysql", "BXR MySQL"}, {"bxr-postgres", "BXR Postgres"}}) {
      AddEntity(kConfigType, {{"apiVersion", kPellix},
                              {"kind", "MVConfig"},
                              {"metadata", {{"name", name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
                              {"spec", {{"solutionType", type}, {"artifacts", json::array()}}}});
    }
    return AddEntity(
        kProvisioningType,
        {{"apiVersion", kPellix},
         {"kind", "MVProvisioning"},
         {"metadata",
          {{"name", "tzl-mv-bexar-hub"},
           {"namespace", kSystem},
           {"creationTimestamp", "2026-01-01T00:00:00Z"},
           {"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}, {"tzl-mv-meta/secure", ""}}}}},
         {"spec",
          {{"solutionType", "Bexar Hub"},
           // The BXR's release: from major 9 on it keeps clusters' e-mail recipients.
           {"version", "9.1.0"},
           {"privateSecureValues",
            {{"bxr_user", "ops@bxr.local"},
             {"bxr_password", "gateway-pass-5d1e"},
             {"bxr_endpoint", gateway_->URL()},
             {"root_ca", gateway_->CACertificatePEM()}}}}}});
  }
  static bool HubInstalled() {
    auto found = Entities("mvProvisioning", "tzl-mv-bexar-hub");
    return found.size() == 1 && ConditionStatus(found[0], "InstallSucceeded") == "True";
  }
  // The hub, made the first time a test asks; whether its provisioning
  // installed the consumption operator, its cluster info there, within 60 s.
  static bool Hub() {
    if (hub_) return true;
    AddHub();
    hub_ = Eventually(
        [&] {
          return HubInstalled() && Get("v1", "ConfigMap", "bexar-hub-system", "bxr-consumption-cluster-info").is_object();
        },
        60s);
    EXPECT_TRUE(hub_) << "the hub never installed";
    return hub_;
  }
  // The BXR's system configuration (which names the infrastructure), a VM
  // class, two infrastructure policies and two backup locations.
  static void ApplyInfrastructure() {
    Apply(R"(
apiVersion: system.bexarhubs.zorvane.com/v1alpha1
kind: BxrSystemConfig
metadata: {name: bxr-system-config}
spec: {ip: 10.0.0.2, netmask: 255.255.255.0, gateway: 10.0.0.1, bxrProviderId: infra-e2e}
---
apiVersion: infrastructure.bexarhubs.zorvane.com/v1alpha1
kind: VMClass
metadata: {name: small}
spec: {requests: {cpu: "2", memory: 8Gi}}
---
apiVersion: infrastructure.bexarhubs.zorvane.com/v1alpha1
kind: InfrastructurePolicy
metadata: {name: gold}
spec: {enabled: true, enableCrossClusterHA: false, storagePolicies: [fast], vmClasses: [{name: small}]}
---
apiVersion: infrastructure.bexarhubs.zorvane.com/v1alpha1
kind: InfrastructurePolicy
metadata: {name: bronze}
spec: {enableCrossClusterHA: false, vmClasses: []}
---
apiVersion: databases.bexarhubs.zorvane.com/v1alpha1
kind: BackupLocation
metadata: {name: default-provider-backup-repo}
spec: {endpoint: "https://s3.local", S3: {bucket: backups, region: eu}}
---
apiVersion: databases.bexarhubs.zorvane.com/v1alpha1
kind: BackupLocation
metadata: {name: tenant-loc}
spec: {endpoint: "https://s3.local", S3: {bucket: tenant, region: eu}}
)");
  }
  static bool Mirrored(const char* entity_name, const char* name) { return Entities(entity_name, name).size() == 1; }
  // The common part of the gateway's data-service policy `name`; an empty
  // object while there is none.
  static json PolicyCommon(const std::string& name) {
    auto p = gateway_->Policy("bxr-system", name);
    if (!p.has_value()) return json::object();
    json& spec = (*p)["spec"];
    json common = spec.contains("mysqlPolicy") ? spec["mysqlPolicy"]["common"] : spec["postgresPolicy"]["common"];
    return common.is_object() ? common : json::object();
  }
  // The hub and the BXR's infrastructure objects, made the first time a test
  // asks; whether within 60 s the syncer mirrored the policy gold and the
  // location tenant-loc, and the gateway's policies allow both locations.
  // Removing tenant-loc later leaves what the later askers need.
  static bool Infrastructure() {
    if (infrastructure_) return true;
    if (!Hub()) return false;
    ApplyInfrastructure();
    const json both = {"default-provider-backup-repo", "tenant-loc"};
    infrastructure_ = Eventually(
        [&] {
          return Mirrored("mvInfrastructurePolicy", "gold") && Mirrored("mvStorageLocation", "tenant-loc") &&
                 PolicyCommon("tzl-mv-mysql-all").value("allowedBackupLocations", json()) == both &&
                 PolicyCommon("tzl-mv-postgres-all").value("allowedBackupLocations", json()) == both;
        },
        60s);
    EXPECT_TRUE(infrastructure_) << "the BXR's objects were never mirrored";
    return infrastructure_;
  }
  // The namespace of the organisation `org`, made unless it is there; its
  // name.
  static std::string Namespace(const std::string& org) {
    const std::string ns = meta::OrgNamespace(org);
    Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
    return ns;
  }

  static inline bxr::FakeGateway* gateway_ = nullptr;
  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline std::string system_org_, provider_id_;
  static inline std::string foreign_id_, stale_id_;
  static inline bool hub_ = false, infrastructure_ = false;
};

// The "Bexar Hub" provisioning installs the consumption operator; its
// values Secret carries the gateway's settings, the multi-line root
// certificate whole.
TEST_F(ProviderE2E, BexarHubProvisioningInstallsTheConsumptionOperator) {
  const std::string ca = gateway_->CACertificatePEM();
  ASSERT_NE(ca.find('\n'), ca.rfind('\n')) << "a root certificate of several lines";
  const std::string provisioning = AddHub();

  const json secret = Await("v1", "Secret", kSystem, "tzl-mv-bexar-hub-install-values", [](const json&) { return true; }, 60s);
  ASSERT_TRUE(secret.is_object());
  const std::string text = Base64Text(secret["data"]["values.yml"]);
  auto values = com::ParseYaml(text);
  ASSERT_TRUE(values.has_value()) << text;
  const json& create = (*values)["bxr"]["authSecretGeneration"]["create"];
  EXPECT_EQ(create["rootCA"], ca);
  EXPECT_EQ(create["endpoint"], gateway_->URL());
  EXPECT_EQ(create["user"], "ops@bxr.local");
  EXPECT_EQ((*values)["image"]["name"], "registry.local/maravels/consumption-operator");

  const json pkgi = Await("packaging.lunex.dev/v1alpha1", "PackageInstall", kSystem, "tzl-mv-bexar-hub-install",
                          [](const json& o) { return ConditionStatus(o, "ReconcileSucceeded") == "True"; }, 60s);
  EXPECT_EQ(ConditionStatus(pkgi, "ReconcileSucceeded"), "True") << pkgi.dump();
  EXPECT_TRUE(Eventually(HubInstalled, 60s));
  EXPECT_TRUE(Get("v1", "ConfigMap", "bexar-hub-system", "bxr-consumption-cluster-info").is_object());
  hub_ = HubInstalled();
  (void)provisioning;
}

// With the consumption operator in, the provisionings of the two cluster
// types (made with their base type's) offer the versions the BXR approved,
// in text order.
TEST_F(ProviderE2E, TheClusterTypesOfferTheBXRsApprovedVersions) {
  ASSERT_TRUE(Hub());
  struct Case {
    const char* provisioning;
    std::vector<std::string> versions;
  };
  for (const Case& c : {Case{"tzl-mv-bxr-mysql", {"8.0.36+zorvane.1.0", "8.0.40+zorvane.1.0"}},
                        Case{"tzl-mv-bxr-postgres", {"15.2+zorvane.1.0"}}}) {
    SCOPED_TRACE(c.provisioning);
    std::vector<std::string> seen;
    EXPECT_TRUE(Eventually(
        [&] {
          auto found = Entities("mvProvisioning", c.provisioning);
          seen.clear();
          if (found.size() != 1) return false;
          for (const json& v : found[0]["status"].value("engineVersions", json::array())) seen.push_back(v["version"]);
          return seen == c.versions;
        },
        60s))
        << ::testing::PrintToString(seen);
  }
}

// The installed definitions reach the dynamic starter, once per kind.
TEST_F(ProviderE2E, TheBXRsDefinitionsReachTheStarterOncePerKind) {
  ASSERT_TRUE(Hub());
  const std::vector<std::string> keys = {"MVInstance", "MVInfrastructurePolicy", "MVStorageLocation",
                                         "MVLogBundle", "MVArchivedCluster", "MVMetricsTarget"};
  // A row is started, or found not in this build, once.
  auto handled = [&](const std::string& key) {
    return LogCount("Reconciler not in this build", {{"kind", key}}) + LogCount("Created reconciler", {{"kind", key}});
  };
  for (const auto& key : keys) {
    EXPECT_TRUE(Eventually([&] { return handled(key) >= 1; }, 30s)) << key;
  }
  // Both cluster definitions (and both archive definitions) were seen; each
  // key still once.
  EXPECT_TRUE(Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "",
                  "mysqlclusters.databases.bexarhubs.zorvane.com").is_object());
  for (const auto& key : keys) EXPECT_EQ(handled(key), 1u) << key;
}

TEST_F(ProviderE2E, TheBXRsObjectsAreMirroredWithTheInfrastructureID) {
  ASSERT_TRUE(Hub());
  // Left on the shared platform: another provider cluster's mirror and one
  // this cluster wrote for an earlier installation.
  foreign_id_ = AddEntity(kPolicyType, Mirror({{"tzl-mv-meta/infra-id", "infra-other"},
                                               {"tzl-mv-meta/cluster-id", "other-provider"}},
                                              "MVInfrastructurePolicy", "foreign"));
  stale_id_ = AddEntity(kPolicyType, Mirror({{"tzl-mv-meta/infra-id", "infra-old"}, {"tzl-mv-meta/cluster-id", kClusterID}},
                                            "MVInfrastructurePolicy", "stale"));
  ApplyInfrastructure();
  json gold;
  ASSERT_TRUE(Eventually(
      [&] {
        auto found = Entities("mvInfrastructurePolicy", "gold");
        if (found.size() != 1) return false;
        gold = found[0];
        return true;
      },
      60s))
      << "no mirror of gold";
  EXPECT_EQ(Annotation(gold, "tzl-mv-meta/infra-id"), kInfraID);
  EXPECT_EQ(gold["spec"]["vmClasses"], json::array({"small"}));
  EXPECT_EQ(gold["status"]["vmClasses"], json::parse(R"([{"name":"small","cpu":"2","memory":"8Gi"}])"));
  EXPECT_TRUE(Eventually([&] { return Entities("mvStorageLocation", "tenant-loc").size() == 1; }, 30s));

  AwaitPasses(2);
  for (const char* name : {"gold", "bronze"}) EXPECT_EQ(Entities("mvInfrastructurePolicy", name).size(), 1u) << name;
  for (const char* name : {"default-provider-backup-repo", "tenant-loc"}) {
    auto found = Entities("mvStorageLocation", name);
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(Annotation(found[0], "tzl-mv-meta/infra-id"), kInfraID) << name;
  }
  EXPECT_TRUE(Entities("mvStorageLocation", "default-provider-backup-repo")[0]["metadata"]["labels"].contains(
      "tzl-mv/provider-location"));
  // The clean-up took this cluster's stale entity, not another cluster's.
  EXPECT_TRUE(Eventually([&] { return !Exists(stale_id_); }, 30s));
  EXPECT_TRUE(Exists(foreign_id_));
  infrastructure_ = !HasFailure();
}

// The clean-up of provisionings deletes only this cluster's, once it has
// positively no "Bexar Hub" provisioning: another cluster's whose hub this
// session does not see, or whose hub does not convert (a numeric version),
// used to be deleted on the next pass.
TEST_F(ProviderE2E, TheProvisioningCleanUpSparesWhatLives) {
  ASSERT_TRUE(Infrastructure());
  auto provisioning = [](const std::string& name, const std::string& cluster, const std::string& type, json version) {
    return json{{"apiVersion", kPellix},
                {"kind", "MVProvisioning"},
                {"metadata",
                 {{"name", name}, {"namespace", kSystem}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
                {"spec", {{"solutionType", type}, {"version", version}}}};
  };
  const std::string unseen = AddEntity(kProvisioningType, provisioning("tzl-mv-bxr-mysql", "cluster-b", "BXR MySQL", "9.1.0"));
  AddEntity(kProvisioningType, provisioning("tzl-mv-bexar-hub", "cluster-c", "Bexar Hub", 9));
  const std::string beside_bad = AddEntity(kProvisioningType, provisioning("tzl-mv-bxr-postgres", "cluster-c", "BXR Postgres", "9.1.0"));
  // Two whole passes of the clean-up: each deletes one configuration this
  // cluster left for another infrastructure, the second made after the
  // first pass has run.
  for (const char* name : {"stale-config-1", "stale-config-2"}) {
    const std::string stale = AddEntity(
        kOrgConfigType, Mirror({{"tzl-mv-meta/infra-id", "infra-gone"}, {"tzl-mv-meta/cluster-id", kClusterID}},
                               "MVOrgConfig", name));
    ASSERT_TRUE(Eventually([&] { return !Exists(stale); }, 30s)) << name << " was never cleaned up";
  }
  EXPECT_TRUE(Exists(unseen)) << "another cluster's, whose hub this session does not see";
  EXPECT_TRUE(Exists(beside_bad)) << "another cluster's, whose hub does not convert";
  for (const char* own : {"tzl-mv-bxr-mysql", "tzl-mv-bxr-postgres"}) {
    bool found = false;
    for (const json& p : Entities("mvProvisioning", own)) {
      found = found || Annotation(p, "tzl-mv-meta/cluster-id") == kClusterID;
    }
    EXPECT_TRUE(found) << own << " of this cluster, which has its hub";
  }
}

// The gateway holds the two data-service policies: created once, with the
// names sorted, and not written again while nothing changes.
TEST_F(ProviderE2E, TheGatewayHoldsTheDataServicePolicies) {
  ASSERT_TRUE(Infrastructure());
  ASSERT_TRUE(Eventually([&] { return gateway_->Policy("bxr-system", "tzl-mv-mysql-all").has_value(); }, 30s));
  AwaitPasses(2);
  for (const char* name : {"tzl-mv-postgres-all", "tzl-mv-mysql-all"}) {
    ASSERT_TRUE(gateway_->Policy("bxr-system", name).has_value()) << name;
    json common = PolicyCommon(name);
    EXPECT_EQ(common["allowedInfrastructurePolicies"], json::array({"bronze", "gold"})) << name;
    EXPECT_EQ(common["allowedBackupLocations"], json::array({"default-provider-backup-repo", "tenant-loc"})) << name;
  }
  EXPECT_EQ(gateway_->CountRequests("POST", kPoliciesPath), 2u);
  EXPECT_EQ(gateway_->CountRequests("PUT", kPoliciesPath), 0u);
}

TEST_F(ProviderE2E, TheMailServerFlagFollowsTheGateway) {
  ASSERT_TRUE(Infrastructure());
  const std::string id = AddEntity(
      kOrgConfigType, {{"apiVersion", kPellix},
                       {"kind", "MVOrgConfig"},
                       {"metadata",
                        {{"name", "bxr-config"},
                         {"namespace", kSystem},
                         {"creationTimestamp", "2026-01-01T00:00:00Z"},
                         {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                       {"spec", {{"solutionType", "Bexar Hub"}}}});
  // The operator's own, as it writes them.
  tzl_->With([&](tzl::State& s) { s.entities.at(id).owner_id = provider_id_; });
  for (bool configured : {true, false}) {
    gateway_->SetSMTPConfigured(configured);
    json content;
    EXPECT_TRUE(Eventually(
        [&] {
          content = tzl_->With([&](tzl::State& s) { return s.entities.at(id).entity; });
          return content["status"]["notifications"]["emailEnabled"] == configured;
        },
        30s))
        << configured << " " << content.dump();
  }
}

// A BXR object that goes takes its mirror along; the gateway's policies get
// one update each.
TEST_F(ProviderE2E, RemovingABXRObjectDeletesItsMirror) {
  ASSERT_TRUE(Infrastructure());
  const size_t puts = gateway_->CountRequests("PUT", kPoliciesPath);
  auto r = cluster_->Delete(kDatabasesAPI, "BackupLocation", "", "tenant-loc");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(Eventually([&] { return Entities("mvStorageLocation", "tenant-loc").empty(); }, 30s));
  EXPECT_TRUE(Eventually([&] { return gateway_->CountRequests("PUT", kPoliciesPath) >= puts + 2; }, 30s));
  AwaitPasses(2);
  EXPECT_EQ(gateway_->CountRequests("PUT", kPoliciesPath), puts + 2);
  EXPECT_EQ((*gateway_->Policy("bxr-system", "tzl-mv-mysql-all"))["spec"]["mysqlPolicy"]["common"]["allowedBackupLocations"],
            json::array({"default-provider-backup-repo"}));
  EXPECT_EQ(Entities("mvStorageLocation", "default-provider-backup-repo").size(), 1u);
}

// A tenant's BXR instance entity becomes the BXR's cluster in its
// organisation's namespace and reports the cluster back; a cluster of the
// name that someone else made is never taken over.
TEST_F(ProviderE2E, ABXRInstanceBecomesItsClusterAndReportsIt) {
  ASSERT_TRUE(Infrastructure());
  const std::string ns = Namespace(system_org_);
  struct Case {
    const char* type;
    const char* kind;
    const char* version;
    const char* available;
  };
  for (const Case& c : {Case{"BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0", "PostgresClusterAvailable"},
                        Case{"BXR MySQL", "MySQLCluster", "8.0.36+zorvane.1.0", "MySQLClusterAvailable"}}) {
    SCOPED_TRACE(c.type);
    const std::string name = std::string("db-") + (std::string(c.kind) == "MySQLCluster" ? "mysql" : "pg");
    const json secret = {{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", name + "-extra"}}},
                         {"stringData", {{"token", "tenant-token-77"}}}};
    const json config = {{"apiVersion", kDatabasesAPI},
                         {"kind", "DatabaseConfig"},
                         {"metadata", {{"name", name + "-tuning"}}},
                         {"spec", json::object()}};
    AddEntity(kInstanceType,
              {{"apiVersion", kPellix},
               {"kind", "MVInstance"},
               {"metadata",
                {{"name", name},
                 {"creationTimestamp", "2026-01-01T00:00:00Z"},
                 {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
               {"spec",
                {{"solutionType", c.type},
                 {"resource",
                  {{"apiVersion", kDatabasesAPI},
                   {"kind", c.kind},
                   {"metadata", {{"name", "anything"}}},
                   {"spec", {{"version", c.version}}}}},
                 {"additionalResources", json::array({secret, config})}}}});
    json cluster = Await(kDatabasesAPI, c.kind, ns, name, [](const json&) { return true; }, 60s);
    ASSERT_TRUE(cluster.is_object());
    EXPECT_EQ(Text(cluster, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
    for (const char* key : {"tzl-mv-meta/owner-references", "tzl-mv-meta/entity-owner-id", "tzl-mv-meta/org-id"}) {
      EXPECT_TRUE(cluster["metadata"]["annotations"].is_object() && cluster["metadata"]["annotations"].contains(key))
          << key;
    }
    EXPECT_TRUE(Get("v1", "Secret", ns, name + "-extra").is_object());
    EXPECT_TRUE(Get(kDatabasesAPI, "DatabaseConfig", ns, name + "-tuning").is_object());

    json entity;
    ASSERT_TRUE(Eventually(
        [&] {
          auto found = Entities("mvInstance", name);
          if (found.size() != 1 || !HasCondition(found[0], "Ready", "reason", c.available) ||
              !HasCondition(found[0], "StatusSynced", "reason", "ResourceStatusSynced")) {
            return false;
          }
          entity = found[0];
          return true;
        },
        60s));
    EXPECT_TRUE(HasCondition(entity, "Ready", "status", "True"));
    EXPECT_FALSE(Text(entity, {"status", "transport", "caBundle"}).empty());
    EXPECT_FALSE(Text(entity, {"status", "defaultUser", "username"}).empty());
    EXPECT_FALSE(Text(entity, {"status", "databaseName"}).empty());
    EXPECT_EQ(entity["status"]["secrets"].dump().find(name + "-password") != std::string::npos, true);
    EXPECT_EQ(Text(entity, {"status", "resource", "alertLevel"}), "OK");
    EXPECT_EQ(entity["spec"]["additionalResources"].dump().find("stringData"), std::string::npos);
    const std::string applied = Annotation(entity, "tzl-mv-meta/last-applied-resources");
    EXPECT_FALSE(applied.empty());
    EXPECT_EQ(applied.find("tenant-token-77"), std::string::npos);
  }

  Apply("apiVersion: databases.bexarhubs.zorvane.com/v1alpha1\nkind: PostgresCluster\nmetadata: {name: taken, namespace: " +
        ns + "}\nspec: {version: 15.2+zorvane.1.0}\n");
  AddEntity(kInstanceType, {{"apiVersion", kPellix},
                            {"kind", "MVInstance"},
                            {"metadata",
                             {{"name", "taken"},
                              {"creationTimestamp", "2026-01-01T00:00:00Z"},
                              {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                            {"spec",
                             {{"solutionType", "BXR Postgres"},
                              {"resource",
                               {{"apiVersion", kDatabasesAPI},
                                {"kind", "PostgresCluster"},
                                {"metadata", {{"name", "taken"}}},
                                {"spec", {{"version", "15.2+zorvane.1.0"}}}}}}}});
  EXPECT_TRUE(Eventually(
      [&] {
        auto found = Entities("mvInstance", "taken");
        return found.size() == 1 && HasCondition(found[0], "ReconcileSucceeded", "message", "resource owner conflict");
      },
      60s));
}

// A tenant's BXR instance that names platform users and addresses gets its
// cluster's recipients on the gateway, sorted, the users' e-mail addresses
// among them; a user disabled on the platform drops out at the notification
// task's next pass, and the instance's status says why.
TEST_F(ProviderE2E, RecipientsFollowTheNotificationSettingsAndThePlatformsUsers) {
  ASSERT_TRUE(Infrastructure());
  std::string acme, ann, bob;
  tzl_->With([&](tzl::State& s) {
    acme = s.AddOrg("acme");
    ann = s.AddUser("acme", "ann", "", "ann@acme.example");
    bob = s.AddUser("acme", "bob", "", "bob@acme.example");
  });
  const std::string ns = Namespace(acme);
  const json info = Get("v1", "ConfigMap", "bexar-hub-system", "bxr-consumption-cluster-info");
  ASSERT_TRUE(info.is_object());
  const std::string gateway_ns = bxr::GatewayNamespace(Text(info, {"data", "uid"}), ns);

  struct Case {
    const char* type;
    const char* kind;
    const char* version;
    const char* db_type;
    const char* name;
  };
  const std::vector<Case> cases = {{"BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0", "POSTGRES", "notify-pg"},
                                   {"BXR MySQL", "MySQLCluster", "8.0.36+zorvane.1.0", "MYSQL", "notify-mysql"}};
  auto recipients = [&](const Case& c) { return gateway_->Recipients(gateway_ns, c.db_type, c.name).value_or(json()); };
  // The status entry of `user`, or an empty object.
  auto user_status = [](const json& entity, const std::string& user) -> json {
    const json* users = &entity;
    for (const char* key : {"status", "notifications", "email", "users"}) {
      if (!users->is_object() || !users->contains(key)) return json::object();
      users = &(*users)[key];
    }
    for (const json& u : *users) {
      if (u.value("userID", "") == user) return u;
    }
    return json::object();
  };
  for (const Case& c : cases) {
    // The BXR knows the cluster, with a recipient set before.
    gateway_->SetRecipients(gateway_ns, c.db_type, c.name, {"old@acme.example"});
    AddEntity(kInstanceType,
              {{"apiVersion", kPellix},
               {"kind", "MVInstance"},
               {"metadata",
                {{"name", c.name},
                 {"creationTimestamp", "2026-01-01T00:00:00Z"},
                 {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
               {"spec",
                {{"solutionType", c.type},
                 {"resource",
                  {{"apiVersion", kDatabasesAPI},
                   {"kind", c.kind},
                   {"metadata", {{"name", c.name}}},
                   {"spec", {{"version", c.version}}}}},
                 {"notifications",
                  {{"email",
                    {{"users", json::array({bob, ann, bob})},
                     {"addresses", json::array({"zed@acme.example", "dba@acme.example"})}}}}}}}},
              acme);
  }
  const json all = {"ann@acme.example", "bob@acme.example", "dba@acme.example", "zed@acme.example"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_TRUE(Eventually([&] { return recipients(c) == all; }, 60s)) << recipients(c).dump();
    json entity;
    EXPECT_TRUE(Eventually(
        [&] {
          auto found = Entities("mvInstance", c.name);
          if (found.size() != 1) return false;
          entity = found[0];
          return HasCondition(entity, "NotificationsStatus", "reason", "ConfigApplied") &&
                 user_status(entity, bob).value("subscribed", false);
        },
        60s))
        << entity.dump();
    EXPECT_EQ(entity["status"]["notifications"]["email"]["users"].size(), 2u) << "bob once";
    EXPECT_TRUE(user_status(entity, ann).value("subscribed", false));
  }

  tzl_->With([&](tzl::State& s) {
    for (auto& u : s.users) {
      if (u.id == bob) u.enabled = false;
    }
  });
  const json without_bob = {"ann@acme.example", "dba@acme.example", "zed@acme.example"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_TRUE(Eventually([&] { return recipients(c) == without_bob; }, 60s)) << recipients(c).dump();
    json entity;
    EXPECT_TRUE(Eventually(
        [&] {
          auto found = Entities("mvInstance", c.name);
          if (found.size() != 1) return false;
          entity = found[0];
          return user_status(entity, bob).value("message", "") == "user is disabled";
        },
        60s))
        << entity.dump();
    EXPECT_FALSE(user_status(entity, bob).value("subscribed", true));
    EXPECT_FALSE(Annotation(entity, "tzl-mv-meta/sync-at").empty()) << "the task stamped the instance";
  }
}

// Metering in the provider role: the organisation's record
// "<org>-bxr-metering" holds what its Ready BXR instances request, sized by
// the infrastructure policy's VM class (whose memory the BXR states as
// "8Gi").
TEST_F(ProviderE2E, BXRMeteringHoldsWhatReadyInstancesRequest) {
  ASSERT_TRUE(Infrastructure());
  Namespace(system_org_);
  constexpr int64_t kGi = int64_t{1} << 30;
  struct Case {
    const char* name;
    const char* type;
    const char* kind;
    const char* version;
    json sizing;
    int64_t nodes;
    int64_t storage;
  };
  const Case cases[] = {
      {"sized-pg", "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0", {{"replicas", 1}, {"storageSpace", "20Gi"}}, 2,
       20 * kGi},
      {"sized-my", "BXR MySQL", "MySQLCluster", "8.0.36+zorvane.1.0", {{"members", 3}, {"storageSpace", "10Gi"}}, 3,
       10 * kGi},
  };
  for (const Case& c : cases) {
    json spec = c.sizing;
    spec["version"] = c.version;
    spec["vmClass"] = {{"name", "small"}};
    AddEntity(kInstanceType, {{"apiVersion", kPellix},
                              {"kind", "MVInstance"},
                              {"metadata",
                               {{"name", c.name},
                                {"creationTimestamp", "2026-01-01T00:00:00Z"},
                                {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                              {"spec",
                               {{"solutionType", c.type},
                                {"resource",
                                 {{"apiVersion", kDatabasesAPI},
                                  {"kind", c.kind},
                                  {"metadata", {{"name", c.name}}},
                                  {"spec", spec}}}}}});
  }
  // The newest sample's entry of each type, once both instances are counted.
  std::map<std::string, json> entries;
  json record;
  ASSERT_TRUE(Eventually(
      [&] {
        auto found = Entities("mvMetering", "System");
        if (found.size() != 1 || !found[0]["status"].contains("data") || found[0]["status"]["data"].empty()) return false;
        record = found[0];
        entries.clear();
        for (const json& e : record["status"]["data"][0]["solutions"]) entries[e["type"]] = e;
        for (const Case& c : cases) {
          if (!entries.contains(c.type) || entries[c.type]["instances"].dump().find(c.name) == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      90s))
      << record.dump();
  EXPECT_EQ(Text(record, {"metadata", "name"}), "system-bxr-metering");
  EXPECT_EQ(Text(record, {"metadata", "labels", "tzl-mv/resource-usage"}), "requested");
  EXPECT_EQ(Annotation(record, "tzl-mv-meta/tenant-org-id"), system_org_);
  json sum = {{"cpu", 0}, {"memory", 0}, {"storage", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json& e = entries[c.type];
    // The instances of the earlier test name no VM class: left out.
    EXPECT_EQ(e["instances"], json::array({c.name}));
    EXPECT_EQ(e["metrics"]["cpu"], c.nodes * 2000);
    EXPECT_EQ(e["metrics"]["memory"], c.nodes * 8 * kGi);
    EXPECT_EQ(e["metrics"]["storage"], c.nodes * c.storage);
    for (const char* k : {"cpu", "memory", "storage"}) sum[k] = sum[k].get<int64_t>() + e["metrics"][k].get<int64_t>();
  }
  EXPECT_EQ(record["status"]["data"][0]["metricsSum"], sum);
}

// Deleting a tenant's BXR instances while the operator's cache sees the
// BXR's archives late: each cluster goes, each archive reaches an
// MVArchivedCluster of the tenant (which keeps it in step), the
// DatabaseConfig the archive uses is re-owned by it and the instance's other
// one goes; nothing of the deletions is an error line.
TEST_F(ProviderE2E, DeletedInstancesHandTheirArchivesOverWhileTheCacheLags) {
  ASSERT_TRUE(Infrastructure());
  std::string org, owner;
  tzl_->With([&](tzl::State& s) {
    org = s.AddOrg("initech");
    owner = s.AddUser("initech", "ida", "unused");
  });
  const std::string ns = Namespace(org);
  struct Case {
    const char* name;
    const char* type;
    const char* kind;
    const char* archive_kind;
    const char* version;
  };
  const std::vector<Case> cases = {
      {"gone-pg", "BXR Postgres", "PostgresCluster", "ArchivedPostgresCluster", "15.2+zorvane.1.0"},
      {"gone-mysql", "BXR MySQL", "MySQLCluster", "ArchivedMySQLCluster", "8.0.36+zorvane.1.0"},
  };
  std::map<std::string, std::string> ids;
  for (const Case& c : cases) {
    const std::string config = std::string(c.name) + "-tuning";
    json content = {
        {"apiVersion", kPellix},
        {"kind", "MVInstance"},
        {"metadata",
         {{"name", c.name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}, {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
        {"spec",
         {{"solutionType", c.type},
          {"resource",
           {{"apiVersion", kDatabasesAPI},
            {"kind", c.kind},
            {"metadata", {{"name", c.name}}},
            {"spec", {{"version", c.version}, {"storageSpace", "10Gi"}, {"databaseConfig", {{"name", config}}}}}}},
          {"additionalResources", json::array({{{"apiVersion", kDatabasesAPI},
                                                {"kind", "DatabaseConfig"},
                                                {"metadata", {{"name", config}}},
                                                {"spec", {{"params", {{"max_connections", "90"}}}}}},
                                               {{"apiVersion", kDatabasesAPI},
                                                {"kind", "DatabaseConfig"},
                                                {"metadata", {{"name", std::string(c.name) + "-extra"}}},
                                                {"spec", {{"params", {{"max_connections", "60"}}}}}}})}}}};
    ids[c.name] = AddEntity(kInstanceType, std::move(content), org);
    tzl_->With([&](tzl::State& s) { s.entities.at(ids[c.name]).owner_id = owner; });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Eventually(
        [&] {
          auto found = Entities("mvInstance", c.name);
          return found.size() == 1 && HasCondition(found[0], "ReconcileSucceeded", "reason", "UpToDate");
        },
        60s));
    ASSERT_TRUE(Get(kDatabasesAPI, "DatabaseConfig", ns, std::string(c.name) + "-tuning").is_object());
    ASSERT_TRUE(Get(kDatabasesAPI, "DatabaseConfig", ns, std::string(c.name) + "-extra").is_object());
  }
  const size_t logged_before = proc::LogEntries(cluster_->operator_log()).size();
  for (const Case& c : cases) {
    tzl_->With([&](tzl::State& s) {
      auto& e = s.entities.at(ids[c.name]);
      e.entity["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z";
      ++e.revision;
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Eventually([&] { return !Exists(ids[c.name]); }, 60s)) << "the instance entity stays";
    EXPECT_TRUE(AwaitGone(kDatabasesAPI, c.kind, ns, c.name, 60s));
    const std::string record = RecordInStep(c.name);
    ASSERT_FALSE(record.empty()) << "no MVArchivedCluster in step with the archive";
    const json content = tzl_->With([&](tzl::State& s) { return s.entities.at(record).entity; });
    EXPECT_EQ(Annotation(content, "tzl-mv-meta/mvinstance-id"), ids[c.name]);
    const json archive = Get(kDatabasesAPI, c.archive_kind, ns, c.name);
    EXPECT_NE(Text(archive, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(record), std::string::npos);
    const json config = Get(kDatabasesAPI, "DatabaseConfig", ns, std::string(c.name) + "-tuning");
    ASSERT_TRUE(config.is_object()) << "the archive's DatabaseConfig stays";
    EXPECT_NE(Text(config, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(record), std::string::npos)
        << config.dump();
    EXPECT_TRUE(AwaitGone(kDatabasesAPI, "DatabaseConfig", ns, std::string(c.name) + "-extra", 60s))
        << "a DatabaseConfig the archive does not name stays";
    // Of the namespace's DatabaseConfigs, the archive's alone is left, and
    // none names the deleted instance.
    auto listed = cluster_->List(kDatabasesAPI, "DatabaseConfig", ns);
    ASSERT_TRUE(listed) << listed.error().Message();
    const json configs = *listed;
    int reowned = 0;
    for (const json& item : *listed) {
      const std::string refs = Text(item, {"metadata", "annotations", "tzl-mv-meta/owner-references"});
      EXPECT_EQ(refs.find(ids[c.name]), std::string::npos) << item.dump();
      if (refs.find(record) != std::string::npos) ++reowned;
    }
    EXPECT_EQ(reowned, 1) << configs.dump();
  }
  // The deletions, the hand-overs and the archived clusters' first passes
  // wrote no error line.
  const std::vector<json> entries = proc::LogEntries(cluster_->operator_log());
  for (size_t i = logged_before; i < entries.size(); ++i) {
    if (entries[i].value("level", "") != "error") continue;
    const std::string line = entries[i].dump();
    for (const Case& c : cases) EXPECT_EQ(line.find(c.name), std::string::npos) << line;
  }
}

// A deletion waiting for the BXR's record of the archived cluster (the
// cluster's annotation holds the BXR's record back 25 s): the instance's
// entity says since when (the archive's creation) and that it is not ready;
// past the wait's bound (2 s in this suite) the wait is one error line. The
// tenant who removes the deletion timestamp from the entity meanwhile gets
// no new, empty cluster: the deletion goes on, and once the archive is
// recorded it reaches an MVArchivedCluster with its DatabaseConfig and the
// instance's entity goes.
TEST_F(ProviderE2E, ADeletionWaitingForTheArchiveSaysSinceWhenAndGoesOnToItsEnd) {
  ASSERT_TRUE(Infrastructure());
  std::string org, owner;
  tzl_->With([&](tzl::State& s) {
    org = s.AddOrg("hooli");
    owner = s.AddUser("hooli", "gavin", "unused");
  });
  const std::string ns = Namespace(org);
  const std::string config = "held-pg-tuning";
  json content = {
      {"apiVersion", kPellix},
      {"kind", "MVInstance"},
      {"metadata",
       {{"name", "held-pg"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}, {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
      {"spec",
       {{"solutionType", "BXR Postgres"},
        {"resource",
         {{"apiVersion", kDatabasesAPI},
          {"kind", "PostgresCluster"},
          {"metadata", {{"name", "held-pg"}, {"annotations", {{"engines.testing.local/archive-record-delay", "25s"}}}}},
          {"spec", {{"version", "15.2+zorvane.1.0"}, {"storageSpace", "10Gi"}, {"databaseConfig", {{"name", config}}}}}}},
        {"additionalResources", json::array({{{"apiVersion", kDatabasesAPI},
                                              {"kind", "DatabaseConfig"},
                                              {"metadata", {{"name", config}}},
                                              {"spec", {{"params", {{"max_connections", "90"}}}}}}})}}}};
  const std::string id = AddEntity(kInstanceType, std::move(content), org);
  tzl_->With([&](tzl::State& s) { s.entities.at(id).owner_id = owner; });
  auto entity = [&] { return tzl_->With([&](tzl::State& s) { return s.entities.at(id).entity; }); };
  ASSERT_TRUE(Eventually([&] { return Exists(id) && HasCondition(entity(), "ReconcileSucceeded", "reason", "UpToDate"); },
                         60s));
  const size_t logged_before = proc::LogEntries(cluster_->operator_log()).size();
  tzl_->With([&](tzl::State& s) {
    auto& e = s.entities.at(id);
    e.entity["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z";
    ++e.revision;
  });

  const std::string nn = ns + "/held-pg";
  const std::string waiting = "waiting for archived cluster " + nn + " to record the cluster spec since ";
  json shown;
  ASSERT_TRUE(Eventually(
      [&] {
        shown = entity();
        return HasCondition(shown, "ReconcileSucceeded", "reason", "WaitingForArchive") &&
               HasCondition(shown, "Ready", "reason", "Deleting");
      },
      60s))
      << shown.dump();
  const json archive = Get(kDatabasesAPI, "ArchivedPostgresCluster", ns, "held-pg");
  ASSERT_TRUE(archive.is_object());
  EXPECT_TRUE(HasCondition(shown, "ReconcileSucceeded", "message",
                           waiting + Text(archive, {"metadata", "creationTimestamp"})))
      << shown.dump();
  EXPECT_TRUE(HasCondition(shown, "Ready", "status", "False")) << shown.dump();
  EXPECT_TRUE(Get(kDatabasesAPI, "PostgresCluster", ns, "held-pg").is_null());

  // Past the bound, one error line while it still waits; then the tenant
  // takes the deletion back in the content.
  auto overdue = [&] {
    size_t n = 0;
    const std::vector<json> entries = proc::LogEntries(cluster_->operator_log());
    for (size_t i = logged_before; i < entries.size(); ++i) {
      n += entries[i].value("msg", "") == "The archived cluster's record is overdue" &&
           entries[i].value("request", "") == nn && entries[i].value("level", "") == "error";
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return overdue() == 1; }, 60s));
  tzl_->With([&](tzl::State& s) {
    auto& e = s.entities.at(id);
    e.entity["metadata"].erase("deletionTimestamp");
    ++e.revision;
  });

  EXPECT_TRUE(Eventually([&] { return !Exists(id); }, 90s)) << "the instance entity stays";
  EXPECT_TRUE(Get(kDatabasesAPI, "PostgresCluster", ns, "held-pg").is_null()) << "the cluster came back";
  EXPECT_EQ(overdue(), 1u);
  const std::string record = RecordInStep("held-pg");
  ASSERT_FALSE(record.empty()) << "no MVArchivedCluster in step with the archive";
  const json kept = Get(kDatabasesAPI, "DatabaseConfig", ns, config);
  ASSERT_TRUE(kept.is_object()) << "the archive's DatabaseConfig stays";
  EXPECT_NE(Text(kept, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(record), std::string::npos);
  // Nothing of the instance was applied again from its first deletion pass
  // on (a pass before may still apply, from a cache catching up); the
  // overdue line, a known state, carries no stack trace.
  const std::vector<json> entries = proc::LogEntries(cluster_->operator_log());
  bool deleting = false;
  for (size_t i = logged_before; i < entries.size(); ++i) {
    const std::string msg = entries[i].value("msg", "");
    if (msg == "The archived cluster's record is overdue") {
      EXPECT_FALSE(entries[i].contains("stacktrace")) << entries[i].dump();
    }
    if (entries[i].value("request", "") != nn) continue;
    deleting = deleting || msg == "Deleted main resource" || msg == "main resource still exists when deleting";
    EXPECT_FALSE(deleting && msg == "Applied resource") << entries[i].dump();
  }
  EXPECT_TRUE(deleting);
}

// Nothing along the road failed but writes that met a newer entity and the
// cluster types' version look-ups before the consumption operator served
// BexarHubVersion (both retried by the controller's queue), the cluster
// status's missing ingress (this cluster has none) and the archive wait past
// its bound that a test above holds on purpose; the BXR's password never
// reached the log.
TEST_F(ProviderE2E, TheLogHoldsNoErrorAndNoSecret) {
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    if (e.value("level", "") != "error") continue;
    const std::string error = e.value("error", "");
    const bool conflict = error.find("The entity might have been modified") != std::string::npos;
    const bool not_served_yet = error.find("no matches for kind \"BexarHubVersion\"") != std::string::npos;
    const bool no_ingress = e.value("msg", "") == "Failed to get ingress service of envoy";
    // The instance whose cluster someone else made is retried on purpose;
    // an archived cluster's hand-over is no conflict.
    const bool owner_conflict = error == "resource owner conflict" && e.value("logger", "") == "controller.mvinstance";
    // Metering cannot size the clusters that name no VM class.
    const bool unsized = e.value("msg", "") == "Failed to get requested cpu/memory/storage from bxr instance";
    // The archive whose record the BXR holds back past the wait's bound.
    const bool overdue = e.value("msg", "") == "The archived cluster's record is overdue" &&
                         e.value("request", "").ends_with("/held-pg");
    EXPECT_TRUE(conflict || not_served_yet || no_ingress || owner_conflict || unsized || overdue) << e.dump();
  }
  EXPECT_EQ(proc::ReadFile(cluster_->operator_log()).find("gateway-pass-5d1e"), std::string::npos);
}

// Two owners of one organisation meet at the metrics target's fixed names,
// each posting through the platform's REST API. Alice's request made the
// MetricsTarget and its Secret, which record it as their controller: bob's
// namesake, claiming the earlier creation, is marked and takes nothing,
// also across a restart of the operator. In another organisation a
// MetricsTarget left from before records were kept names its first owner
// (tony): pepper's request is refused, naming it, logged once however
// often it comes back, and nothing is written.
TEST_F(ProviderE2E, AnotherOwnersMetricsTargetTakesNothingOfTheOrganisations) {
  ASSERT_TRUE(Infrastructure());
  std::string umbrella, stark, tony;
  tzl_->With([&](tzl::State& s) {
    umbrella = s.AddOrg("umbrella");
    s.AddUser("umbrella", "alice", "alice-pass-3c1f");
    s.AddUser("umbrella", "bob", "bob-pass-9e27");
    stark = s.AddOrg("stark");
    tony = s.AddUser("stark", "tony", "unused");
    s.AddUser("stark", "pepper", "pepper-pass-51ad");
  });
  const auto target = [](const std::string& endpoint, const std::string& password, const std::string& created) {
    return json{{"apiVersion", kPellix},
                {"kind", "MVMetricsTarget"},
                {"metadata",
                 {{"name", "metrics-namespace"},
                  {"creationTimestamp", created},
                  // Its password comes back masked from lists: the operator reads it in full.
                  {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}, {"tzl-mv-meta/secure", ""}}}}},
                {"spec",
                 {{"endpoint", endpoint},
                  {"type", "QMXOps"},
                  {"credentials", {{"username", "writer"}, {"password", password}}}}}};
  };
  const auto reconciled = [](const json& c, const std::string& status, const std::string& reason) {
    return HasCondition(c, "MVReconcileSucceeded", "status", status) &&
           HasCondition(c, "MVReconcileSucceeded", "reason", reason);
  };
  constexpr const char* kObservabilityAPI = "observability.bexarhubs.zorvane.com/v1alpha1";

  auto alice = TenantUser::Login(tzl_->URL(), "alice@umbrella", "alice-pass-3c1f");
  ASSERT_TRUE(alice) << alice.error().Message();
  auto bob = TenantUser::Login(tzl_->URL(), "bob@umbrella", "bob-pass-9e27");
  ASSERT_TRUE(bob) << bob.error().Message();
  const std::string ns = meta::OrgNamespace(umbrella);
  auto hers = (*alice)->Create("urn:pellix:type:zorvane:mvMetricsTarget:0.1.0",
                               target("https://alice.test", "alices", "2026-03-01T00:00:00Z"));
  ASSERT_TRUE(hers) << hers.error().Message();
  json content;
  ASSERT_TRUE(Eventually([&] { return reconciled(content = (*alice)->Content(*hers).value_or(json()), "True", "UpToDate"); },
                         60s))
      << content.dump();
  json mt = Get(kObservabilityAPI, "MetricsTarget", ns, "metrics-namespace");
  ASSERT_TRUE(mt.is_object());
  EXPECT_NE(Text(mt, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(*hers), std::string::npos)
      << mt.dump();
  EXPECT_NE(Text(Get("v1", "Secret", ns, "metrics-namespace-cred"), {"metadata", "annotations",
                                                                       "tzl-mv-meta/owner-references"})
                .find(*hers),
            std::string::npos);

  auto his = (*bob)->Create("urn:pellix:type:zorvane:mvMetricsTarget:0.1.0",
                            target("https://bob.test", "bobs", "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(his) << his.error().Message();
  ASSERT_TRUE(Eventually(
      [&] { return Annotation((*bob)->Content(*his).value_or(json()), "tzl-mv-meta/conflict") == "true"; }, 60s))
      << "bob's namesake is not marked";
  mt = Get(kObservabilityAPI, "MetricsTarget", ns, "metrics-namespace");
  EXPECT_EQ(Text(mt, {"spec", "endpoint"}), "https://alice.test");
  EXPECT_NE(Text(mt, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(*hers), std::string::npos);
  EXPECT_EQ(Base64Text(Get("v1", "Secret", ns, "metrics-namespace-cred")["data"]["password"]), "alices");
  content = (*alice)->Content(*hers).value_or(json());
  EXPECT_EQ(Annotation(content, "tzl-mv-meta/conflict"), "");
  EXPECT_TRUE(reconciled(content, "True", "UpToDate")) << content.dump();

  // A restart remembers nothing of who held the name: the MetricsTarget's
  // record decides, and alice's request, not bob's, is the one reconciled.
  ::kill(cluster_->operator_pid(), SIGTERM);
  ASSERT_EQ(cluster_->WaitOperator(30s), 0);
  auto started = cluster_->StartOperator();
  ASSERT_TRUE(started) << started.error().Message();
  const std::string request = ns + "/metrics-namespace";
  ASSERT_TRUE(Eventually([&] { return LogCount("Finished reconciling", {{"request", request}}) >= 1; }, 60s));
  mt = Get(kObservabilityAPI, "MetricsTarget", ns, "metrics-namespace");
  EXPECT_EQ(Text(mt, {"spec", "endpoint"}), "https://alice.test");
  EXPECT_EQ(Base64Text(Get("v1", "Secret", ns, "metrics-namespace-cred")["data"]["password"]), "alices");
  EXPECT_EQ(Annotation((*alice)->Content(*hers).value_or(json()), "tzl-mv-meta/conflict"), "");
  EXPECT_EQ(Annotation((*bob)->Content(*his).value_or(json()), "tzl-mv-meta/conflict"), "true");

  // Stark: the MetricsTarget a request of tony's made before records were
  // kept.
  const std::string stark_ns = meta::OrgNamespace(stark);
  Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + stark_ns + "}\n---\napiVersion: " + kObservabilityAPI +
        "\nkind: MetricsTarget\nmetadata:\n  name: metrics-namespace\n  namespace: " + stark_ns +
        "\n  labels: {app.kubernetes.io/created-by: tzl-mv}\n  annotations: {tzl-mv-meta/entity-owner-id: \"" + tony +
        "\", tzl-mv-meta/org-id: \"" + stark + "\"}\nspec: {type: QMXOps, endpoint: \"https://tony.test\"}\n");
  auto pepper = TenantUser::Login(tzl_->URL(), "pepper@stark", "pepper-pass-51ad");
  ASSERT_TRUE(pepper) << pepper.error().Message();
  auto peppers = (*pepper)->Create("urn:pellix:type:zorvane:mvMetricsTarget:0.1.0",
                                   target("https://pepper.test", "peppers", "2026-03-02T00:00:00Z"));
  ASSERT_TRUE(peppers) << peppers.error().Message();
  ASSERT_TRUE(Eventually(
      [&] { return reconciled(content = (*pepper)->Content(*peppers).value_or(json()), "False", "ResourceError"); }, 60s))
      << content.dump();
  EXPECT_TRUE(HasCondition(content, "MVReconcileSucceeded", "message",
                           "MetricsTarget/" + stark_ns + "/metrics-namespace is already associated with a different object"))
      << content.dump();
  const std::string refused = stark_ns + "/metrics-namespace";
  const size_t passes = LogCount("Finished reconciling", {{"request", refused}});
  for (int n = 1; n <= 2; ++n) {
    // Her read shows the password masked: she enters it again, as a mask
    // written back would replace it.
    auto edited = (*pepper)->Edit(*peppers, [&](json& c) {
      c["metadata"]["labels"]["touched"] = std::to_string(n);
      c["spec"]["credentials"]["password"] = "peppers";
    });
    ASSERT_TRUE(edited) << edited.error().Message();
    ASSERT_TRUE(Eventually([&] { return LogCount("Finished reconciling", {{"request", refused}}) >= passes + n; }, 30s));
  }
  EXPECT_EQ(LogCount("Refused an object another MVMetricsTarget controls", {{"request", refused}}), 1u);
  mt = Get(kObservabilityAPI, "MetricsTarget", stark_ns, "metrics-namespace");
  EXPECT_EQ(Text(mt, {"spec", "endpoint"}), "https://tony.test");
  EXPECT_EQ(Text(mt, {"metadata", "annotations", "tzl-mv-meta/owner-references"}), "");
  EXPECT_TRUE(Get("v1", "Secret", stark_ns, "metrics-namespace-cred").is_null()) << "nothing written for pepper";
}

// A tenant of an organisation posts "bxr-config" through the platform's
// REST API, claiming the earlier creation and flags of his own: when the
// provider shares a tenant log location (its mirror labelled for logs)
// with the organisation, the
// operator marks its own configuration beside his, and withdrawing the
// location clears it there; his entity is never written.
TEST_F(ProviderE2E, ATenantsNamesakeConfigurationTakesNoneOfTheOperatorsWrites) {
  ASSERT_TRUE(Infrastructure());
  std::string wayne;
  tzl_->With([&](tzl::State& s) {
    wayne = s.AddOrg("wayne");
    s.AddUser("wayne", "bruce", "bruce-pass-7b44");
  });
  auto bruce = TenantUser::Login(tzl_->URL(), "bruce@wayne", "bruce-pass-7b44");
  ASSERT_TRUE(bruce) << bruce.error().Message();
  auto his = (*bruce)->Create(kOrgConfigType,
                              {{"apiVersion", kPellix},
                               {"kind", "MVOrgConfig"},
                               {"metadata",
                                {{"name", "bxr-config"},
                                 {"creationTimestamp", "2020-01-01T00:00:00Z"},
                                 {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                               {"spec", {{"solutionType", "Bexar Hub"}}},
                               {"status", {{"databaseLogBundles", {{"locationAllocated", false}}}}}});
  ASSERT_TRUE(his) << his.error().Message();
  auto stored = (*bruce)->Content(*his);
  ASSERT_TRUE(stored) << stored.error().Message();
  const json written = *stored;

  // The operator's configuration of the organisation, the flag it holds;
  // null while there is none.
  const auto own_flag = [&] {
    return tzl_->With([&](tzl::State& s) {
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type.find(":mvOrgConfig:") == std::string::npos || e.name != "bxr-config" || e.org_id != wayne ||
            e.owner_id != provider_id_) {
          continue;
        }
        return e.entity.value(json::json_pointer("/status/databaseLogBundles/locationAllocated"), json());
      }
      return json();
    });
  };
  const auto share = [&](bool shared) {
    tzl_->With([&](tzl::State& s) {
      for (auto& [id, e] : s.entities) {
        if (e.entity_type.find(":mvStorageLocation:") == std::string::npos || e.name != "wayne-logs") continue;
        e.entity["metadata"]["labels"]["tzl-mv/location-usage"] = "dblogs";
        ++e.revision;
        std::erase_if(e.grants, [&](const tzl::GrantRecord& g) { return g.member_id == wayne; });
        if (shared) {
          e.grants.push_back({"urn:pellix:accessControl:" + s.NewUUID(), "MembershipAccessControlGrant",
                              "urn:pellix:accessLevel:ReadOnly", wayne});
        }
      }
    });
  };
  Apply("apiVersion: databases.bexarhubs.zorvane.com/v1alpha1\nkind: BackupLocation\nmetadata: {name: wayne-logs}\n"
        "spec: {endpoint: \"https://s3.local\", S3: {bucket: wayne-logs, region: eu}}\n");
  ASSERT_TRUE(Eventually([&] { return Entities("mvStorageLocation", "wayne-logs").size() == 1; }, 60s));
  share(true);
  json flag;
  EXPECT_TRUE(Eventually([&] { return (flag = own_flag()) == json(true); }, 60s)) << flag.dump();
  share(false);
  EXPECT_TRUE(Eventually([&] { return (flag = own_flag()) == json(false); }, 60s)) << flag.dump();
  EXPECT_EQ((*bruce)->Content(*his).value_or(json()), written) << "the operator wrote bruce's entity";
}

// Two tenants of one organisation post through the platform's REST API.
// Hank's BXR Postgres instance, with a DatabaseConfig it records, is being
// deleted: its cluster is gone and its deletion waits for the BXR's record
// of the archive (held back 30 s). Meanwhile the operator stops, bob posts
// an instance of the name claiming the earlier creation, and the operator
// starts again, with the name's record kept, or lost (an administrator's
// deletion, or an upgrade from a version without records: the
// DatabaseConfig, the one cluster object left, seeds it). Hank's entity
// holds its name: it is never deleted as a duplicate, its deletion flow
// runs to its end (the archive reaches an MVArchivedCluster, which the
// DatabaseConfig then records) and bob's gets no cluster meanwhile; then
// the name is free and bob's takes it. Before, the restart handed the name
// to bob's: hank's entity was deleted as a duplicate without its flow,
// bob's got a new cluster of the name, and the DatabaseConfig stayed
// recorded to the vanished entity.
TEST_F(ProviderE2E, AnInstanceWaitingForItsArchiveKeepsItsNameAcrossARestart) {
  ASSERT_TRUE(Infrastructure());
  struct Case {
    const char* name;
    const char* org;
    const char* instance;
    bool records_lost;
  };
  for (const Case& c : {Case{"the record kept", "globex", "kept-pg", false},
                        Case{"the records lost", "vandelay", "seeded-pg", true}}) {
    SCOPED_TRACE(c.name);
    std::string org;
    tzl_->With([&](tzl::State& s) {
      org = s.AddOrg(c.org);
      s.AddUser(c.org, "hank", "hank-pass-2b81");
      s.AddUser(c.org, "bob", "bob-pass-61c0");
    });
    const std::string ns = Namespace(org);
    auto hank = TenantUser::Login(tzl_->URL(), std::string("hank@") + c.org, "hank-pass-2b81");
    ASSERT_TRUE(hank) << hank.error().Message();
    auto bob = TenantUser::Login(tzl_->URL(), std::string("bob@") + c.org, "bob-pass-61c0");
    ASSERT_TRUE(bob) << bob.error().Message();
    const std::string name = c.instance;
    const std::string config = name + "-tuning";
    // Bob's tunes a DatabaseConfig of his own: hank's goes with its archive.
    const auto instance = [&](const std::string& created, const json& cluster_annotations, const std::string& tuning) {
      return json{
          {"apiVersion", kPellix},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"creationTimestamp", created}, {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
          {"spec",
           {{"solutionType", "BXR Postgres"},
            {"resource",
             {{"apiVersion", kDatabasesAPI},
              {"kind", "PostgresCluster"},
              {"metadata", {{"name", name}, {"annotations", cluster_annotations}}},
              {"spec", {{"version", "15.2+zorvane.1.0"}, {"storageSpace", "10Gi"}, {"databaseConfig", {{"name", tuning}}}}}}},
            {"additionalResources", json::array({{{"apiVersion", kDatabasesAPI},
                                                  {"kind", "DatabaseConfig"},
                                                  {"metadata", {{"name", tuning}}},
                                                  {"spec", {{"params", {{"max_connections", "90"}}}}}}})}}}};
    };
    auto his = (*hank)->Create(
        kInstanceType, instance("2026-01-01T00:00:00Z", {{"engines.testing.local/archive-record-delay", "30s"}}, config));
    ASSERT_TRUE(his) << his.error().Message();
    const auto content = [&](const std::string& id) { return tzl_->With([&](tzl::State& s) {
      auto it = s.entities.find(id);
      return it == s.entities.end() ? json() : it->second.entity;
    }); };
    ASSERT_TRUE(Eventually([&] { return HasCondition(content(*his), "ReconcileSucceeded", "reason", "UpToDate"); }, 60s))
        << content(*his).dump();
    ASSERT_NE(Text(Get(kDatabasesAPI, "DatabaseConfig", ns, config), {"metadata", "annotations", "tzl-mv-meta/owner-references"})
                  .find(*his),
              std::string::npos);
    ASSERT_TRUE((*hank)->MarkDeleted(*his).has_value());
    json shown;
    ASSERT_TRUE(Eventually(
        [&] { return HasCondition(shown = content(*his), "ReconcileSucceeded", "reason", "WaitingForArchive"); }, 60s))
        << shown.dump();
    ASSERT_TRUE(Get(kDatabasesAPI, "PostgresCluster", ns, name).is_null());

    ::kill(cluster_->operator_pid(), SIGTERM);
    ASSERT_EQ(cluster_->WaitOperator(30s), 0);
    if (c.records_lost) {
      auto maps = cluster_->List("v1", "ConfigMap", kSystem);
      ASSERT_TRUE(maps) << maps.error().Message();
      for (const json& m : *maps) {
        const json& md = m["metadata"];
        if (md.value("labels", json::object()).value("tzl-mv/holder-table", "") != "mvinstance") continue;
        ASSERT_TRUE(cluster_->Delete("v1", "ConfigMap", kSystem, md.value("name", "")));
      }
    }
    auto theirs = (*bob)->Create(kInstanceType, instance("2020-01-01T00:00:00Z", json::object(), "bobs-pg-tuning"));
    ASSERT_TRUE(theirs) << theirs.error().Message();
    auto started = cluster_->StartOperator();
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(Exists(*his)) << "the deletion ended before the restart";

    // Bob's is marked while hank's deletion runs, and gets no cluster.
    ASSERT_TRUE(Eventually([&] { return Annotation(content(*theirs), "tzl-mv-meta/conflict") == "true"; }, 60s))
        << content(*theirs).dump();
    EXPECT_TRUE(HasCondition(content(*theirs), "ReconcileSucceeded", "reason", "NameHeldByAnotherEntity"))
        << content(*theirs).dump();
    bool cluster_meanwhile = false;
    ASSERT_TRUE(Eventually(
        [&] {
          cluster_meanwhile = cluster_meanwhile || Get(kDatabasesAPI, "PostgresCluster", ns, name).is_object();
          return !Exists(*his);
        },
        90s))
        << "hank's deletion never ended: " << content(*his).dump();
    EXPECT_FALSE(cluster_meanwhile) << "bob's got a cluster while hank's deletion ran";
    EXPECT_EQ(LogCount("Deleting dup entity", {{"id", *his}}), 0u) << "hank's was deleted as a duplicate";
    const std::string record = RecordInStep(name);
    ASSERT_FALSE(record.empty()) << "no MVArchivedCluster in step with the archive";
    const json kept = Get(kDatabasesAPI, "DatabaseConfig", ns, config);
    ASSERT_TRUE(kept.is_object()) << "the archive's DatabaseConfig stays";
    const std::string refs = Text(kept, {"metadata", "annotations", "tzl-mv-meta/owner-references"});
    EXPECT_NE(refs.find(record), std::string::npos) << kept.dump();
    EXPECT_EQ(refs.find(*his), std::string::npos) << "recorded to the vanished entity: " << kept.dump();

    // The name is free: bob's takes it.
    json cluster;
    EXPECT_TRUE(Eventually(
        [&] {
          cluster = Get(kDatabasesAPI, "PostgresCluster", ns, name);
          return ControllerUID(cluster) == *theirs;
        },
        60s))
        << cluster.dump();
    EXPECT_TRUE(Eventually([&] { return Annotation(content(*theirs), "tzl-mv-meta/conflict").empty(); }, 30s))
        << content(*theirs).dump();
  }
}

}  // namespace
}  // namespace mv::testing::e2e
