// Backup schedules end to end: the operator binary against the local cluster,
// whose MySQL engine fires a schedule when the test sets the fire annotation
// on it (never by the clock) and refuses a schedule text that is no cron
// line. The tests share one cluster and run in order: the schedule "nightly"
// of the first lives on until the last deletes it. Then, with the entity
// store, a tenant's schedule whose backup's hand-over is cut short.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/backup_suite.h"
#include "e2e/platform_faults.h"
#include "e2e/rde_suite.h"
#include "e2e/tenant_user.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kFire = "engines.testing.local/fire";

std::string State(const nlohmann::json& o) { return o.value("status", nlohmann::json::object()).value("state", ""); }
std::string Message(const nlohmann::json& o) {
  return o.value("status", nlohmann::json::object()).value("message", "");
}

class BackupScheduleE2E : public BackupSuite {
 protected:
  static void SetUpTestSuite() {
    StartBackupSuite("backupschedule_e2e");
    Provision("MySQL");
    Location({"MySQL"});
    ReadyInstance(kTenant, "db1", "MySQL");
  }
  static void TearDownTestSuite() { StopSuite(); }

  static void ApplySchedule(const std::string& name, const std::string& cron, const std::string& extra = "") {
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackupSchedule\nmetadata: {name: " + name +
          ", namespace: tenant-a" + extra + "}\nspec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: db1}\n"
          "  backupLocationRef: {id: \"\", name: s3-main}\n  schedule: \"" + cron + "\"\n");
  }
  static json AwaitState(const std::string& name, const std::string& state) {
    return Await(kPellix, "MVBackupSchedule", kTenant, name, [&](const json& o) { return State(o) == state; });
  }
  // The schedule "nightly", made the first time a test asks and awaited
  // "Enabled"; the schedule (null once made).
  static json Nightly() {
    if (nightly_) return json();
    ApplySchedule("nightly", "0 1 * * *");
    json schedule = AwaitState("nightly", "Enabled");
    nightly_ = State(schedule) == "Enabled";
    return schedule;
  }
  // The firing `n` of "nightly": its backup, awaited "Succeeded".
  static json FireNightly(const std::string& n) {
    Annotate(kMySQLAPI, "MySQLBackupSchedule", kTenant, "nightly", kFire, n);
    return AwaitPhase("MVBackup", kTenant, "nightly-" + n, "Succeeded");
  }
  // The backups "nightly-1" and "nightly-2", made the first time a test asks.
  static void NightlyBackups() {
    if (nightly_backups_) return;
    Nightly();
    nightly_backups_ = Phase(FireNightly("1")) == "Succeeded" && Phase(FireNightly("2")) == "Succeeded";
  }

  static inline bool nightly_ = false, nightly_backups_ = false;
};

// A schedule becomes the engine's schedule of the same name, owned by it,
// with its text unchanged; each firing yields an MVBackup of the engine
// backup's name with the schedule's references, type and owner, which then
// controls the engine backup and follows it to "Succeeded".
TEST_F(BackupScheduleE2E, ScheduleAppliesAndAdoptsWhatItFires) {
  json schedule = Nightly();
  ASSERT_EQ(State(schedule), "Enabled") << schedule.dump();
  EXPECT_EQ(Message(schedule), "");
  json engine = Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "nightly");
  ASSERT_TRUE(engine.is_object());
  EXPECT_EQ(ControllerUID(engine), schedule["metadata"]["uid"]);
  EXPECT_EQ(engine["spec"]["schedule"], "0 1 * * *");
  EXPECT_EQ(engine["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
  EXPECT_EQ(engine["spec"]["backupTemplate"]["spec"]["instance"]["name"], "db1");

  json backup = FireNightly("1");
  ASSERT_EQ(Phase(backup), "Succeeded") << backup.dump();
  EXPECT_EQ(backup["spec"]["solutionType"], "MySQL");
  EXPECT_EQ(backup["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ(backup["spec"]["backupLocationRef"]["name"], "s3-main");
  EXPECT_EQ(AnnotationOf(backup, "tzl-mv-meta/entity-owner-id"), "");
  json fired = Get(kMySQLAPI, "MySQLBackup", kTenant, "nightly-1");
  ASSERT_TRUE(fired.is_object());
  EXPECT_EQ(fired["metadata"]["labels"]["with.sql.morvik.zorvane.com/scheduled-from"], "nightly");
  EXPECT_EQ(ControllerUID(fired), backup["metadata"]["uid"]);

  // A second firing is a second backup.
  const json second = FireNightly("2");
  EXPECT_EQ(Phase(second), "Succeeded");
  nightly_backups_ = Phase(backup) == "Succeeded" && Phase(second) == "Succeeded";
}

// Disabling removes the engine schedule ("Disabled"); enabling brings it back.
TEST_F(BackupScheduleE2E, DisablingRemovesTheEngineSchedule) {
  Nightly();
  Edit(kPellix, "MVBackupSchedule", kTenant, "nightly", [](json& o) { o["spec"]["disabled"] = true; });
  json disabled = AwaitState("nightly", "Disabled");
  ASSERT_EQ(State(disabled), "Disabled") << disabled.dump();
  EXPECT_EQ(Message(disabled), "");
  EXPECT_TRUE(AwaitGone(kMySQLAPI, "MySQLBackupSchedule", kTenant, "nightly"));
  // The engine schedule's deletion under way is a wait, no error line.
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    EXPECT_FALSE(e.value("level", "") == "error" && e.value("request", "") == "tenant-a/nightly") << e.dump();
  }

  Edit(kPellix, "MVBackupSchedule", kTenant, "nightly", [](json& o) { o["spec"]["disabled"] = false; });
  EXPECT_EQ(State(AwaitState("nightly", "Enabled")), "Enabled");
  EXPECT_TRUE(Await(kMySQLAPI, "MySQLBackupSchedule", kTenant, "nightly", [](const json&) { return true; })
                  .is_object());
}

// Refusals end "Error" with the reason: another owner's instance (no engine
// schedule is made), and a schedule text the engine rejects.
TEST_F(BackupScheduleE2E, RefusedSchedulesEndInError) {
  ApplySchedule("foreign", "0 2 * * *", ", annotations: {tzl-mv-meta/entity-owner-id: mallory}");
  json foreign = AwaitState("foreign", "Error");
  ASSERT_EQ(State(foreign), "Error") << foreign.dump();
  EXPECT_EQ(Message(foreign), "unable to schedule backups of an instance not your own");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "foreign").is_null());

  ApplySchedule("sometimes", "whenever it suits");
  json invalid = AwaitState("sometimes", "Error");
  ASSERT_EQ(State(invalid), "Error") << invalid.dump();
  EXPECT_EQ(Message(invalid).rfind("failed to apply resource: ", 0), 0u) << Message(invalid);
  EXPECT_NE(Message(invalid).find("expected five cron fields"), std::string::npos) << Message(invalid);
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "sometimes").is_null());
}

// A fired backup whose name another owner's MVBackup holds (one of this
// schedule's very instance and type) is left unadopted and kept, finished
// or not, and named in the schedule's message for as long as it clashes:
// the engine schedule keeps running and the next backup is adopted as
// usual. The schedule settles: while another schedule is reconciled ten
// times over on the controller's one worker, the clashing one comes back at
// most for its own last writes, and the other owner's MVBackup is left as it
// was. Once she deletes it, the schedule adopts the backup.
TEST_F(BackupScheduleE2E, ClashLeavesTheScheduleRunning) {
  // The name the schedule's first backup takes, held by mallory's backup of
  // db1 (refused as not mallory's own, so it makes no engine backup).
  Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackup\nmetadata: {name: clash-1, namespace: tenant-a, "
        "annotations: {tzl-mv-meta/entity-owner-id: mallory}}\n"
        "spec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: db1}\n"
        "  backupLocationRef: {id: \"\", name: s3-main}\n");
  const json theirs = AwaitPhase("MVBackup", kTenant, "clash-1", "Failed");
  ASSERT_EQ(Phase(theirs), "Failed") << theirs.dump();
  ApplySchedule("marker", "0 5 * * *");
  Edit(kPellix, "MVBackupSchedule", kTenant, "marker", [](json& o) { o["spec"]["instanceRef"]["name"] = "nowhere"; });
  ASSERT_EQ(State(AwaitState("marker", "Error")), "Error");
  ApplySchedule("clash", "0 4 * * *");
  const json enabled = AwaitState("clash", "Enabled");
  ASSERT_EQ(State(enabled), "Enabled") << enabled.dump();

  Annotate(kMySQLAPI, "MySQLBackupSchedule", kTenant, "clash", kFire, "1");
  const std::string clash_message =
      "scheduled backup MySQLBackup/tenant-a/clash-1 clashes with MVBackup tenant-a/clash-1 of another instance, "
      "type or owner, and is ";
  const json clash_request = {{"request", "tenant-a/clash"}};
  auto named = [&](const std::string& end) {
    return LogCount("Updated MVBackupSchedule status",
                    {{"request", "tenant-a/clash"}, {"status", {{"message", clash_message + end}, {"state", "Enabled"}}}});
  };
  // The engine ends the backup it fired; nobody adopts it, and it stays.
  const json finished = Await(kMySQLAPI, "MySQLBackup", kTenant, "clash-1", [](const json& o) {
    return o.value("status", json::object()).value("phase", "") == "Succeeded";
  });
  ASSERT_TRUE(finished.is_object());
  EXPECT_TRUE(proc::Eventually([&] { return named("left unadopted") >= 1; }));
  EXPECT_EQ(ControllerUID(finished), "");
  const json engine_schedule = Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "clash");
  ASSERT_TRUE(engine_schedule.is_object());
  EXPECT_EQ(ControllerUID(engine_schedule), enabled["metadata"]["uid"]);

  // The schedule's next backup is its own again.
  Annotate(kMySQLAPI, "MySQLBackupSchedule", kTenant, "clash", kFire, "2");
  const json next = AwaitPhase("MVBackup", kTenant, "clash-2", "Succeeded");
  ASSERT_EQ(Phase(next), "Succeeded") << next.dump();
  EXPECT_EQ(AnnotationOf(next, "tzl-mv-meta/entity-owner-id"), "");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kTenant, "clash-2")), next["metadata"]["uid"]);

  const size_t settled = LogCount("Reconciled MVBackupSchedule", clash_request);
  for (int i = 0; i < 10; ++i) {
    const json marker_request = {{"request", "tenant-a/marker"}};
    const size_t before = LogCount("Reconciled MVBackupSchedule", marker_request);
    Annotate(kPellix, "MVBackupSchedule", kTenant, "marker", "test/touch", std::to_string(i));
    ASSERT_TRUE(proc::Eventually([&] { return LogCount("Reconciled MVBackupSchedule", marker_request) > before; }));
  }
  EXPECT_LE(LogCount("Reconciled MVBackupSchedule", clash_request) - settled, 3u);
  const json kept = Get(kMySQLAPI, "MySQLBackup", kTenant, "clash-1");
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["metadata"].value("annotations", json::object()),
            finished["metadata"].value("annotations", json::object()));
  const json schedule = Get(kPellix, "MVBackupSchedule", kTenant, "clash");
  EXPECT_EQ(State(schedule), "Enabled");
  EXPECT_EQ(Message(schedule), clash_message + "left unadopted");
  const json still = Get(kPellix, "MVBackup", kTenant, "clash-1");
  EXPECT_EQ(AnnotationOf(still, "tzl-mv-meta/entity-owner-id"), "mallory");
  EXPECT_EQ(still["spec"], theirs["spec"]);

  // Mallory's MVBackup goes (it holds no finalizer once refused): the name
  // is free, and the schedule adopts its backup.
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVBackup", kTenant, "clash-1").has_value());
  const json adopted = Await(kPellix, "MVBackup", kTenant, "clash-1", [&](const json& o) {
    return o["metadata"].value("uid", "") != theirs["metadata"].value("uid", "") && Phase(o) == "Succeeded";
  });
  ASSERT_EQ(Phase(adopted), "Succeeded") << adopted.dump();
  EXPECT_EQ(AnnotationOf(adopted, "tzl-mv-meta/entity-owner-id"), "");
  EXPECT_EQ(adopted["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kTenant, "clash-1")), adopted["metadata"]["uid"]);
  EXPECT_EQ(Message(Get(kPellix, "MVBackupSchedule", kTenant, "clash")), "");
}

// A schedule refused because its instance is not there comes back by itself
// once the instance is: nothing touches the schedule.
TEST_F(BackupScheduleE2E, RefusedScheduleComesBackWithItsInstance) {
  ApplySchedule("later", "0 6 * * *");
  Edit(kPellix, "MVBackupSchedule", kTenant, "later", [](json& o) { o["spec"]["instanceRef"]["name"] = "db-later"; });
  json refused = Await(kPellix, "MVBackupSchedule", kTenant, "later", [](const json& o) {
    return Message(o) == "instance {ID: Name:db-later} not found";
  });
  ASSERT_EQ(State(refused), "Error") << refused.dump();
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "later").is_null());

  ReadyInstance(kTenant, "db-later", "MySQL");
  json enabled = AwaitState("later", "Enabled");
  ASSERT_EQ(State(enabled), "Enabled") << enabled.dump();
  EXPECT_EQ(Message(enabled), "");
  const json engine = Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "later");
  ASSERT_TRUE(engine.is_object());
  EXPECT_EQ(engine["spec"]["backupTemplate"]["spec"]["instance"]["name"], "db-later");
}

// Deleting a schedule removes its engine schedule and keeps the backups it
// adopted, with their engine backups.
TEST_F(BackupScheduleE2E, DeletionKeepsTheAdoptedBackups) {
  NightlyBackups();
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVBackupSchedule", kTenant, "nightly").has_value());
  nightly_ = false;
  EXPECT_TRUE(AwaitGone(kPellix, "MVBackupSchedule", kTenant, "nightly"));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "nightly").is_null());
  for (const char* name : {"nightly-1", "nightly-2"}) {
    EXPECT_EQ(Phase(Get(kPellix, "MVBackup", kTenant, name)), "Succeeded") << name;
    EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kTenant, name).is_object()) << name;
  }
}

// The engine labels a scheduled backup with its schedule's name alone, which
// any owner may take once that schedule is gone. Bob's "weekly" fires while
// the operator is down and is deleted before it comes back, so the backup
// is left unadopted. Mallory's "weekly" of her own instance, whose engine
// schedule came later, adopts what that one fires and nothing older: no
// MVBackup of hers stands for bob's backup, which stays as the engine left
// it.
TEST_F(BackupScheduleE2E, ANamesakeScheduleLeavesAnEarlierOnesBackupAlone) {
  auto owned = [](const std::string& owner, const std::string& instance, const std::string& location) {
    const std::string annotations = "annotations: {tzl-mv-meta/entity-owner-id: " + owner + "}";
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackupLocation\nmetadata: {name: " + location +
          ", namespace: tzl-mv-workloads, " + annotations + "}\nspec:\n  storage: {s3: {bucket: " + owner +
          ", endpoint: \"https://s3.local\", accessKeyID: AKID, secretAccessKey: s3cret}}\n  retentionPolicy: {}\n");
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVInstance\nmetadata: {name: " + instance +
          ", namespace: tenant-a, " + annotations + "}\nspec:\n  solutionType: MySQL\n  resource:\n    apiVersion: " +
          kMySQLAPI + "\n    kind: MySQL\n    metadata: {name: " + instance +
          "}\n    spec: {version: 8.0.36, members: 1}\n");
    const json ready = Await(kPellix, "MVInstance", kTenant, instance,
                             [](const json& o) { return ConditionStatus(o, "Ready") == "True"; });
    ASSERT_EQ(ConditionStatus(ready, "Ready"), "True") << ready.dump();
    ASSERT_TRUE(Await(kMySQLAPI, "MySQLBackupLocation", kWorkloads, location, [](const json&) { return true; })
                    .is_object());
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackupSchedule\nmetadata: {name: weekly, namespace: "
          "tenant-a, " + annotations + "}\nspec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: " + instance +
          "}\n  backupLocationRef: {id: \"\", name: " + location + "}\n  schedule: \"0 7 * * 0\"\n");
  };
  ASSERT_NO_FATAL_FAILURE(owned("bob", "db-bob", "loc-bob"));
  const json bobs = AwaitState("weekly", "Enabled");
  ASSERT_EQ(State(bobs), "Enabled") << bobs.dump();

  ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
  (void)cluster_->WaitOperator(std::chrono::seconds(30));
  Annotate(kMySQLAPI, "MySQLBackupSchedule", kTenant, "weekly", kFire, "1");
  const json fired = Await(kMySQLAPI, "MySQLBackup", kTenant, "weekly-1", [](const json& o) {
    return o.value("status", json::object()).value("phase", "") == "Succeeded";
  });
  ASSERT_TRUE(fired.is_object());
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVBackupSchedule", kTenant, "weekly").has_value());
  auto restarted = cluster_->StartOperator();
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
  ASSERT_TRUE(AwaitGone(kPellix, "MVBackupSchedule", kTenant, "weekly"));
  ASSERT_TRUE(AwaitGone(kMySQLAPI, "MySQLBackupSchedule", kTenant, "weekly"));
  const json left = Get(kMySQLAPI, "MySQLBackup", kTenant, "weekly-1");
  ASSERT_TRUE(left.is_object());
  ASSERT_EQ(ControllerUID(left), "") << left.dump();

  ASSERT_NO_FATAL_FAILURE(owned("mallory", "db-mallory", "loc-mallory"));
  const json hers = AwaitState("weekly", "Enabled");
  ASSERT_EQ(State(hers), "Enabled") << hers.dump();
  ASSERT_EQ(AnnotationOf(hers, "tzl-mv-meta/entity-owner-id"), "mallory");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackupSchedule", kTenant, "weekly")), hers["metadata"]["uid"]);
  Annotate(kMySQLAPI, "MySQLBackupSchedule", kTenant, "weekly", kFire, "2");
  const json own = AwaitPhase("MVBackup", kTenant, "weekly-2", "Succeeded");
  ASSERT_EQ(Phase(own), "Succeeded") << own.dump();
  EXPECT_EQ(AnnotationOf(own, "tzl-mv-meta/entity-owner-id"), "mallory");
  EXPECT_EQ(own["spec"]["instanceRef"]["name"], "db-mallory");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kTenant, "weekly-2")), own["metadata"]["uid"]);

  // The pass that adopted weekly-2 listed weekly-1 too.
  EXPECT_TRUE(Get(kPellix, "MVBackup", kTenant, "weekly-1").is_null());
  const json still = Get(kMySQLAPI, "MySQLBackup", kTenant, "weekly-1");
  ASSERT_TRUE(still.is_object());
  EXPECT_EQ(still["metadata"].value("annotations", json::object()), left["metadata"].value("annotations", json::object()));
  EXPECT_EQ(Message(Get(kPellix, "MVBackupSchedule", kTenant, "weekly")), "");
}

// With the entity store the MVBackup a schedule makes for its tenant is
// handed to the schedule's owner after its create. The platform refuses that
// hand-over for a while (ten times, past the next poll of the operator's
// cache): the retry takes up the entity it made and hands it over, and the
// backup runs as the tenant's. It used to meet its own entity as a clash
// ("... clashes with MVBackup ... and is left unadopted"): the MVBackup
// Failed and the operator's for good, its engine backup without a
// controller.
class BackupScheduleRdeE2E : public RdeSuite {
 protected:
  // A restore's waits end "Failed" past 30 s instead of 15 min.
  static constexpr std::chrono::seconds kRestoreWaitBound{30};
  static void SetUpTestSuite() {
    StartRdeSuite("backupschedule_rde_e2e",
                  {"MV_TEST_RESTORE_WAIT_BOUND=" + std::to_string(kRestoreWaitBound.count()) + "s"});
  }
  static void TearDownTestSuite() { StopRdeSuite(); }


  // Bob's location s3-main, instance db1 and its schedule "db1-daily",
  // Enabled, made the first time a test asks; the schedule's id ("" when it
  // never got there).
  static std::string Daily() {
    using namespace std::chrono_literals;
    if (!schedule_id_.empty()) return schedule_id_;
    // The engine's kinds come with its operator.
    const bool installed = proc::Eventually(
        [] { return ConditionStatus(Content(provisioning_id_), "InstallSucceeded") == "True"; }, 90s);
    EXPECT_TRUE(installed) << Content(provisioning_id_).dump();
    if (!installed) return "";
    AddEntity(kLocationType, LocationContent("s3-main"), bob_id_);
    const bool located = proc::Eventually(
        [] { return Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-main").is_object(); }, 60s);
    EXPECT_TRUE(located);
    if (!located) return "";
    const std::string db1 = AddEntity(kInstanceType, InstanceContent("db1"), bob_id_);
    const bool ready = proc::Eventually([&] { return Ready(Content(db1)); }, 90s);
    EXPECT_TRUE(ready) << Content(db1).dump();
    if (!ready) return "";
    const std::string schedule = AddEntity(kScheduleType, ScheduleContent("db1"), bob_id_);
    json content;
    const bool enabled = AwaitText(schedule, "/status/state", "Enabled", content, 60s);
    EXPECT_TRUE(enabled) << content.dump();
    if (enabled) schedule_id_ = schedule;
    return schedule_id_;
  }
  // The schedule's first backup "db1-daily-1", Succeeded and bob's, made the
  // first time a test asks; whether it is there.
  static bool Daily1() {
    using namespace std::chrono_literals;
    if (daily1_) return true;
    if (Daily().empty() || !Fire("db1-daily", "1")) return false;
    json content;
    const bool done = !SucceededBackupEntity("db1-daily-1", content).empty() &&
                      proc::Eventually([] { return Entities(kBackupType, "db1-daily-1").second == bob_id_; }, 60s);
    EXPECT_TRUE(done) << content.dump();
    daily1_ = done;
    return done;
  }

  static inline std::string schedule_id_;
  static inline bool daily1_ = false;
};

TEST_F(BackupScheduleRdeE2E, ACutShortHandOverOfAScheduledBackupIsFinishedByTheRetry) {
  using namespace std::chrono_literals;
  const std::string bob = bob_id_;
  // Bob's location, instance and schedule.
  const std::string schedule = Daily();
  ASSERT_FALSE(schedule.empty());
  json content;

  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVBackup"}, {"times", 10}}), 200);
  ASSERT_TRUE(Fire("db1-daily", "1"));
  const std::string backup = SucceededBackupEntity("db1-daily-1", content);
  ASSERT_FALSE(backup.empty()) << content.dump() << "\nschedule: " << Content(schedule).dump();
  EXPECT_EQ(tzl_->With([](tzl::State& s) { return s.refused_owner_changes.at("mvBackup"); }), 0)
      << "the hand-over was never refused";
  EXPECT_EQ(tzl_->With([&](tzl::State& s) { return s.entities.at(backup).owner_id; }), bob);
  const size_t made = tzl_->With([](tzl::State& s) {
    return std::count_if(s.entities.begin(), s.entities.end(),
                         [](const auto& e) { return e.second.entity_type == kBackupType && e.second.name == "db1-daily-1"; });
  });
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-1")), backup);
  content = Content(schedule);
  EXPECT_EQ(content["status"]["state"], "Enabled");
  EXPECT_EQ(content["status"].value("message", ""), "");
  daily1_ = tzl_->With([&](tzl::State& s) { return s.entities.at(backup).owner_id; }) == bob;
}


// Mallory, another user of the organisation, posts an MVBackup of bob's
// instance under the name bob's schedule's next backup takes (refused, it
// makes no engine backup), claiming bob as its owner in her content; once
// the engine backup is there she copies its uid into her content too, as
// the schedule marks a create of its own. Neither makes hers the schedule's
// unfinished hand-over: the platform records her as its owner. The engine
// backup is kept, finished, without a controller, and the schedule names
// the clash, across a restart too, with no pass but its own; once she
// deletes her MVBackup the name is free and the schedule adopts the backup
// as bob's.
TEST_F(BackupScheduleRdeE2E, AClashingBackupIsKeptAndAdoptedOnceItsNameIsFree) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(Daily().empty()) << "no schedule was made";
  auto mallory = Login(mallory_token_);
  ASSERT_TRUE(mallory);
  json theirs = BackupContent("db1-daily-2", "db1");
  theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = bob_id_;
  auto hers = mallory->Create(kBackupType, theirs);
  ASSERT_TRUE(hers) << hers.error().Message();
  json content;
  ASSERT_TRUE(AwaitText(*hers, "/status/phase", "Failed", content, 60s)) << content.dump();

  ASSERT_TRUE(Fire("db1-daily", "2"));
  const std::string clash =
      "scheduled backup MySQLBackup/tzl-mv-workloads/db1-daily-2 clashes with MVBackup tzl-mv-workloads/db1-daily-2 "
      "of another instance, type or owner, and is left unadopted";
  ASSERT_TRUE(AwaitText(schedule_id_, "/status/message", clash, content, 60s)) << content.dump();
  json engine;
  ASSERT_TRUE(proc::Eventually(
      [&] {
        engine = Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-2");
        return engine.is_object() && Phase(engine) == "Succeeded";
      },
      60s))
      << "the clashing backup is gone or unfinished: " << engine.dump();
  auto copied = mallory->Edit(*hers, [&](json& c) {
    c["metadata"]["annotations"]["tzl-mv-meta/engine-backup-uid"] = engine["metadata"]["uid"];
  });
  ASSERT_TRUE(copied) << copied.error().Message();

  // Held as it is: a few polls, a restart, a few polls more.
  const auto held = [&] {
    const json now = Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-2");
    ASSERT_TRUE(now.is_object()) << "the clashing backup was deleted";
    EXPECT_EQ(Phase(now), "Succeeded");
    EXPECT_EQ(now["metadata"].value("annotations", json::object()),
              engine["metadata"].value("annotations", json::object()));
    EXPECT_EQ(ControllerUID(now), "");
    EXPECT_EQ(Content(schedule_id_).value("/status/message"_json_pointer, ""), clash);
    EXPECT_EQ(Entities(kBackupType, "db1-daily-2"), std::make_pair(size_t{1}, mallory_id_));
  };
  std::this_thread::sleep_for(3 * kInterval);
  held();
  RestartOperator();
  ASSERT_TRUE(AwaitWorkers("mvbackupschedule", 60s));
  std::this_thread::sleep_for(3 * kInterval);
  const size_t passes = Logged("Reconciled MVBackupSchedule", "db1-daily");
  std::this_thread::sleep_for(5 * kInterval);
  held();
  EXPECT_LE(Logged("Reconciled MVBackupSchedule", "db1-daily") - passes, 2u) << "the clash keeps the schedule busy";

  auto deleted = mallory->Delete(*hers);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  const std::string adopted = SucceededBackupEntity("db1-daily-2", content);
  ASSERT_FALSE(adopted.empty()) << content.dump() << "\nschedule: " << Content(schedule_id_).dump();
  EXPECT_NE(adopted, *hers);
  EXPECT_EQ(Entities(kBackupType, "db1-daily-2"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-2")), adopted);
  EXPECT_TRUE(AwaitText(schedule_id_, "/status/message", "", content, 30s)) << content.dump();
}

// Bob's second schedule fires a backup whose name mallory's MVBackup holds,
// so it is kept, unadopted; then bob deletes that schedule. The engine
// backup records that it is kept for bob, so the schedule's end loses
// nothing: once mallory deletes her MVBackup the backup is handed to bob,
// with his instance and location, and reported like any other.
TEST_F(BackupScheduleRdeE2E, AKeptBackupIsHandedOverAfterItsScheduleIsGone) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(Daily().empty()) << "no schedule was made";
  auto bob = Login(bob_token_);
  auto mallory = Login(mallory_token_);
  ASSERT_TRUE(bob && mallory);
  json weekly = ScheduleContent("db1");
  weekly["metadata"]["name"] = "db1-weekly";
  auto schedule = bob->Create(kScheduleType, weekly);
  ASSERT_TRUE(schedule) << schedule.error().Message();
  json content;
  ASSERT_TRUE(AwaitText(*schedule, "/status/state", "Enabled", content, 60s)) << content.dump();
  auto hers = mallory->Create(kBackupType, BackupContent("db1-weekly-1", "db1"));
  ASSERT_TRUE(hers) << hers.error().Message();
  ASSERT_TRUE(AwaitText(*hers, "/status/phase", "Failed", content, 60s)) << content.dump();

  ASSERT_TRUE(Fire("db1-weekly", "1"));
  const std::string clash =
      "scheduled backup MySQLBackup/tzl-mv-workloads/db1-weekly-1 clashes with MVBackup tzl-mv-workloads/db1-weekly-1 "
      "of another instance, type or owner, and is left unadopted";
  ASSERT_TRUE(AwaitText(*schedule, "/status/message", clash, content, 60s)) << content.dump();
  auto gone = bob->MarkDeleted(*schedule);
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_TRUE(proc::Eventually([&] { return Content(*schedule).is_null(); }, 60s)) << Content(*schedule).dump();
  ASSERT_TRUE(proc::Eventually([] { return Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "db1-weekly").is_null(); },
                               60s));
  const json kept = Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-weekly-1");
  ASSERT_TRUE(kept.is_object()) << "the kept backup was deleted";
  EXPECT_EQ(ControllerUID(kept), "");

  auto deleted = mallory->Delete(*hers);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  const std::string adopted = SucceededBackupEntity("db1-weekly-1", content);
  ASSERT_FALSE(adopted.empty()) << content.dump() << "\nengine backup: "
                                << Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-weekly-1").dump();
  EXPECT_NE(adopted, *hers);
  EXPECT_EQ(Entities(kBackupType, "db1-weekly-1"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_EQ(content["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ(content["spec"]["backupLocationRef"]["name"], "s3-main");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-weekly-1")), adopted);
}

// Bob posts a restore of his schedule's next backup while the platform
// refuses that backup's hand-over to him: the MVBackup is still the
// operator's, by the platform's record, and the restore waits for the
// hand-over, saying since when, instead of ending "Failed" ("unable to
// restore from a backup not your own"). Once the refusals end the backup is
// his and the restore succeeds.
TEST_F(BackupScheduleRdeE2E, ARestoreWaitsForTheHandOverOfItsScheduledBackup) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(Daily().empty()) << "no schedule was made";
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVBackup"}, {"times", 1000}}), 200);
  ASSERT_TRUE(Fire("db1-daily", "3"));
  ASSERT_TRUE(proc::Eventually([&] { return Entities(kBackupType, "db1-daily-3").second == user_id_; }, 60s));

  auto restore = bob->Create(kRestoreType, RestoreContent("db1-from-3", "db1-daily-3", "db1-from-3"));
  ASSERT_TRUE(restore) << restore.error().Message();
  const std::string waiting =
      "MVBackup tzl-mv-workloads/db1-daily-3 is still the operator's, not yet handed over to its owner, waiting since ";
  json content;
  ASSERT_TRUE(proc::Eventually(
      [&] {
        content = Content(*restore);
        return content.value("/status/message"_json_pointer, "").starts_with(waiting);
      },
      60s))
      << content.dump();
  EXPECT_EQ(content.value("/status/phase"_json_pointer, ""), "");

  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVBackup"}, {"times", 0}}), 200);
  // The schedule's retry of the hand-over waits out its back-off, grown by
  // the refusals; bob's edit brings its next pass now.
  auto nudged = bob->Edit(schedule_id_, [](json& c) { c["metadata"]["annotations"]["test/nudge"] = "3"; });
  ASSERT_TRUE(nudged) << nudged.error().Message();
  ASSERT_TRUE(AwaitText(*restore, "/status/phase", "Succeeded", content, 90s)) << content.dump();
  EXPECT_EQ(Entities(kBackupType, "db1-daily-3"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_EQ(Entities(kInstanceType, "db1-from-3"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_EQ(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db1-from-3")["spec"]["backup"]["name"], "db1-daily-3");
}

// The platform refuses the hand-over of a restore's new instance until
// the operator's cache has listed that instance, the operator's by the
// platform's record: the restore's next passes meet the operator's own try
// of that create (its create key, the operator's user as its owner) and
// take it up instead of refusing it as "already created by others"; once
// the refusals end, the restore succeeds into one instance, bob's.
TEST_F(BackupScheduleRdeE2E, ARestoresInstanceIsHandedOverAfterRefusals) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(Daily1());
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 1000}}), 200);
  auto restore = bob->Create(kRestoreType, RestoreContent("db1-twice", "db1-daily-1", "db1-twice"));
  ASSERT_TRUE(restore) << restore.error().Message();
  ASSERT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, "db1-twice").second == user_id_; }, 60s));
  // A few polls of the instances: the cache holds the operator's entity.
  std::this_thread::sleep_for(3 * kInterval);
  json content = Content(*restore);
  EXPECT_NE(content.value("/status/phase"_json_pointer, ""), "Failed") << content.dump();
  const int refused = tzl_->With([](tzl::State& s) { return s.refused_owner_changes.at("mvInstance"); });
  EXPECT_LT(refused, 999) << "the hand-over was refused once only";
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 0}}), 200);

  ASSERT_TRUE(AwaitText(*restore, "/status/phase", "Succeeded", content, 90s)) << content.dump();
  EXPECT_EQ(Entities(kInstanceType, "db1-twice"), std::make_pair(size_t{1}, bob_id_));
  const std::string instance = EntityNamed(kInstanceType, "db1-twice");
  EXPECT_EQ(content.value("/status/targetInstanceID"_json_pointer, ""), instance) << content.dump();
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db1-twice")), *restore);
}

// Bob's instance held in its deletion by a finalizer of his own: his
// restore into its name waits for the deletion, saying since when, and past
// its bound ends "Failed" saying why, with one error line without a stack
// trace; the held instance is left as it was.
TEST_F(BackupScheduleRdeE2E, ARestoreWaitingForADeletionEndsPastItsBound) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(Daily1());
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  json held = InstanceContent("db-held", {}, "2026-01-04T00:00:00Z");
  held["metadata"]["finalizers"] = json::array({"bob.example/keep"});
  auto instance = bob->Create(kInstanceType, held);
  ASSERT_TRUE(instance) << instance.error().Message();
  json content;
  ASSERT_TRUE(proc::Eventually([&] { return Ready(content = Content(*instance)); }, 90s)) << content.dump();
  auto marked = bob->MarkDeleted(*instance);
  ASSERT_TRUE(marked) << marked.error().Message();
  ASSERT_TRUE(proc::Eventually([] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db-held").is_null(); }, 60s));

  auto restore = bob->Create(kRestoreType, RestoreContent("db-held-restore", "db1-daily-1", "db-held"));
  ASSERT_TRUE(restore) << restore.error().Message();
  const std::string going = "instance " + *instance + " of the same name is being deleted";
  ASSERT_TRUE(proc::Eventually(
      [&] {
        content = Content(*restore);
        return content.value("/status/message"_json_pointer, "").starts_with(going + ", waiting since ");
      },
      60s))
      << content.dump();
  ASSERT_TRUE(AwaitText(*restore, "/status/phase", "Failed", content, kRestoreWaitBound + 30s)) << content.dump();
  const std::string message = content.value("/status/message"_json_pointer, "");
  const std::string prefix = "Error: unable to find MVInstance. details: " + going + " since ";
  const std::string suffix = ", past the restore's wait of " + std::to_string(kRestoreWaitBound.count()) + "s";
  EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << message;
  size_t overdue = 0;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    if (e.value("msg", "") != "The deletion of the instance of the restore's name is overdue") continue;
    ++overdue;
    EXPECT_EQ(e.value("level", ""), "error");
    EXPECT_FALSE(e.contains("stacktrace")) << e.dump();
  }
  EXPECT_EQ(overdue, 1u);
  EXPECT_EQ(Entities(kInstanceType, "db-held"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db-held-restore").is_null());
  EXPECT_TRUE(bob->Delete(*instance).has_value());
}

}  // namespace
}  // namespace mv::testing::e2e
