// The operator binary in the provider role with the entity store: the BXR's
// kinds served from the start (its installation is not the subject here, so
// the infrastructure id is configured), the infrastructure syncer mirroring
// the BXR's policies and locations into the fake TZL platform, and the
// provider sharing those mirrors with tenant organisations. Sharing a
// mirror gives the organisation its namespace and the BXR's binding;
// withdrawing it deletes the binding, waiting while the BXR reports it in
// use; the organisations' "bxr-config" log-bundle flags follow. The tests
// run in order.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/context.h"
#include "e2e/provider_suite.h"
#include "e2e/suite.h"
#include "kube/unstructured.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kClusterID = "e2e-publishing";
constexpr const char* kInfraID = "infra-e2e";
constexpr const char* kInfraAPI = "infrastructure.bexarhubs.zorvane.com/v1alpha1";
constexpr const char* kDatabasesAPI = "databases.bexarhubs.zorvane.com/v1alpha1";

class PublishingE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      system_org_ = s.FindOrgByName("System")->id;
      acme_ = s.AddOrg("acme");
      globex_ = s.AddOrg("globex");
      s.AddUser("System", "provider", "unused");
      token = s.AddRefreshToken("System", "provider");
      AddRegisteredCluster(s, system_org_, kClusterID);
    });
    StartSuite("publishing_e2e", {"--bxr-kinds"}, {kSystem},
               ProviderEdits(kClusterID, tzl_->URL(), kInfraID,
                  {{"MVOrgConfig: 1m", "MVOrgConfig: 1s"},
                   {"MVInfrastructurePolicy: 5m", "MVInfrastructurePolicy: 1s"},
                   {"MVStorageLocation: 5m", "MVStorageLocation: 1s"}}),
               {"TZL_API_TOKEN=" + token, "MV_TEST_INFRA_SYNC_INTERVAL=1s", "MV_TEST_BINDING_IN_USE_REQUEUE=2s"});
    Apply(R"(
apiVersion: infrastructure.bexarhubs.zorvane.com/v1alpha1
kind: InfrastructurePolicy
metadata: {name: gold}
spec: {enabled: true, enableCrossClusterHA: false, vmClasses: []}
---
apiVersion: databases.bexarhubs.zorvane.com/v1alpha1
kind: BackupLocation
metadata: {name: default-provider-log-repo}
spec: {endpoint: "https://s3.local", S3: {bucket: logs, region: eu}}
---
apiVersion: databases.bexarhubs.zorvane.com/v1alpha1
kind: BackupLocation
metadata: {name: tenant-logs}
spec: {endpoint: "https://s3.local", S3: {bucket: tenant-logs, region: eu}}
---
apiVersion: databases.bexarhubs.zorvane.com/v1alpha1
kind: BackupLocation
metadata: {name: tenant-logs-2}
spec: {endpoint: "https://s3.local", S3: {bucket: tenant-logs-2, region: eu}}
)");
  }
  static void TearDownTestSuite() {
    StopSuite();
    delete tzl_;
  }

  // The id of the resolved mirror entity of `type_name` named `name`, once
  // the syncer has made it.
  static std::string MirrorID(const std::string& type_name, const std::string& name) {
    std::string id;
    Eventually(
        [&] {
          id = FindEntity(type_name, name, system_org_);
          return !id.empty();
        },
        60s);
    return id;
  }
  // The resolved entity of `type_name` named `name` in `org`; "" when none.
  static std::string FindEntity(const std::string& type_name, const std::string& name, const std::string& org) {
    return tzl_->With([&](tzl::State& s) {
      for (const auto& id : s.entity_order) {
        auto it = s.entities.find(id);
        if (it == s.entities.end()) continue;
        const auto& e = it->second;
        if (e.entity_type.find(":" + type_name + ":") != std::string::npos && e.name == name && e.org_id == org &&
            e.state == "RESOLVED") {
          return id;
        }
      }
      return std::string();
    });
  }
  // Shares the entity read-only with `org` (share) or withdraws it.
  static void Share(const std::string& id, const std::string& org, bool share) {
    tzl_->With([&](tzl::State& s) {
      auto& grants = s.entities.at(id).grants;
      std::erase_if(grants, [&](const tzl::GrantRecord& g) { return g.member_id == org; });
      if (share) {
        grants.push_back({"urn:pellix:accessControl:" + s.NewUUID(), "MembershipAccessControlGrant",
                          "urn:pellix:accessLevel:ReadOnly", org});
      }
    });
  }
  // Sets a label of the mirror entity, as the provider does through the
  // platform.
  static void Label(const std::string& id, const std::string& key, const std::string& value) {
    tzl_->With([&](tzl::State& s) {
      auto& e = s.entities.at(id);
      e.entity["metadata"]["labels"][key] = value;
      ++e.revision;
    });
  }
  // `status.databaseLogBundles` of the "bxr-config" entity of `org`; null
  // while there is none.
  static json Bundles(const std::string& org) {
    const std::string id = FindEntity("mvOrgConfig", "bxr-config", org);
    if (id.empty()) return json();
    return tzl_->With([&](tzl::State& s) {
      const json& c = s.entities.at(id).entity;
      return c.contains("status") && c["status"].contains("databaseLogBundles") ? c["status"]["databaseLogBundles"]
                                                                               : json();
    });
  }
  static bool AwaitBundles(const std::string& org, const json& want) {
    json last;
    const bool ok = Eventually(
        [&] {
          last = Bundles(org);
          return last == want;
        },
        30s);
    if (!ok) ADD_FAILURE() << org << ": " << last.dump() << " want " << want.dump();
    return ok;
  }
  static json Binding(const std::string& kind, const std::string& org, const std::string& name) {
    return Get(kind == "InfrastructurePolicyBinding" ? kInfraAPI : kDatabasesAPI, kind, meta::OrgNamespace(org), name);
  }

  // The policy "gold" shared with acme and globex and bound in both their
  // namespaces, made the first time a test asks; its mirror's id ("" when it
  // never got there).
  static std::string Gold() {
    if (!gold_.empty()) return gold_;
    const std::string gold = MirrorID("mvInfrastructurePolicy", "gold");
    EXPECT_FALSE(gold.empty());
    if (gold.empty()) return "";
    Share(gold, acme_, true);
    Share(gold, globex_, true);
    for (const std::string& org : {acme_, globex_}) {
      if (!Await(kInfraAPI, "InfrastructurePolicyBinding", meta::OrgNamespace(org), "gold",
                 [](const json&) { return true; }, 60s)
               .is_object()) {
        ADD_FAILURE() << "gold is not bound for " << org;
        return "";
      }
    }
    gold_ = gold;
    return gold_;
  }
  // The system configuration, which a published policy makes, there on the
  // platform.
  static void SystemConfig() {
    if (FindEntity("mvOrgConfig", "bxr-config", system_org_).empty()) Gold();
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline std::string system_org_, acme_, globex_;
  static inline std::string gold_;
};

// Sharing a policy gives each organisation its namespace and the binding,
// and shares the system configuration with it.
TEST_F(PublishingE2E, SharingAPolicyBindsItInEachOrganisationsNamespace) {
  ASSERT_FALSE(Gold().empty());
  for (const std::string& org : {acme_, globex_}) {
    const json binding = Await(kInfraAPI, "InfrastructurePolicyBinding", meta::OrgNamespace(org), "gold",
                               [](const json&) { return true; }, 60s);
    ASSERT_TRUE(binding.is_object()) << org;
    EXPECT_EQ(binding["metadata"]["labels"]["app.kubernetes.io/created-by"], "tzl-mv");
    const json ns = Get("v1", "Namespace", "", meta::OrgNamespace(org));
    EXPECT_EQ(ns["metadata"]["annotations"]["tzl-mv-meta/org-id"], org);
    EXPECT_EQ(ns["metadata"]["labels"]["app.kubernetes.io/created-by"], "tzl-mv");
  }
  // The system configuration, shared read-only with both, says the
  // provider's log location does not serve log bundles.
  EXPECT_TRUE(AwaitBundles(system_org_, {{"globalLocationEnabled", false}}));
  // Each organisation holds one read-only grant: none missing, none twice.
  const std::string system = FindEntity("mvOrgConfig", "bxr-config", system_org_);
  const std::map<std::string, int> once = {{acme_, 1}, {globex_, 1}};
  std::map<std::string, int> shared;
  EXPECT_TRUE(Eventually(
      [&] {
        shared = tzl_->With([&](tzl::State& s) {
          std::map<std::string, int> per_org;
          for (const auto& g : s.entities.at(system).grants) {
            if (g.access_level_id == "urn:pellix:accessLevel:ReadOnly") ++per_org[g.member_id];
          }
          return per_org;
        });
        return shared == once;
      },
      30s))
      << ::testing::PrintToString(shared);
}

// Withdrawn while a database cluster of the organisation uses it, the
// binding stays until the cluster is gone, and then goes without any
// further change of the policy.
TEST_F(PublishingE2E, AWithdrawnPolicyInUseIsUnboundOnceFree) {
  const std::string gold = Gold();
  ASSERT_FALSE(gold.empty());
  // Withdrawn from acme, the policy is no longer what Gold() made.
  gold_.clear();
  const std::string ns = meta::OrgNamespace(acme_);
  Apply("apiVersion: databases.bexarhubs.zorvane.com/v1alpha1\nkind: MySQLCluster\nmetadata: {name: orders, namespace: " +
        ns + "}\nspec: {version: 8.0.36+zorvane.1.0, infrastructurePolicy: {name: gold}}\n");
  // The BXR sees the cluster: a dry-run delete of the binding is refused.
  ASSERT_TRUE(Eventually(
      [&] {
        kube::Unstructured binding({"infrastructure.bexarhubs.zorvane.com", "v1alpha1", "InfrastructurePolicyBinding"});
        binding.GetMetadata().namespace_ = ns;
        binding.GetMetadata().name = "gold";
        auto r = cluster_->client().Delete(Context::Background(), binding, {.dry_run = true});
        return !r.has_value() && r.error().Message().find("cannot be deleted, as it is being used") != std::string::npos;
      },
      30s));

  const size_t passes = LogCount("Published orgs", {{"request", "gold"}, {"count", 1}});
  Share(gold, acme_, false);
  ASSERT_TRUE(Eventually([&] { return LogCount("Published orgs", {{"request", "gold"}, {"count", 1}}) > passes; }, 30s));
  // Passes of the waiting requeue come and go; the binding stays.
  ASSERT_TRUE(Eventually([&] { return LogCount("Published orgs", {{"request", "gold"}, {"count", 1}}) > passes + 2; }, 30s));
  EXPECT_TRUE(Binding("InfrastructurePolicyBinding", acme_, "gold").is_object());

  auto r = cluster_->Delete(kDatabasesAPI, "MySQLCluster", ns, "orders");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(AwaitGone(kInfraAPI, "InfrastructurePolicyBinding", ns, "gold", 30s));
  EXPECT_TRUE(Binding("InfrastructurePolicyBinding", globex_, "gold").is_object());
  // The line follows the deletion the test has seen.
  EXPECT_TRUE(Eventually(
      [&] { return LogCount("Deleted InfrastructurePolicyBinding", {{"name", "gold"}, {"namespace", ns}}) >= 1; }, 30s));
}

// A tenant log location marks each organisation it is shared with; taking
// one of two such locations from an organisation leaves the mark, taking
// the last one clears it.
TEST_F(PublishingE2E, TenantLogLocationsMarkTheirOrganisations) {
  const std::string logs = MirrorID("mvStorageLocation", "tenant-logs");
  const std::string logs2 = MirrorID("mvStorageLocation", "tenant-logs-2");
  ASSERT_FALSE(logs.empty());
  ASSERT_FALSE(logs2.empty());
  Label(logs, "tzl-mv/location-usage", "dblogs");
  Label(logs2, "tzl-mv/location-usage", "dblogs");
  Share(logs, acme_, true);
  Share(logs, globex_, true);
  Share(logs2, acme_, true);
  const json yes = {{"locationAllocated", true}};
  const json no = {{"locationAllocated", false}};
  // Each location passes on its own: acme's mark may come from tenant-logs-2
  // before tenant-logs has bound it.
  for (const std::string& org : {acme_, globex_}) {
    EXPECT_TRUE(AwaitBundles(org, yes));
    EXPECT_TRUE(Eventually([&] { return Binding("BackupLocationBinding", org, "tenant-logs").is_object(); }, 30s)) << org;
  }
  ASSERT_TRUE(Eventually([&] { return Binding("BackupLocationBinding", acme_, "tenant-logs-2").is_object(); }, 30s));

  Share(logs, acme_, false);
  ASSERT_TRUE(AwaitGone(kDatabasesAPI, "BackupLocationBinding", meta::OrgNamespace(acme_), "tenant-logs", 30s));
  EXPECT_EQ(Bundles(acme_), yes) << "tenant-logs-2 is still acme's";
  EXPECT_EQ(Bundles(globex_), yes);

  Share(logs2, acme_, false);
  ASSERT_TRUE(AwaitGone(kDatabasesAPI, "BackupLocationBinding", meta::OrgNamespace(acme_), "tenant-logs-2", 30s));
  EXPECT_TRUE(AwaitBundles(acme_, no));
  EXPECT_EQ(Bundles(globex_), yes);
}

// The system configuration's globalLocationEnabled follows the label of the
// provider's log location.
TEST_F(PublishingE2E, TheGlobalLogFlagFollowsTheProvidersLogLocation) {
  SystemConfig();
  const std::string repo = MirrorID("mvStorageLocation", "default-provider-log-repo");
  ASSERT_FALSE(repo.empty());
  for (const auto& [usage, enabled] : {std::pair{"dblogs", true}, std::pair{"backups", false}}) {
    SCOPED_TRACE(usage);
    Label(repo, "tzl-mv/location-usage", usage);
    EXPECT_TRUE(AwaitBundles(system_org_, {{"globalLocationEnabled", enabled}}));
  }
}

}  // namespace
}  // namespace mv::testing::e2e
