// The operator binary in the provider role with the entity store: deleting a
// tenant's BXR instance entity deletes its cluster, and the archive the BXR
// keeps of it goes to a new MVArchivedCluster entity in the tenant's
// organisation, owned by the instance's owner, with the DatabaseConfig the
// archive uses; the tenant's log-bundle requests for the instance are
// marked. An operator killed half-way through takes the deletion up again.
// The archived cluster then follows the BXR's archive: its state in the
// status, the tenant's expiry pushed to the BXR, gone with it at expiry,
// also at one that came while no operator ran.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/time.h"
#include "e2e/platform_faults.h"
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
constexpr const char* kDatabasesAPI = "databases.bexarhubs.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kClusterID = "e2e-archive";
constexpr const char* kInfraID = "infra-archive";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kLogBundleType = "urn:pellix:type:zorvane:mvLogBundle:0.1.0";
constexpr std::chrono::seconds kClientLimit{5};

bool HasCondition(const json& obj, const std::string& type, const std::string& status, const std::string& reason) {
  const json* conds = obj.is_object() && obj.contains("status") && obj["status"].is_object() &&
                              obj["status"].contains("conditions")
                          ? &obj["status"]["conditions"]
                          : nullptr;
  if (!conds || !conds->is_array()) return false;
  for (const json& c : *conds) {
    if (Text(c, {"type"}) == type && Text(c, {"status"}) == status && Text(c, {"reason"}) == reason) return true;
  }
  return false;
}

// The owner references of an object of the cluster (its annotation).
json OwnerRefs(const json& obj) {
  const std::string text = Text(obj, {"metadata", "annotations", "tzl-mv-meta/owner-references"});
  return text.empty() ? json::array() : json::parse(text, nullptr, false);
}

class ArchiveE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      const std::string system = s.FindOrgByName("System")->id;
      s.AddUser("System", "provider", "unused");
      token = s.AddRefreshToken("System", "provider");
      org_ = s.AddOrg("acme");
      owner_ = s.AddUser("acme", "ann", "unused");
      // Another user of the organisation, who posts through the REST API.
      bob_ = s.AddUser("acme", "bob", "unused");
      bob_token_ = s.AddRefreshToken("acme", "bob");
      AddRegisteredCluster(s, system, kClusterID);
    });
    StartSuite("archive_e2e", {"--bxr-kinds"}, {kSystem},
               ProviderEdits(kClusterID, tzl_->URL(), kInfraID,
                  {{"MVInstance: 30s", "MVInstance: 1s"},
                   {"MVLogBundle: 1m", "MVLogBundle: 1s"},
                   {"MVArchivedCluster: 5m", "MVArchivedCluster: 1s"},
                   // The client's limit of an exchange, which a slow reply outlasts.
                   {"timeout: 30s", "timeout: " + std::to_string(kClientLimit.count()) + "s"}}),
               {"TZL_API_TOKEN=" + token});
    ns_ = meta::OrgNamespace(org_);
    Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns_ + "}\n");
  }
  static void TearDownTestSuite() {
    StopSuite();
    delete tzl_;
  }

  // A resolved entity of the tenant's organisation, owned by its user; its id.
  static std::string AddTenantEntity(const char* type, json content) {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org_);
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = owner_;
      return id;
    });
  }
  // An instance of `type` whose cluster names the DatabaseConfig
  // "<name>-tuning", which it also brings, with a Secret; restored from the
  // cluster `based_on` when one is named.
  static std::string AddInstance(const std::string& name, const char* type, const char* kind, const char* version,
                                 const std::string& based_on = "") {
    return AddTenantEntity(kInstanceType, InstanceContent(name, type, kind, version, based_on));
  }
  static json InstanceContent(const std::string& name, const char* type, const char* kind, const char* version,
                              const std::string& based_on = "") {
    const json config = {{"apiVersion", kDatabasesAPI},
                         {"kind", "DatabaseConfig"},
                         {"metadata", {{"name", name + "-tuning"}}},
                         {"spec", {{"params", {{"max_connections", "150"}}}}}};
    const json secret = {{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", name + "-extra"}}},
                         {"stringData", {{"token", "tenant-token-31"}}}};
    json cluster = {{"version", version}, {"storageSpace", "10Gi"}, {"databaseConfig", {{"name", name + "-tuning"}}}};
    if (!based_on.empty()) cluster["basedOn"] = {{"cluster", {{"name", based_on}}}};
    return {{"apiVersion", kPellix},
            {"kind", "MVInstance"},
            {"metadata",
             {{"name", name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}, {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
            {"spec",
             {{"solutionType", type},
              {"resource", {{"apiVersion", kDatabasesAPI}, {"kind", kind}, {"metadata", {{"name", name}}}, {"spec", cluster}}},
              {"additionalResources", json::array({config, secret})}}}};
  }
  static std::string AddLogBundle(const std::string& name, const std::string& target, const char* type) {
    return AddTenantEntity(kLogBundleType, {{"apiVersion", kPellix},
                                            {"kind", "MVLogBundle"},
                                            {"metadata",
                                             {{"name", name},
                                              {"creationTimestamp", "2026-01-01T00:00:00Z"},
                                              {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                                            {"spec", {{"solutionType", type}, {"targetRef", {{"name", target}}}}}});
  }
  template <class F>
  static void Edit(const std::string& id, F f) {
    tzl_->EditEntity(id, f);
  }
  static std::optional<tzl::EntityRecord> Entity(const std::string& id) {
    return tzl_->With([&](tzl::State& s) -> std::optional<tzl::EntityRecord> {
      auto it = s.entities.find(id);
      if (it == s.entities.end()) return std::nullopt;
      return it->second;
    });
  }
  // The entities of `entity_name` (the type's name part) named `name`.
  static std::vector<tzl::EntityRecord> Named(const std::string& entity_name, const std::string& name) {
    return tzl_->With([&](tzl::State& s) {
      std::vector<tzl::EntityRecord> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type.find(":" + entity_name + ":") != std::string::npos && e.name == name) out.push_back(e);
      }
      return out;
    });
  }
  // The log-bundle request's controller has found its instance (the request
  // holds its finalizer, unmarked): a request that came before its instance
  // was seen would be refused and marked at once, and the deletion would
  // have nothing left to mark.
  static bool BundleTaken(const std::string& id) {
    auto e = Entity(id);
    if (!e) return false;
    const json& md = e->entity["metadata"];
    const bool held = md.contains("finalizers") && md["finalizers"].dump().find("mvlogbundles") != std::string::npos;
    return held && !(md.contains("labels") && md["labels"].contains("tzl-mv/target-deleted"));
  }
  static bool UpToDate(const std::string& id) {
    auto e = Entity(id);
    return e && HasCondition(e->entity, "ReconcileSucceeded", "True", "UpToDate");
  }
  static void Delete(const std::string& id) {
    Edit(id, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  }

  // What a finished deletion of `name` leaves: the cluster and the Secret
  // gone, one archived cluster of the tenant owned by its user that
  // controls the BXR's archive (marked with the instance's id) and the
  // DatabaseConfig, the log bundle marked.
  static void ExpectHandedOver(const std::string& name, const char* archive_kind, const char* cluster_kind,
                               const std::string& instance_uid, const std::string& bundle_id) {
    EXPECT_TRUE(AwaitGone(kDatabasesAPI, cluster_kind, ns_, name, 60s));
    EXPECT_TRUE(AwaitGone("v1", "Secret", ns_, name + "-extra", 60s));
    const auto records = Named("mvArchivedCluster", name);
    ASSERT_EQ(records.size(), 1u);
    const tzl::EntityRecord& record = records[0];
    EXPECT_EQ(record.org_id, org_);
    EXPECT_EQ(record.owner_id, owner_);
    EXPECT_EQ(Text(record.entity, {"spec", "solutionType"}).empty(), false);
    EXPECT_EQ(Text(record.entity, {"metadata", "annotations", "tzl-mv-meta/mvinstance-id"}), instance_uid);

    const json archive = Get(kDatabasesAPI, archive_kind, ns_, name);
    ASSERT_TRUE(archive.is_object()) << "the BXR's archive";
    EXPECT_EQ(Text(archive, {"metadata", "annotations", "tzl-mv-meta/mvinstance-id"}), instance_uid);
    const json refs = OwnerRefs(archive);
    ASSERT_TRUE(refs.is_array() && refs.size() == 1) << refs;
    EXPECT_EQ(refs[0]["uid"], record.id);
    EXPECT_EQ(refs[0]["kind"], "MVArchivedCluster");

    const json config = Get(kDatabasesAPI, "DatabaseConfig", ns_, name + "-tuning");
    ASSERT_TRUE(config.is_object()) << "the archive's DatabaseConfig stays";
    const json config_refs = OwnerRefs(config);
    ASSERT_TRUE(config_refs.is_array() && config_refs.size() == 1) << config_refs;
    EXPECT_EQ(config_refs[0]["uid"], record.id);

    EXPECT_TRUE(Eventually(
        [&] {
          auto bundle = Entity(bundle_id);
          return bundle && bundle->entity["metadata"].contains("labels") &&
                 bundle->entity["metadata"]["labels"].contains("tzl-mv/target-deleted");
        },
        30s));
  }

  // The Postgres instance "db-pg" with its log bundle, deleted and handed
  // over as its archive, made the first time a test asks.
  static void DbPgHandedOver() {
    if (db_pg_handed_over_) return;
    const std::string id = AddInstance("db-pg", "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
    ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
    const std::string bundle = AddLogBundle("db-pg-logs", "db-pg", "BXR Postgres");
    ASSERT_TRUE(Eventually([&] { return BundleTaken(bundle); }, 60s)) << Entity(bundle)->entity.dump();
    ASSERT_TRUE(Get(kDatabasesAPI, "DatabaseConfig", ns_, "db-pg-tuning").is_object());

    Delete(id);
    ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 60s)) << "the instance entity stays";
    ExpectHandedOver("db-pg", "ArchivedPostgresCluster", "PostgresCluster", id, bundle);
    db_pg_handed_over_ = !::testing::Test::HasFatalFailure();
  }
  // The MySQL instance "db-my" with its log bundle, whose deletion the
  // operator was killed in and a second operator finished, made the first
  // time a test asks.
  static void DbMyTakenUpAgain() {
    if (db_my_taken_up_) return;
    const std::string id = AddInstance("db-my", "BXR MySQL", "MySQLCluster", "8.0.36+zorvane.1.0");
    ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
    const std::string bundle = AddLogBundle("db-my-logs", "db-my", "BXR MySQL");
    ASSERT_TRUE(Eventually([&] { return BundleTaken(bundle); }, 60s)) << Entity(bundle)->entity.dump();

    // Every write of the log bundle hangs, then fails: the road cannot get
    // past its labels while the operator runs.
    tzl::Fault stall = tzl::Fault::ServerError(503).On("PUT", "/cloudapi/1.0.0/entities/" + bundle).Times(-1);
    stall.delay = 15s;
    tzl_->InjectFault(stall);
    Delete(id);
    ASSERT_TRUE(Eventually(
        [&] {
          const json archive = Get(kDatabasesAPI, "ArchivedMySQLCluster", ns_, "db-my");
          return Named("mvArchivedCluster", "db-my").size() == 1 && OwnerRefs(archive).size() == 1;
        },
        90s))
        << "the archive was never taken over";
    ASSERT_TRUE(Entity(id).has_value());

    ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
    (void)cluster_->WaitOperator(30s);
    tzl_->ClearFaults();
    auto r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();

    ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 90s)) << "the instance entity stays";
    ExpectHandedOver("db-my", "ArchivedMySQLCluster", "MySQLCluster", id, bundle);
    db_my_taken_up_ = !::testing::Test::HasFatalFailure();
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  // The archived-cluster entities that `instance_uid`'s deletion made.
  static std::vector<tzl::EntityRecord> ArchivesOf(const std::string& instance_uid) {
    return tzl_->With([&](tzl::State& s) {
      std::vector<tzl::EntityRecord> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type.find(":mvArchivedCluster:") != std::string::npos &&
            Text(e.entity, {"metadata", "annotations", "tzl-mv-meta/mvinstance-id"}) == instance_uid) {
          out.push_back(e);
        }
      }
      return out;
    });
  }

  // Whether the archived cluster `id` comes to follow its archive: the
  // BXR's state in its status.
  static bool FollowsItsArchive(const std::string& id) {
    return Eventually(
        [&] {
          auto e = Entity(id);
          return e && HasCondition(e->entity, "MVReconcileSucceeded", "True", "UpToDate");
        },
        30s);
  }

  static inline std::string org_, owner_, ns_, bob_, bob_token_;
  static inline bool db_pg_handed_over_ = false, db_my_taken_up_ = false;
};

TEST_F(ArchiveE2E, DeletingAnInstanceHandsItsArchiveToTheTenant) {
  DbPgHandedOver();
}

// The operator is killed while the deletion is half done (the archive taken
// over, the log bundle not yet marked); the next operator finishes it
// without a second archived cluster.
TEST_F(ArchiveE2E, AnInterruptedDeletionIsTakenUpAgain) {
  DbMyTakenUpAgain();
}

// The archived cluster copies the BXR's archive into its status, pushes the
// tenant's expiry to it, and goes, with its DatabaseConfig, once the BXR
// has let the archive expire.
TEST_F(ArchiveE2E, AnArchivedClusterFollowsTheArchiveUntilItExpires) {
  DbPgHandedOver();
  ASSERT_FALSE(HasFatalFailure());
  auto records = Named("mvArchivedCluster", "db-pg");
  ASSERT_EQ(records.size(), 1u) << "made by the first test";
  const std::string id = records[0].id;
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        auto e = Entity(id);
        if (!e) return false;
        content = e->entity;
        return HasCondition(content, "MVReconcileSucceeded", "True", "UpToDate") &&
               !Text(content, {"status", "backupID"}).empty();
      },
      60s))
      << content.dump();
  EXPECT_EQ(content["status"]["databaseConfig"]["params"]["max_connections"], "150");
  EXPECT_EQ(Text(content, {"status", "databaseName"}), "postgres");
  EXPECT_EQ(Text(content, {"status", "upgradeStatus", "currentVersion"}), "15.2+zorvane.1.0");
  EXPECT_TRUE(HasCondition(content, "Ready", "True", "Archived"));
  const json spec = json::parse(content["status"]["clusterSpec"].dump());
  EXPECT_EQ(Text(spec, {"storageSpace"}), "10Gi");

  const std::string expires = Time::Now().Add(Duration::Seconds(6)).RFC3339();
  Edit(id, [&](json& c) { c["spec"]["expiresAt"] = expires; });
  const json pushed = Await(kDatabasesAPI, "ArchivedPostgresCluster", ns_, "db-pg",
                            [&](const json& a) { return Text(a, {"spec", "expiresAt"}) == expires; });
  EXPECT_EQ(Text(pushed, {"spec", "expiresAt"}), expires) << "the expiry never reached the BXR";
  EXPECT_TRUE(AwaitGone(kDatabasesAPI, "ArchivedPostgresCluster", ns_, "db-pg", 60s));
  EXPECT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 60s)) << "the archived cluster stays";
  EXPECT_TRUE(AwaitGone(kDatabasesAPI, "DatabaseConfig", ns_, "db-pg-tuning", 60s));
  // The archive has expired: a later asker hands db-pg over anew.
  db_pg_handed_over_ = false;
}

// The BXR lets an archive expire while no operator runs. The archive is held
// for its record, which it still names its controller when the operator
// starts again: the record goes, with its DatabaseConfig, then the archive.
// Bob's record marked with the deleted instance's id stays as he posted it.
TEST_F(ArchiveE2E, AnArchiveThatExpiresWhileNoOperatorRunsTakesItsRecordAtTheStart) {
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "acme", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  const std::string name = "db-down";
  const std::string id = AddInstance(name, "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
  ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
  Delete(id);
  ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 60s)) << "the instance entity stays";
  const auto records = ArchivesOf(id);
  ASSERT_EQ(records.size(), 1u);
  const std::string record = records[0].id;
  ASSERT_TRUE(FollowsItsArchive(record)) << Entity(record)->entity.dump();
  auto bobs = (*bob)->Create("urn:pellix:type:zorvane:mvArchivedCluster:0.1.0",
                             {{"apiVersion", kPellix},
                              {"kind", "MVArchivedCluster"},
                              {"metadata",
                               {{"name", "db-down-bobs"},
                                {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}, {"tzl-mv-meta/mvinstance-id", id}}}}},
                              {"spec", {{"solutionType", "BXR Postgres"}, {"expiresAt", "2031-01-01T00:00:00Z"}}}});
  ASSERT_TRUE(bobs) << bobs.error().Message();
  auto bob_waits = [&] {
    auto e = Entity(*bobs);
    return e && HasCondition(e->entity, "MVReconcileSucceeded", "False", "WaitingForArchive");
  };
  ASSERT_TRUE(Eventually(bob_waits, 30s)) << Entity(*bobs)->entity.dump();

  const std::string expires = Time::Now().Add(Duration::Seconds(8)).RFC3339();
  Edit(record, [&](json& c) { c["spec"]["expiresAt"] = expires; });
  const json pushed = Await(kDatabasesAPI, "ArchivedPostgresCluster", ns_, name,
                            [&](const json& a) { return Text(a, {"spec", "expiresAt"}) == expires; });
  ASSERT_EQ(Text(pushed, {"spec", "expiresAt"}), expires) << "the expiry never reached the BXR";
  ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
  (void)cluster_->WaitOperator(30s);
  ASSERT_TRUE(Eventually(
      [&] {
        const json archive = Get(kDatabasesAPI, "ArchivedPostgresCluster", ns_, name);
        return !archive.is_object() || !Text(archive, {"metadata", "deletionTimestamp"}).empty();
      },
      60s))
      << "the BXR never let the archive go";
  ASSERT_TRUE(Entity(record).has_value());
  auto r = cluster_->StartOperator();
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  EXPECT_TRUE(Eventually([&] { return !Entity(record).has_value(); }, 60s))
      << "the archived cluster stays: " << Entity(record)->entity.dump();
  EXPECT_TRUE(AwaitGone(kDatabasesAPI, "DatabaseConfig", ns_, name + "-tuning", 60s));
  EXPECT_TRUE(AwaitGone(kDatabasesAPI, "ArchivedPostgresCluster", ns_, name, 60s));
  ASSERT_TRUE(Entity(*bobs).has_value()) << "bob's record went";
  EXPECT_TRUE(Eventually(bob_waits, 30s)) << Entity(*bobs)->entity.dump();
}

// The platform runs the archived cluster's create, but its reply comes after
// the client's limit: the operator never learns the new entity's id. The
// retry takes up the entity the lost try made; before, each retry made
// another, left PRE_CREATED for good.
TEST_F(ArchiveE2E, ALostCreateReplyLeavesOneArchivedCluster) {
  const std::string id = AddInstance("db-slow", "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
  ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create",
                      {{"kind", "MVArchivedCluster"}, {"seconds", kClientLimit.count() + 3}}),
            200);
  Delete(id);
  ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 90s)) << "the instance entity stays";
  const auto records = Named("mvArchivedCluster", "db-slow");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "RESOLVED");
  EXPECT_EQ(records[0].owner_id, owner_);
  EXPECT_EQ(Text(records[0].entity, {"metadata", "annotations", "tzl-mv-meta/mvinstance-id"}), id);
  const json archive = Get(kDatabasesAPI, "ArchivedPostgresCluster", ns_, "db-slow");
  const json refs = OwnerRefs(archive);
  ASSERT_TRUE(refs.is_array() && refs.size() == 1) << refs;
  EXPECT_EQ(refs[0]["uid"], records[0].id);
}

// The archived cluster's hand-over to the instance's owner is refused twice:
// the pass after the second refusal, 10 s later, meets the record in the
// operator's cache, and takes it up and hands it over. It used to stay the
// operator's: the deletion took the record as its own and went on.
TEST_F(ArchiveE2E, ARefusedHandOverOfTheArchivedClusterIsFinished) {
  const std::string id = AddInstance("db-handed", "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
  ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVArchivedCluster"}, {"times", 2}}),
            200);
  Delete(id);
  ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 90s)) << "the instance entity stays";
  EXPECT_EQ(tzl_->With([](tzl::State& s) { return s.refused_owner_changes.at("mvArchivedCluster"); }), 0)
      << "the hand-over was never refused";
  const auto records = Named("mvArchivedCluster", "db-handed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].owner_id, owner_) << "still the operator's";
}

// Bob, another user of the organisation, posts an archived cluster named
// like the owner's instance: before its deletion, or while the deletion's
// create of the archive's record is held by the platform. Neither stops the
// deletion nor takes the archive: the owner's record (under a name of the
// instance's own when the name is bob's) gets the archive and the
// DatabaseConfig, and the instance goes well within the archive wait's
// bound; bob's record stays as he posted it.
TEST_F(ArchiveE2E, AnotherOwnersNamesakeArchiveNeverStopsTheDeletion) {
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "acme", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto post = [&](const std::string& name) {
    auto id = (*bob)->Create("urn:pellix:type:zorvane:mvArchivedCluster:0.1.0",
                             {{"apiVersion", kPellix},
                              {"kind", "MVArchivedCluster"},
                              {"metadata",
                               {{"name", name},
                                {"creationTimestamp", "2020-01-01T00:00:00Z"},
                                {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                              {"spec", {{"solutionType", "BXR Postgres"}, {"expiresAt", "2031-01-01T00:00:00Z"}}}});
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  };
  for (const bool in_hold : {false, true}) {
    SCOPED_TRACE(in_hold ? "posted in the hold" : "posted in advance");
    const std::string name = in_hold ? "db-named-later" : "db-named-before";
    const std::string id = AddInstance(name, "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
    ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
    std::string bobs;
    if (in_hold) {
      ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create", {{"kind", "MVArchivedCluster"}, {"seconds", 4}}), 200);
    } else {
      bobs = post(name);
      // Met before any archive of the name is there: bob's record waits for
      // one, and is not taken for an expired one.
      ASSERT_TRUE(Eventually(
          [&] {
            auto e = Entity(bobs);
            return e && HasCondition(e->entity, "MVReconcileSucceeded", "False", "WaitingForArchive");
          },
          30s))
          << "bob's record: " << (Entity(bobs) ? Entity(bobs)->entity.dump() : std::string("gone"));
    }
    const auto started = std::chrono::steady_clock::now();
    Delete(id);
    if (in_hold) {
      ASSERT_TRUE(Eventually([&] { return !Get(kDatabasesAPI, "PostgresCluster", ns_, name).is_object(); }, 60s));
      bobs = post(name);
    }
    ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 60s))
        << "the instance entity stays: " << Entity(id)->entity.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    const auto records = ArchivesOf(id);
    ASSERT_EQ(records.size(), 1u);
    const tzl::EntityRecord& record = records[0];
    EXPECT_EQ(record.owner_id, owner_);
    EXPECT_NE(record.id, bobs);
    const json archive = Get(kDatabasesAPI, "ArchivedPostgresCluster", ns_, name);
    const json refs = OwnerRefs(archive);
    ASSERT_TRUE(refs.is_array() && refs.size() == 1) << refs;
    EXPECT_EQ(refs[0]["uid"], record.id);
    EXPECT_EQ(refs[0]["name"], record.name);
    const json config_refs = OwnerRefs(Get(kDatabasesAPI, "DatabaseConfig", ns_, name + "-tuning"));
    ASSERT_TRUE(config_refs.is_array() && config_refs.size() == 1) << config_refs;
    EXPECT_EQ(config_refs[0]["uid"], record.id);
    auto mine = Entity(bobs);
    ASSERT_TRUE(mine.has_value()) << "bob's record went";
    EXPECT_FALSE(mine->entity["metadata"].contains("annotations") &&
                 mine->entity["metadata"]["annotations"].contains("tzl-mv-meta/mvinstance-id"));
    // Bob's record says why it follows nothing, and is not retried for it:
    // the archive is another record's, or (posted in the hold, after the
    // deletion's create claimed the name) the name is.
    EXPECT_TRUE(Eventually(
        [&] {
          auto e = Entity(bobs);
          return e && (HasCondition(e->entity, "MVReconcileSucceeded", "False", "ResourceError") ||
                       HasCondition(e->entity, "ReconcileSucceeded", "False", "NameHeldByAnotherEntity"));
        },
        30s))
        << Entity(bobs)->entity.dump();
    for (const json& e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("request", "") != ns_ + "/" + name || e.value("level", "") != "error") continue;
      EXPECT_NE(e.value("msg", ""), "Reconciler error") << e.dump();
      EXPECT_FALSE(e.contains("stacktrace")) << e.dump();
    }
    // The owner's record follows its archive: the BXR's state in its status.
    EXPECT_TRUE(FollowsItsArchive(record.id)) << Entity(record.id)->entity.dump();
  }
}

// Bob reads the owner's instance (his organisation's) and, before its
// deletion, posts records, marked with the instance's id, under every name
// he can know the archive's record might take: the instance's name and the
// one of its id that the earlier release took in its place. The deletion
// still ends, within the archive wait's bound: the owner's record goes
// under a name of the BXR's archive, which bob cannot read.
TEST_F(ArchiveE2E, NamesakesUnderEveryNameAnotherOwnerCanKnowNeverStopTheDeletion) {
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "acme", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  const std::string name = "db-all-named";
  const std::string id = AddInstance(name, "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
  ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
  auto seen = (*bob)->Read(id);
  ASSERT_TRUE(seen) << seen.error().Message();
  // FNV-1a of the id, 32 bits in hex, as the earlier release named it.
  uint32_t h = 2166136261u;
  for (unsigned char c : seen->ID) {
    h ^= c;
    h *= 16777619u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  std::vector<std::string> bobs;
  for (const std::string& taken : {name, name + "-" + hex}) {
    auto posted = (*bob)->Create("urn:pellix:type:zorvane:mvArchivedCluster:0.1.0",
                                 {{"apiVersion", kPellix},
                                  {"kind", "MVArchivedCluster"},
                                  {"metadata",
                                   {{"name", taken},
                                    {"creationTimestamp", "2020-01-01T00:00:00Z"},
                                    {"annotations",
                                     {{"tzl-mv-meta/infra-id", kInfraID}, {"tzl-mv-meta/mvinstance-id", seen->ID}}}}},
                                  {"spec", {{"solutionType", "BXR Postgres"}, {"expiresAt", "2031-01-01T00:00:00Z"}}}});
    ASSERT_TRUE(posted) << posted.error().Message();
    bobs.push_back(*posted);
  }
  const auto started = std::chrono::steady_clock::now();
  Delete(id);
  ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 90s))
      << "the instance entity stays: " << Entity(id)->entity.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);

  std::vector<tzl::EntityRecord> records = ArchivesOf(id);
  std::erase_if(records, [&](const tzl::EntityRecord& r) { return r.owner_id != owner_; });
  ASSERT_EQ(records.size(), 1u);
  const tzl::EntityRecord& record = records[0];
  EXPECT_TRUE(record.name.starts_with(name + "-")) << record.name;
  EXPECT_NE(record.name, name + "-" + hex);
  EXPECT_EQ(Text(record.entity, {"metadata", "annotations", "tzl-mv-meta/archived-cluster-name"}), name);
  const json refs = OwnerRefs(Get(kDatabasesAPI, "ArchivedPostgresCluster", ns_, name));
  ASSERT_TRUE(refs.is_array() && refs.size() == 1) << refs;
  EXPECT_EQ(refs[0]["uid"], record.id);
  // Bob's stay his, though each follows nothing and carries the
  // instance's mark: only an archive seen naming a record its controller
  // makes the archive's absence that record's expiry.
  for (const std::string& b : bobs) {
    auto e = Entity(b);
    ASSERT_TRUE(e.has_value()) << "bob's record went";
    EXPECT_EQ(e->owner_id, bob_);
  }
  EXPECT_TRUE(FollowsItsArchive(record.id)) << Entity(record.id)->entity.dump();
}

// The owner's instance is deleted while bob posts a namesake record, so two
// records share the archive's name. A
// restore from it goes by the record the archived cluster's controller
// record names: the owner's full control of it lets her restore. Bob's
// namesake, which grants bob, grants nothing: his restore is refused. The
// restore used to find bob's record by the name and refuse both.
TEST_F(ArchiveE2E, ARestoreFromAnArchiveGoesByItsRecordNotByItsName) {
  const std::string source = "db-archived";
  const std::string id = AddInstance(source, "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0");
  ASSERT_TRUE(Eventually([&] { return UpToDate(id); }, 90s)) << Entity(id)->entity.dump();
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "acme", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  // Posted once the archive is there, while the platform holds the
  // deletion's create.
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create", {{"kind", "MVArchivedCluster"}, {"seconds", 4}}), 200);
  Delete(id);
  ASSERT_TRUE(Eventually([&] { return !Get(kDatabasesAPI, "PostgresCluster", ns_, source).is_object(); }, 60s));
  auto bobs = (*bob)->Create("urn:pellix:type:zorvane:mvArchivedCluster:0.1.0",
                             {{"apiVersion", kPellix},
                              {"kind", "MVArchivedCluster"},
                              {"metadata", {{"name", source}, {"annotations", {{"tzl-mv-meta/infra-id", kInfraID}}}}},
                              {"spec", {{"solutionType", "BXR Postgres"}, {"expiresAt", "2031-01-01T00:00:00Z"}}}});
  ASSERT_TRUE(bobs) << bobs.error().Message();
  ASSERT_TRUE(Eventually([&] { return !Entity(id).has_value(); }, 60s)) << "the instance entity stays";
  const auto records = ArchivesOf(id);
  ASSERT_EQ(records.size(), 1u);
  const std::string owners = records[0].id;
  // Claimed before the platform's create, the name stays the owner's
  // record's: bob's, posted in the create's window, is the namesake.
  ASSERT_EQ(records[0].name, source) << "bob's namesake took the record's name";
  tzl_->With([&](tzl::State& s) {
    auto grant = [&](const std::string& id, const std::string& member) {
      s.entities.at(id).grants.push_back({"urn:pellix:accessControl:" + s.NewUUID(), "MembershipAccessControlGrant",
                                          "urn:pellix:accessLevel:FullControl", member});
    };
    grant(owners, owner_);
    grant(*bobs, bob_);
    grant(*bobs, owner_);
  });
  // The grants read before stay cached for minutes; a new operator reads
  // them afresh.
  ::kill(cluster_->operator_pid(), SIGTERM);
  ASSERT_EQ(cluster_->WaitOperator(30s), 0);
  auto started = cluster_->StartOperator();
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  const std::string restored = AddInstance("db-restored", "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0", source);
  auto refused = (*bob)->Create(kInstanceType,
                                InstanceContent("db-bobs-restore", "BXR Postgres", "PostgresCluster", "15.2+zorvane.1.0",
                                                source));
  ASSERT_TRUE(refused) << refused.error().Message();

  ASSERT_TRUE(Eventually([&] { return UpToDate(restored); }, 90s)) << Entity(restored)->entity.dump();
  EXPECT_EQ(Text(Get(kDatabasesAPI, "PostgresCluster", ns_, "db-restored"), {"spec", "basedOn", "cluster", "name"}),
            source);
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        auto e = Entity(*refused);
        content = e ? e->entity : json();
        return HasCondition(content, "ReconcileSucceeded", "False", "NotAuthorized");
      },
      60s))
      << content.dump();
  for (const json& c : content["status"]["conditions"]) {
    if (Text(c, {"type"}) != "ReconcileSucceeded") continue;
    EXPECT_EQ(Text(c, {"message"}), "unable to restore from an archive (" + source +
                                        "). please check if you have full control access to the archive");
  }
  EXPECT_FALSE(Get(kDatabasesAPI, "PostgresCluster", ns_, "db-bobs-restore").is_object());
}

// Neither operator's log holds the tenant's Secret.
TEST_F(ArchiveE2E, TheLogsHoldNoSecret) {
  // The interrupted deletion leaves the second operator's log.
  DbMyTakenUpAgain();
  ASSERT_FALSE(HasFatalFailure());
  size_t logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(cluster_->operator_log().parent_path())) {
    const std::string file = e.path().filename().string();
    if (!file.starts_with("operator") || e.path().extension() != ".log") continue;
    ++logs;
    EXPECT_EQ(proc::ReadFile(e.path()).find("tenant-token-31"), std::string::npos) << file;
  }
  EXPECT_GE(logs, 2u);
}

}  // namespace
}  // namespace mv::testing::e2e
