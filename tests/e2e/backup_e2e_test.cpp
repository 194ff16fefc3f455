// Backup locations and backups end to end: the operator binary against the
// local cluster (kube-memcluster with the package-installation, MySQL and
// PostgreSQL doubles and their backups). The tests share one cluster and run
// in order; what several of them need (both engines, the location the
// backups go to, the instance my1) is made by whichever asks first.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/backup_suite.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kFinalizer = "finalizers.mvbackups.pellix.zorvane.com/deletion";

class BackupE2E : public BackupSuite {
 protected:
  static void SetUpTestSuite() { StartBackupSuite("backup_e2e"); }
  static void TearDownTestSuite() { StopSuite(); }

  static json AwaitBackup(const std::string& name, const std::string& phase) {
    return AwaitPhase("MVBackup", kTenant, name, phase);
  }

  // Both engines provisioned, and the location "s3-main" they know, made the
  // first time a test asks.
  static void Engines() {
    if (engines_) return;
    Provision("MySQL");
    Provision("Postgres");
    engines_ = !::testing::Test::HasFatalFailure();
  }
  static void S3Main() {
    Engines();
    if (s3_main_) return;
    Location();
    s3_main_ = !::testing::Test::HasFatalFailure();
  }
  // The MySQL instance "my1", Ready.
  static void My1() {
    S3Main();
    if (!my1_) my1_ = ConditionStatus(ReadyInstance(kTenant, "my1", "MySQL"), "Ready") == "True";
  }

  static inline bool engines_ = false, s3_main_ = false, my1_ = false;
};

// Both engines are installed and their installed versions recorded.
TEST_F(BackupE2E, EnginesInstalledWithRecordedVersions) {
  Provision("MySQL");
  Provision("Postgres");
  engines_ = !HasFatalFailure();
}

// A location becomes one engine location per installed engine and the
// credentials Secret, all in the workloads namespace; a masked key writes
// nothing.
TEST_F(BackupE2E, LocationBecomesEngineLocationsAndSecret) {
  Engines();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackupLocation
metadata: {name: masked, namespace: tzl-mv-workloads}
spec:
  storage: {s3: {bucket: b, endpoint: "https://s3.local", accessKeyID: AKID, secretAccessKey: "******"}}
  retentionPolicy: {}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackupLocation
metadata: {name: s3-main, namespace: tzl-mv-workloads}
spec:
  storage:
    s3:
      bucket: backups
      endpoint: "https://s3.local"
      region: eu-1
      accessKeyID: AKID
      secretAccessKey: s3cret
      caBundle: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0t
      forcePathStyle: true
  retentionPolicy: {duration: 7}
)");
  json mysql = Await(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-main", [](const json&) { return true; });
  ASSERT_TRUE(mysql.is_object());
  s3_main_ = Await(kPostgresAPI, "PostgresBackupLocation", kWorkloads, "s3-main", [](const json&) { return true; })
                 .is_object();
  const json& s3 = mysql["spec"]["storage"]["s3"];
  EXPECT_EQ(s3["bucket"], "backups");
  EXPECT_EQ(s3["bucketPath"], "/MySQL");
  EXPECT_EQ(s3["secret"]["name"], "s3-main");
  EXPECT_EQ(s3["caBundle"], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(mysql["spec"]["retentionPolicy"], json({{"type", "Days"}, {"days", 7}}));

  json pg = Await(kPostgresAPI, "PostgresBackupLocation", kWorkloads, "s3-main", [](const json&) { return true; });
  ASSERT_TRUE(pg.is_object());
  EXPECT_EQ(pg["spec"]["storage"]["s3"]["bucketPath"], "/Postgres");
  EXPECT_FALSE(pg["spec"]["storage"]["s3"].contains("caBundle")) << "the CA bundle needs operator 2.2.0";
  EXPECT_EQ(pg["spec"]["retentionPolicy"]["fullRetention"], json({{"type", "time"}, {"number", 7}}));
  EXPECT_EQ(pg["spec"]["backupSync"]["enabled"], true);

  json secret = Await("v1", "Secret", kWorkloads, "s3-main", [](const json&) { return true; });
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(secret["data"], json({{"accessKeyId", "QUtJRA=="}, {"secretAccessKey", "czNjcmV0"}}));
  EXPECT_EQ(secret["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));

  EXPECT_GE(LogCount("Skip reconcile that secret access key not decypted yet",
                     {{"request", "tzl-mv-workloads/masked"}}),
            1u);
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "masked").is_null());
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "masked").is_null());
}

// The owner rotates her key by deleting her location and applying it again
// with the new key: what the operator made for the location goes with it
// (its Secret with the old key, its engine locations), and the location made
// again gets its own, with the new key, without a refusal.
TEST_F(BackupE2E, ALocationMadeAgainGetsItsNewKey) {
  Engines();
  auto location = [](const std::string& key) {
    return "apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackupLocation\n"
           "metadata: {name: s3-rotate, namespace: tzl-mv-workloads}\nspec:\n"
           "  storage: {s3: {bucket: rotated, endpoint: \"https://s3.local\", accessKeyID: AKID, secretAccessKey: " +
           key + "}}\n  retentionPolicy: {}\n";
  };
  auto has_key = [](const std::string& b64) {
    return [b64](const json& s) { return s["data"].value("secretAccessKey", "") == b64; };
  };
  Apply(location("old-key"));
  ASSERT_EQ(Await("v1", "Secret", kWorkloads, "s3-rotate", has_key("b2xkLWtleQ=="))["data"]["secretAccessKey"],
            "b2xkLWtleQ==");
  const json first = Await(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-rotate", [](const json&) { return true; });
  ASSERT_TRUE(first.is_object());

  ASSERT_TRUE(cluster_->Delete(kPellix, "MVBackupLocation", kWorkloads, "s3-rotate"));
  EXPECT_TRUE(AwaitGone("v1", "Secret", kWorkloads, "s3-rotate"));
  EXPECT_TRUE(AwaitGone(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-rotate"));
  EXPECT_TRUE(AwaitGone(kPostgresAPI, "PostgresBackupLocation", kWorkloads, "s3-rotate"));

  Apply(location("n3w-key"));
  const json secret = Await("v1", "Secret", kWorkloads, "s3-rotate", has_key("bjN3LWtleQ=="));
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(secret["data"]["secretAccessKey"], "bjN3LWtleQ==");
  const json again =
      Await(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-rotate",
            [&](const json& o) { return o["metadata"]["uid"] != first["metadata"]["uid"]; });
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(again["metadata"]["uid"], first["metadata"]["uid"]);
  EXPECT_TRUE(Await(kPostgresAPI, "PostgresBackupLocation", kWorkloads, "s3-rotate", [](const json&) { return true; })
                  .is_object());
  const json request = {{"request", "tzl-mv-workloads/s3-rotate"}};
  EXPECT_EQ(LogCount("Unable to apply BackupLocation resource", request), 0u) << ErrorLines();
  EXPECT_EQ(LogCount("Reconciler error", request), 0u) << ErrorLines();
}

// A backup of a MySQL instance makes the engine backup and follows it to
// "Succeeded" with the engine's version and both times; deleting it deletes
// the engine backup, then it goes.
TEST_F(BackupE2E, MySQLBackupSucceedsAndIsDeleted) {
  S3Main();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: my1, namespace: tenant-a}
spec:
  solutionType: MySQL
  resource:
    apiVersion: with.sql.morvik.zorvane.com/v1
    kind: MySQL
    metadata: {name: my1}
    spec: {version: 8.0.36, members: 1}
)");
  json inst = Await(kPellix, "MVInstance", kTenant, "my1", [](const json& o) { return ConditionStatus(o, "Ready") == "True"; });
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  my1_ = true;
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackup
metadata: {name: my1-nightly, namespace: tenant-a}
spec:
  solutionType: MySQL
  instanceRef: {id: "", name: my1}
  backupLocationRef: {id: "", name: s3-main}
)");
  json engine = Await(kMySQLAPI, "MySQLBackup", kTenant, "my1-nightly", [](const json&) { return true; });
  ASSERT_TRUE(engine.is_object());
  EXPECT_EQ(engine["spec"]["location"]["name"], "s3-main");
  EXPECT_EQ(engine["spec"]["instance"]["name"], "my1");
  json done = AwaitBackup("my1-nightly", "Succeeded");
  ASSERT_EQ(Phase(done), "Succeeded") << done.dump();
  EXPECT_EQ(done["status"]["engineVersion"], "8.0.36");
  EXPECT_TRUE(done["status"].contains("startTime"));
  EXPECT_TRUE(done["status"].contains("completionTime"));
  EXPECT_TRUE(HasFinalizer(done, kFinalizer));

  ASSERT_TRUE(cluster_->Delete(kPellix, "MVBackup", kTenant, "my1-nightly"));
  EXPECT_TRUE(AwaitGone(kPellix, "MVBackup", kTenant, "my1-nightly"));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kTenant, "my1-nightly").is_null());
}

// PostgreSQL: the location goes into the instance first, then the engine
// backup runs; its synced name reaches the status. Deleting the backup marks
// the engine backup expired; the engine removes it, then the MVBackup goes.
TEST_F(BackupE2E, PostgresBackupWritesTheLocationIntoTheInstanceFirst) {
  S3Main();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: pg1, namespace: tenant-a}
spec:
  solutionType: Postgres
  resource:
    apiVersion: sql.morvik.zorvane.com/v1
    kind: Postgres
    metadata: {name: pg1}
    spec: {version: "14.5", instances: 1}
)");
  json inst = Await(kPellix, "MVInstance", kTenant, "pg1", [](const json& o) { return ConditionStatus(o, "Ready") == "True"; });
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackup
metadata: {name: pg1-nightly, namespace: tenant-a}
spec:
  solutionType: Postgres
  instanceRef: {id: "", name: pg1}
  backupLocationRef: {id: "", name: s3-main}
)");
  inst = Await(kPellix, "MVInstance", kTenant, "pg1", [](const json& o) {
    return o["spec"]["resource"]["spec"].contains("backupLocation");
  });
  EXPECT_EQ(inst["spec"]["resource"]["spec"]["backupLocation"]["name"], "s3-main");
  json done = AwaitBackup("pg1-nightly", "Succeeded");
  ASSERT_EQ(Phase(done), "Succeeded") << done.dump();
  EXPECT_EQ(done["status"]["engineVersion"], "14");
  EXPECT_EQ(done["status"].value("metaName", "").rfind("sync-", 0), 0u) << done.dump();
  // The engine's Postgres had the location before its backup started.
  EXPECT_EQ(Get(kPostgresAPI, "Postgres", kTenant, "pg1")["spec"]["backupLocation"]["name"], "s3-main");

  ASSERT_TRUE(cluster_->Delete(kPellix, "MVBackup", kTenant, "pg1-nightly"));
  EXPECT_TRUE(AwaitGone(kPellix, "MVBackup", kTenant, "pg1-nightly"));
  EXPECT_TRUE(Get(kPostgresAPI, "PostgresBackup", kTenant, "pg1-nightly").is_null());
}

// An engine backup deleted out of band takes its MVBackup with it.
TEST_F(BackupE2E, EngineBackupDeletedOutOfBandRemovesTheMVBackup) {
  My1();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackup
metadata: {name: my1-once, namespace: tenant-a}
spec:
  solutionType: MySQL
  instanceRef: {id: "", name: my1}
  backupLocationRef: {id: "", name: s3-main}
)");
  ASSERT_EQ(Phase(AwaitBackup("my1-once", "Succeeded")), "Succeeded");
  ASSERT_TRUE(cluster_->Delete(kMySQLAPI, "MySQLBackup", kTenant, "my1-once"));
  EXPECT_TRUE(AwaitGone(kPellix, "MVBackup", kTenant, "my1-once"));
}

// A type whose driver builds no backups fails at once and holds no finalizer.
TEST_F(BackupE2E, MongoDBBackupIsNotSupported) {
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackup
metadata: {name: mongo-once, namespace: tenant-a}
spec:
  solutionType: MongoDB
  instanceRef: {id: "", name: mongo1}
  backupLocationRef: {id: "", name: s3-main}
)");
  json failed = AwaitBackup("mongo-once", "Failed");
  ASSERT_EQ(Phase(failed), "Failed") << failed.dump();
  EXPECT_EQ(failed["status"]["message"], "backup of solution type MongoDB is not supported");
  EXPECT_FALSE(HasFinalizer(failed, kFinalizer));
}

}  // namespace
}  // namespace mv::testing::e2e
