// Restores end to end: the operator binary against the local cluster, whose
// engines restore a succeeded backup (MySQL into the instance its restore
// creates, PostgreSQL into a running instance). The sources, an instance of
// each engine and a succeeded backup of it, live in the workloads namespace,
// where the engines' restores read their backups.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/backup_suite.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPaused = "tzl-mv-meta/resource-paused";

class RestoreSuite : public BackupSuite {
 protected:
  // A restore of `backup` into a new instance `target` of `type`.
  static void ApplyRestore(const std::string& name, const std::string& type, const std::string& backup,
                           const std::string& target, const std::string& owner = "") {
    Apply(RestoreYaml(name, type, backup, target, owner));
  }
  // `owner`: the "tzl-mv-meta/entity-owner-id" annotation, none when empty.
  static std::string OwnerAnnotation(const std::string& owner) {
    return owner.empty() ? "" : ", annotations: {tzl-mv-meta/entity-owner-id: " + owner + "}";
  }
  static std::string RestoreYaml(const std::string& name, const std::string& type, const std::string& backup,
                                 const std::string& target, const std::string& owner = "") {
    const bool mysql = type == "MySQL";
    return std::string("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVRestore\nmetadata: {name: ") + name +
          ", namespace: tzl-mv-workloads" + OwnerAnnotation(owner) + "}\nspec:\n  solutionType: " + type +
          "\n  backupRef: {id: \"\", name: " +
          backup + "}\n  instanceTemplate:\n    metadata: {name: " + target + "}\n    spec:\n      solutionType: " +
          type + "\n      resource:\n        apiVersion: " + (mysql ? kMySQLAPI : kPostgresAPI) + "\n        kind: " +
          type + "\n        metadata: {name: " + target + "}\n        spec: " +
          (mysql ? "{version: 8.0.36, members: 1}" : "{version: \"14.5\", instances: 1}") + "\n";
  }

  // The MVBackup `backup` of `owner` whose status.metaName (the tenant's to
  // write) is `meta`, of an instance that does not exist, so that it has no
  // engine backup of its own ("Failed").
  static void MetaNamedBackup(const std::string& backup, const std::string& type, const std::string& owner,
                              const std::string& meta) {
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackup\nmetadata: {name: " + backup +
          ", namespace: tzl-mv-workloads" + OwnerAnnotation(owner) + "}\nspec:\n  solutionType: " + type +
          "\n  instanceRef: {id: \"\", name: nowhere}\n  backupLocationRef: {id: \"\", name: s3-main}\n");
    ASSERT_EQ(Phase(AwaitPhase("MVBackup", kWorkloads, backup, "Failed")), "Failed") << backup;
    std::string last_error;
    ASSERT_TRUE(proc::Eventually([&] {
      json o = Get(kPellix, "MVBackup", kWorkloads, backup);
      o["status"]["metaName"] = meta;
      auto r = cluster_->UpdateStatus(o);
      if (!r) last_error = r.error().Message();
      return r.has_value();
    })) << last_error;
  }

  // Whether the operator logged the creation of the instance `name` with the
  // pause annotation.
  static bool CreatedPaused(const std::string& name) {
    for (const json& e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("msg", "") != "Creating MVInstance" || !e.contains("object")) continue;
      const json& md = e["object"]["metadata"];
      if (md.value("name", "") == name) return md.contains("annotations") && md["annotations"].contains(kPaused);
    }
    return false;
  }
};

class RestoreE2E : public RestoreSuite {
 protected:
  static void SetUpTestSuite() {
    StartBackupSuite("restore_e2e");
    Provision("MySQL");
    Provision("Postgres");
    Location();
    ReadyInstance(kWorkloads, "src-my", "MySQL");
    ReadyInstance(kWorkloads, "src-pg", "Postgres");
    SucceededBackup(kWorkloads, "src-my-b1", "MySQL", "src-my");
    SucceededBackup(kWorkloads, "src-pg-b1", "Postgres", "src-pg");
  }
  static void TearDownTestSuite() { StopSuite(); }

  // The restore, awaited "Succeeded", with its instance and restore resource
  // checked; the instance returned.
  static json Restored(const std::string& name, const std::string& target, const std::string& api,
                       const std::string& restore_kind, const std::string& backup) {
    json restore = AwaitPhase("MVRestore", kWorkloads, name, "Succeeded");
    EXPECT_EQ(Phase(restore), "Succeeded") << restore.dump();
    const json& st = restore.value("status", json::object());
    EXPECT_FALSE(st.value("startTime", "").empty()) << restore.dump();
    EXPECT_FALSE(st.value("completionTime", "").empty()) << restore.dump();

    json instance = Await(kPellix, "MVInstance", kWorkloads, target,
                          [](const json& o) { return ConditionStatus(o, "Ready") == "True"; });
    EXPECT_EQ(ConditionStatus(instance, "Ready"), "True") << instance.dump();
    EXPECT_EQ(st.value("targetInstanceID", ""), instance["metadata"].value("uid", "")) << restore.dump();
    EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restored-from-backup-name"), backup);
    EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restored-from-backup-id"), "");
    EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restore-id"), restore["metadata"].value("uid", ""));
    EXPECT_EQ(AnnotationOf(instance, kPaused), "<none>");

    json engine_restore = Get(api, restore_kind, kWorkloads, name);
    EXPECT_TRUE(engine_restore.is_object()) << restore_kind;
    EXPECT_EQ(ControllerUID(engine_restore), restore["metadata"].value("uid", "")) << restore_kind;
    return instance;
  }
  // The restore "r-my" of src-my-b1 into "restored-my", made the first time a
  // test asks and awaited "Succeeded"; its instance (null once made).
  static json RMy() {
    if (r_my_) return json();
    ApplyRestore("r-my", "MySQL", "src-my-b1", "restored-my");
    json instance = Restored("r-my", "restored-my", kMySQLAPI, "MySQLRestore", "src-my-b1");
    r_my_ = ConditionStatus(instance, "Ready") == "True";
    return instance;
  }

  static inline bool r_my_ = false;
};

// MySQL: the instance comes paused with the restored-from annotations; once
// it reports "ReconcileSucceeded" the MySQLRestore is applied, the MySQL the
// engine makes is adopted by the instance and the pause lifted; the restore
// shows the instance's id, "Succeeded" and both times.
TEST_F(RestoreE2E, MySQLRestoreAdoptsWhatTheEngineMakes) {
  json instance = RMy();
  EXPECT_TRUE(CreatedPaused("restored-my"));
  json mysql = Get(kMySQLAPI, "MySQL", kWorkloads, "restored-my");
  ASSERT_TRUE(mysql.is_object());
  EXPECT_EQ(ControllerUID(mysql), instance["metadata"].value("uid", ""));
  json engine_restore = Get(kMySQLAPI, "MySQLRestore", kWorkloads, "r-my");
  EXPECT_EQ(engine_restore["spec"]["backup"]["name"], "src-my-b1");
}

// PostgreSQL restores into a running instance: no pause, the PostgresRestore
// follows the instance's "Ready".
TEST_F(RestoreE2E, PostgresRestoreFollowsReadyWithoutAPause) {
  ApplyRestore("r-pg", "Postgres", "src-pg-b1", "restored-pg");
  json instance = Restored("r-pg", "restored-pg", kPostgresAPI, "PostgresRestore", "src-pg-b1");
  EXPECT_FALSE(CreatedPaused("restored-pg"));
  json engine_restore = Get(kPostgresAPI, "PostgresRestore", kWorkloads, "r-pg");
  EXPECT_EQ(engine_restore["spec"]["sourceBackup"]["name"], "src-pg-b1");
  EXPECT_EQ(engine_restore["spec"]["targetInstance"]["name"], "restored-pg");
}

// A backup outside the workloads namespace, where the engine's restore
// could not read it, is refused.
TEST_F(RestoreE2E, BackupOutsideTheWorkloadsNamespaceIsRefused) {
  ReadyInstance(kTenant, "elsewhere", "MySQL");
  SucceededBackup(kTenant, "elsewhere-b1", "MySQL", "elsewhere");
  ApplyRestore("r-elsewhere", "MySQL", "elsewhere-b1", "restored-elsewhere");
  json failed = AwaitPhase("MVRestore", kWorkloads, "r-elsewhere", "Failed");
  ASSERT_EQ(Phase(failed), "Failed") << failed.dump();
  EXPECT_EQ(failed["status"]["message"],
            "Error: unable to find MVBackup. details: backup tenant-a/elsewhere-b1 is not in namespace "
            "tzl-mv-workloads, where the restore reads it");
  EXPECT_TRUE(Get(kPellix, "MVInstance", kWorkloads, "restored-elsewhere").is_null());
}

// An MVBackup whose status.metaName (the tenant's to write) names the
// engine backup of another MVBackup, of another owner or of the same one,
// restores nothing: the restore is refused, no instance is made and the
// engine backup stays its own MVBackup's.
TEST_F(RestoreE2E, ForgedMetaNameIsRefused) {
  const json source = Get(kPellix, "MVBackup", kWorkloads, "src-my-b1");
  for (const std::string owner : {"bob", ""}) {
    const std::string backup = "forged-" + (owner.empty() ? std::string("same") : owner);
    ASSERT_NO_FATAL_FAILURE(MetaNamedBackup(backup, "MySQL", owner, "src-my-b1"));

    ApplyRestore("r-" + backup, "MySQL", backup, "restored-" + backup, owner);
    json failed = AwaitPhase("MVRestore", kWorkloads, "r-" + backup, "Failed");
    ASSERT_EQ(Phase(failed), "Failed") << failed.dump();
    EXPECT_EQ(failed["status"]["message"],
              "Error: unable to find MVBackup. details: backup resource MySQLBackup/tzl-mv-workloads/src-my-b1 is "
              "not controlled by MVBackup tzl-mv-workloads/" + backup);
    EXPECT_TRUE(Get(kPellix, "MVInstance", kWorkloads, "restored-" + backup).is_null()) << backup;
    EXPECT_TRUE(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "r-" + backup).is_null()) << backup;
  }
  const json engine = Get(kMySQLAPI, "MySQLBackup", kWorkloads, "src-my-b1");
  EXPECT_EQ(ControllerUID(engine), source["metadata"].value("uid", ""));
  EXPECT_EQ(Phase(engine), "Succeeded");
}

// A scheduled backup, adopted by the MVBackup the schedule controller made
// for it, is restored.
TEST_F(RestoreE2E, ScheduledBackupIsRestored) {
  Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackupSchedule\nmetadata: {name: src-my-nightly, "
        "namespace: tzl-mv-workloads}\nspec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: src-my}\n"
        "  backupLocationRef: {id: \"\", name: s3-main}\n  schedule: \"0 1 * * *\"\n");
  ASSERT_TRUE(Await(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "src-my-nightly", [](const json&) { return true; })
                  .is_object());
  Annotate(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "src-my-nightly", "engines.testing.local/fire", "1");
  json backup = AwaitPhase("MVBackup", kWorkloads, "src-my-nightly-1", "Succeeded");
  ASSERT_EQ(Phase(backup), "Succeeded") << backup.dump();
  ApplyRestore("r-sched", "MySQL", "src-my-nightly-1", "restored-sched");
  Restored("r-sched", "restored-sched", kMySQLAPI, "MySQLRestore", "src-my-nightly-1");
  EXPECT_EQ(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "r-sched")["spec"]["backup"]["name"], "src-my-nightly-1");
}

// A backup the engine synchronised from a location: a succeeded PostgreSQL
// backup's MVBackup records its meta name; once its engine backup alone is
// gone (the MVBackup goes with it), the engine's backup sync brings the
// backup back from the location's storage under that name, nobody's. An
// MVBackup whose status.metaName names it restores it for the owner of the
// location; another owner's restore of it is refused, and the synced backup
// stays nobody's.
TEST_F(RestoreE2E, SyncedBackupRestoresFromTheOwnersLocation) {
  const json done = SucceededBackup(kWorkloads, "src-pg-b2", "Postgres", "src-pg");
  const std::string meta = done.value("status", json::object()).value("metaName", "");
  ASSERT_TRUE(meta.starts_with("sync-")) << done.dump();
  ASSERT_TRUE(cluster_->Delete(kPostgresAPI, "PostgresBackup", kWorkloads, "src-pg-b2").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVBackup", kWorkloads, "src-pg-b2"));
  const json synced =
      Await(kPostgresAPI, "PostgresBackup", kWorkloads, meta, [](const json& o) { return Phase(o) == "Succeeded"; });
  ASSERT_EQ(Phase(synced), "Succeeded") << meta;
  EXPECT_EQ(ControllerUID(synced), "");
  EXPECT_EQ(synced["spec"]["backupLocation"]["name"], "s3-main");

  for (const std::string owner : {"", "bob"}) {
    const std::string backup = "kept-" + (owner.empty() ? std::string("same") : owner);
    ASSERT_NO_FATAL_FAILURE(MetaNamedBackup(backup, "Postgres", owner, meta));
    ApplyRestore("r-" + backup, "Postgres", backup, "restored-" + backup, owner);
  }
  Restored("r-kept-same", "restored-kept-same", kPostgresAPI, "PostgresRestore", "kept-same");
  EXPECT_EQ(Get(kPostgresAPI, "PostgresRestore", kWorkloads, "r-kept-same")["spec"]["sourceBackup"]["name"], meta);
  const json refused = AwaitPhase("MVRestore", kWorkloads, "r-kept-bob", "Failed");
  ASSERT_EQ(Phase(refused), "Failed") << refused.dump();
  EXPECT_EQ(refused["status"]["message"], "Error: unable to find MVBackup. details: backup resource PostgresBackup/"
                                          "tzl-mv-workloads/" + meta +
                                              " is synchronised from a backup location not your own");
  EXPECT_TRUE(Get(kPellix, "MVInstance", kWorkloads, "restored-kept-bob").is_null());
  EXPECT_EQ(ControllerUID(Get(kPostgresAPI, "PostgresBackup", kWorkloads, meta)), "");
}

// Deleting a restore removes its restore resource and keeps the instance.
TEST_F(RestoreE2E, DeletionKeepsTheInstance) {
  RMy();
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVRestore", kWorkloads, "r-my").has_value());
  r_my_ = false;
  EXPECT_TRUE(AwaitGone(kPellix, "MVRestore", kWorkloads, "r-my"));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "r-my").is_null());
  EXPECT_EQ(ConditionStatus(Get(kPellix, "MVInstance", kWorkloads, "restored-my"), "Ready"), "True");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "restored-my").is_object());
}

// A restore posted in one apply with its backup, while the cluster holds the
// MVBackups' watch events back 3 s (the operator's cache sees the backup
// late): the restore is not refused for a backup its cache has not seen, and
// restores it once it succeeded.
class PostedTogetherRestoreE2E : public RestoreSuite {
 protected:
  static void SetUpTestSuite() {
    StartBackupSuite("restore_posted_together_e2e", "500ms", {},
                     {"--watch-delay", "pellix.zorvane.com/mvbackups=3s"});
    Provision("MySQL");
    Location({"MySQL"});
    ReadyInstance(kWorkloads, "src-my", "MySQL");
  }
  static void TearDownTestSuite() { StopSuite(); }
};

TEST_F(PostedTogetherRestoreE2E, RestoreOfABackupPostedWithItSucceeds) {
  Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackup\nmetadata: {name: together-b1, namespace: "
        "tzl-mv-workloads}\nspec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: src-my}\n"
        "  backupLocationRef: {id: \"\", name: s3-main}\n---\n" +
        RestoreYaml("r-together", "MySQL", "together-b1", "restored-together"));
  json restore = Await(kPellix, "MVRestore", kWorkloads, "r-together", [](const json& o) {
    return Phase(o) == "Succeeded" || Phase(o) == "Failed";
  });
  ASSERT_EQ(Phase(restore), "Succeeded") << restore.dump();
  EXPECT_EQ(AnnotationOf(Get(kPellix, "MVInstance", kWorkloads, "restored-together"),
                         "tzl-mv-meta/restored-from-backup-name"),
            "together-b1");
}

// Restores whose engine fails them before it makes the instance: their
// backups never finish (the engines' backups run for an hour), and restores
// are looked at again every 300 ms while they wait.
class EarlyFailedRestoreE2E : public RestoreSuite {
 protected:
  static void SetUpTestSuite() {
    StartBackupSuite("restore_early_failed_e2e", "1h", {{"    MVRestore: 30s", "    MVRestore: 300ms"}});
    Provision("MySQL");
    Location({"MySQL"});
    ReadyInstance(kWorkloads, "src-run", "MySQL");
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackup\nmetadata: {name: src-run-b1, namespace: "
          "tzl-mv-workloads}\nspec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: src-run}\n"
          "  backupLocationRef: {id: \"\", name: s3-main}\n");
    ASSERT_EQ(Phase(AwaitPhase("MVBackup", kWorkloads, "src-run-b1", "Running")), "Running");
    // A backup of an instance that does not exist: no engine backup, so a
    // restore of it waits for one for ever.
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackup\nmetadata: {name: lost-b1, namespace: "
          "tzl-mv-workloads}\nspec:\n  solutionType: MySQL\n  instanceRef: {id: \"\", name: elsewhere}\n"
          "  backupLocationRef: {id: \"\", name: s3-main}\n");
    ASSERT_EQ(Phase(AwaitPhase("MVBackup", kWorkloads, "lost-b1", "Failed")), "Failed");
  }
  static void TearDownTestSuite() { StopSuite(); }
};

// The engine fails a MySQL restore of an unfinished backup without making
// the MySQL. The restore ends: "Failed", its instance kept paused (lifted,
// it would start empty) and its message saying so; while a waiting restore
// is looked at ten more times, the failed one comes back at most for the
// echo of its own last status write.
TEST_F(EarlyFailedRestoreE2E, RestoreFailedBeforeTheInstanceWasMadeEnds) {
  ApplyRestore("r-early", "MySQL", "src-run-b1", "restored-early");
  json noted = Await(kPellix, "MVRestore", kWorkloads, "r-early", [](const json& o) {
    return o.value("status", json::object()).value("message", "").find("stays paused") != std::string::npos;
  });
  ASSERT_EQ(Phase(noted), "Failed") << noted.dump();
  EXPECT_EQ(noted["status"]["message"],
            "backup \"src-run-b1\" has not succeeded; instance restored-early stays paused, since the engine made "
            "no MySQL for it");
  EXPECT_TRUE(CreatedPaused("restored-early"));
  EXPECT_EQ(Phase(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "r-early")), "Failed");

  ApplyRestore("r-waits", "MySQL", "lost-b1", "restored-waits");
  ASSERT_TRUE(Await(kPellix, "MVRestore", kWorkloads, "r-waits", [](const json& o) {
                return o.value("status", json::object()).value("message", "") ==
                       "Source backup is not found, it may not be synchronized from location yet";
              }).is_object());
  const json early = {{"request", "tzl-mv-workloads/r-early"}};
  const json waits = {{"request", "tzl-mv-workloads/r-waits"}};
  const size_t settled = LogCount("Reconciled MVRestore", early);
  const size_t clock = LogCount("Reconciled MVRestore", waits);
  ASSERT_TRUE(proc::Eventually([&] { return LogCount("Reconciled MVRestore", waits) >= clock + 10; }))
      << LogCount("Reconciled MVRestore", waits) - clock;
  EXPECT_LE(LogCount("Reconciled MVRestore", early) - settled, 1u);

  const json instance = Get(kPellix, "MVInstance", kWorkloads, "restored-early");
  EXPECT_EQ(AnnotationOf(instance, kPaused), "") << instance.dump();
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "restored-early").is_null());
  EXPECT_EQ(Phase(Get(kPellix, "MVRestore", kWorkloads, "r-early")), "Failed");
}

}  // namespace
}  // namespace mv::testing::e2e
