// The backup controller in a manager over the in-memory API server with the
// MySQL, PostgreSQL and MongoDB drivers. Tests write instances, locations and
// what the engines report into the store, and await what the controller
// writes back.
#include "controllers/legacycontrollers/mvbackup_controller.h"

#include <gtest/gtest.h>

#include "controllers/legacycontrollers/backup_env_test.h"

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

const char* const kFinalizer = "finalizers.mvbackups.pellix.zorvane.com/deletion";

bool HasBackupFinalizer(const json& obj) {
  for (const json& f : obj["metadata"].value("finalizers", json::array())) {
    if (f == kFinalizer) return true;
  }
  return false;
}

// Reads MVBackups without their status.
class StatuslessReads final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    auto r = Forwarding::Get(ctx, key, obj, opts);
    if (auto* backup = dynamic_cast<pellix::v1alpha1::MVBackup*>(&obj); r && backup != nullptr) backup->status = {};
    return r;
  }
};

class MVBackupControllerTest : public BackupControllerTest {
 protected:
  void TearDown() override {
    BackupControllerTest::TearDown();
    stale_.reset();
  }
  // With `stale_status`, the controller reads MVBackups without their status
  // (a cache behind the controller's own status writes).
  void Start(runtime::PredicatePtr predicate = nullptr, bool stale_status = false) {
    StartManager([&](runtime::Manager& mgr) {
      std::vector<std::unique_ptr<runtime::Reconciler>> out;
      stale_ = std::make_unique<StatuslessReads>(mgr.GetClient());
      runtime::Client& reads = stale_status ? static_cast<runtime::Client&>(*stale_) : mgr.GetClient();
      auto r = NewMVBackupReconciler(reads, maravels::Default(), mgr.GetScheme(), kWorkloads, predicate);
      EXPECT_TRUE(r->SetupWithManager(mgr));
      out.push_back(std::move(r));
      return out;
    });
  }
  // An instance of `type` in `ns` with the owner annotation `owner` ("" none)
  // and its engine resource, as the instance controller applies it.
  json MakeInstance(const std::string& ns, const std::string& name, const std::string& type, json resource,
                    const std::string& owner = "") {
    json inst = Instance(ns, name, std::move(resource), json::array(), type);
    if (!owner.empty()) inst["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
    json created = Create(kInstances, inst);
    LiveEngine(created);
    return created;
  }
  // A location of the workloads namespace with its MySQL and PostgreSQL
  // engine locations, as the backup-location controller leaves them; of the
  // owner `owner` ("" none).
  json MakeLocation(const std::string& name, const std::string& owner = "") {
    json loc =
        Create(kBackupLocations, owner.empty() ? Location(kWorkloads, name) : OwnedLocation(kWorkloads, name, owner));
    const std::string refs = json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                           {"kind", "MVBackupLocation"},
                                           {"name", name},
                                           {"uid", loc["metadata"]["uid"]},
                                           {"controller", true}}})
                                 .dump();
    for (const auto& [gvr, api, kind] :
         {std::tuple{kMySQLBackupLocations, "with.sql.morvik.zorvane.com/v1", "MySQLBackupLocation"},
          std::tuple{kPostgresBackupLocations, "sql.morvik.zorvane.com/v1", "PostgresBackupLocation"}}) {
      Create(gvr, {{"apiVersion", api},
                   {"kind", kind},
                   {"metadata",
                    {{"name", name}, {"namespace", kWorkloads}, {"annotations", {{"tzl-mv-meta/owner-references", refs}}}}},
                   {"spec", json::object()}});
    }
    return loc;
  }
  Result<json> AwaitPhase(const std::string& ns, const std::string& name, const std::string& phase) {
    return Await(kMVBackups, ns, name, [&](const json* o) { return o != nullptr && Phase(*o) == phase; });
  }

  std::unique_ptr<StatuslessReads> stale_;
};

// A MySQL backup: the engine backup is created beside the MVBackup, names the
// instance and location, carries only the created-by label and records the
// MVBackup as its controller; the engine's progress reaches the status.
TEST_F(MVBackupControllerTest, MySQLBackupFollowsItsEngineBackup) {
  const json inst = MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  const json loc = MakeLocation("loc1");
  Start();
  const json backup =
      Create(kMVBackups, Backup("tenant", "b1", "MySQL", Ref(inst["metadata"]["uid"], ""), Ref("", "loc1")));

  auto engine = Await(kMySQLBackups, "tenant", "b1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)["spec"], json({{"location", {{"name", "loc1"}}}, {"instance", {{"name", "db1"}}}}));
  EXPECT_EQ((*engine)["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
  EXPECT_EQ(ControllerUID(*engine), backup["metadata"]["uid"]);
  EXPECT_TRUE(HasBackupFinalizer(MustGet(kMVBackups, "tenant", "b1")));

  SetStatus(kMySQLBackups, "tenant", "b1", {{"phase", "Running"}, {"timeStarted", "2026-03-01T10:00:00Z"}});
  ASSERT_TRUE(AwaitPhase("tenant", "b1", "Running"));
  SetStatus(kMySQLBackups, "tenant", "b1",
            {{"phase", "Succeeded"},
             {"dbversion", "8.0.36"},
             {"timeStarted", "2026-03-01T10:00:00Z"},
             {"timeCompleted", "2026-03-01T10:05:00Z"}});
  auto done = AwaitPhase("tenant", "b1", "Succeeded");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)["status"]["engineVersion"], "8.0.36");
  EXPECT_EQ((*done)["status"]["startTime"], "2026-03-01T10:00:00Z");
  EXPECT_EQ((*done)["status"]["completionTime"], "2026-03-01T10:05:00Z");
  (void)loc;
}

// A backup whose engine kind the cluster does not serve yet (its engine
// operator still being installed) waits: the message says since when, the
// phase is not "Failed", no "Reconciler error"; once the kind is served it
// goes on as any backup.
TEST_F(MVBackupControllerTest, AKindNotServedYetIsAWait) {
  const json inst = MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  MakeLocation("loc1");
  const std::string crd_name = "mysqlbackups.with.sql.morvik.zorvane.com";
  json crd = MustGet(kDefinitions, "", crd_name);
  ASSERT_TRUE(cluster_.store().Delete(kDefinitions, "", crd_name));
  Start();
  Create(kMVBackups, Backup("tenant", "b1", "MySQL", Ref(inst["metadata"]["uid"], ""), Ref("", "loc1")));

  auto waiting = Await(kMVBackups, "tenant", "b1", [](const json* o) {
    return o != nullptr && Message(*o).starts_with("waiting for resource kind with.sql.morvik.zorvane.com/v1, "
                                                   "Kind=MySQLBackup to be served since ");
  });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(Phase(*waiting), "");
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackup", 2, "tenant/b1"));
  EXPECT_EQ(Phase(MustGet(kMVBackups, "tenant", "b1")), "");

  crd["metadata"] = {{"name", crd_name}};
  ASSERT_TRUE(cluster_.store().Create(kDefinitions, "", crd));
  auto engine = Await(kMySQLBackups, "tenant", "b1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(engine) << engine.error().Message();
  auto moved_on = Await(kMVBackups, "tenant", "b1", [](const json* o) {
    return o != nullptr && !Message(*o).starts_with("waiting for resource");
  });
  ASSERT_TRUE(moved_on) << moved_on.error().Message();
  EXPECT_EQ(log_.Count("Reconciler error", "tenant/b1"), 0u);
}

// An instance and a location made a moment before the backup, which the
// cache does not show yet, are no "not found": the backup runs.
TEST_F(MVBackupControllerTest, AnInstanceAndLocationTheCacheDoesNotShowYetAreFound) {
  Start();
  // The manager's cache watches both kinds (a read starts that), then falls
  // behind the server.
  pellix::v1alpha1::MVInstanceList instances;
  ASSERT_TRUE(cluster_.env.manager().GetClient().List(Context::Background(), instances));
  pellix::v1alpha1::MVBackupLocationList locations;
  ASSERT_TRUE(cluster_.env.manager().GetClient().List(Context::Background(), locations));
  cluster_.env.DelayWatchEvents(kInstances, std::chrono::seconds(5));
  cluster_.env.DelayWatchEvents(kBackupLocations, std::chrono::seconds(5));
  const json inst = MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  MakeLocation("loc1");
  Create(kMVBackups, Backup("tenant", "b1", "MySQL", Ref(inst["metadata"]["uid"], ""), Ref("", "loc1")));

  auto engine = Await(kMySQLBackups, "tenant", "b1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_NE(Phase(MustGet(kMVBackups, "tenant", "b1")), "Failed") << Message(MustGet(kMVBackups, "tenant", "b1"));
}

// Refusals end "Failed" with the reason, create no engine backup and set no
// finalizer.
TEST_F(MVBackupControllerTest, RefusalsFailWithoutFinalizer) {
  const json mine = MakeInstance("tenant", "mine", "MySQL", MySQLResource(), "alice");
  const json elsewhere = MakeInstance("other", "away", "MySQL", MySQLResource(), "alice");
  MakeInstance("tenant", "mongo", "MongoDB",
               {{"apiVersion", "mongodb.com/v1"}, {"kind", "MongoDB"}, {"spec", json::object()}}, "alice");
  MakeLocation("loc1", "alice");
  MakeLocation("bobs", "bob");
  // A same-named location of another namespace: the engine locations are the
  // first one's.
  const json shadow = Create(kBackupLocations, OwnedLocation("tenant", "loc1", "alice"));
  // A same-named engine backup that is not this MVBackup's (a synced one).
  Create(kMySQLBackups, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                         {"kind", "MySQLBackup"},
                         {"metadata", {{"name", "synced"}, {"namespace", "tenant"}}},
                         {"spec", json::object()}});
  Start();

  const std::string uid = mine["metadata"]["uid"];
  struct Case {
    std::string name, type;
    json instance_ref, location_ref;
    std::string owner, message;
  };
  const std::vector<Case> cases = {
      {"unknown", "Nope", Ref(uid, ""), Ref("", "loc1"), "alice", "solution type Nope is not supported"},
      {"mongo", "MongoDB", Ref("", "mongo"), Ref("", "loc1"), "alice",
       "backup of solution type MongoDB is not supported"},
      {"no-instance", "MySQL", Ref("nope", "mine"), Ref("", "loc1"), "alice", "instance {ID:nope Name:mine} not found"},
      {"not-mine", "MySQL", Ref(uid, ""), Ref("", "loc1"), "bob", "unable to backup an instance not your own"},
      {"no-owner", "MySQL", Ref(uid, ""), Ref("", "loc1"), "", "unable to backup an instance not your own"},
      {"other-type", "Postgres", Ref(uid, ""), Ref("", "loc1"), "alice",
       "solution type Postgres does not match solution type MySQL of instance mine"},
      {"other-ns-by-id", "MySQL", Ref(elsewhere["metadata"]["uid"], ""), Ref("", "loc1"), "alice",
       "instance {ID:" + elsewhere["metadata"]["uid"].get<std::string>() + " Name:} not found"},
      {"other-ns-by-name", "MySQL", Ref("", "away"), Ref("", "loc1"), "alice", "instance {ID: Name:away} not found"},
      {"no-location", "MySQL", Ref(uid, ""), Ref("", "nowhere"), "alice",
       "backup location {ID: Name:nowhere} not found"},
      {"others-location", "MySQL", Ref(uid, ""), Ref("", "bobs"), "alice",
       "unable to use backup location bobs, not your own"},
      {"shadowed", "MySQL", Ref(uid, ""), Ref(shadow["metadata"]["uid"], ""), "alice",
       "backup location loc1 is in use by another location"},
      {"synced", "MySQL", Ref(uid, ""), Ref("", "loc1"), "alice", "existing backup resource not controlled"},
  };
  for (const Case& c : cases) {
    json b = Backup("tenant", c.name, c.type, c.instance_ref, c.location_ref);
    if (!c.owner.empty()) b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = c.owner;
    Create(kMVBackups, b);
  }
  for (const Case& c : cases) {
    auto failed = AwaitPhase("tenant", c.name, "Failed");
    ASSERT_TRUE(failed) << c.name << ": " << failed.error().Message();
    EXPECT_EQ(Message(*failed), c.message) << c.name;
    EXPECT_FALSE(HasBackupFinalizer(*failed)) << c.name;
    if (c.name != "synced") {
      EXPECT_FALSE(cluster_.store().Get(kMySQLBackups, "tenant", c.name)) << c.name;
    }
  }
}

// PostgreSQL takes its location from the instance: the first pass writes the
// location into the instance's Postgres resource and creates nothing; the
// backup looks again until the engine's Postgres names it too, then creates
// the engine backup, whose synced name reaches the status.
TEST_F(MVBackupControllerTest, PostgresLocationGoesIntoTheInstanceFirst) {
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource());
  MakeLocation("loc1");
  Start();
  Create(kMVBackups, Backup("tenant", "b1", "Postgres", Ref("", "pg1"), Ref("", "loc1")));

  auto bound = Await(kInstances, "tenant", "pg1", [](const json* o) {
    return o != nullptr && (*o)["spec"]["resource"]["spec"].contains("backupLocation");
  });
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ((*bound)["spec"]["resource"]["spec"]["backupLocation"]["name"], "loc1");
  // Not before the engine's own resource names the location.
  ASSERT_TRUE(log_.WaitCount("Reconciling MVBackup", 2, "tenant/b1"));
  EXPECT_FALSE(cluster_.store().Get(kPostgresBackups, "tenant", "b1"));

  LivePostgresNames("tenant", "pg1", "loc1");
  auto engine = Await(kPostgresBackups, "tenant", "b1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)["spec"], json({{"sourceInstance", {{"name", "pg1"}}}, {"type", "full"}}));

  SetStatus(kPostgresBackups, "tenant", "b1",
            {{"phase", "Succeeded"},
             {"postgresVersion", 14},
             {"timeStarted", "2026-03-01T10:00:00Z"},
             {"timeCompleted", "2026-03-01T10:05:00Z"},
             {"restoreLabel", "20260301-100000F"},
             {"stanzaName", "pg1-6f1c2d3e-aaaa-4bbb-8ccc-123456789abc"}});
  auto done = AwaitPhase("tenant", "b1", "Succeeded");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)["status"]["engineVersion"], "14");
  EXPECT_EQ((*done)["status"]["metaName"], "sync-20260301-100000f-6f1c2d3e");
}

// Another owner's location is never used nor named in the instance: neither
// the one the backup names nor the one the instance's resource names (both
// content their writer chose).
TEST_F(MVBackupControllerTest, AnotherOwnersLocationIsRefused) {
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource(), "alice");
  MakeInstance("tenant", "pg2", "Postgres", PostgresResource({{"backupLocation", {{"name", "bobs"}}}}), "alice");
  MakeLocation("mine", "alice");
  MakeLocation("bobs", "bob");
  Start();
  json named = Backup("tenant", "b1", "Postgres", Ref("", "pg1"), Ref("", "bobs"));
  json rebound = Backup("tenant", "b2", "Postgres", Ref("", "pg2"), Ref("", "mine"));
  for (json* b : {&named, &rebound}) {
    (*b)["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVBackups, *b);
  }

  for (const std::string name : {"b1", "b2"}) {
    auto failed = AwaitPhase("tenant", name, "Failed");
    ASSERT_TRUE(failed) << name << ": " << failed.error().Message();
    EXPECT_EQ(Message(*failed), "unable to use backup location bobs, not your own") << name;
    EXPECT_FALSE(cluster_.store().Get(kPostgresBackups, "tenant", name)) << name;
  }
  EXPECT_FALSE(MustGet(kInstances, "tenant", "pg1")["spec"]["resource"]["spec"].contains("backupLocation"));
  EXPECT_EQ(MustGet(kMVBackups, "tenant", "b2")["spec"]["backupLocationRef"], Ref("", "mine"));
}

// An instance already bound to another location moves the backup there.
TEST_F(MVBackupControllerTest, InstanceBoundElsewhereMovesTheReference) {
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource({{"backupLocation", {{"name", "loc2"}}}}));
  MakeLocation("loc1");
  const json loc2 = MakeLocation("loc2");
  Start();
  Create(kMVBackups, Backup("tenant", "b1", "Postgres", Ref("", "pg1"), Ref("", "loc1")));
  ASSERT_TRUE(Await(kPostgresBackups, "tenant", "b1", [](const json* o) { return o != nullptr; }));
  EXPECT_EQ(MustGet(kMVBackups, "tenant", "b1")["spec"]["backupLocationRef"],
            Ref(loc2["metadata"]["uid"], "loc2"));
}

// A status the driver cannot read is logged and retried, not skipped.
TEST_F(MVBackupControllerTest, UnreadableStatusIsRetried) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  MakeLocation("loc1");
  Start();
  Create(kMVBackups, Backup("tenant", "b1", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "b1", [](const json* o) { return o != nullptr; }));
  SetStatus(kMySQLBackups, "tenant", "b1", {{"phase", 3}});
  // Passes come back through the queue's back-off, without new events.
  ASSERT_TRUE(log_.WaitCount("Unable to read the status of the backup resource", 3, "tenant/b1"));
  EXPECT_EQ(Phase(MustGet(kMVBackups, "tenant", "b1")), "");
}

// Deleting an MVBackup deletes a MySQL engine backup at once and, for a
// succeeded PostgreSQL one, marks it to expire and waits until the engine has
// removed it.
TEST_F(MVBackupControllerTest, DeletionExpiresOrDeletesTheEngineBackup) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource({{"backupLocation", {{"name", "loc1"}}}}));
  MakeLocation("loc1");
  Start();
  Create(kMVBackups, Backup("tenant", "my", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  Create(kMVBackups, Backup("tenant", "pg", "Postgres", Ref("", "pg1"), Ref("", "loc1")));
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "my", [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(Await(kPostgresBackups, "tenant", "pg", [](const json* o) { return o != nullptr; }));
  SetStatus(kPostgresBackups, "tenant", "pg", {{"phase", "Succeeded"}, {"timeStarted", "2026-03-01T10:00:00Z"}});
  ASSERT_TRUE(AwaitPhase("tenant", "pg", "Succeeded"));

  ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", "my"));
  ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", "pg"));
  auto gone = AwaitGone(kMVBackups, "tenant", "my");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(cluster_.store().Get(kMySQLBackups, "tenant", "my"));

  auto expiring = Await(kPostgresBackups, "tenant", "pg",
                        [](const json* o) { return o != nullptr && (*o)["spec"].value("expire", false); });
  ASSERT_TRUE(expiring) << expiring.error().Message();
  // Retried with back-off while the engine backup stays.
  const size_t passes = log_.Count("Reconciling MVBackup", "tenant/pg");
  ASSERT_TRUE(log_.WaitCount("Reconciling MVBackup", passes + 2, "tenant/pg"));
  EXPECT_TRUE(cluster_.store().Get(kMVBackups, "tenant", "pg"));  // held until the engine is done
  ASSERT_TRUE(cluster_.store().Delete(kPostgresBackups, "tenant", "pg"));
  ASSERT_TRUE(AwaitGone(kMVBackups, "tenant", "pg"));
}

// An MVBackup that holds the finalizer (left from before) but does not
// control the same-named engine backup removes only its finalizer: the
// engine backup is neither expired nor deleted.
TEST_F(MVBackupControllerTest, DeletionLeavesAnEngineBackupItDoesNotControl) {
  Create(kPostgresBackups, {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                            {"kind", "PostgresBackup"},
                            {"metadata", {{"name", "synced"}, {"namespace", "tenant"}}},
                            {"spec", {{"sourceInstance", {{"name", "pg1"}}}}}});
  SetStatus(kPostgresBackups, "tenant", "synced", {{"phase", "Succeeded"}});
  json b = Backup("tenant", "synced", "Postgres", Ref("", "pg1"), Ref("", "loc1"));
  b["metadata"]["finalizers"] = json::array({kFinalizer});
  Create(kMVBackups, b);
  ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", "synced"));
  Start();
  auto gone = AwaitGone(kMVBackups, "tenant", "synced");
  ASSERT_TRUE(gone) << gone.error().Message();
  const json engine = MustGet(kPostgresBackups, "tenant", "synced");
  EXPECT_FALSE(engine["spec"].contains("expire")) << engine.dump();
}

// An engine backup removed out of band after it started takes its MVBackup.
// Also when the controller's reads are behind its status writes: the backup
// that ran is not run again.
class EngineBackupGoneTest : public MVBackupControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineBackupGoneTest, TakesTheMVBackup) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  MakeLocation("loc1");
  Start(nullptr, /*stale_status=*/GetParam());
  Create(kMVBackups, Backup("tenant", "b1", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "b1", [](const json* o) { return o != nullptr; }));
  SetStatus(kMySQLBackups, "tenant", "b1", {{"phase", "Running"}, {"timeStarted", "2026-03-01T10:00:00Z"}});
  ASSERT_TRUE(AwaitPhase("tenant", "b1", "Running"));
  ASSERT_TRUE(cluster_.store().Delete(kMySQLBackups, "tenant", "b1"));
  auto gone = AwaitGone(kMVBackups, "tenant", "b1");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(cluster_.store().Get(kMySQLBackups, "tenant", "b1")) << "the engine backup was made again";
}
INSTANTIATE_TEST_SUITE_P(Reads, EngineBackupGoneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stale" : "Current"; });

// An engine backup that names its MVBackup before the MVBackup's UID is known
// (the schedule controller's adoption under way) is waited for, not failed.
TEST_F(MVBackupControllerTest, PendingAdoptionIsWaitedFor) {
  auto pending = [](const std::string& uid) {
    return json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                         {"kind", "MVBackup"},
                         {"name", "s-1"},
                         {"uid", uid},
                         {"controller", true}}})
        .dump();
  };
  Create(kMySQLBackups, {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                         {"kind", "MySQLBackup"},
                         {"metadata",
                          {{"name", "s-1"}, {"namespace", "tenant"}, {"annotations", {{"tzl-mv-meta/owner-references", pending("")}}}}},
                         {"spec", json::object()}});
  Start();
  const json backup = Create(kMVBackups, Backup("tenant", "s-1", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  ASSERT_TRUE(log_.WaitCount("Waiting for the adoption of the backup resource", 1, "tenant/s-1"));
  EXPECT_EQ(Phase(MustGet(kMVBackups, "tenant", "s-1")), "");

  auto r = cluster_.store().Mutate(kMySQLBackups, "tenant", "s-1", [&](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = pending(backup["metadata"]["uid"]);
    o["status"] = {{"phase", "Running"}, {"timeStarted", "2026-03-01T10:00:00Z"}};
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  SetStatus(kMySQLBackups, "tenant", "s-1", {{"phase", "Running"}, {"timeStarted", "2026-03-01T10:00:00Z"}});
  auto running = AwaitPhase("tenant", "s-1", "Running");
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(HasBackupFinalizer(*running));
}

// With the entity store's cluster predicate, only this cluster's MVBackups
// are reconciled.
TEST_F(MVBackupControllerTest, ClusterPredicateKeepsToThisCluster) {
  Start(ClusterIDPredicate("cluster-a"));
  json ours = Backup("tenant", "ours", "Nope", Ref("", "x"), Ref("", "y"));
  ours["metadata"]["annotations"]["tzl-mv-meta/cluster-id"] = "cluster-a";
  json theirs = ours;
  theirs["metadata"]["name"] = "theirs";
  theirs["metadata"]["annotations"]["tzl-mv-meta/cluster-id"] = "cluster-b";
  json bare = Backup("tenant", "bare", "Nope", Ref("", "x"), Ref("", "y"));
  Create(kMVBackups, theirs);
  Create(kMVBackups, bare);
  Create(kMVBackups, ours);
  ASSERT_TRUE(AwaitPhase("tenant", "ours", "Failed"));
  EXPECT_EQ(log_.Count("Reconciling MVBackup", "tenant/theirs"), 0u);
  EXPECT_EQ(log_.Count("Reconciling MVBackup", "tenant/bare"), 0u);
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
