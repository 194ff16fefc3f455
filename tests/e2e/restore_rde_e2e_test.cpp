// Restores and deletions with the entity store, end to end: the operator
// binary against the local cluster and the fake platform, bob (a tenant of
// the organisation) posting through the platform's REST API. Bob's location
// s3-main, his ready instance db1 and its succeeded backup db1-b1 are made
// once for the suite.
#include <algorithm>
#include <chrono>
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
};

// The platform refuses every hand-over of an instance, so each of bob's
// restores makes an instance try that stays the operator's. One restore
// ends "Failed" once its backup is gone ("unable to find MVBackup by id"),
// another is deleted while it goes on: either way the operator deletes the
// try it made for it. They used to stay, the operator's and paused, for
// good ("instance left: 1 owner operator"). An instance handed over to bob
// stays when its restore goes.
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
  ASSERT_TRUE(bob->MarkDeleted(*kept).has_value());
  ASSERT_TRUE(proc::Eventually([&] { return Content(*kept).is_null(); }, 60s)) << Content(*kept).dump();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(Entities(kInstanceType, "db1-kept"), std::make_pair(size_t{1}, bob_id_));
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

}  // namespace
}  // namespace mv::testing::e2e
