/*
 * Runs the double's database clusters through their life, for MySQL and Postgres alike: becoming
 * ready, alert level, version changes, and deletion with its archive. The fixture defines the
 * kinds and creates the offered versions; each test then writes a cluster "db" to the store and
 * waits for the reconciler's answer in its status. Time-bound steps are driven by advancing the
 * test's time or by moving an expiry into the past. Waiting for a status before the next write
 * matters throughout, as the result depends on what the reconciler has already recorded. A last
 * test covers replication slots, which only Postgres has.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/time.h"
#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

constexpr const char* kBxrClustersNs = "org-a";

// What a test needs to know of one kind. The versions must order as lower, version, upgrade, and
// upgrade must be the only approved one above version, because the tests compare the whole list of
// upgrades.
struct ClusterCase {
  const char* kind;
  const apiserver::GroupVersionResource* gvr;
  const char* version;      // requested first
  const char* lower;        // a lower request, refused
  const char* upgrade;      // an approved newer version
  int64_t port;
  const apiserver::GroupVersionResource* archive;
  const char* archived_spec;  // the cluster spec under the archive's status
};

// For Postgres the lower request differs in the major number: 14.9 is below 15.1, as the first
// number decides before the 9 is looked at.
const ClusterCase kCases[] = {
    {"MySQLCluster", &kMySQLClusters, "8.0.36+zorvane.1.0", "8.0.30+zorvane.1.0", "8.0.40+zorvane.1.0", 3306,
     &kArchivedMySQLClusters, "mysqlClusterSpec"},
    {"PostgresCluster", &kPostgresClusters, "15.1+zorvane.1.0", "14.9+zorvane.1.0", "15.2+zorvane.1.0", 5432,
     &kArchivedPostgresClusters, "postgresClusterSpec"},
};

// Each TEST_P runs once per entry of kCases; GetParam() gives the entry.
class BXRClustersTest : public EnginesTest, public ::testing::WithParamInterface<ClusterCase> {
 protected:
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kBxrClustersNs);
    const PackageContents co = ConsumptionOperatorContents();
    for (const auto& k : co.kinds) ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    for (const auto& o : co.objects) {
      // Of the package's objects only the versions are needed, as the reconciler takes the
      // upgrades from them.
      if (Text(o, {"kind"}) != "BexarHubVersion") continue;
      ASSERT_TRUE(store_.Create(kBexarHubVersions, "", o));
    }
  }

  json Cluster(const std::string& version, json extra = json::object()) {
    json spec = {{"version", version}};
    // Members of extra are added to the spec, and would replace the version if they named it.
    spec.update(extra);
    return {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
            {"kind", GetParam().kind},
            {"metadata", {{"name", "db"}}},
            {"spec", spec}};
  }
  // The test function gets nullptr when "db" does not exist, so it must check before reading, and
  // can wait for the cluster's removal.
  Result<json> Await(const ObjectTest& test) { return AwaitObject(store_, *GetParam().gvr, kBxrClustersNs, "db", test); }
  // Gives "" without an object, without conditions or without a "Ready" one. A cluster not yet
  // handled is thus told apart from one that reports "False".
  static std::string Ready(const json* o) {
    if (!o) return "";
    const json* conds = At(*o, {"status", "conditions"});
    if (!conds || !conds->is_array()) return "";
    for (const auto& c : *conds) {
      if (c.value("type", "") == "Ready") return c.value("status", "");
    }
    return "";
  }
};

TEST_P(BXRClustersTest, BecomesReadyWithConnectionSecretAndUpgrades) {
  const ClusterCase& c = GetParam();
  ASSERT_TRUE(store_.Create(*c.gvr, kBxrClustersNs, Cluster(c.version)));
  // Seeing "False" first shows that the reconciler has met the cluster before time is moved on; it
  // also proves that the cluster is not ready at once.
  auto pending = Await([](const json* o) { return Ready(o) == "False"; });
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_FALSE(pending->at("status").contains("lastSuccessfulBackup"));
  Advance(TestDelays().bxr_ready);
  auto ready = Await([](const json* o) { return Ready(o) == "True"; });
  ASSERT_TRUE(ready) << ready.error().Message();
  const json& s = (*ready)["status"];
  EXPECT_EQ(s["connection"]["port"], c.port);
  EXPECT_EQ(s["connection"]["host"], std::string("db.") + kBxrClustersNs + ".bxr.test");
  EXPECT_EQ(s["connection"]["passwordRef"]["name"], "db-password");
  EXPECT_FALSE(Text(s, {"connection", "username"}).empty());
  EXPECT_FALSE(Text(s, {"connection", "dbname"}).empty());
  EXPECT_EQ(s["upgradeStatus"]["currentVersion"], c.version);
  // The whole array is compared, so neither the running version nor an older one may be offered.
  EXPECT_EQ(s["availableUpgrades"], json::array({{{"version", c.upgrade}, {"impact", "Restart"}}}));
  EXPECT_EQ(s["alertLevel"], "OK");
  EXPECT_TRUE(s.contains("lastSuccessfulBackup"));

  auto secret = store_.Get(kSecrets, kBxrClustersNs, "db-password");
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_TRUE(OwnedBy(*secret, Text(*ready, {"metadata", "uid"})));
  EXPECT_FALSE(Text(*secret, {"data", "password"}).empty());
  // The Secret holds base64, so the certificate is decoded before it is compared with that of the
  // authority.
  auto ca = com::Base64Decode(Text(*secret, {"data", "ca.crt"}));
  ASSERT_TRUE(ca);
  EXPECT_EQ(*ca, engines_->certificate_authority()->ca_pem());
}

// The alert level follows the level the test's alerting names, and goes
// back to "OK" without it.
TEST_P(BXRClustersTest, ReportsTheAlertLevelItIsGiven) {
  const ClusterCase& c = GetParam();
  ASSERT_TRUE(store_.Create(*c.gvr, kBxrClustersNs, Cluster(c.version)));
  ASSERT_TRUE(Await([](const json* o) { return o && Text(*o, {"status", "alertLevel"}) == "OK"; }));
  auto annotate = [&](const json& level) {
    auto r = store_.Mutate(*c.gvr, kBxrClustersNs, "db", [&](const json* cur) -> Result<json> {
      json next = *cur;
      // The assignment also creates the annotations object if there is none, so the erase below
      // has an object to work on. For null the key is set and then removed, which leaves no
      // annotation rather than a null one.
      next["metadata"]["annotations"][kBXRAlertLevelAnnotation] = level;
      if (level.is_null()) next["metadata"]["annotations"].erase(kBXRAlertLevelAnnotation);
      return next;
    });
    ASSERT_TRUE(r) << r.error().Message();
  };
  annotate("CRITICAL");
  ASSERT_TRUE(Await([](const json* o) { return o && Text(*o, {"status", "alertLevel"}) == "CRITICAL"; }));
  // Null takes the annotation away, and the level must fall back without any other change to the
  // cluster.
  annotate(nullptr);
  ASSERT_TRUE(Await([](const json* o) { return o && Text(*o, {"status", "alertLevel"}) == "OK"; }));
}

TEST_P(BXRClustersTest, NeverLowersTheRunningVersionButUpgrades) {
  const ClusterCase& c = GetParam();
  ASSERT_TRUE(store_.Create(*c.gvr, kBxrClustersNs, Cluster(c.version)));
  // The running version must be recorded before a lower one is requested. With an empty status the
  // reconciler would take the lower request as the first version.
  ASSERT_TRUE(Await([&](const json* o) { return o && Text(*o, {"status", "upgradeStatus", "currentVersion"}) == c.version; }));
  auto set_version = [&](const std::string& v) {
    auto r = store_.Mutate(*c.gvr, kBxrClustersNs, "db", [&](const json* cur) -> Result<json> {
      json next = *cur;
      next["spec"]["version"] = v;
      return next;
    });
    ASSERT_TRUE(r) << r.error().Message();
  };
  set_version(c.lower);
  // The version is expected not to change, so it cannot show that the request was handled; the
  // observed generation can. The defaults 0 and -1 differ, so a cluster lacking both numbers does
  // not pass.
  ASSERT_TRUE(Await([&](const json* o) {
    return o && Integer(*o, {"status", "observedGeneration"}, 0) == Integer(*o, {"metadata", "generation"}, -1) &&
           Text(*o, {"spec", "version"}) == c.lower;
  }));
  auto kept = store_.Get(*c.gvr, kBxrClustersNs, "db");
  ASSERT_TRUE(kept);
  EXPECT_EQ(Text(*kept, {"status", "upgradeStatus", "currentVersion"}), c.version);

  set_version(c.upgrade);
  auto upgraded = Await([&](const json* o) {
    return o && Text(*o, {"status", "upgradeStatus", "currentVersion"}) == c.upgrade;
  });
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  // The highest offered version now runs, so the list must be there but empty.
  EXPECT_EQ((*upgraded)["status"]["availableUpgrades"], json::array());
}

// Deleting a cluster leaves its archive, which goes once its expiry has
// passed; an archive of the name that is there already stays as it was.
TEST_P(BXRClustersTest, DeletionLeavesAnArchiveThatGoesAtExpiry) {
  const ClusterCase& c = GetParam();
  // The storage space and database name are set so that the archive can be checked for them later.
  ASSERT_TRUE(store_.Create(*c.gvr, kBxrClustersNs, Cluster(c.version, {{"storageSpace", "10Gi"}, {"databaseName", "shop"}})));
  // Without the finalizer the cluster could go without an archive, and without the status there
  // would be no running version to carry over. Both must be there before the delete.
  auto held = Await([&](const json* o) {
    return o && HasFinalizer(*o, kBXRArchiveFinalizer) &&
           Text(*o, {"status", "upgradeStatus", "currentVersion"}) == c.version;
  });
  ASSERT_TRUE(held) << held.error().Message();
  apiserver::DeleteOptions foreground;
  // Foreground deletion keeps the owner until its blocking dependents are gone, so archiving has
  // to work while the cluster is held for that reason too.
  foreground.propagation = "Foreground";
  ASSERT_TRUE(store_.Delete(*c.gvr, kBxrClustersNs, "db", foreground));
  // Once the cluster is gone the archive can be read without waiting, as the finalizer held the
  // cluster until it was written.
  ASSERT_TRUE(Await([](const json* o) { return o == nullptr; }));

  auto archive = store_.Get(*c.archive, kBxrClustersNs, "db");
  ASSERT_TRUE(archive) << archive.error().Message();
  auto expires = ParseRFC3339(Text(*archive, {"spec", "expiresAt"}));
  ASSERT_TRUE(expires) << archive->dump();
  // Only a lower bound of one day is checked, not the exact time kept.
  EXPECT_GT(*expires, Time::Now().Add(Duration::Hours(24)));
  const json& s = (*archive)["status"];
  EXPECT_EQ(s[c.archived_spec]["storageSpace"], "10Gi");
  EXPECT_EQ(s[c.archived_spec]["version"], c.version);
  EXPECT_EQ(s["databaseName"], "shop");
  EXPECT_EQ(s["upgradeStatus"]["currentVersion"], c.version);
  EXPECT_FALSE(Text(s, {"backupId"}).empty());
  ASSERT_TRUE(s["conditions"].is_array());
  EXPECT_EQ(s["conditions"][0]["type"], "Ready");
  EXPECT_FALSE(HasAnnotation(*archive, "tzl-mv-meta/owner-references"));

  // A second cluster of the name: its deletion keeps the first archive.
  ASSERT_TRUE(store_.Create(*c.gvr, kBxrClustersNs, Cluster(c.upgrade)));
  ASSERT_TRUE(Await([&](const json* o) { return o && HasFinalizer(*o, kBXRArchiveFinalizer); }));
  ASSERT_TRUE(store_.Delete(*c.gvr, kBxrClustersNs, "db"));
  ASSERT_TRUE(Await([](const json* o) { return o == nullptr; }));
  auto kept = store_.Get(*c.archive, kBxrClustersNs, "db");
  ASSERT_TRUE(kept);
  // The same uid rules out that the archive was deleted and made again; the version below rules
  // out that it was changed in place.
  EXPECT_EQ(Text(*kept, {"metadata", "uid"}), Text(*archive, {"metadata", "uid"}));
  EXPECT_EQ((*kept)["status"][c.archived_spec]["version"], c.version);

  auto r = store_.Mutate(*c.archive, kBxrClustersNs, "db", [](const json* cur) -> Result<json> {
    json next = *cur;
    // The expiry is moved five seconds into the past, so the test need not wait or advance time by
    // more than a day.
    next["spec"]["expiresAt"] = Time::Now().Add(Duration::Seconds(-5)).RFC3339();
    return next;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(AwaitObject(store_, *c.archive, kBxrClustersNs, "db", [](const json* o) { return o == nullptr; }));
}

// The kind becomes the end of the test's name, as in
// "Kinds/BXRClustersTest.ReportsTheAlertLevelItIsGiven/MySQLCluster". Such names must be unique
// and free of dashes and dots.
INSTANTIATE_TEST_SUITE_P(Kinds, BXRClustersTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.kind); });

// Uses the plain fixture, as it concerns one kind only, and so defines the kinds itself. No
// versions are created, because slots do not depend on them.
TEST_F(EnginesTest, PostgresClusterReportsItsReplicationSlotsWithTheirSecrets) {
  CreateNamespace(kBxrClustersNs);
  for (const auto& k : ConsumptionOperatorContents().kinds) {
    ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
  }
  ASSERT_TRUE(store_.Create(kPostgresClusters, kBxrClustersNs,
                            {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                             {"kind", "PostgresCluster"},
                             {"metadata", {{"name", "pg"}}},
                             {"spec",
                              {{"version", "15.2+zorvane.1.0"},
                               {"replicationSlots", json::array({{{"slotName", "s1"}, {"user", "repl"}}})}}}}));
  // The slots are written to the status after their Secrets, so once the entry is seen the Secret
  // can be read directly.
  auto got = AwaitObject(store_, kPostgresClusters, kBxrClustersNs, "pg", [](const json* o) {
    const json* slots = o ? At(*o, {"status", "requestedReplicationSlots"}) : nullptr;
    return slots && slots->is_array() && slots->size() == 1;
  });
  ASSERT_TRUE(got) << got.error().Message();
  // Built from cluster and slot name: "pg" and "s1" give "pg-s1-credentials".
  EXPECT_EQ((*got)["status"]["requestedReplicationSlots"][0]["credentialsRef"], "pg-s1-credentials");
  auto secret = store_.Get(kSecrets, kBxrClustersNs, "pg-s1-credentials");
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_TRUE(OwnedBy(*secret, Text(*got, {"metadata", "uid"})));
}

}  // namespace
}  // namespace mv::testing::engines
