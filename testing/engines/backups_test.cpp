/*
 * Drives the engine doubles through the object store: a test creates backups, schedules or
 * restores as JSON, then waits for the status the engines write back. Two kinds of time are in
 * play. Delays run on a test clock that moves only in steps, while the helpers that wait for an
 * engine to react poll in real time. Most tests therefore wait until work is reported "Running" or
 * is pending on the clock, then advance it and look for the final phase. Instances come first,
 * since backups and restores refer to them by name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

// Holds the instances, backups, schedules and restores. Backup locations live in "workloads"
// instead, so a backup here names a location of another namespace. PhaseOf and AwaitPhase look
// only in this namespace.
constexpr const char* kBackupsNs = "team";

// The fixture for backups, also the base of the schedule and restore tests. Its helpers use fatal
// assertions, which return from the helper alone: after a failed Put or Instances the test body
// still goes on, so the first failure reported is the one to read.
class BackupsTest : public EnginesTest {
 protected:
  // The base fixture is set up before the store is used. A fatal failure in here keeps the test
  // body from running at all, unlike one in the other helpers.
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kBackupsNs);
    CreateNamespace("workloads");
    for (const auto& p : DefaultPackages()) {
      // Only the definitions of the MySQL and PostgreSQL packages are created; a test that needs a
      // kind of another package has to widen this filter.
      if (p.ref_name != kMySQLPackage && p.ref_name != kPostgresPackage) continue;
      for (const auto& k : p.contents.kinds) ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    }
  }
  // Creates an object that must be accepted. A test that expects a refusal calls store_.Create
  // itself, as InvalidScheduleIsRefused does.
  void Put(const apiserver::GroupVersionResource& gvr, const std::string& ns, json obj) {
    auto r = store_.Create(gvr, ns, std::move(obj));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result. The other assertions of this shape rely on the same thing.
    ASSERT_TRUE(r) << r.error().Message();
  }
  // An instance of each engine (Running, as its double makes it) with a
  // location of each engine in the workloads namespace.
  void Instances() {
    // The operators run what they offer: wait for their version objects.
    ASSERT_TRUE(AwaitObject(store_, kMySQLVersions, "", "8.0.36", [](const json* o) { return o != nullptr; }));
    ASSERT_TRUE(AwaitObject(store_, kPostgresVersions, "", "14.5", [](const json* o) { return o != nullptr; }));
    // The MySQL instance names no backup location, because each MySQLBackup names its own. The
    // Postgres instance below does name one, because a PostgresBackup made here carries only its
    // instance.
    Put(kMySQLs, kBackupsNs, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQL"},
                       {"metadata", {{"name", "db"}}}, {"spec", {{"version", "8.0.36"}}}});
    Put(kPostgreses, kBackupsNs, {{"apiVersion", "sql.morvik.zorvane.com/v1"}, {"kind", "Postgres"},
                           {"metadata", {{"name", "pg"}}},
                           {"spec", {{"version", "14.5"}, {"backupLocation", {{"name", "loc"}}}}}});
    // Both wait on the clock once they report "Pending".
    auto state = [&](const apiserver::GroupVersionResource& gvr, const std::string& name, const char* field,
                     const std::string& want) {
      // The field is a parameter because the engines report differently: MySQL in status.phase,
      // Postgres in status.currentState. The null check covers the time before the object can be
      // read.
      return AwaitObject(store_, gvr, kBackupsNs, name,
                         [&](const json* o) { return o && Text(*o, {"status", field}) == want; });
    };
    ASSERT_TRUE(state(kMySQLs, "db", "phase", "Pending"));
    auto pending = state(kPostgreses, "pg", "currentState", "Pending");
    ASSERT_TRUE(pending) << pending.error().Message();
    // One step serves both instances, and the waits for "Running" below move no clock. A Postgres
    // delay longer than mysql_ready would leave "pg" in "Pending" and fail the second wait.
    Advance(TestDelays().mysql_ready, 2);
    ASSERT_TRUE(state(kMySQLs, "db", "phase", "Running"));
    ASSERT_TRUE(state(kPostgreses, "pg", "currentState", "Running"));
    // The locations are bare, with a name and no spec. That is enough for backups that only need
    // the location to exist; the sync test makes its own with storage details.
    Put(kMySQLBackupLocations, "workloads", {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                                             {"kind", "MySQLBackupLocation"}, {"metadata", {{"name", "loc"}}}});
    Put(kPostgresBackupLocations, "workloads", {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                                                {"kind", "PostgresBackupLocation"}, {"metadata", {{"name", "loc"}}}});
  }
  // The instance is fixed to "db" and the location is left open, so that a test can name a
  // location that does not exist.
  void MySQLBackup(const std::string& name, const std::string& location) {
    Put(kMySQLBackups, kBackupsNs, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQLBackup"},
                             {"metadata", {{"name", name}}},
                             {"spec", {{"location", {{"name", location}}}, {"instance", {{"name", "db"}}}}}});
  }
  // Here the instance is left open, for the missing instance case. No location is given: the sync
  // test chooses it by changing the instance's spec.backupLocation.
  void PostgresBackup(const std::string& name, const std::string& instance) {
    Put(kPostgresBackups, kBackupsNs, {{"apiVersion", "sql.morvik.zorvane.com/v1"}, {"kind", "PostgresBackup"},
                                {"metadata", {{"name", name}}},
                                {"spec", {{"sourceInstance", {{"name", instance}}}, {"type", "full"}}}});
  }
  // Lets the backup delay pass until `done` holds: a backup schedules its
  // delay on the pass after it reported "Running", so one step may come early.
  bool AdvanceUntil(const std::function<bool()>& done) {
    // At most ten steps of one second, each followed by up to about half a second of real polling.
    // A delay of more than ten seconds on the test clock would therefore end in false, after
    // roughly five real seconds.
    for (int i = 0; i < 10; ++i) {
      // The clock moves before the first check, so at least one second passes even when the
      // condition holds already.
      Advance(std::chrono::seconds(1));
      if (Within(done)) return true;
    }
    return false;
  }
  // Polls in real time without touching the test clock: 50 tries, 10 ms apart, or about 500 ms. A
  // check that something does not happen spends that whole time.
  static bool Within(const std::function<bool()>& done) {
    for (int i = 0; i < 50; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Tells two cases apart: "<gone>" when the object cannot be read, and an empty string when it is
  // there but has no phase yet. The delete test relies on the first, the delayed restore test on
  // the second.
  std::string PhaseOf(const apiserver::GroupVersionResource& gvr, const std::string& name) {
    auto o = store_.Get(gvr, kBackupsNs, name);
    return o ? Text(*o, {"status", "phase"}) : std::string("<gone>");
  }
  // Hands back the object that matched, so a test can check further status fields without reading
  // it again. The phase must match exactly.
  Result<json> AwaitPhase(const apiserver::GroupVersionResource& gvr, const std::string& name, const std::string& phase) {
    return AwaitObject(store_, gvr, kBackupsNs, name,
                       [&](const json* o) { return o && Text(*o, {"status", "phase"}) == phase; });
  }
};

// Each engine's backup runs, then succeeds after the delay, reporting what
// the drivers read: version, both times and, for PostgreSQL, the restore
// label and a stanza ending in the instance's UID.
TEST_F(BackupsTest, BackupsRunThenSucceed) {
  Instances();
  MySQLBackup("b1", "loc");
  PostgresBackup("b1", "pg");
  // "Running" is awaited for both before the clock moves, since the fields checked next must be
  // there from the start and not only on completion.
  auto my = AwaitPhase(kMySQLBackups, "b1", "Running");
  ASSERT_TRUE(my) << my.error().Message();
  EXPECT_EQ((*my)["status"]["dbversion"], "8.0.36");
  EXPECT_FALSE(Text(*my, {"status", "timeStarted"}).empty());
  auto pg = AwaitPhase(kPostgresBackups, "b1", "Running");
  ASSERT_TRUE(pg) << pg.error().Message();
  // Postgres reports the major version as a number, 14 for the instance's "14.5", whereas MySQL
  // reports the full version as text.
  EXPECT_EQ((*pg)["status"]["postgresVersion"], 14);
  const std::string pg_uid = Text(*store_.Get(kPostgreses, kBackupsNs, "pg"), {"metadata", "uid"});
  // The prefix is the instance's name, so an instance "pg" with UID U gives "pg-U".
  EXPECT_EQ((*pg)["status"]["stanzaName"], "pg-" + pg_uid);
  EXPECT_EQ(Text(*pg, {"status", "restoreLabel"}).size(), 16u);

  ASSERT_TRUE(AdvanceUntil([&] {
    return PhaseOf(kMySQLBackups, "b1") == "Succeeded" && PhaseOf(kPostgresBackups, "b1") == "Succeeded";
  }));
  // Both have succeeded by now; this reads each object again, because the copies taken while
  // running predate timeCompleted.
  for (const auto* gvr : {&kMySQLBackups, &kPostgresBackups}) {
    auto done = AwaitPhase(*gvr, "b1", "Succeeded");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_FALSE(Text(*done, {"status", "timeCompleted"}).empty());
  }
}

// Two backups of one instance begun within a second: the storage keys a
// backup by its label and stanza, so the second begins at the next second
// rather than share the first one's label.
TEST_F(BackupsTest, BackupsOfOneStanzaNeverShareALabel) {
  Instances();
  PostgresBackup("b1", "pg");
  PostgresBackup("b2", "pg");
  // Which of the two begins first is not fixed, so the test checks only that the labels differ.
  // The test does not advance the clock between the two waits.
  auto first = AwaitPhase(kPostgresBackups, "b1", "Running");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = AwaitPhase(kPostgresBackups, "b2", "Running");
  ASSERT_TRUE(second) << second.error().Message();
  // The equal stanza is what gives the next check its meaning: with one stanza, only the label
  // tells the two backups apart.
  EXPECT_EQ(Text(*first, {"status", "stanzaName"}), Text(*second, {"status", "stanzaName"}));
  EXPECT_NE(Text(*first, {"status", "restoreLabel"}), Text(*second, {"status", "restoreLabel"}));
}

// With the error switch set backups fail; a missing location or instance
// fails at once.
TEST_F(BackupsTest, BackupsFail) {
  Instances();
  MySQLBackup("no-location", "nowhere");
  PostgresBackup("no-instance", "ghost");
  // Both lookups fail without the clock being advanced, and before the error switch is set, so
  // their messages can come only from the missing objects.
  auto lost = AwaitPhase(kMySQLBackups, "no-location", "Failed");
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ((*lost)["status"]["message"], "MySQLBackupLocation \"nowhere\" not found");
  auto ghost = AwaitPhase(kPostgresBackups, "no-instance", "Failed");
  ASSERT_TRUE(ghost) << ghost.error().Message();
  // Postgres gives the cause of a failure in a condition, with type, reason and message, where
  // MySQL puts it in status.message.
  EXPECT_EQ((*ghost)["status"]["conditions"][0]["type"], "BackupFailed");
  EXPECT_EQ((*ghost)["status"]["conditions"][0]["reason"], "InstanceNotFound");

  engines_->SetBackupError("disk full");
  MySQLBackup("b2", "loc");
  PostgresBackup("b2", "pg");
  // The error switch does not stop a backup from starting: it reaches "Running" first and fails
  // only once its delay has passed.
  ASSERT_TRUE(AwaitPhase(kMySQLBackups, "b2", "Running"));
  ASSERT_TRUE(AwaitPhase(kPostgresBackups, "b2", "Running"));
  ASSERT_TRUE(AdvanceUntil([&] {
    return PhaseOf(kMySQLBackups, "b2") == "Failed" && PhaseOf(kPostgresBackups, "b2") == "Failed";
  }));
  auto my = AwaitPhase(kMySQLBackups, "b2", "Failed");
  ASSERT_TRUE(my) << my.error().Message();
  EXPECT_EQ((*my)["status"]["message"], "disk full");
  auto pg = AwaitPhase(kPostgresBackups, "b2", "Failed");
  ASSERT_TRUE(pg) << pg.error().Message();
  EXPECT_EQ((*pg)["status"]["conditions"][0]["message"], "disk full");
}

// A succeeded PostgresBackup marked to expire deletes itself after the delay.
TEST_F(BackupsTest, ExpiredPostgresBackupDeletesItself) {
  Instances();
  PostgresBackup("b1", "pg");
  ASSERT_TRUE(AwaitPhase(kPostgresBackups, "b1", "Running"));
  ASSERT_TRUE(AdvanceUntil([&] { return PhaseOf(kPostgresBackups, "b1") == "Succeeded"; }));
  // Mutate takes the whole replacement object, so the callback copies the current one and changes
  // a single field; returning just the new field would lose the rest.
  ASSERT_TRUE(store_.Mutate(kPostgresBackups, kBackupsNs, "b1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["expire"] = true;
    return o;
  }));
  ASSERT_TRUE(AdvanceUntil([&] { return PhaseOf(kPostgresBackups, "b1") == "<gone>"; }));
}

// A succeeded PostgresBackup stays in its location's storage: while its
// object lives nothing else stands for it; once the object alone is
// deleted, a location of that storage whose backup sync is on (and only
// that one) brings it back as "sync-<label>-<uid prefix>", Succeeded, naming
// the location. Expired, it leaves the storage, and nothing comes back.
TEST_F(BackupsTest, BackupSyncBringsBackWhatTheStorageHolds) {
  Instances();
  // Bucket path and endpoint are the same for each location, so the bucket alone decides whether
  // two of them share a storage.
  auto location = [&](const std::string& name, const std::string& bucket, bool sync) {
    Put(kPostgresBackupLocations, "workloads",
        {{"apiVersion", "sql.morvik.zorvane.com/v1"},
         {"kind", "PostgresBackupLocation"},
         {"metadata", {{"name", name}}},
         {"spec",
          {{"storage", {{"s3", {{"bucket", bucket}, {"bucketPath", "/Postgres"}, {"endpoint", "https://s3.local"}}}}},
           {"backupSync", {{"enabled", sync}}}}}});
  };
  // One location should bring the backup back, and two should not: "shared-unsynced" has the same
  // bucket with sync off, "elsewhere" has sync on but another bucket.
  location("shared", "backups", true);
  location("shared-unsynced", "backups", false);
  location("elsewhere", "other", true);
  // The instance is pointed at "shared" before the backup is made, so that the backup lands in
  // that storage and not in the bare "loc".
  ASSERT_TRUE(store_.Mutate(kPostgreses, kBackupsNs, "pg", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["backupLocation"]["name"] = "shared";
    return o;
  }));
  PostgresBackup("b1", "pg");
  ASSERT_TRUE(AwaitPhase(kPostgresBackups, "b1", "Running"));
  ASSERT_TRUE(AdvanceUntil([&] { return PhaseOf(kPostgresBackups, "b1") == "Succeeded"; }));
  // Copied before the delete below, as the comparison with the synced object needs the status of
  // one that no longer exists by then.
  const json original = *store_.Get(kPostgresBackups, kBackupsNs, "b1");
  // Lists across all namespaces and puts the namespace in each entry, so a copy made in the wrong
  // place would show up too.
  auto synced_names = [&] {
    std::vector<std::string> out;
    auto list = store_.List(kPostgresBackups, "");
    if (!list) return out;
    for (const auto& item : list->items) {
      const std::string name = Text(*item, {"metadata", "name"});
      if (name.starts_with("sync-")) out.push_back(Text(*item, {"metadata", "namespace"}) + "/" + name);
    }
    return out;
  };
  // Absence proves something only once the engines have finished their work; otherwise a copy
  // still on its way would be missed.
  ASSERT_TRUE(engines_->WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_TRUE(synced_names().empty());

  ASSERT_TRUE(store_.Delete(kPostgresBackups, kBackupsNs, "b1"));
  std::string label = Text(original, {"status", "restoreLabel"});
  // Kubernetes object names must be lower case, so the label is lowered before it goes into the
  // expected name. The cast to unsigned char matters because tolower is undefined for negative
  // values.
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string pg_uid = Text(*store_.Get(kPostgreses, kBackupsNs, "pg"), {"metadata", "uid"});
  // Only the first eight characters of the UID are used: a UID starting "1a2b3c4d-" ends the name
  // in "-1a2b3c4d".
  const std::string name = "sync-" + label + "-" + pg_uid.substr(0, 8);
  // The copy appears in the location's namespace, not in the one the backup was made in, so
  // AwaitPhase cannot find it.
  auto synced = AwaitObject(store_, kPostgresBackups, "workloads", name,
                            [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Succeeded"; });
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ((*synced)["spec"]["backupLocation"]["name"], "shared");
  // The times must be those of the original run, not of the moment the copy was made.
  for (const char* field : {"restoreLabel", "stanzaName", "postgresVersion", "timeStarted", "timeCompleted"}) {
    EXPECT_EQ((*synced)["status"][field], original["status"][field]) << field;
  }
  EXPECT_FALSE(engines::At(*synced, {"metadata", "annotations"}));
  ASSERT_TRUE(engines_->WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_EQ(synced_names(), std::vector<std::string>{"workloads/" + name});

  ASSERT_TRUE(store_.Mutate(kPostgresBackups, "workloads", name, [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["expire"] = true;
    return o;
  }));
  // Read directly, since PhaseOf looks only in the other namespace.
  ASSERT_TRUE(AdvanceUntil([&] { return !store_.Get(kPostgresBackups, "workloads", name); }));
  // Waiting for idle again gives the sync a chance to recreate the copy, which it must not do once
  // the backup has expired.
  ASSERT_TRUE(engines_->WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_TRUE(synced_names().empty());
}

}  // namespace
}  // namespace mv::testing::engines

namespace mv::testing::engines {
namespace {

// Adds schedules to the backup fixture and keeps its helpers, so the restore tests can make their
// source backups the same way.
class SchedulesAndRestoresTest : public BackupsTest {
 protected:
  // Returns the object instead of creating it, so that the same template serves schedules that
  // must be accepted and ones that must be refused.
  json Schedule(const std::string& name, const std::string& cron) {
    return {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
            {"kind", "MySQLBackupSchedule"},
            {"metadata", {{"name", name}}},
            {"spec",
             {{"schedule", cron},
              {"backupTemplate", {{"spec", {{"instance", {{"name", "db"}}}, {"location", {{"name", "loc"}}}}}}}}}};
  }
  // The value also ends the backup's name: firing "nightly" with "1" makes "nightly-1". Repeating
  // a value fires nothing, so each call needs a new one.
  void Fire(const std::string& name, const std::string& value) {
    ASSERT_TRUE(store_.Mutate(kMySQLBackupSchedules, kBackupsNs, name, [&](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["annotations"][kFireScheduleAnnotation] = value;
      return o;
    }));
  }
};

// A schedule fires once per new value of its annotation: a labelled engine
// backup with the template's spec and no owner; the clock fires nothing.
TEST_F(SchedulesAndRestoresTest, ScheduleFiresWhenTheTestSaysSo) {
  // Instances is not called here, so the instance and location named in the template do not exist.
  // The test looks only at which backup objects are made, not at how they end.
  Put(kMySQLBackupSchedules, kBackupsNs, Schedule("nightly", "0 3 * * *"));
  Fire("nightly", "1");
  auto backup = AwaitObject(store_, kMySQLBackups, kBackupsNs, "nightly-1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(backup) << backup.error().Message();
  EXPECT_EQ((*backup)["metadata"]["labels"], json({{"with.sql.morvik.zorvane.com/scheduled-from", "nightly"}}));
  EXPECT_EQ((*backup)["spec"], json({{"instance", {{"name", "db"}}}, {"location", {{"name", "loc"}}}}));
  EXPECT_FALSE((*backup)["metadata"].contains("annotations"));
  ASSERT_TRUE(AwaitObject(store_, kMySQLBackupSchedules, kBackupsNs, "nightly",
                          [](const json* o) { return o && Text(*o, {"status", "lastFired"}) == "1"; }));
  // Fired only after lastFired shows "1", so that the first value is known to be handled before it
  // is overwritten.
  Fire("nightly", "2");
  ASSERT_TRUE(AwaitObject(store_, kMySQLBackups, kBackupsNs, "nightly-2", [](const json* o) { return o != nullptr; }));
  // Any span of 24 hours contains 03:00, when "0 3 * * *" would be due, so a schedule driven by
  // the clock would leave a third backup.
  clock_->AdvanceForTest(std::chrono::hours(24));
  ASSERT_TRUE(engines_->WaitIdleForTest(std::chrono::seconds(5)));
  EXPECT_EQ(store_.List(kMySQLBackups, kBackupsNs)->items.size(), 2u);
}

// A schedule text the engine cannot read is refused on create and update.
TEST_F(SchedulesAndRestoresTest, InvalidScheduleIsRefused) {
  // Plain words, four fields in place of five, and an empty text.
  for (const char* cron : {"every night", "0 3 * *", ""}) {
    auto r = store_.Create(kMySQLBackupSchedules, kBackupsNs, Schedule("bad", cron));
    ASSERT_FALSE(r) << cron;
    EXPECT_TRUE(IsInvalid(r.error())) << r.error().Message();
  }
  // The shorthand "@hourly" is accepted although it is not five fields, which gives the update
  // below a valid schedule to start from.
  Put(kMySQLBackupSchedules, kBackupsNs, Schedule("hourly", "@hourly"));
  auto r = store_.Mutate(kMySQLBackupSchedules, kBackupsNs, "hourly", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["spec"]["schedule"] = "soon";
    return o;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "admission webhook denied the request: spec.schedule: Invalid value: \"soon\": expected five cron fields");
}

// A MySQL restore makes the MySQL of its template, without an owner, and
// reports Running then Succeeded; a PostgreSQL restore restores into its
// target; a missing source backup or target fails at once.
TEST_F(SchedulesAndRestoresTest, RestoresRunFromSucceededBackups) {
  Instances();
  MySQLBackup("b1", "loc");
  PostgresBackup("b1", "pg");
  // The restores read these backups, so both must have succeeded before any restore is created.
  ASSERT_TRUE(AdvanceUntil([&] {
    return PhaseOf(kMySQLBackups, "b1") == "Succeeded" && PhaseOf(kPostgresBackups, "b1") == "Succeeded";
  }));
  Put(kMySQLRestores, kBackupsNs, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQLRestore"},
                            {"metadata", {{"name", "r1"}}},
                            {"spec", {{"backup", {{"name", "b1"}}},
                                      {"instanceTemplate", {{"metadata", {{"name", "db2"}}},
                                                            {"spec", {{"version", "8.0.36"}}}}}}}});
  auto made = AwaitObject(store_, kMySQLs, kBackupsNs, "db2", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(made) << made.error().Message();
  // The spec must equal the template's exactly; a default or extra field written by the restore
  // would fail here.
  EXPECT_EQ((*made)["spec"], json({{"version", "8.0.36"}}));
  EXPECT_FALSE((*made)["metadata"].contains("ownerReferences"));
  EXPECT_FALSE((*made)["metadata"].contains("annotations"));
  Put(kPostgresRestores, kBackupsNs, {{"apiVersion", "sql.morvik.zorvane.com/v1"}, {"kind", "PostgresRestore"},
                               {"metadata", {{"name", "r1"}}},
                               {"spec", {{"sourceBackup", {{"name", "b1"}}}, {"targetInstance", {{"name", "pg"}}}}}});
  // The source backup is good and only the target is missing, so the failure can come from the
  // target alone. The next restore does the reverse, with a missing backup and a usable template.
  Put(kPostgresRestores, kBackupsNs, {{"apiVersion", "sql.morvik.zorvane.com/v1"}, {"kind", "PostgresRestore"},
                               {"metadata", {{"name", "no-target"}}},
                               {"spec", {{"sourceBackup", {{"name", "b1"}}}, {"targetInstance", {{"name", "nope"}}}}}});
  Put(kMySQLRestores, kBackupsNs, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQLRestore"},
                            {"metadata", {{"name", "no-backup"}}},
                            {"spec", {{"backup", {{"name", "nope"}}}, {"instanceTemplate", {{"metadata", {{"name", "db3"}}}}}}}});
  for (const auto* gvr : {&kMySQLRestores, &kPostgresRestores}) {
    auto running = AwaitPhase(*gvr, "r1", "Running");
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_EQ((*running)["status"]["message"], "restoring from b1");
  }
  ASSERT_TRUE(AdvanceUntil([&] {
    return PhaseOf(kMySQLRestores, "r1") == "Succeeded" && PhaseOf(kPostgresRestores, "r1") == "Succeeded";
  }));
  EXPECT_FALSE(Text(*store_.Get(kMySQLRestores, kBackupsNs, "r1"), {"status", "timeCompleted"}).empty());
  auto no_target = AwaitPhase(kPostgresRestores, "no-target", "Failed");
  ASSERT_TRUE(no_target) << no_target.error().Message();
  EXPECT_EQ((*no_target)["status"]["message"], "Postgres \"nope\" not found");
  ASSERT_TRUE(AwaitPhase(kMySQLRestores, "no-backup", "Failed"));
  // A failed restore must not leave the instance of its template behind.
  EXPECT_FALSE(store_.Get(kMySQLs, kBackupsNs, "db3"));
}

// A busy MySQL engine starts a restore late: until the start delay has
// passed the restore has neither its MySQL nor a status, then it runs as
// any restore does.
TEST_F(SchedulesAndRestoresTest, AMySQLRestoreStartsOnceItsStartDelayHasPassed) {
  Instances();
  MySQLBackup("b1", "loc");
  ASSERT_TRUE(AdvanceUntil([&] { return PhaseOf(kMySQLBackups, "b1") == "Succeeded"; }));
  // Starts from the delays in force and changes one field, so the others keep their values. It is
  // set after the backup has succeeded, leaving that part of the test unaffected.
  EngineDelays delays = engines_->delays();
  delays.restore_instance = std::chrono::seconds(30);
  engines_->SetDelays(delays);
  // Other work may already be waiting on the clock, so the restore is recognised by the count
  // rising by one, not by a fixed number.
  const size_t pending = clock_->PendingForTest();
  Put(kMySQLRestores, kBackupsNs, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQLRestore"},
                                   {"metadata", {{"name", "late"}}},
                                   {"spec", {{"backup", {{"name", "b1"}}},
                                             {"instanceTemplate", {{"metadata", {{"name", "db-late"}}}}}}}});
  // The restore waits on the clock: seen, and nothing made yet.
  ASSERT_TRUE(clock_->WaitForPendingForTest(pending + 1));
  // One second short of the 30 set above; the single second further down completes it, 29 + 1 =
  // 30.
  Advance(std::chrono::seconds(29), pending + 1);
  EXPECT_FALSE(Within([&] { return store_.Get(kMySQLs, kBackupsNs, "db-late").has_value(); }));
  // An empty phase, not "<gone>", shows that the restore object exists and has no status yet.
  EXPECT_EQ(PhaseOf(kMySQLRestores, "late"), "");
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(AwaitObject(store_, kMySQLs, kBackupsNs, "db-late", [](const json* o) { return o != nullptr; }));
  auto running = AwaitPhase(kMySQLRestores, "late", "Running");
  ASSERT_TRUE(running) << running.error().Message();
  ASSERT_TRUE(AdvanceUntil([&] { return PhaseOf(kMySQLRestores, "late") == "Succeeded"; }));
}

}  // namespace
}  // namespace mv::testing::engines
