// The stale-entity clean-up against the fake TZL platform.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "infra/infrastructure.h"
#include "infra/test_support.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "rdetest/platform.h"

namespace mv::infra {
namespace {

constexpr const char* kPolicyType = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1";
constexpr const char* kLocationType = "urn:pellix:type:zorvane:mvStorageLocation:0.1.1";
constexpr const char* kOrgConfigType = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
constexpr const char* kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";

class CleanupTest : public TrackerTest {
 protected:
  // A tracker of `id` (fixed), or without one (the BXR not installed).
  std::unique_ptr<Infrastructure> Tracker(const std::string& id) {
    auto t = Infrastructure::New(ctx_, {.infra_id = id, .system_namespace = kSystemNamespace, .cluster_id = kClusterID},
                                 *client_);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // An entity of `type` named `name` whose metadata is `md` plus the name.
  std::string Add(const std::string& type, const std::string& kind, const std::string& name, json md,
                  json spec = json::object()) {
    md["name"] = name;
    return platform_.AddResolved(type, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                        {"kind", kind},
                                        {"metadata", std::move(md)},
                                        {"spec", std::move(spec)}});
  }
  bool Exists(const std::string& id) { return !platform_.Content(id).is_null(); }

  rdetest::Platform platform_;
};

TEST_F(CleanupTest, OnlyThisClustersEntitiesOfAnotherInstallationGo) {
  struct Case {
    std::string name;
    json metadata;
    bool stays;
  };
  const Case cases[] = {
      {"current", {{"annotations", {{"tzl-mv-meta/infra-id", "infra-1"}, {"tzl-mv-meta/cluster-id", kClusterID}}}}, true},
      {"old", {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}, {"tzl-mv-meta/cluster-id", kClusterID}}}}, false},
      // Another provider cluster's mirror on the same platform.
      {"other-cluster", {{"annotations", {{"tzl-mv-meta/infra-id", "infra-7"}, {"tzl-mv-meta/cluster-id", "cluster-b"}}}},
       true},
      // Without an infrastructure id: the tenant role's, or never stamped.
      {"no-infra-id", {{"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}}}}, true},
      {"other-annotations", {{"annotations", {{"team", "blue"}}}}, true},
      {"no-annotations", json::object(), true},
      // An id but no cluster: nobody can tell it is this cluster's.
      {"unclaimed", {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}}}}, true},
  };
  struct Kind {
    const char* type;
    const char* kind;
    std::string found;
  };
  const Kind kinds[] = {{kPolicyType, "MVInfrastructurePolicy", "mvinfrapolicy"},
                        {kLocationType, "MVStorageLocation", "mvStorageLocation"},
                        {kOrgConfigType, "MVOrgConfig", "mvOrgConfig"}};
  std::map<std::string, std::pair<std::string, bool>> ids;
  for (const auto& k : kinds) {
    for (const auto& c : cases) ids[Add(k.type, k.kind, c.name, c.metadata)] = {std::string(k.kind) + "/" + c.name, c.stays};
  }
  auto infra = Tracker("infra-1");
  ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  for (const auto& [id, what] : ids) EXPECT_EQ(Exists(id), what.second) << what.first;
  for (const auto& k : kinds) {
    EXPECT_EQ(capture_->Count("Found stale " + k.found + " RDE"), 1) << k.found;
    EXPECT_EQ(capture_->Count("Deleted stale " + k.found + " RDE"), 1) << k.found;
  }
}

TEST_F(CleanupTest, NothingIsListedWithoutAnID) {
  const std::string old = Add(kPolicyType, "MVInfrastructurePolicy", "old",
                              {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}, {"tzl-mv-meta/cluster-id", kClusterID}}}});
  auto infra = Tracker("");
  platform_.fake().ClearRequests();
  ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_TRUE(Exists(old));
  EXPECT_EQ(platform_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/types/"), 0u);
}

TEST_F(CleanupTest, DatabaseProvisioningsGoWithTheirClustersBXR) {
  const auto provisioning = [&](const std::string& name, const std::string& type, std::optional<std::string> cluster) {
    json md = json::object();
    if (cluster) md["annotations"] = {{"tzl-mv-meta/cluster-id", *cluster}};
    md["namespace"] = kSystemNamespace;
    return Add(kProvisioningType, "MVProvisioning", name, md, {{"solutionType", type}, {"version", "9.0.1"}});
  };
  const std::string hub_a = provisioning("tzl-mv-bexar-hub", "Bexar Hub", "cluster-a");
  const std::string pg_a = provisioning("tzl-mv-bxr-postgres", "BXR Postgres", "cluster-a");
  const std::string my_b = provisioning("tzl-mv-bxr-mysql", "BXR MySQL", "cluster-b");
  const std::string hub_none = provisioning("tzl-mv-bexar-hub", "Bexar Hub", std::nullopt);
  const std::string my_none = provisioning("tzl-mv-bxr-mysql", "BXR MySQL", std::nullopt);
  const std::string mysql_a = provisioning("tzl-mv-mysql", "MySQL", "cluster-c");

  auto infra = Tracker("infra-1");
  auto r = infra->cleanupStaleRDEs(ctx_, platform_.entities());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(Exists(pg_a));
  EXPECT_FALSE(Exists(my_b));   // cluster-b has no "Bexar Hub" provisioning
  EXPECT_TRUE(Exists(my_none));  // a "Bexar Hub" provisioning lacks a cluster id too
  EXPECT_TRUE(Exists(mysql_a));  // not a BXR type

  // Once its cluster's "Bexar Hub" provisioning is gone, the next pass
  // deletes it.
  ASSERT_TRUE(platform_.entities().DeleteDefinedEntity(ctx_, hub_a));
  ASSERT_TRUE(platform_.entities().DeleteDefinedEntity(ctx_, hub_none));
  ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_FALSE(Exists(pg_a));
  EXPECT_FALSE(Exists(my_none));
  EXPECT_EQ(capture_->Count("Deleted stale mvProvisioning RDE"), 3);
}

// A failed list ends the step before the later kinds; a failed deletion
// does not stop the later deletions.
TEST_F(CleanupTest, FailuresStopAtAListNotAtADeletion) {
  const json old = {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}, {"tzl-mv-meta/cluster-id", kClusterID}}}};
  const std::string p1 = Add(kPolicyType, "MVInfrastructurePolicy", "p1", old);
  const std::string p2 = Add(kPolicyType, "MVInfrastructurePolicy", "p2", old);
  const std::string org = Add(kOrgConfigType, "MVOrgConfig", "bxr-config", old);
  auto infra = Tracker("infra-1");

  platform_.fake().InjectFault(
      testing::tzl::Fault::ServerError(500).On("GET", "/cloudapi/1.0.0/entities/types/zorvane/mvStorageLocation/"));
  platform_.fake().InjectFault(testing::tzl::Fault::ServerError(500).On("DELETE", "/cloudapi/1.0.0/entities/" + p1));
  auto r = infra->cleanupStaleRDEs(ctx_, platform_.entities());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to list mvStorageLocation entities: ")) << r.error().Message();
  ASSERT_NE(AsStatus(r.error()), nullptr);
  EXPECT_EQ(AsStatus(r.error())->code, 500);
  EXPECT_TRUE(Exists(p1));
  EXPECT_FALSE(Exists(p2));
  EXPECT_TRUE(Exists(org));
  EXPECT_EQ(capture_->Count("Failed to delete stale mvinfrapolicy RDE"), 1);

  ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_FALSE(Exists(p1));
  EXPECT_FALSE(Exists(org));
}

TEST_F(CleanupTest, ContentThatDoesNotConvertStays) {
  const std::string bad = Add(kPolicyType, "MVInfrastructurePolicy", "bad",
                              {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}, {"tzl-mv-meta/cluster-id", kClusterID}}}},
                              {{"vmClasses", 3}});
  auto infra = Tracker("infra-1");
  ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_TRUE(Exists(bad));
  EXPECT_EQ(capture_->Count("Failed to convert entity to MVInfrastructurePolicy object"), 1);
}

}  // namespace
}  // namespace mv::infra
