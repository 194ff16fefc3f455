// Restores and deletions with the entity store, end to end: the operator
// binary against the local cluster and the fake platform, bob (a tenant of
// the organisation) posting through the platform's REST API. Bob's location
// s3-main, his ready instance db1 and its succeeded backup db1-b1 are made
// once for the suite, which has no schedule but its last test's own: a
// scheduled backup kept for bob across a restart with no schedule left.
#include <algorithm>
#include <chrono>
#include <map>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/platform_faults.h"
#include "e2e/rde_suite.h"
#include "e2e/tenant_user.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

using namespace std::chrono_literals;

class RestoreRdeE2E : public RdeSuite {
 protected:
  // A restore's waits end "Failed" past 30 s instead of 15 min.
  static constexpr std::chrono::seconds kRestoreWaitBound{30};
  static void SetUpTestSuite() {
    StartRdeSuite("restore_rde_e2e",
                  {"MV_TEST_RESTORE_WAIT_BOUND=" + std::to_string(kRestoreWaitBound.count()) + "s"});
    ASSERT_TRUE(proc::Eventually(
        [] { return ConditionStatus(Content(provisioning_id_), "InstallSucceeded") == "True"; }, 90s))
        << Content(provisioning_id_).dump();
    AddEntity(kLocationType, LocationContent("s3-main"), bob_id_);
    ASSERT_TRUE(
        proc::Eventually([] { return Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-main").is_object(); }, 60s));
    const std::string db1 = AddEntity(kInstanceType, InstanceContent("db1"), bob_id_);
    ASSERT_TRUE(proc::Eventually([&] { return Ready(Content(db1)); }, 90s)) << Content(db1).dump();
    json content;
    AddEntity(kBackupType, BackupContent("db1-b1", "db1"), bob_id_);
    ASSERT_FALSE(SucceededBackupEntity("db1-b1", content).empty()) << content.dump();
  }
  static void TearDownTestSuite() { StopRdeSuite(); }

  static std::string Message(const json& content) { return content.value("/status/message"_json_pointer, ""); }
  // By restore id, the instance tries the operator recorded as handed over
  // under the instance name `name` (its holder records).
  static std::map<std::string, std::string> TryRecords(const std::string& name) {
    std::map<std::string, std::string> out;
    auto maps = cluster_->List("v1", "ConfigMap", "tzl-mv-system");
    EXPECT_TRUE(maps.has_value()) << maps.error().Message();
    for (const json& m : maps.value_or(std::vector<json>{})) {
      if (m["metadata"].value("labels", json::object()).value("tzl-mv/holder-table", "") != "mvrestore-tries") continue;
      const json data = m.value("data", json::object());
      if (data.value("space", "") == name) out[data.value("name", "")] = data.value("holder", "");
    }
    return out;
  }
};

// The platform refuses every hand-over of an instance, so each of bob's
// restores makes an instance try that stays the operator's. One restore
// ends "Failed" once its backup is gone ("unable to find MVBackup by id"),
// another is deleted while it goes on: either way the operator deletes the
// try it made for it. They used to stay, the operator's and paused, for
// good ("instance left: 1 owner operator"). An instance handed over to bob
// that holds its MySQL stays when its restore goes.
TEST_F(RestoreRdeE2E, ARestoresInstanceTryGoesWithItsFailureOrItsDeletion) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  json content;
  const std::string b2 = AddEntity(kBackupType, BackupContent("db1-b2", "db1"), bob_id_);
  ASSERT_FALSE(SucceededBackupEntity("db1-b2", content).empty()) << content.dump();

  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 100000}}),
            200);
  auto fails = bob->Create(kRestoreType, RestoreContent("db1-fails", "db1-b2", "db1-fails"));
  ASSERT_TRUE(fails) << fails.error().Message();
  auto deleted = bob->Create(kRestoreType, RestoreContent("db1-deleted", "db1-b1", "db1-deleted"));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  for (const char* target : {"db1-fails", "db1-deleted"}) {
    ASSERT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, target).second == user_id_; }, 60s)) << target;
  }
  ASSERT_TRUE(bob->Delete(b2).has_value());
  ASSERT_TRUE(bob->MarkDeleted(*deleted).has_value());

  ASSERT_TRUE(AwaitText(*fails, "/status/phase", "Failed", content, 60s)) << content.dump();
  EXPECT_EQ(Message(content), "Error: unable to find MVBackup. details: unable to find MVBackup by id: { db1-b2}");
  ASSERT_TRUE(proc::Eventually([&] { return Content(*deleted).is_null(); }, 60s)) << Content(*deleted).dump();
  for (const char* target : {"db1-fails", "db1-deleted"}) {
    EXPECT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, target).first == 0; }, 60s))
        << target << " left, owner " << Entities(kInstanceType, target).second;
  }
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 0}}), 200);

  auto kept = bob->Create(kRestoreType, RestoreContent("db1-kept", "db1-b1", "db1-kept"));
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, "db1-kept").second == bob_id_; }, 60s));
  // Recorded as it was handed over, where only the operator writes.
  EXPECT_EQ(TryRecords("db1-kept"), (std::map<std::string, std::string>{{*kept, EntityNamed(kInstanceType, "db1-kept")}}));
  // Holding its MySQL: one still paused without it would hold nothing, and go.
  ASSERT_TRUE(proc::Eventually([] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1-kept").is_object(); }, 90s));
  ASSERT_TRUE(bob->MarkDeleted(*kept).has_value());
  ASSERT_TRUE(proc::Eventually([&] { return Content(*kept).is_null(); }, 60s)) << Content(*kept).dump();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(Entities(kInstanceType, "db1-kept"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_TRUE(TryRecords("db1-kept").empty()) << "the record outlived its restore";
}

// Bob's restore of a backup that is not there ends "Failed" before it makes
// an instance. His own instance, posted then with that restore's id and the
// paused mark in its annotations, as any content of his may be, is no try
// the operator handed over: it stays, paused and empty, when he deletes the
// restore. It used to be deleted on those annotations alone.
TEST_F(RestoreRdeE2E, AnInstanceThatOnlySaysItIsARestoresTryStaysWhenTheRestoreGoes) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  auto restore = bob->Create(kRestoreType, RestoreContent("db1-look", "db1-none", "db1-look"));
  ASSERT_TRUE(restore) << restore.error().Message();
  json content;
  ASSERT_TRUE(AwaitText(*restore, "/status/phase", "Failed", content, 60s)) << content.dump();
  json instance = InstanceContent("db1-look");
  instance["metadata"]["annotations"]["tzl-mv-meta/restore-id"] = *restore;
  instance["metadata"]["annotations"]["tzl-mv-meta/resource-paused"] = "";
  auto his = bob->Create(kInstanceType, instance);
  ASSERT_TRUE(his) << his.error().Message();
  // Served: the instance controller reports on it, its MySQL held back.
  ASSERT_TRUE(proc::Eventually([&] { return ConditionStatus(Content(*his), "ReconcileSucceeded") == "True"; }, 60s))
      << Content(*his).dump();
  ASSERT_TRUE(bob->MarkDeleted(*restore).has_value());
  ASSERT_TRUE(proc::Eventually([&] { return Content(*restore).is_null(); }, 60s)) << Content(*restore).dump();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(Entities(kInstanceType, "db1-look"), std::make_pair(size_t{1}, bob_id_)) << "bob's instance was deleted";
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "db1-look").is_null());
  EXPECT_TRUE(bob->MarkDeleted(*his).has_value());
}

// The platform refuses every hand-over of an instance, so bob's restore
// makes an instance try that stays the operator's. Bob then deletes the
// restore on the platform at once, its finalizer and all: no pass of it
// runs any more, and the operator deletes the try once the platform says
// the restore is gone. It used to stay, the operator's and paused, for good.
TEST_F(RestoreRdeE2E, TheTryOfARestoreDeletedAtOnceGoes) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 100000}}),
            200);
  auto removed = bob->Create(kRestoreType, RestoreContent("db1-removed", "db1-b1", "db1-removed"));
  ASSERT_TRUE(removed) << removed.error().Message();
  const bool made =
      proc::Eventually([&] { return Entities(kInstanceType, "db1-removed").second == user_id_; }, 60s);
  EXPECT_TRUE(made) << "no try of the operator's";
  if (made) {
    EXPECT_TRUE(bob->Delete(*removed).has_value());
    EXPECT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, "db1-removed").first == 0; }, 60s))
        << "try left, owner " << Entities(kInstanceType, "db1-removed").second;
  }
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 0}}), 200);
}

// Bob's instance held in its deletion by a finalizer of his own: his
// restore into its name waits, saying since when. A restart of the operator
// goes on with that wait: the message keeps its start, and the restore ends
// "Failed" past its bound of that start, saying so. The wait used to start
// again at every restart, so an operator restarted within every bound never
// ended the restore.
TEST_F(RestoreRdeE2E, ARestoresWaitGoesOnAcrossARestart) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  json held = InstanceContent("db-held");
  held["metadata"]["finalizers"] = json::array({"bob.example/keep"});
  auto instance = bob->Create(kInstanceType, held);
  ASSERT_TRUE(instance) << instance.error().Message();
  json content;
  ASSERT_TRUE(proc::Eventually([&] { return Ready(content = Content(*instance)); }, 90s)) << content.dump();
  ASSERT_TRUE(bob->MarkDeleted(*instance).has_value());
  ASSERT_TRUE(proc::Eventually([] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db-held").is_null(); }, 60s));

  auto restore = bob->Create(kRestoreType, RestoreContent("db-held-restore", "db1-b1", "db-held"));
  ASSERT_TRUE(restore) << restore.error().Message();
  const std::string waiting = "instance " + *instance + " of the same name is being deleted, waiting since ";
  ASSERT_TRUE(proc::Eventually([&] { return Message(content = Content(*restore)).starts_with(waiting); }, 60s))
      << content.dump();
  const std::string since = Message(content).substr(waiting.size());

  // Down for a few seconds, so that a wait started again shows another start.
  ::kill(cluster_->operator_pid(), SIGTERM);
  ASSERT_EQ(cluster_->WaitOperator(30s), 0);
  std::this_thread::sleep_for(3s);
  auto started = cluster_->StartOperator();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_TRUE(AwaitWorkers("mvrestore", 60s));
  std::this_thread::sleep_for(3 * kInterval);
  content = Content(*restore);
  if (content.value("/status/phase"_json_pointer, "") != "Failed") {
    EXPECT_EQ(Message(content), waiting + since) << "the wait started again";
  }
  ASSERT_TRUE(AwaitText(*restore, "/status/phase", "Failed", content, kRestoreWaitBound + 30s)) << content.dump();
  EXPECT_EQ(Message(content), "Error: unable to find MVInstance. details: instance " + *instance +
                                  " of the same name is being deleted since " + since +
                                  ", past the restore's wait of " + std::to_string(kRestoreWaitBound.count()) + "s");
  EXPECT_EQ(Entities(kInstanceType, "db-held"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_TRUE(bob->Delete(*instance).has_value());
}

// Bob marks his instance deleted; while the platform answers the operator's
// lists of instances 6 s late, he adds a finalizer of his own right after
// the poll that brings the mark began. The operator deletes the MySQL and
// drops its own finalizer, having decided on the content without his: the
// entity is not deleted, the later edit is read and decided again, and the
// entity stays, marked, with bob's finalizer. It used to be deleted all the
// same.
TEST_F(RestoreRdeE2E, ADeletionNeverOverridesTheTenantsLaterEdit) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  auto instance = bob->Create(kInstanceType, InstanceContent("db-late"));
  ASSERT_TRUE(instance) << instance.error().Message();
  json content;
  ASSERT_TRUE(proc::Eventually([&] { return Ready(content = Content(*instance)); }, 90s)) << content.dump();
  ASSERT_FALSE(content["metadata"].value("finalizers", json::array()).empty()) << content.dump();

  constexpr const char* kLists = "/cloudapi/1.0.0/entities/types/zorvane/mvInstance/";
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-list", {{"kind", "MVInstance"}, {"seconds", 6}}), 200);
  ASSERT_TRUE(bob->MarkDeleted(*instance).has_value());
  const size_t lists = tzl_->CountRequests("GET", kLists);
  ASSERT_TRUE(proc::Eventually([&] { return tzl_->CountRequests("GET", kLists) > lists; }, 30s));
  auto held = bob->Edit(*instance, [](json& c) { c["metadata"]["finalizers"].push_back("tenants-hold"); });
  ASSERT_TRUE(held) << held.error().Message();

  ASSERT_TRUE(proc::Eventually([] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db-late").is_null(); }, 60s));
  // The drop of the operator's finalizer, and a poll or two after it.
  ASSERT_TRUE(proc::Eventually([&] { return Logged("Removing finalizer", "db-late") > 0; }, 60s));
  std::this_thread::sleep_for(3 * kInterval + 6s);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-list", {{"kind", "MVInstance"}, {"seconds", 0}}), 200);
  content = Content(*instance);
  ASSERT_TRUE(content.is_object()) << "deleted over bob's later finalizer";
  const json finalizers = content["metadata"].value("finalizers", json::array());
  EXPECT_NE(std::find(finalizers.begin(), finalizers.end(), "tenants-hold"), finalizers.end()) << content.dump();
  EXPECT_FALSE(content["metadata"].value("deletionTimestamp", "").empty());
  EXPECT_TRUE(bob->Delete(*instance).has_value());
}

// The platform refuses every hand-over of an instance: bob's restore waits
// for its try's hand-over, its message saying what for and since when, and
// past its bound ends "Failed" with the reason, its try (the operator's)
// deleted and one error line written. It used to wait silently for good,
// its status {}, each pass "Reconcile not done yet, retrying".
TEST_F(RestoreRdeE2E, ARefusedHandOverOfItsInstanceEndsPastTheRestoresBound) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 1000}}),
            200);
  auto restore = bob->Create(kRestoreType, RestoreContent("db1-refused", "db1-b1", "db1-refused"));
  ASSERT_TRUE(restore) << restore.error().Message();
  const std::string waiting = "instance db1-refused is not yet created and handed to the restore's owner (";
  json content;
  ASSERT_TRUE(proc::Eventually(
      [&] {
        const std::string m = Message(content = Content(*restore));
        return m.starts_with(waiting) && m.find("cannot be changed now") != std::string::npos &&
               m.find("), waiting since ") != std::string::npos;
      },
      60s))
      << content.dump();
  EXPECT_EQ(content.value("/status/phase"_json_pointer, ""), "");
  EXPECT_EQ(Entities(kInstanceType, "db1-refused").second, user_id_);
  ASSERT_TRUE(AwaitText(*restore, "/status/phase", "Failed", content, kRestoreWaitBound + 30s)) << content.dump();
  const std::string message = Message(content);
  EXPECT_TRUE(message.starts_with("Error: unable to create MVIntance. details: " + waiting)) << message;
  EXPECT_TRUE(message.ends_with(", past the restore's wait of " + std::to_string(kRestoreWaitBound.count()) + "s"))
      << message;
  EXPECT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, "db1-refused").first == 0; }, 60s))
      << "try left, owner " << Entities(kInstanceType, "db1-refused").second;
  EXPECT_EQ(Logged("The hand-over of the restore's instance is overdue", "db1-refused"), 1u);
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 0}}), 200);
  EXPECT_TRUE(bob->Delete(*restore).has_value());
}

// The platform holds the create of bob's restore's instance for 6 s (within
// the operator's time limit of a request), and bob marks the restore
// deleted inside the hold: the restore goes, and the instance the held
// create makes goes too, never handed to him. The hand-over used to
// complete after the restore had gone: a paused instance of bob's with the
// gone restore's id and no MySQL, holding the name for good. Then the
// window after the create: the try made (its hand-over refused meanwhile),
// the operator is killed (-9), bob marks the restore deleted and the
// refusals end before the operator starts again: the try goes, never his.
TEST_F(RestoreRdeE2E, ARestoreDeletedWhileItsInstanceIsCreatedLeavesNoInstance) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  struct Case {
    std::string restore;
    bool kill;
  };
  for (const Case& c : {Case{"r-gone", false}, Case{"r-killed", true}}) {
    SCOPED_TRACE(c.restore);
    const std::string target = c.restore + "-target";
    if (c.kill) {
      ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 1000}}),
                200);
    } else {
      ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create",
                          {{"kind", "MVInstance"}, {"seconds", 6}, {"hold", "request"}}),
                200);
    }
    auto restore = bob->Create(kRestoreType, RestoreContent(c.restore, "db1-b1", target));
    ASSERT_TRUE(restore) << restore.error().Message();
    ASSERT_TRUE(proc::Eventually([&] { return Logged("Creating MVInstance", c.restore) > 0; }, 60s));
    const auto held_until = std::chrono::steady_clock::now() + 7s;
    if (c.kill) {
      ASSERT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, target).second == user_id_; }, 60s));
      ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
      (void)cluster_->WaitOperator(30s);
    }
    ASSERT_TRUE(bob->MarkDeleted(*restore).has_value());
    if (c.kill) {
      ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/refuse-owner-change", {{"kind", "MVInstance"}, {"times", 0}}),
                200);
      auto started = cluster_->StartOperator();
      ASSERT_TRUE(started.has_value()) << started.error().Message();
      ASSERT_TRUE(AwaitWorkers("mvrestore", 60s));
    }
    ASSERT_TRUE(proc::Eventually([&] { return Content(*restore).is_null(); }, 90s)) << Content(*restore).dump();
    std::this_thread::sleep_until(held_until);
    EXPECT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, target).first == 0; }, 60s))
        << "instance left, owner " << Entities(kInstanceType, target).second;
    std::this_thread::sleep_for(3 * kInterval);
    EXPECT_EQ(Entities(kInstanceType, target).first, 0u) << "owner " << Entities(kInstanceType, target).second;
  }
}

// The platform holds the create of bob's restore's instance past the
// operator's time limit, and bob marks the restore deleted inside the hold:
// the create lands after the operator gave it up, an unresolved entity of
// the operator's that no list shows and no retry takes up. Then the same
// with the operator killed (-9) in the hold and started again once the
// restore is marked. Either way the operator deletes that entity: it used
// to hold the name for good.
TEST_F(RestoreRdeE2E, ACreateGivenUpInTheHoldLeavesNoEntity) {
  auto bob = Login(bob_token_);
  ASSERT_TRUE(bob);
  struct Case {
    std::string restore;
    bool kill;
  };
  for (const Case& c : {Case{"r-lost", false}, Case{"r-lost-killed", true}}) {
    SCOPED_TRACE(c.restore);
    const std::string target = c.restore + "-target";
    const auto hold = c.kill ? kClientLimit - 4s : kClientLimit + 4s;
    ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create",
                        {{"kind", "MVInstance"}, {"seconds", hold.count()}, {"hold", "request"}}),
              200);
    auto restore = bob->Create(kRestoreType, RestoreContent(c.restore, "db1-b1", target));
    ASSERT_TRUE(restore) << restore.error().Message();
    ASSERT_TRUE(proc::Eventually([&] { return Logged("Creating MVInstance", c.restore) > 0; }, 60s));
    const auto landed = std::chrono::steady_clock::now() + hold + 1s;
    if (c.kill) {
      ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
      (void)cluster_->WaitOperator(30s);
      ASSERT_TRUE(bob->MarkDeleted(*restore).has_value());
      auto started = cluster_->StartOperator();
      ASSERT_TRUE(started.has_value()) << started.error().Message();
      ASSERT_TRUE(AwaitWorkers("mvrestore", 60s));
    } else {
      std::this_thread::sleep_for(2s);
      ASSERT_TRUE(bob->MarkDeleted(*restore).has_value());
    }
    ASSERT_TRUE(proc::Eventually([&] { return Content(*restore).is_null(); }, 90s)) << Content(*restore).dump();
    std::this_thread::sleep_until(landed);
    ASSERT_EQ(Entities(kInstanceType, target), std::make_pair(size_t{1}, user_id_)) << "the late create landed";
    EXPECT_TRUE(proc::Eventually([&] { return Entities(kInstanceType, target).first == 0; }, 90s))
        << "entity left, owner " << Entities(kInstanceType, target).second;
  }
}

// A restore of the operator's own user (posted as the platform's demo
// objects are) restores into an instance that is the operator's too, with
// nothing to hand over. Deleted once it has Succeeded, it leaves that
// instance and its MySQL, also across a restart. They used to go with it
// ("Deleting the instance try of a restore that is gone").
TEST_F(RestoreRdeE2E, DeletingTheOperatorsOwnRestoreLeavesItsInstance) {
  AddEntity(kLocationType, LocationContent("s3-own"));
  ASSERT_TRUE(
      proc::Eventually([] { return Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-own").is_object(); }, 60s));
  const std::string own = AddEntity(kInstanceType, InstanceContent("own1"));
  ASSERT_TRUE(proc::Eventually([&] { return Ready(Content(own)); }, 90s)) << Content(own).dump();
  json backup = BackupContent("own1-b1", "own1");
  backup["spec"]["backupLocationRef"]["name"] = "s3-own";
  AddEntity(kBackupType, backup);
  json content;
  ASSERT_FALSE(SucceededBackupEntity("own1-b1", content).empty()) << content.dump();

  const std::string restore = AddEntity(kRestoreType, RestoreContent("own1-restore", "own1-b1", "own1-restored"));
  ASSERT_TRUE(AwaitText(restore, "/status/phase", "Succeeded", content, 90s)) << content.dump();
  const std::string restored = EntityNamed(kInstanceType, "own1-restored");
  ASSERT_TRUE(proc::Eventually([&] { return Ready(Content(restored)); }, 90s)) << Content(restored).dump();
  ASSERT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "own1-restored").is_object());

  Edit(restore, [](json& c) { c["metadata"]["deletionTimestamp"] = Time::Now().RFC3339(); });
  ASSERT_TRUE(proc::Eventually([&] { return Content(restore).is_null(); }, 60s)) << Content(restore).dump();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(Entities(kInstanceType, "own1-restored"), std::make_pair(size_t{1}, user_id_));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "own1-restored").is_object()) << "its MySQL was deleted";

  ASSERT_NO_FATAL_FAILURE(RestartOperator());
  ASSERT_TRUE(AwaitWorkers("mvrestoretry", 60s));
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(Entities(kInstanceType, "own1-restored"), std::make_pair(size_t{1}, user_id_)) << "gone at the start";
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "own1-restored").is_object()) << "its MySQL was deleted at the start";
}

// Bob's schedule fires a backup whose name mallory's MVBackup holds, so it
// is kept for him, unadopted; he deletes the schedule, and the operator is
// killed (-9) and started again with no schedule left. Once mallory deletes
// her MVBackup the backup is handed to bob all the same. What brought the
// name back lived in the process alone (the clash index, the watch of the
// engine backups that only a schedule's pass set up): after the restart the
// backup was left for good, without an MVBackup, until some schedule came.
TEST_F(RestoreRdeE2E, AKeptBackupIsHandedOverAfterARestartWithNoScheduleLeft) {
  auto bob = Login(bob_token_);
  auto mallory = Login(mallory_token_);
  ASSERT_TRUE(bob && mallory);
  json monthly = ScheduleContent("db1");
  monthly["metadata"]["name"] = "db1-monthly";
  auto schedule = bob->Create(kScheduleType, monthly);
  ASSERT_TRUE(schedule) << schedule.error().Message();
  json content;
  ASSERT_TRUE(AwaitText(*schedule, "/status/state", "Enabled", content, 60s)) << content.dump();
  auto hers = mallory->Create(kBackupType, BackupContent("db1-monthly-1", "db1"));
  ASSERT_TRUE(hers) << hers.error().Message();
  ASSERT_TRUE(AwaitText(*hers, "/status/phase", "Failed", content, 60s)) << content.dump();
  ASSERT_TRUE(Fire("db1-monthly", "1"));
  ASSERT_TRUE(proc::Eventually(
      [] {
        return AnnotationOf(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-monthly-1"), "tzl-mv-meta/kept-for")
                   .find("\"owner\":\"" + bob_id_ + "\"") != std::string::npos;
      },
      60s))
      << Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-monthly-1").dump();
  ASSERT_TRUE(bob->MarkDeleted(*schedule).has_value());
  ASSERT_TRUE(proc::Eventually([&] { return Content(*schedule).is_null(); }, 60s)) << Content(*schedule).dump();

  ASSERT_EQ(::kill(cluster_->operator_pid(), SIGKILL), 0);
  (void)cluster_->WaitOperator(30s);
  auto started = cluster_->StartOperator();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_TRUE(AwaitWorkers("mvbackupschedule", 60s));
  std::this_thread::sleep_for(3 * kInterval);
  ASSERT_TRUE(mallory->Delete(*hers).has_value());
  const std::string adopted = SucceededBackupEntity("db1-monthly-1", content);
  ASSERT_FALSE(adopted.empty()) << content.dump() << "\nengine backup: "
                                << Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-monthly-1").dump();
  EXPECT_EQ(Entities(kBackupType, "db1-monthly-1"), std::make_pair(size_t{1}, bob_id_));
  EXPECT_EQ(content["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-monthly-1")), adopted);
}

}  // namespace
}  // namespace mv::testing::e2e
