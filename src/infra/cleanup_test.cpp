// The stale-entity clean-up against the fake TZL platform.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "infra/infrastructure.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "infra/test_support.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "rde/adapter/mvorgconfig/mvorgconfig.h"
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

// A cluster's "BXR*" provisionings go only once it positively has no "Bexar
// Hub" provisioning: a hub of another cluster this session cannot see, one
// not yet resolved, or one that does not convert must not cost live
// provisionings.
TEST_F(CleanupTest, DatabaseProvisioningsGoOnlyOnceTheirClusterPositivelyHasNoBXR) {
  const auto provisioning = [&](const std::string& name, const std::string& type, std::optional<std::string> cluster,
                                json version = "9.0.1") {
    json md = json::object();
    if (cluster) md["annotations"] = {{"tzl-mv-meta/cluster-id", *cluster}};
    md["namespace"] = kSystemNamespace;
    return Add(kProvisioningType, "MVProvisioning", name, md, {{"solutionType", type}, {"version", version}});
  };
  const std::string hub = provisioning("tzl-mv-bexar-hub", "Bexar Hub", kClusterID);
  const std::string pg = provisioning("tzl-mv-bxr-postgres", "BXR Postgres", kClusterID);
  const std::string my = provisioning("tzl-mv-bxr-mysql", "BXR MySQL", kClusterID);
  // Another cluster's, whose hub this session does not see.
  const std::string other = provisioning("tzl-mv-bxr-mysql", "BXR MySQL", "cluster-b");
  const std::string unclaimed = provisioning("tzl-mv-bxr-mysql", "BXR MySQL", std::nullopt);
  const std::string mysql = provisioning("tzl-mv-mysql", "MySQL", kClusterID);
  auto infra = Tracker("infra-1");
  auto pass = [&] {
    auto r = infra->cleanupStaleRDEs(ctx_, platform_.entities());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  };
  auto stay = [&](std::vector<std::string> ids, const char* when) {
    for (const auto& id : ids) EXPECT_TRUE(Exists(id)) << when << ": " << platform_.Content(id).dump();
  };

  pass();
  stay({pg, my, other, unclaimed, mysql}, "with the hub");

  // The hub's content does not convert (a numeric version): nobody can tell.
  platform_.Edit(hub, [](json& c) { c["spec"]["version"] = 9; });
  pass();
  stay({pg, my, other, unclaimed}, "with an unreadable hub");

  // Not resolved: being created (or re-created) is no absence of the BXR.
  platform_.Edit(hub, [](json& c) { c["spec"]["version"] = "9.0.1"; });
  platform_.fake().With([&](testing::tzl::State& s) { s.entities.at(hub).state = "PRE_CREATED"; });
  pass();
  stay({pg, my}, "with a hub not yet resolved");

  ASSERT_TRUE(platform_.entities().DeleteDefinedEntity(ctx_, hub));
  pass();
  EXPECT_FALSE(Exists(pg));
  EXPECT_FALSE(Exists(my));
  stay({other, unclaimed, mysql}, "without the hub");
  EXPECT_EQ(capture_->Count("Deleted stale mvProvisioning RDE"), 2);
}

// The organisation configurations that the adapter writes carry this
// cluster's id, so the clean-up can tell them from other clusters' once
// their infrastructure is gone.
TEST_F(CleanupTest, OrgConfigsWrittenThroughTheAdapterAreCleanedUp) {
  std::string written_infra = "infra-0";
  auto adapter = rde::adapter::mvorgconfig::New(platform_.entities(), Duration::Hours(1),
                                                [&] { return written_infra; }, kSystemNamespace, kClusterID);
  pellix::v1alpha1::MVOrgConfig created;
  created.metadata.name = "bxr-config";
  created.metadata.namespace_ = kSystemNamespace;
  created.spec.solution_type = "Bexar Hub";
  ASSERT_TRUE(adapter->Create(ctx_, created).has_value());
  const std::string id = created.metadata.uid;
  EXPECT_EQ(platform_.Content(id)["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);

  // One written before the cluster's id was stamped gets it with its next
  // update.
  const std::string unstamped = Add(kOrgConfigType, "MVOrgConfig", "old-config",
                                    {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}}}});
  auto listed = adapter->List(ctx_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  for (const auto& o : (*listed)->Items) {
    if (o->GetMetadata().uid != unstamped) continue;
    auto copy = o->Clone();
    ASSERT_TRUE(adapter->Update(ctx_, *copy).has_value());
  }
  EXPECT_EQ(platform_.Content(unstamped)["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);

  auto infra = Tracker("infra-1");
  ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_FALSE(Exists(id));
  EXPECT_FALSE(Exists(unstamped));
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

// Every pass lists a bad entity again: it is logged once per content, and
// without a stack trace, however many passes meet it.
TEST_F(CleanupTest, ContentThatDoesNotConvertStaysAndIsLoggedOncePerContent) {
  const std::string bad = Add(kPolicyType, "MVInfrastructurePolicy", "bad",
                              {{"annotations", {{"tzl-mv-meta/infra-id", "infra-0"}, {"tzl-mv-meta/cluster-id", kClusterID}}}},
                              {{"vmClasses", 3}});
  // And one of the provisioning step.
  const std::string hub = Add(kProvisioningType, "MVProvisioning", "tzl-mv-bexar-hub",
                              {{"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}}}},
                              {{"solutionType", "Bexar Hub"}, {"version", 9}});
  auto infra = Tracker("infra-1");
  const auto logged = [&](std::string_view message) {
    return capture_->CountWhere([&](const logcapture::LogLine& l) { return l.message == message && !l.stack_trace; });
  };
  const std::string policy_line = "Failed to convert entity to MVInfrastructurePolicy object";
  const std::string hub_line = "Failed to convert entity to MVProvisioning object";
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_TRUE(Exists(bad));
  EXPECT_EQ(logged(policy_line), 1);
  EXPECT_EQ(logged(hub_line), 1);
  EXPECT_EQ(capture_->Count(policy_line), 1) << "logged with a stack trace";

  platform_.Edit(bad, [](json& c) { c["spec"]["vmClasses"] = 4; });
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(infra->cleanupStaleRDEs(ctx_, platform_.entities()));
  EXPECT_EQ(logged(policy_line), 2) << "a new content is a new fault";
  EXPECT_EQ(logged(hub_line), 1);
  EXPECT_TRUE(Exists(hub));
}

}  // namespace
}  // namespace mv::infra
