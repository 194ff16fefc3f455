// The backup-location controller in a manager over the in-memory API server
// with the MySQL, PostgreSQL and MongoDB drivers. Tests write locations and
// provisioning states into the store and await what the controller writes.
#include "controllers/legacycontrollers/mvbackuplocation_controller.h"

#include <gtest/gtest.h>

#include "controllers/legacycontrollers/backup_env_test.h"

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

class MVBackupLocationControllerTest : public BackupControllerTest {
 protected:
  // The passes that change nothing log at debug level only.
  void SetUp() override {
    cluster_.min_log_level = log::kDebugLevel;
    BackupControllerTest::SetUp();
  }
  // The controller with `requeue` as its period (0: events only).
  void Start(std::chrono::nanoseconds requeue = std::chrono::nanoseconds(0)) {
    StartManager([&](runtime::Manager& mgr) {
      std::vector<std::unique_ptr<runtime::Reconciler>> out;
      auto r = std::make_unique<MVBackupLocationReconciler>(mgr.GetClient(), maravels::Default(), mgr.GetScheme(),
                                                            kWorkloads, requeue);
      EXPECT_TRUE(r->SetupWithManager(mgr));
      out.push_back(std::move(r));
      return out;
    });
  }
  // The Secret and MySQL engine location that a location of `name`, deleted
  // while no operator ran, leaves (their controller record names its uid),
  // the engine location with `finalizers`.
  void MakeLeftovers(const std::string& name, const json& finalizers = json::array()) {
    const std::string gone_record = R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVBackupLocation","name":")" +
                                    name + R"(","uid":"gone-uid","controller":true}])";
    const json annotations = {{"tzl-mv-meta/owner-references", gone_record}};
    Create(kSecrets, {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata",
                       {{"name", name},
                        {"namespace", kWorkloads},
                        {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}},
                        {"annotations", annotations}}},
                      {"data", {{"accessKeyId", "QUtJRA=="}, {"secretAccessKey", "b2xk"}}}});
    Create(kMySQLBackupLocations,
           {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
            {"kind", "MySQLBackupLocation"},
            {"metadata",
             {{"name", name}, {"namespace", kWorkloads}, {"finalizers", finalizers}, {"annotations", annotations}}},
            {"spec", {{"storage", {{"s3", {{"bucket", "old-bucket"}}}}}}}});
  }
  size_t ErrorLines(const std::string& message, const std::string& request) {
    size_t n = 0;
    for (const logcapture::LogLine& line : log_.Lines()) {
      n += line.message == message && !line.error.empty() && line.Value("request") == "\"" + request + "\"";
    }
    return n;
  }
};

// Each installed type that builds locations gets its engine location, named
// and owned like the MVBackupLocation, with the version-gated fields; types
// not installed (no recorded version) or without locations get none; the
// Secret holds exactly the two keys.
TEST_F(MVBackupLocationControllerTest, InstalledEnginesGetTheLocationAndItsSecret) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  Installed("tzl-mv-mongodb", "MongoDB", "1.10.1");
  Create(kProvisionings, Provisioning("tzl-mv-fake", "Fake"));  // not installed
  json loc = Location(kWorkloads, "loc1");
  loc["spec"]["storage"]["s3"]["caBundle"] = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0t";  // bytes, base64
  const json stored = Create(kBackupLocations, loc);
  Start();

  auto secret = Await(kSecrets, kWorkloads, "loc1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ((*secret)["data"], json({{"accessKeyId", "QUtJRA=="}, {"secretAccessKey", "czNjcmV0"}}));
  EXPECT_EQ((*secret)["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
  EXPECT_EQ(ControllerUID(*secret), stored["metadata"]["uid"]);

  const json mysql = MustGet(kMySQLBackupLocations, kWorkloads, "loc1");
  EXPECT_EQ(ControllerUID(mysql), stored["metadata"]["uid"]);
  EXPECT_EQ(mysql["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
  const json& s3 = mysql["spec"]["storage"]["s3"];
  EXPECT_EQ(s3["bucketPath"], "/MySQL");
  EXPECT_EQ(s3["secret"]["name"], "loc1");
  EXPECT_EQ(s3["caBundle"], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(mysql["spec"]["retentionPolicy"], json({{"type", "Days"}, {"days", 7}}));

  const json pg = MustGet(kPostgresBackupLocations, kWorkloads, "loc1");
  EXPECT_EQ(pg["spec"]["storage"]["s3"]["bucketPath"], "/Postgres");
  EXPECT_FALSE(pg["spec"]["storage"]["s3"].contains("caBundle"));  // needs 2.2.0
  EXPECT_EQ(pg["spec"]["backupSync"]["enabled"], true);
  EXPECT_EQ(pg["spec"]["retentionPolicy"]["fullRetention"], json({{"type", "time"}, {"number", 7}}));
}

// A CA bundle is text in the engine locations: bytes that are no UTF-8 are
// refused before anything is written, one line without a stack trace, not
// written with U+FFFD in their place; the location put right is taken.
TEST_F(MVBackupLocationControllerTest, ACABundleThatIsNoTextIsRefused) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  json loc = Location(kWorkloads, "loc-ca");
  loc["spec"]["storage"]["s3"]["caBundle"] = "YcCAYg==";  // "a", a lone continuation byte, "b"
  Create(kBackupLocations, loc);
  Start(std::chrono::milliseconds(50));

  logcapture::LogCapture& log = cluster_.env.log();
  ASSERT_TRUE(log.Await("Refused the MVBackupLocation", 1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // passes that come again
  EXPECT_EQ(log.Count("Refused the MVBackupLocation"), 1) << "one line per content";
  const auto refused = log.Find("Refused the MVBackupLocation");
  EXPECT_EQ(refused.front().error, "spec.storage.s3.caBundle is not UTF-8 text");
  EXPECT_FALSE(refused.front().stack_trace);
  EXPECT_FALSE(cluster_.store().Get(kMySQLBackupLocations, kWorkloads, "loc-ca"));
  EXPECT_FALSE(cluster_.store().Get(kSecrets, kWorkloads, "loc-ca"));

  auto fixed = cluster_.store().Mutate(kBackupLocations, kWorkloads, "loc-ca", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["spec"]["storage"]["s3"]["caBundle"] = "YWI=";  // "ab"
    return next;
  });
  ASSERT_TRUE(fixed) << fixed.error().Message();
  auto mysql = Await(kMySQLBackupLocations, kWorkloads, "loc-ca", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(mysql) << mysql.error().Message();
  EXPECT_EQ((*mysql)["spec"]["storage"]["s3"]["caBundle"], "ab");
}

// Installed means the first "InstallSucceeded" condition is "True" and the
// installed version is recorded; without the version the engine operator's
// optional fields could not be chosen.
TEST(ProvisioningInstalledTest, NeedsTheConditionAndTheVersion) {
  auto condition = [](const char* status) {
    return meta::Condition{.type = "InstallSucceeded", .status = status, .reason = "Test"};
  };
  struct Case {
    const char* name;
    std::vector<meta::Condition> conditions;
    std::string version;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"nothing reported", {}, "", false},
      {"version without the condition", {}, "1.10.1", false},
      {"condition false", {condition("False")}, "1.10.1", false},
      {"condition true, no version", {condition("True")}, "", false},
      {"condition true and version", {condition("True")}, "1.10.1", true},
      {"only the first condition counts", {condition("False"), condition("True")}, "1.10.1", false},
  };
  for (const Case& c : cases) {
    pellix::v1alpha1::MVProvisioning prov;
    prov.status.conditions = c.conditions;
    prov.status.last_successfully_installed_version = c.version;
    EXPECT_EQ(ProvisioningInstalled(prov), c.installed) << c.name;
  }
}

// A provisioning that reports the install without its version gets no
// engine location; the Secret is still written.
TEST_F(MVBackupLocationControllerTest, InstallWithoutVersionGetsNoEngineLocation) {
  Installed("tzl-mv-mysql", "MySQL", "");
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start();
  // The engine locations are applied before the Secret in one pass.
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  EXPECT_FALSE(cluster_.store().Get(kMySQLBackupLocations, kWorkloads, "loc1"));
}

// A key still masked, or empty, writes nothing.
TEST_F(MVBackupLocationControllerTest, MaskedKeyWritesNothing) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Create(kBackupLocations, Location(kWorkloads, "masked", "******"));
  Create(kBackupLocations, Location(kWorkloads, "empty", ""));
  Create(kBackupLocations, Location(kWorkloads, "clear"));
  Start();
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "clear", [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(log_.WaitCount("Skip reconcile that secret access key not decypted yet", 2));
  for (const char* name : {"masked", "empty"}) {
    EXPECT_FALSE(cluster_.store().Get(kSecrets, kWorkloads, name)) << name;
    EXPECT_FALSE(cluster_.store().Get(kMySQLBackupLocations, kWorkloads, name)) << name;
  }
}

// A location made before its engine is installed gets the engine location
// once the install is recorded, with no timed pass to wait for.
TEST_F(MVBackupLocationControllerTest, InstallCompletedLaterBringsTheLocationBack) {
  Create(kProvisionings, Provisioning("tzl-mv-mysql", "MySQL"));
  Create(kBackupLocations, Location(kWorkloads, "early"));
  Start();
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "early", [](const json* o) { return o != nullptr; }));
  EXPECT_FALSE(cluster_.store().Get(kMySQLBackupLocations, kWorkloads, "early"));

  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  auto engine = Await(kMySQLBackupLocations, kWorkloads, "early", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)["spec"]["storage"]["s3"]["bucket"], "bucket-1");
}

// A Secret of the location's name that is not the location's own (unowned,
// like the operator's CA Secret, or owned by someone else) is never
// overwritten; the refusal is one error line per location, without a stack
// trace, said in the location's status, and looked at again at the timed
// passes, not retried in a loop. Once the Secret goes, the location writes
// its own and the status says nothing more.
TEST_F(MVBackupLocationControllerTest, ForeignSecretIsRefusedOnce) {
  const json unowned = {{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", "tzl-mv-ca"}, {"namespace", kWorkloads}}},
                        {"data", {{"ca.crt", "Q0E="}}}};
  Create(kSecrets, unowned);
  json owned = unowned;
  owned["metadata"]["name"] = "taken";
  owned["metadata"]["annotations"]["tzl-mv-meta/owner-references"] =
      R"([{"apiVersion":"v1","kind":"ConfigMap","name":"other","uid":"u-1","controller":true}])";
  Create(kSecrets, owned);
  Create(kBackupLocations, Location(kWorkloads, "tzl-mv-ca"));
  Create(kBackupLocations, Location(kWorkloads, "taken"));
  Start(std::chrono::milliseconds(100));

  for (const char* name : {"tzl-mv-ca", "taken"}) {
    const std::string request = std::string(kWorkloads) + "/" + name;
    ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupLocation", 4, request)) << name;
    EXPECT_EQ(ErrorLines("Unable to create or update BackupLocation Secret", request), 1u) << name;
    EXPECT_EQ(log_.Count("Reconciler error", request), 0u) << name;
    const json secret = MustGet(kSecrets, kWorkloads, name);
    EXPECT_EQ(secret["data"], json({{"ca.crt", "Q0E="}})) << name;
    EXPECT_FALSE(secret["metadata"].contains("labels")) << name;
    const json conditions =
        MustGet(kBackupLocations, kWorkloads, name).value("status", json::object()).value("conditions", json::array());
    ASSERT_EQ(conditions.size(), 1u) << name;
    EXPECT_EQ(conditions[0]["type"], "ReconcileSucceeded") << name;
    EXPECT_EQ(conditions[0]["status"], "False") << name;
    EXPECT_EQ(conditions[0]["reason"], "Refused") << name;
    EXPECT_EQ(conditions[0]["message"],
              "failed to write the credentials Secret: Secret/workloads/" + std::string(name) +
                  " is already associated with a different object")
        << name;
  }
  ASSERT_TRUE(cluster_.store().Delete(kSecrets, kWorkloads, "taken"));
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "taken", [](const json* o) { return o != nullptr && o->contains("data") &&
                                                                            (*o)["data"].contains("secretAccessKey"); }));
  auto cleared = Await(kBackupLocations, kWorkloads, "taken", [](const json* o) {
    return o != nullptr && (!o->contains("status") || !(*o)["status"].contains("conditions"));
  });
  EXPECT_TRUE(cleared) << cleared.error().Message();
}

// A key the Secret cannot hold (over the server's 1 MiB of data) is the
// location's content: one error line, said in its status, looked at again at
// the timed passes; no "Reconciler error".
TEST_F(MVBackupLocationControllerTest, AnOversizedKeyIsRefusedOnce) {
  Create(kBackupLocations, Location(kWorkloads, "huge", std::string(size_t{1} << 20, 'k')));
  Start(std::chrono::milliseconds(100));
  const std::string request = std::string(kWorkloads) + "/huge";
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupLocation", 4, request));
  EXPECT_EQ(ErrorLines("Unable to create or update BackupLocation Secret", request), 1u);
  EXPECT_EQ(log_.Count("Reconciler error", request), 0u);
  EXPECT_FALSE(cluster_.store().Get(kSecrets, kWorkloads, "huge"));
  const json conditions =
      MustGet(kBackupLocations, kWorkloads, "huge").value("status", json::object()).value("conditions", json::array());
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(conditions[0]["reason"], "Refused");
  EXPECT_NE(conditions[0]["message"].get<std::string>().find("Too long"), std::string::npos) << conditions.dump();
}

// What the operator made for a location that is gone (its Secret, still
// holding the key, and its engine locations) goes with it: deleted by the
// pass that finds it gone, or, for leftovers of an earlier version, by the
// first pass of a location made again under its name, which then gets its
// own objects with its new key, without a refusal.
TEST_F(MVBackupLocationControllerTest, ObjectsOfAGoneLocationGoAndItsNameWorksAgain) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start();
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(Await(kMySQLBackupLocations, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));

  ASSERT_TRUE(cluster_.store().Delete(kBackupLocations, kWorkloads, "loc1"));
  EXPECT_TRUE(AwaitGone(kSecrets, kWorkloads, "loc1"));
  EXPECT_TRUE(AwaitGone(kMySQLBackupLocations, kWorkloads, "loc1"));

  // Left by a location deleted while no operator ran.
  MakeLeftovers("loc2");
  const json again = Create(kBackupLocations, Location(kWorkloads, "loc2", "n3w"));
  auto secret = Await(kSecrets, kWorkloads, "loc2",
                      [](const json* o) { return o != nullptr && (*o)["data"]["secretAccessKey"] == "bjN3"; });
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(ControllerUID(*secret), again["metadata"]["uid"]);
  auto engine = Await(kMySQLBackupLocations, kWorkloads, "loc2", [&](const json* o) {
    return o != nullptr && ControllerUID(*o) == again["metadata"]["uid"].get<std::string>();
  });
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)["spec"]["storage"]["s3"]["bucket"], "bucket-1");
  EXPECT_EQ(log_.Count("Unable to apply BackupLocation resource"), 0u);
}

// A location deleted while no operator ran leaves its Secret (with the key)
// and engine location: the controller's start removes them, by their
// controller record alone, with no location of the name ever passing; an
// object of the name that no location controls stays. Each deletion is
// logged once, as it is asked: not again at the passes that find the engine
// location still finishing (a finalizer).
TEST_F(MVBackupLocationControllerTest, ObjectsOfALocationGoneWhileNoOperatorRanGoAtTheStart) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  MakeLeftovers("loc9", json::array({"test/keep"}));
  Create(kSecrets, {{"apiVersion", "v1"},
                    {"kind", "Secret"},
                    {"metadata", {{"name", "plain"}, {"namespace", kWorkloads}}},
                    {"data", {{"secretAccessKey", "b2xk"}}}});
  Start();
  EXPECT_TRUE(AwaitGone(kSecrets, kWorkloads, "loc9"));
  auto finishing = Await(kMySQLBackupLocations, kWorkloads, "loc9", [](const json* o) {
    return o != nullptr && o->at("metadata").contains("deletionTimestamp");
  });
  ASSERT_TRUE(finishing) << finishing.error().Message();
  Touch(kMySQLBackupLocations, kWorkloads, "loc9");
  // Nothing announces that the touch's pass logged nothing: a while of none.
  EXPECT_FALSE(cluster_.env.log().Await("Deleted the object of a location gone", 3, std::chrono::seconds(2)));
  EXPECT_EQ(log_.Count("Deleted the object of a location gone", std::string(kWorkloads) + "/loc9"), 2u);

  auto r = cluster_.store().Mutate(kMySQLBackupLocations, kWorkloads, "loc9", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"].erase("finalizers");
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(AwaitGone(kMySQLBackupLocations, kWorkloads, "loc9"));
  EXPECT_TRUE(cluster_.store().Get(kSecrets, kWorkloads, "plain"));
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);
}

// A location deleted and made again at once, with a rotated key, while the
// cache still shows the gone one's Secret: the Secret is judged as the API
// server has it, so the new location gets its credentials at its first pass,
// with no refusal said or logged.
TEST_F(MVBackupLocationControllerTest, ALocationMadeAgainWhileTheSecretCacheLagsGetsItsSecret) {
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start();
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  cluster_.env.DelayWatchEvents(kSecrets, std::chrono::seconds(8));

  ASSERT_TRUE(cluster_.store().Delete(kBackupLocations, kWorkloads, "loc1"));
  const json again = Create(kBackupLocations, Location(kWorkloads, "loc1", "n3w"));
  auto secret = Await(kSecrets, kWorkloads, "loc1",
                      [](const json* o) { return o != nullptr && (*o)["data"]["secretAccessKey"] == "bjN3"; });
  EXPECT_TRUE(secret) << secret.error().Message();
  if (secret) EXPECT_EQ(ControllerUID(*secret), again["metadata"]["uid"]);
  const std::string request = std::string(kWorkloads) + "/loc1";
  EXPECT_EQ(ErrorLines("Unable to create or update BackupLocation Secret", request), 0u);
  EXPECT_FALSE(MustGet(kBackupLocations, kWorkloads, "loc1").value("status", json::object()).contains("conditions"));
  cluster_.env.DelayWatchEvents(kSecrets, {});
}

// Of two same-named locations only the one in the workloads namespace owns
// the engine location and Secret; the other is refused and changes nothing.
TEST_F(MVBackupLocationControllerTest, SameNamedLocationOfAnotherNamespaceIsRefused) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json first = Create(kBackupLocations, Location(kWorkloads, "shared"));
  json second = Location("tenant", "shared");
  second["spec"]["storage"]["s3"]["bucket"] = "other-bucket";
  Create(kBackupLocations, second);
  Start();
  ASSERT_TRUE(log_.WaitCount("set owner reference failed", 1, "tenant/shared"));
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "shared", [](const json* o) { return o != nullptr; }));
  const json engine = MustGet(kMySQLBackupLocations, kWorkloads, "shared");
  EXPECT_EQ(ControllerUID(engine), first["metadata"]["uid"]);
  EXPECT_EQ(engine["spec"]["storage"]["s3"]["bucket"], "bucket-1");
  EXPECT_EQ(ControllerUID(MustGet(kSecrets, kWorkloads, "shared")), first["metadata"]["uid"]);
}

// The Secret's labels and data are the location's alone: what someone else
// adds is removed on the next pass, and a new key reaches it.
TEST_F(MVBackupLocationControllerTest, SecretIsRewrittenWhole) {
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start(std::chrono::milliseconds(200));
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  auto r = cluster_.store().Mutate(kSecrets, kWorkloads, "loc1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["data"]["extra"] = "eA==";
    o["metadata"]["labels"]["extra"] = "x";
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto cleaned = Await(kSecrets, kWorkloads, "loc1", [](const json* o) {
    return o != nullptr && !(*o)["data"].contains("extra") && !(*o)["metadata"]["labels"].contains("extra");
  });
  ASSERT_TRUE(cleaned) << cleaned.error().Message();

  auto rotated = cluster_.store().Mutate(kBackupLocations, kWorkloads, "loc1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["storage"]["s3"]["secretAccessKey"] = "n3w";
    return o;
  });
  ASSERT_TRUE(rotated) << rotated.error().Message();
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1",
                    [](const json* o) { return o != nullptr && (*o)["data"]["secretAccessKey"] == "bjN3"; }));
}

// A backup the engine synced from the location's engine location is stamped
// with the location and its owner; one synced from another location, or
// before this engine location was made (from an earlier one of the name),
// is not.
TEST_F(MVBackupLocationControllerTest, SyncedBackupsAreStampedWithTheirLocation) {
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  auto synced = [&](const std::string& name, const std::string& location) {
    Create(kPostgresBackups, {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                              {"kind", "PostgresBackup"},
                              {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
                              {"spec", {{"backupLocation", {{"name", location}}}, {"type", "full"}}}});
  };
  synced("sync-20260301-100000f-0a1b2c01", "loc1");  // before the engine location
  WaitForTheNextSecond();
  const json loc = Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start(std::chrono::milliseconds(200));
  ASSERT_TRUE(Await(kPostgresBackupLocations, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  synced("sync-20260302-100000f-0a1b2c02", "loc1");
  synced("sync-20260302-100000f-0a1b2c03", "loc-other");
  auto stamped = Await(kPostgresBackups, kWorkloads, "sync-20260302-100000f-0a1b2c02",
                       [](const json* o) { return o && Annotation(*o, "tzl-mv-meta/synced-from") != "<none>"; });
  ASSERT_TRUE(stamped) << stamped.error().Message();
  EXPECT_EQ(json::parse(Annotation(*stamped, "tzl-mv-meta/synced-from")),
            json({{"location", loc["metadata"]["uid"]}, {"owner", "alice"}}));
  const size_t passes = log_.Count("Reconciled MVBackupLocation", "workloads/loc1");
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupLocation", passes + 2, "workloads/loc1"));
  for (const char* name : {"sync-20260301-100000f-0a1b2c01", "sync-20260302-100000f-0a1b2c03"}) {
    EXPECT_EQ(Annotation(MustGet(kPostgresBackups, kWorkloads, name), "tzl-mv-meta/synced-from"), "<none>") << name;
  }
}

// A synced backup is stamped at its first sight, by its own event, not at
// the location's next pass: stamped only then, a location deleted and made
// anew in between (its engine location younger than the backup) left it
// unstamped for good, and its restore refused. Here no timed pass comes.
TEST_F(MVBackupLocationControllerTest, ASyncedBackupIsStampedAtItsFirstSight) {
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  const json loc = Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start();
  ASSERT_TRUE(Await(kPostgresBackupLocations, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupLocation", 1, "workloads/loc1"));
  Create(kPostgresBackups, {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                            {"kind", "PostgresBackup"},
                            {"metadata", {{"name", "sync-20260302-100000f-0a1b2c02"}, {"namespace", kWorkloads}}},
                            {"spec", {{"backupLocation", {{"name", "loc1"}}}, {"type", "full"}}}});
  auto stamped = Await(kPostgresBackups, kWorkloads, "sync-20260302-100000f-0a1b2c02",
                       [](const json* o) { return o && Annotation(*o, "tzl-mv-meta/synced-from") != "<none>"; });
  ASSERT_TRUE(stamped) << stamped.error().Message();
  EXPECT_EQ(json::parse(Annotation(*stamped, "tzl-mv-meta/synced-from")),
            json({{"location", loc["metadata"]["uid"]}, {"owner", "alice"}}));
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

// Every location passes again at each interval. The pass that writes its
// engine location and Secret says so at info level; the later ones, which
// write nothing, log at debug level only. A location whose key is still
// masked says at each pass that it waits for the key, and nothing else. A
// change brings the info lines back once.
TEST_F(MVBackupLocationControllerTest, APassThatChangesNothingLogsAtDebugLevel) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Create(kBackupLocations, Location(kWorkloads, "masked", "******"));
  Start(std::chrono::milliseconds(100));
  const std::string request = std::string(kWorkloads) + "/loc1";
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1", [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupLocation", 6, request));
  auto info = [&](const std::string& req) {
    return cluster_.env.log().CountWhere([&](const logcapture::LogLine& l) {
      return l.level >= log::kInfoLevel && l.logger.ends_with("mvbackuplocation") && l.Text("request") == req;
    });
  };
  // The first pass: two applied objects, the watch of the engine's backups
  // it sets up, and its end.
  const int written = info(request);
  EXPECT_EQ(written, 4) << "info lines of the passes that wrote";
  ASSERT_TRUE(log_.WaitCount("Skip reconcile that secret access key not decypted yet", 3,
                             std::string(kWorkloads) + "/masked"));
  EXPECT_EQ(cluster_.env.log().CountWhere([&](const logcapture::LogLine& l) {
              return l.level >= log::kInfoLevel && l.Text("request") == std::string(kWorkloads) + "/masked" &&
                     l.message != "Skip reconcile that secret access key not decypted yet";
            }),
            0);

  auto r = cluster_.store().Mutate(kBackupLocations, kWorkloads, "loc1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["storage"]["s3"]["secretAccessKey"] = "n3w";
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(Await(kSecrets, kWorkloads, "loc1",
                    [](const json* o) { return o != nullptr && (*o)["data"]["secretAccessKey"] == "bjN3"; }));
  const size_t passes = log_.Count("Reconciled MVBackupLocation", request);
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupLocation", passes + 3, request));
  EXPECT_EQ(info(request), written + 2) << "the Secret's update and the end of its pass";
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
