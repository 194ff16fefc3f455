// The backup-schedule controller in a manager over the in-memory API server
// with the MySQL, PostgreSQL and MongoDB drivers; the engines' schedules are
// played by the test (it writes the backups a schedule would make).
#include "controllers/legacycontrollers/mvbackupschedule_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "controllers/legacycontrollers/backup_env_test.h"
#include "controllers/legacycontrollers/mvbackup_controller.h"
#include "engines/engines.h"
#include "runtime/reconcile.h"

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

inline const GroupVersionResource kMVSchedules{"pellix.zorvane.com", "v1alpha1", "mvbackupschedules"};
inline const GroupVersionResource kMySQLSchedules{"with.sql.morvik.zorvane.com", "v1", "mysqlbackupschedules"};
inline const GroupVersionResource kPostgresSchedules{"sql.morvik.zorvane.com", "v1", "postgresbackupschedules"};
const char* const kLabel = "with.sql.morvik.zorvane.com/scheduled-from";

json Schedule(const std::string& name, const std::string& type, json instance_ref, json location_ref,
              const std::string& owner = "", const std::string& cron = "0 3 * * *") {
  json s = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
            {"kind", "MVBackupSchedule"},
            {"metadata", {{"name", name}, {"namespace", "tenant"}}},
            {"spec",
             {{"solutionType", type},
              {"instanceRef", std::move(instance_ref)},
              {"backupLocationRef", std::move(location_ref)},
              {"schedule", cron}}}};
  if (!owner.empty()) s["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
  return s;
}
std::string State(const json& o) { return o.value("status", json::object()).value("state", ""); }

// Records the order of MVBackup creates and engine-backup updates.
class OrderClient final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    Note("create", obj);
    auto* made = dynamic_cast<pellix::v1alpha1::MVBackup*>(&obj);
    if (made == nullptr || entity_store_user.empty()) return Forwarding::Create(ctx, obj, opts);
    // As the entity store creates: a namesake that the session's user owns
    // and whose create key is this create's (the name, and the engine
    // backup it was made for, none for the earlier version's tries) is taken
    // up and handed to the new one's owner; any other is AlreadyExists.
    const std::string owner_key(meta::kAnnotationEntityOwnerID);
    const std::string made_for(pellix::v1alpha1::kAnnotationEngineBackupUID);
    pellix::v1alpha1::MVBackup stored;
    // The platform's refusal of the owner change: the entity stays the
    // session's, and the store answers a wait.
    auto refused = [&] {
      return Err(runtime::WaitError("the owner of entity " + made->metadata.name + " cannot be changed now"));
    };
    if (auto r = inner().Get(ctx, {made->metadata.namespace_, made->metadata.name}, stored); !r) {
      if (!IsNotFound(r.error())) return r;
      if (refused_hand_overs.load() <= 0) return Forwarding::Create(ctx, obj, opts);
      --refused_hand_overs;
      pellix::v1alpha1::MVBackup kept = *made;
      kept.metadata.annotations[owner_key] = entity_store_user;
      if (auto c = Forwarding::Create(ctx, kept, opts); !c) return c;
      return refused();
    }
    if (stored.metadata.annotations[owner_key] != entity_store_user ||
        stored.metadata.annotations[made_for] != made->metadata.annotations[made_for]) {
      return Err(NewAlreadyExists("mvbackups.pellix.zorvane.com", made->metadata.name));
    }
    if (refused_hand_overs.load() > 0) {
      --refused_hand_overs;
      return refused();
    }
    stored.metadata.annotations[owner_key] = made->metadata.annotations[owner_key];
    if (auto r = inner().Update(ctx, stored); !r) return r;
    *made = stored;
    return {};
  }
  // The entity store's session user, when creates go as the entity store's do.
  std::string entity_store_user;
  // Hand-overs the platform refuses before it lets them through.
  std::atomic<int> refused_hand_overs{0};
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    Note("update", obj);
    auto gvk = inner().GroupVersionKindFor(obj);
    if (gvk && gvk->kind == "MySQLBackup" && engine_conflicts.load() > 0) {
      // As the server answers when the engine wrote the backup in between.
      --engine_conflicts;
      return Err(NewConflict("mysqlbackups.with.sql.morvik.zorvane.com", obj.GetName(),
                             "the object has been modified; please apply your changes to the latest version and try again"));
    }
    return Forwarding::Update(ctx, obj, opts);
  }
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    auto gvk = inner().GroupVersionKindFor(obj);
    std::function<void()> after;
    if (gvk && gvk->kind == "MVBackup") {
      std::lock_guard l(mu_);
      if (key.name == missed_backup_read) {
        // As a cache that had not seen the MVBackup at this read yet.
        missed_backup_read.clear();
        return Err(NewNotFound("mvbackups.pellix.zorvane.com", key.name));
      }
      if (key.name == after_backup_read_name) {
        after_backup_read_name.clear();
        after = std::move(after_backup_read);
      }
    }
    auto r = Forwarding::Get(ctx, key, obj, opts);
    if (after) after();
    return r;
  }
  // Runs `fn` once, right after the next read of the MVBackup `name`.
  void AfterNextBackupRead(std::string name, std::function<void()> fn) {
    std::lock_guard l(mu_);
    after_backup_read_name = std::move(name);
    after_backup_read = std::move(fn);
  }
  // The next read of the MVBackup of this name answers "not found".
  void MissNextBackupRead(std::string name) {
    std::lock_guard l(mu_);
    missed_backup_read = std::move(name);
  }
  bool BackupReadMissed() const {
    std::lock_guard l(mu_);
    return missed_backup_read.empty();
  }
  // Updates of engine backups refused with a conflict before they go through.
  std::atomic<int> engine_conflicts{0};
  std::vector<std::string> Writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  void Note(const char* op, const kube::Object& obj) {
    auto gvk = inner().GroupVersionKindFor(obj);
    std::lock_guard l(mu_);
    writes_.push_back(std::string(op) + " " + (gvk ? gvk->kind : "?") + "/" + obj.GetName());
  }
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::string missed_backup_read;
  std::string after_backup_read_name;
  std::function<void()> after_backup_read;
};

// Reads engine backups as a cache that has not seen their owner yet.
class OwnerlessEngineReads final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    auto r = Forwarding::Get(ctx, key, obj, opts);
    auto gvk = inner().GroupVersionKindFor(obj);
    if (r && gvk && gvk->kind == "MySQLBackup") obj.GetMetadata().annotations.erase("tzl-mv-meta/owner-references");
    return r;
  }
};

class MVBackupScheduleControllerTest : public BackupControllerTest {
 protected:
  // The schedule controller, with the backup controller beside it when asked
  // (reading engine backups without their owner when `stale_reads`);
  // `operator_user` as the entity store's session user.
  void Start(bool with_backups = false, bool stale_reads = false, const std::string& operator_user = "",
             bool entity_store_creates = false) {
    StartManager([&](runtime::Manager& mgr) {
      std::vector<std::unique_ptr<runtime::Reconciler>> out;
      order_ = std::make_unique<OrderClient>(mgr.GetClient());
      if (entity_store_creates) order_->entity_store_user = operator_user;
      stale_ = std::make_unique<OwnerlessEngineReads>(mgr.GetClient());
      auto s = NewMVBackupScheduleReconciler(*order_, maravels::Default(), mgr.GetScheme(), kWorkloads);
      s->common().SetOperatorUser(operator_user);
      EXPECT_TRUE(s->SetupWithManager(mgr));
      out.push_back(std::move(s));
      if (with_backups) {
        runtime::Client& reads = stale_reads ? static_cast<runtime::Client&>(*stale_) : mgr.GetClient();
        auto b = NewMVBackupReconciler(reads, maravels::Default(), mgr.GetScheme(), kWorkloads, nullptr);
        EXPECT_TRUE(b->SetupWithManager(mgr));
        out.push_back(std::move(b));
      }
      return out;
    });
  }
  void TearDown() override {
    BackupControllerTest::TearDown();
    order_.reset();
    stale_.reset();
    kHandOverWaitBound.SetForTest(std::chrono::nanoseconds(0));
  }
  json MakeInstance(const std::string& ns, const std::string& name, const std::string& type, json resource,
                    const std::string& owner = "") {
    json inst = Instance(ns, name, std::move(resource), json::array(), type);
    if (!owner.empty()) inst["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
    json created = Create(kInstances, inst);
    LiveEngine(created);
    return created;
  }
  // A labelled engine backup, as the engine's schedule makes it.
  void Fired(const std::string& schedule, const std::string& name, json annotations = json::object()) {
    json b = {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
              {"kind", "MySQLBackup"},
              {"metadata", {{"name", name}, {"namespace", "tenant"}, {"labels", {{kLabel, schedule}}}}},
              {"spec", {{"instance", {{"name", "db1"}}}, {"location", {{"name", "loc1"}}}}}};
    if (!annotations.empty()) b["metadata"]["annotations"] = annotations;
    Create(kMySQLBackups, b);
  }
  Result<json> AwaitState(const std::string& name, const std::string& state) {
    return Await(kMVSchedules, "tenant", name, [&](const json* o) { return o != nullptr && State(*o) == state; });
  }
  // The MySQL instance db1 and location loc1, the manager, and the schedule
  // "nightly" over them, enabled; instance, location and schedule of `owner`.
  void StartEnabledNightly(bool with_backups = false, bool stale_reads = false, const std::string& owner = "") {
    MakeInstance("tenant", "db1", "MySQL", MySQLResource(), owner);
    Create(kBackupLocations, owner.empty() ? Location(kWorkloads, "loc1") : OwnedLocation(kWorkloads, "loc1", owner));
    Start(with_backups, stale_reads);
    Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), owner));
    ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  }
  // The manager's cache watches MySQLBackups (a read starts that), then
  // falls behind the server by two seconds.
  void LagMySQLBackupCache() {
    kube::Unstructured none(meta::GroupVersionKind{"with.sql.morvik.zorvane.com", "v1", "MySQLBackup"});
    ASSERT_FALSE(cluster_.env.manager().GetClient().Get(Context::Background(), {"tenant", "none"}, none));
    cluster_.env.DelayWatchEvents(kMySQLBackups, std::chrono::seconds(2));
  }
  // The manager's cache watches MVBackups (a read starts that), then falls
  // behind the server by two seconds.
  void LagMVBackupCache() {
    pellix::v1alpha1::MVBackup none;
    ASSERT_FALSE(cluster_.env.manager().GetClient().Get(Context::Background(), {"tenant", "none"}, none));
    cluster_.env.DelayWatchEvents(kMVBackups, std::chrono::seconds(2));
  }
  void EditSchedule(const std::string& name, const std::function<void(json&)>& fn) {
    auto r = cluster_.store().Mutate(kMVSchedules, "tenant", name, [&](const json* cur) -> Result<json> {
      json o = *cur;
      fn(o);
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Alice's schedule "nightly" of her instance db1 to her location loc1,
  // awaited "Enabled" with the controller started.
  void AlicesEnabledNightly() {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start();
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  }
  // The passes of the schedule `name` while another one ("marker", refused)
  // is reconciled ten times over, each pass awaited in turn on the
  // controller's one worker: a schedule that keeps coming back would be
  // reconciled again and again meanwhile.
  size_t PassesWhileAnotherRunsTenTimes(const std::string& name) {
    Create(kMVSchedules, Schedule("marker", "MySQL", Ref("", "nowhere"), Ref("", "loc1")));
    EXPECT_TRUE(AwaitState("marker", "Error"));
    const size_t settled = log_.Count("Reconciled MVBackupSchedule", "tenant/" + name);
    for (int i = 0; i < 10; ++i) {
      const size_t before = log_.Count("Reconciled MVBackupSchedule", "tenant/marker");
      Touch(kMVSchedules, "tenant", "marker");
      if (!log_.WaitCount("Reconciled MVBackupSchedule", before + 1, "tenant/marker")) {
        ADD_FAILURE() << "the marker's pass " << i << " did not come";
        break;
      }
    }
    return log_.Count("Reconciled MVBackupSchedule", "tenant/" + name) - settled;
  }

  std::unique_ptr<OrderClient> order_;
  std::unique_ptr<OwnerlessEngineReads> stale_;
};

// An enabled schedule becomes the engine schedule, owned, labelled, with the
// text unchanged; a labelled engine backup gets its MVBackup, named before it
// is created, with the schedule's references, type and owner; a backup with
// an owner already is left alone.
TEST_F(MVBackupScheduleControllerTest, ScheduleAppliesAndAdoptsItsBackups) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  const json loc = Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start();
  const json sched =
      Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice", "*/5 1,2 * * 1-5"));
  auto enabled = AwaitState("nightly", "Enabled");
  ASSERT_TRUE(enabled) << enabled.error().Message();
  const json engine = MustGet(kMySQLSchedules, "tenant", "nightly");
  EXPECT_EQ(engine["spec"]["schedule"], "*/5 1,2 * * 1-5");
  EXPECT_EQ(engine["spec"]["backupTemplate"]["spec"],
            json({{"instance", {{"name", "db1"}}}, {"location", {{"name", "loc1"}}}}));
  EXPECT_EQ(engine["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
  EXPECT_EQ(ControllerUID(engine), sched["metadata"]["uid"]);

  Fired("nightly", "nightly-1");
  const std::string foreign =
      R"([{"apiVersion":"v1","kind":"ConfigMap","name":"x","uid":"u-1","controller":true}])";
  Fired("nightly", "nightly-owned", {{"tzl-mv-meta/owner-references", foreign}});
  auto adopted = Await(kMVBackups, "tenant", "nightly-1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ((*adopted)["spec"],
            json({{"solutionType", "MySQL"}, {"instanceRef", Ref("", "db1")}, {"backupLocationRef", Ref("", "loc1")}}));
  EXPECT_EQ(Annotation(*adopted, "tzl-mv-meta/entity-owner-id"), "alice");
  EXPECT_FALSE((*adopted)["metadata"].contains("labels"));
  auto owned = Await(kMySQLBackups, "tenant", "nightly-1",
                     [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; });
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_FALSE(cluster_.store().Get(kMVBackups, "tenant", "nightly-owned"));
  EXPECT_EQ(ControllerUID(MustGet(kMySQLBackups, "tenant", "nightly-owned")), "u-1");

  // The engine backup names its MVBackup before the MVBackup exists.
  const std::vector<std::string> writes = order_->Writes();
  auto at = [&](const std::string& w) { return std::find(writes.begin(), writes.end(), w) - writes.begin(); };
  EXPECT_LT(at("update MySQLBackup/nightly-1"), at("create MVBackup/nightly-1"));
  (void)loc;
}

// A schedule of an instance whose engine kind the cluster does not serve
// yet (its engine operator still being installed, as with every sample
// applied at once) waits: the message says since when, the state is not
// "Error", no "Reconciler error"; once the kind is served and the instance's
// resource made, it is enabled.
TEST_F(MVBackupScheduleControllerTest, AKindNotServedYetIsAWait) {
  const json inst = Create(kInstances, Instance("tenant", "db1", MySQLResource(), json::array(), "MySQL"));
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  const std::string crd_name = "mysqls.with.sql.morvik.zorvane.com";
  json crd = MustGet(kDefinitions, "", crd_name);
  ASSERT_TRUE(cluster_.store().Delete(kDefinitions, "", crd_name));
  Start();
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1")));

  auto waiting = Await(kMVSchedules, "tenant", "nightly", [](const json* o) {
    return o != nullptr && Message(*o).starts_with("waiting for resource kind with.sql.morvik.zorvane.com/v1, "
                                                   "Kind=MySQL to be served since ");
  });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_NE(State(*waiting), "Error");

  crd["metadata"] = {{"name", crd_name}};
  ASSERT_TRUE(cluster_.store().Create(kDefinitions, "", crd));
  LiveEngine(inst);
  auto enabled = AwaitState("nightly", "Enabled");
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_FALSE(Message(*enabled).starts_with("waiting for resource")) << Message(*enabled);
  EXPECT_EQ(log_.Count("Reconciler error", "tenant/nightly"), 0u);
}

// The engine writes its backup while the schedule adopts it: the update
// that meets that write is refused with a conflict, which the controller
// retries with an info line; the adoption is no "Reconciler error".
TEST_F(MVBackupScheduleControllerTest, AnAdoptionThatMeetsTheEnginesWriteIsRetriedWithoutAnErrorLine) {
  ASSERT_NO_FATAL_FAILURE(StartEnabledNightly());
  order_->engine_conflicts = 1;
  Fired("nightly", "nightly-1");
  auto owned = Await(kMySQLBackups, "tenant", "nightly-1",
                     [](const json* o) { return o && !ControllerUID(*o).empty(); });
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_EQ(order_->engine_conflicts.load(), 0);
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);
  EXPECT_GE(log_.Count("Reconcile not done yet, retrying"), 1u);
}

// An MVBackup stored under the engine backup's name that the cache has not
// seen yet (the create answers that it exists, the read that it does not)
// is waited for and adopted without an error line.
TEST_F(MVBackupScheduleControllerTest, AnMVBackupTheCacheHasNotSeenYetIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(StartEnabledNightly());
  ASSERT_NO_FATAL_FAILURE(LagMVBackupCache());
  const json stored = Create(kMVBackups, Backup("tenant", "nightly-1", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  Fired("nightly", "nightly-1");
  auto owned = Await(kMySQLBackups, "tenant", "nightly-1",
                     [&](const json* o) { return o && ControllerUID(*o) == stored["metadata"]["uid"]; });
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);
  EXPECT_GE(log_.Count("Reconcile not done yet, retrying"), 1u);
}

// With the backup controller beside it, an adopted backup is reported like
// any other and never taken for someone else's, also when the backup
// controller's reads have not seen the adoption yet.
class AdoptedBackupTest : public MVBackupScheduleControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AdoptedBackupTest, IsReportedByTheBackupController) {
  ASSERT_NO_FATAL_FAILURE(StartEnabledNightly(/*with_backups=*/true, /*stale_reads=*/GetParam()));
  Fired("nightly", "nightly-1");
  auto owned = Await(kMySQLBackups, "tenant", "nightly-1",
                     [](const json* o) { return o && !ControllerUID(*o).empty(); });
  ASSERT_TRUE(owned) << owned.error().Message();
  SetStatus(kMySQLBackups, "tenant", "nightly-1", {{"phase", "Succeeded"}, {"timeStarted", "2026-03-01T10:00:00Z"}});
  auto done = Await(kMVBackups, "tenant", "nightly-1", [](const json* o) { return o && Phase(*o) == "Succeeded"; });
  ASSERT_TRUE(done) << done.error().Message();
  for (const logcapture::LogLine& line : log_.Lines()) {
    if (line.message != "Updated MVBackup status") continue;
    EXPECT_EQ(line.Text("status").find("not controlled"), std::string::npos) << line.Text("status");
  }
}
INSTANTIATE_TEST_SUITE_P(Reads, AdoptedBackupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stale" : "Current"; });

// An MVBackup under a scheduled backup's name is adopted only when it is a
// backup of this schedule's instance, type and owner. Another one (another
// owner's even when it names this schedule's instance and type) leaves that
// engine backup unadopted, each such one named in the message: the engine
// schedule keeps running and the next backups are adopted. A clash writes
// nothing, so the schedule settles: passes come only from what changes.
TEST_F(MVBackupScheduleControllerTest, AClashLeavesItsBackupUnadoptedAndTheScheduleRunning) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  MakeInstance("tenant", "db2", "MySQL", MySQLResource(), "alice");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  auto backup = [&](const std::string& name, const std::string& instance, const std::string& owner) {
    json b = Backup("tenant", name, "MySQL", Ref("", instance), Ref("", "loc1"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
    return Create(kMVBackups, b);
  };
  const json same = backup("nightly-1", "db1", "alice");
  const json other_instance = backup("nightly-2", "db2", "alice");
  const json other_owner = backup("nightly-3", "db1", "mallory");
  Start();
  const json sched = Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  for (const char* name : {"nightly-1", "nightly-2", "nightly-3"}) Fired("nightly", name);

  const std::string clashes =
      "scheduled backup MySQLBackup/tenant/nightly-2 clashes with MVBackup tenant/nightly-2 of another instance, "
      "type or owner, and is left unadopted; "
      "scheduled backup MySQLBackup/tenant/nightly-3 clashes with MVBackup tenant/nightly-3 of another instance, "
      "type or owner, and is left unadopted";
  auto running = Await(kMVSchedules, "tenant", "nightly",
                       [&](const json* o) { return o != nullptr && State(*o) == "Enabled" && Message(*o) == clashes; });
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(Message(*running), clashes);
  EXPECT_EQ(ControllerUID(MustGet(kMySQLSchedules, "tenant", "nightly")), sched["metadata"]["uid"]);
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-1",
                    [&](const json* o) { return o && ControllerUID(*o) == same["metadata"]["uid"]; }));
  for (const json& other : {other_instance, other_owner}) {
    const std::string name = other["metadata"]["name"];
    EXPECT_EQ(ControllerUID(MustGet(kMySQLBackups, "tenant", name)), "") << name;
    const json stored = MustGet(kMVBackups, "tenant", name);
    EXPECT_EQ(stored["spec"], other["spec"]) << name;
    EXPECT_EQ(stored["metadata"]["annotations"], other["metadata"]["annotations"]) << name;
  }

  // The next backup is adopted as usual; the clashes stay named.
  Fired("nightly", "nightly-4");
  auto adopted = Await(kMVBackups, "tenant", "nightly-4", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(Annotation(*adopted, "tzl-mv-meta/entity-owner-id"), "alice");
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-4",
                    [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; }));

  // At most once each, what the last passes wrote comes back (the adopted
  // engine backup, the status).
  EXPECT_LE(PassesWhileAnotherRunsTenTimes("nightly"), 2u);
  // Each clash's engine backup records, once, whom it is kept for.
  const std::vector<std::string> writes = order_->Writes();
  for (const char* name : {"update MySQLBackup/nightly-2", "update MySQLBackup/nightly-3"}) {
    EXPECT_EQ(std::count(writes.begin(), writes.end(), name), 1) << name;
  }
  const json after = MustGet(kMVSchedules, "tenant", "nightly");
  EXPECT_EQ(State(after), "Enabled");
  EXPECT_EQ(Message(after), clashes);
}

// The message names the three oldest clashes and counts them all, however
// many MVBackups another owner puts in the schedule's way.
TEST_F(MVBackupScheduleControllerTest, TheClashMessageNamesAFewAndCountsThemAll) {
  AlicesEnabledNightly();
  std::string named;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "nightly-" + std::to_string(i);
    json theirs = Backup("tenant", name, "MySQL", Ref("", "db1"), Ref("", "loc1"));
    theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
    Create(kMVBackups, theirs);
    Fired("nightly", name);
    if (i <= 3) {
      named += (named.empty() ? "" : "; ") + std::string("scheduled backup MySQLBackup/tenant/") + name +
               " clashes with MVBackup tenant/" + name + " of another instance, type or owner, and is left unadopted";
    }
  }
  const std::string message = named + "; and 2 more, 5 scheduled backups left unadopted in all";
  auto shown = Await(kMVSchedules, "tenant", "nightly", [&](const json* o) { return o && Message(*o) == message; });
  ASSERT_TRUE(shown) << MustGet(kMVSchedules, "tenant", "nightly").dump();
  EXPECT_EQ(State(*shown), "Enabled");
}

// A clashing engine backup is kept, whether the engine has finished it or
// not: it is the tenant's data, never deleted or expired for another's
// MVBackup in its way (MySQL backups finished or running, a succeeded
// PostgreSQL backup, which the driver would expire). It stays unadopted and
// named in the message for as long as the MVBackup of its name is in the
// way; once that MVBackup is deleted, its deletion brings the schedule back,
// which adopts the backup like any other, and the message names only what
// still clashes.
TEST_F(MVBackupScheduleControllerTest, AClashKeepsItsBackupAndTheFreedNameIsAdopted) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource({{"version", "14.5"}, {"backupLocation", {{"name", "loc1"}}}}),
               "alice");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  struct Case {
    std::string schedule, backup;
    json status;
    bool freed;  // mallory's MVBackup is deleted later
  };
  const std::vector<Case> cases = {
      {"nightly", "nightly-1", {{"phase", "Succeeded"}, {"timeCompleted", "2026-03-01T10:05:00Z"}}, true},
      {"nightly", "nightly-2", {{"phase", "Failed"}, {"message", "MySQLBackupLocation \"x\" not found"}}, false},
      {"nightly", "nightly-3", {{"phase", "Running"}, {"timeStarted", "2026-03-01T10:00:00Z"}}, false},
      {"pgnightly", "pgnightly-1",
       {{"phase", "Succeeded"}, {"postgresVersion", 14}, {"timeCompleted", "2026-03-01T10:05:00Z"}}, true},
  };
  std::map<std::string, json> theirs;
  for (const Case& c : cases) {
    const bool pg = c.schedule == "pgnightly";
    json b = Backup("tenant", c.backup, pg ? "Postgres" : "MySQL", Ref("", pg ? "pg1" : "db1"), Ref("", "loc1"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
    theirs[c.backup] = Create(kMVBackups, b);
  }
  Start();
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  Create(kMVSchedules, Schedule("pgnightly", "Postgres", Ref("", "pg1"), Ref("", "loc1"), "alice"));
  for (const char* schedule : {"nightly", "pgnightly"}) ASSERT_TRUE(AwaitState(schedule, "Enabled")) << schedule;
  // What each engine schedule made since.
  for (const Case& c : cases) {
    const bool pg = c.schedule == "pgnightly";
    if (pg) {
      Create(kPostgresBackups, {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                                {"kind", "PostgresBackup"},
                                {"metadata",
                                 {{"name", c.backup},
                                  {"namespace", "tenant"},
                                  {"labels", {{"sql.morvik.zorvane.com/scheduled-from", c.schedule}}}}},
                                {"spec", {{"sourceInstance", {{"name", "pg1"}}}, {"type", "full"}}}});
    } else {
      Fired(c.schedule, c.backup);
    }
    SetStatus(pg ? kPostgresBackups : kMySQLBackups, "tenant", c.backup, c.status);
  }
  auto named = [](const std::string& kind, const std::string& name) {
    return "scheduled backup " + kind + "/tenant/" + name + " clashes with MVBackup tenant/" + name +
           " of another instance, type or owner, and is left unadopted";
  };
  const std::map<std::string, std::string> clashing = {
      {"nightly", named("MySQLBackup", "nightly-1") + "; " + named("MySQLBackup", "nightly-2") + "; " +
                      named("MySQLBackup", "nightly-3")},
      {"pgnightly", named("PostgresBackup", "pgnightly-1")}};
  for (const auto& [schedule, message] : clashing) {
    auto shown = Await(kMVSchedules, "tenant", schedule, [&](const json* o) { return o && Message(*o) == message; });
    ASSERT_TRUE(shown) << schedule << ": " << MustGet(kMVSchedules, "tenant", schedule).dump();
    EXPECT_EQ(State(*shown), "Enabled") << schedule;
  }
  // Settled: the passes a change of the schedules brings keep every backup.
  for (const char* schedule : {"nightly", "pgnightly"}) {
    const size_t before = log_.Count("Reconciled MVBackupSchedule", std::string("tenant/") + schedule);
    Touch(kMVSchedules, "tenant", schedule);
    ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupSchedule", before + 1, std::string("tenant/") + schedule));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    const GroupVersionResource& gvr = c.schedule == "pgnightly" ? kPostgresBackups : kMySQLBackups;
    const json engine = MustGet(gvr, "tenant", c.backup);
    EXPECT_FALSE(engine.value("spec", json::object()).value("expire", false)) << engine.dump();
    EXPECT_FALSE(engine["metadata"].contains("deletionTimestamp")) << engine.dump();
    EXPECT_EQ(ControllerUID(engine), "");
  }
  EXPECT_EQ(log_.Count("Deleting clashing scheduled backup") + log_.Count("Expiring clashing scheduled backup"), 0u);

  // Mallory deletes two of hers: those names are free.
  for (const Case& c : cases) {
    if (c.freed) ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", c.backup)) << c.backup;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    const GroupVersionResource& gvr = c.schedule == "pgnightly" ? kPostgresBackups : kMySQLBackups;
    if (!c.freed) {
      EXPECT_EQ(ControllerUID(MustGet(gvr, "tenant", c.backup)), "");
      const json stored = MustGet(kMVBackups, "tenant", c.backup);
      EXPECT_EQ(stored["metadata"]["annotations"], theirs[c.backup]["metadata"]["annotations"]);
      EXPECT_EQ(stored["spec"], theirs[c.backup]["spec"]);
      continue;
    }
    auto adopted = Await(kMVBackups, "tenant", c.backup, [](const json* o) {
      return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
    });
    ASSERT_TRUE(adopted) << adopted.error().Message();
    EXPECT_NE((*adopted)["metadata"]["uid"], theirs[c.backup]["metadata"]["uid"]);
    ASSERT_TRUE(Await(gvr, "tenant", c.backup,
                      [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; }));
  }
  const std::map<std::string, std::string> left = {
      {"nightly", named("MySQLBackup", "nightly-2") + "; " + named("MySQLBackup", "nightly-3")}, {"pgnightly", ""}};
  for (const auto& [schedule, message] : left) {
    auto shown = Await(kMVSchedules, "tenant", schedule, [&](const json* o) { return o && Message(*o) == message; });
    ASSERT_TRUE(shown) << schedule << ": " << MustGet(kMVSchedules, "tenant", schedule).dump();
    EXPECT_EQ(State(*shown), "Enabled") << schedule;
  }
}

// A pass reads the MVBackup in the way of a backup (a clash it knows from
// its last pass), and the MVBackup is deleted before the pass has noted the
// clashes: its deletion brings the schedule back all the same, and the next
// pass adopts the backup. Nothing else would: the pass that read it writes
// nothing new. The deletion is made right after the read, and the pass goes
// on once the cache holds it and the controller's handler of it, on the
// informer's own thread, has had time to run.
TEST_F(MVBackupScheduleControllerTest, ANamesakeDeletedWhileThePassNotesTheClashesFreesTheName) {
  AlicesEnabledNightly();
  json theirs = Backup("tenant", "nightly-1", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
  const json mallorys = Create(kMVBackups, theirs);
  Fired("nightly", "nightly-1");
  const std::string clash = "scheduled backup MySQLBackup/tenant/nightly-1 clashes with MVBackup tenant/nightly-1 of "
                            "another instance, type or owner, and is left unadopted";
  ASSERT_TRUE(Await(kMVSchedules, "tenant", "nightly", [&](const json* o) { return o && Message(*o) == clash; }));
  // Settled: the pass the touch brings is the only one to come.
  PassesWhileAnotherRunsTenTimes("nightly");

  std::atomic<bool> deleted = false;
  order_->AfterNextBackupRead("nightly-1", [&] {
    ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", "nightly-1"));
    ASSERT_TRUE(AwaitUncached<pellix::v1alpha1::MVBackup>("tenant", "nightly-1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    deleted = true;
  });
  Touch(kMVSchedules, "tenant", "nightly");
  auto adopted = Await(kMVBackups, "tenant", "nightly-1", [](const json* o) {
    return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
  });
  ASSERT_TRUE(deleted) << "no pass read the MVBackup";
  ASSERT_TRUE(adopted) << "the freed name waited for another event: " << adopted.error().Message();
  EXPECT_NE((*adopted)["metadata"]["uid"], mallorys["metadata"]["uid"]);
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-1",
                    [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; }));
  EXPECT_TRUE(Await(kMVSchedules, "tenant", "nightly",
                    [](const json* o) { return o && State(*o) == "Enabled" && Message(*o).empty(); }))
      << "the clash is still named";
}

// A clash's engine backup is kept for the schedule's owner, and the claim
// outlives the schedule: alice's schedules go while mallory's MVBackups hold
// the names of their backups, one through its deletion pass, one at once
// (its tenant dropped the finalizer). Once mallory deletes an MVBackup, the
// backup of its name is handed to alice, with the schedule's instance,
// location and type; the one whose name she keeps stays kept, unadopted.
TEST_F(MVBackupScheduleControllerTest, AKeptBackupOutlivesItsScheduleAndIsHandedOverOnceItsNameIsFree) {
  AlicesEnabledNightly();
  Create(kMVSchedules, Schedule("weekly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  ASSERT_TRUE(AwaitState("weekly", "Enabled"));
  struct Case {
    std::string schedule;
    bool at_once;  // the schedule is gone without its deletion pass
  };
  const std::vector<Case> cases = {{"nightly", false}, {"weekly", true}};
  for (const Case& c : cases) {
    for (const char* n : {"-1", "-2"}) {
      json theirs = Backup("tenant", c.schedule + n, "MySQL", Ref("", "db1"), Ref("", "loc1"));
      theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
      Create(kMVBackups, theirs);
      Fired(c.schedule, c.schedule + n);
    }
    ASSERT_TRUE(Await(kMVSchedules, "tenant", c.schedule, [&](const json* o) {
      return o && Message(*o).find(c.schedule + "-2 clashes") != std::string::npos;
    })) << MustGet(kMVSchedules, "tenant", c.schedule).dump();
  }
  for (const Case& c : cases) {
    if (c.at_once) EditSchedule(c.schedule, [](json& o) { o["metadata"].erase("finalizers"); });
    ASSERT_TRUE(cluster_.store().Delete(kMVSchedules, "tenant", c.schedule)) << c.schedule;
    ASSERT_TRUE(AwaitGone(kMVSchedules, "tenant", c.schedule)) << c.schedule;
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", c.schedule + "-1")) << c.schedule;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto adopted = Await(kMVBackups, "tenant", c.schedule + "-1", [](const json* o) {
      return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
    });
    ASSERT_TRUE(adopted) << adopted.error().Message();
    EXPECT_EQ((*adopted)["spec"]["instanceRef"]["name"], "db1");
    EXPECT_EQ((*adopted)["spec"]["backupLocationRef"]["name"], "loc1");
    EXPECT_EQ((*adopted)["spec"]["solutionType"], "MySQL");
    ASSERT_TRUE(Await(kMySQLBackups, "tenant", c.schedule + "-1",
                      [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; }));
    const json kept = MustGet(kMySQLBackups, "tenant", c.schedule + "-2");
    EXPECT_EQ(ControllerUID(kept), "");
    EXPECT_NE(Annotation(kept, "tzl-mv-meta/kept-for").find("\"owner\":\"alice\""), std::string::npos) << kept.dump();
    EXPECT_EQ(Annotation(MustGet(kMVBackups, "tenant", c.schedule + "-2"), "tzl-mv-meta/entity-owner-id"), "mallory");
  }
}

// A kept backup outlives its schedule and the process: alice's schedule
// goes while mallory's MVBackup holds the name of its backup, and the
// operator restarts with no schedule left. Once mallory deletes her MVBackup
// the backup is handed to alice all the same. What brought the name back
// lived in the process alone (the clash index, the watch a schedule's pass
// set up): after a restart nothing asked for it until some schedule of the
// name came.
TEST_F(MVBackupScheduleControllerTest, AKeptBackupIsHandedOverAfterARestartWithNoScheduleLeft) {
  AlicesEnabledNightly();
  json theirs = Backup("tenant", "nightly-1", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
  Create(kMVBackups, theirs);
  Fired("nightly", "nightly-1");
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-1", [](const json* o) {
    return o && Annotation(*o, "tzl-mv-meta/kept-for").find("\"owner\":\"alice\"") != std::string::npos;
  }));
  ASSERT_TRUE(cluster_.store().Delete(kMVSchedules, "tenant", "nightly"));
  ASSERT_TRUE(AwaitGone(kMVSchedules, "tenant", "nightly"));

  ASSERT_TRUE(cluster_.env.StopManager());
  Start();
  // The restarted process has listed what it watches from its start, and
  // found the name still held.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(ControllerUID(MustGet(kMySQLBackups, "tenant", "nightly-1")), "");
  ASSERT_TRUE(cluster_.store().Delete(kMVBackups, "tenant", "nightly-1"));
  auto adopted = Await(kMVBackups, "tenant", "nightly-1", [](const json* o) {
    return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
  });
  ASSERT_TRUE(adopted) << "the kept backup was left: " << MustGet(kMySQLBackups, "tenant", "nightly-1").dump();
  EXPECT_EQ((*adopted)["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ((*adopted)["spec"]["backupLocationRef"]["name"], "loc1");
  EXPECT_TRUE(Await(kMySQLBackups, "tenant", "nightly-1",
                    [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; }));
}

// Whether an MVBackup of a scheduled backup's name is this controller's own
// create whose hand-over was cut short rests on the owner the platform
// records (the operator's user), never on its content. Mallory's MVBackup,
// which claims the schedule's instance and copies the engine backup's uid
// into "tzl-mv-meta/engine-backup-uid", is a clash like any other: nothing is
// created for it or written to the engine backup, and the schedule settles
// (it used to take the create road on every pass: the adoption's mark, the
// create meeting her MVBackup, the mark undone, and again). One the
// operator's user owns is created again, for the entity store to take up;
// meeting another's entity instead (as the API server answers) it is a
// clash too and settles as well, nothing marked.
TEST_F(MVBackupScheduleControllerTest, AnUnfinishedHandOverIsTheOperatorsByThePlatformsRecord) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start(/*with_backups=*/false, /*stale_reads=*/false, /*operator_user=*/"operator");
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  auto theirs = [&](const std::string& name, const std::string& owner, const std::string& engine_uid) {
    json b = Backup("tenant", name, "MySQL", Ref("", "db1"), Ref("", "loc1"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
    if (!engine_uid.empty()) b["metadata"]["annotations"]["tzl-mv-meta/engine-backup-uid"] = engine_uid;
    return Create(kMVBackups, b);
  };
  // The schedule sees the engine backup only after mallory has copied its uid.
  ASSERT_NO_FATAL_FAILURE(LagMySQLBackupCache());
  Fired("nightly", "nightly-1");
  const json copied = theirs("nightly-1", "mallory", MustGet(kMySQLBackups, "tenant", "nightly-1")["metadata"]["uid"]);
  const json operators = theirs("nightly-2", "operator", "");
  Fired("nightly", "nightly-2");
  auto named = [](const std::string& name) {
    return "scheduled backup MySQLBackup/tenant/" + name + " clashes with MVBackup tenant/" + name +
           " of another instance, type or owner, and is left unadopted";
  };
  const std::string both = named("nightly-1") + "; " + named("nightly-2");
  auto shown = Await(kMVSchedules, "tenant", "nightly", [&](const json* o) { return o && Message(*o) == both; });
  ASSERT_TRUE(shown) << MustGet(kMVSchedules, "tenant", "nightly").dump();
  cluster_.env.DelayWatchEvents(kMySQLBackups, {});

  EXPECT_LE(PassesWhileAnotherRunsTenTimes("nightly"), 2u);
  const std::vector<std::string> writes = order_->Writes();
  auto count = [&](const std::string& w) { return std::count(writes.begin(), writes.end(), w); };
  EXPECT_EQ(count("create MVBackup/nightly-1"), 0);
  // Only the claim, once, that each is kept for alice.
  EXPECT_EQ(count("update MySQLBackup/nightly-1"), 1);
  EXPECT_GE(count("create MVBackup/nightly-2"), 1) << "the operator's own try is created again";
  EXPECT_EQ(count("update MySQLBackup/nightly-2"), 1);
  for (const json& b : {copied, operators}) {
    const std::string name = b["metadata"]["name"];
    EXPECT_EQ(ControllerUID(MustGet(kMySQLBackups, "tenant", name)), "") << name;
    EXPECT_EQ(MustGet(kMVBackups, "tenant", name)["metadata"]["annotations"], b["metadata"]["annotations"]) << name;
  }
}

// A try of the earlier version (its create named no engine backup, so its
// key holds none) that is this schedule's create of the name is taken up and
// handed to the schedule's owner, then adopted. One of another instance, and
// a try of this version made for another engine backup of the name, are
// other creates: they stay the operator's and clash.
TEST_F(MVBackupScheduleControllerTest, AnEarlierVersionsTryOfThisCreateIsTakenUp) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  MakeInstance("tenant", "db2", "MySQL", MySQLResource(), "alice");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start(/*with_backups=*/false, /*stale_reads=*/false, /*operator_user=*/"operator", /*entity_store_creates=*/true);
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  struct Case {
    std::string backup, instance, made_for;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"nightly-1", "db1", "", true},
      {"nightly-2", "db2", "", false},
      {"nightly-3", "db1", "another-engine-backup", false},
  };
  for (const Case& c : cases) {
    json b = Backup("tenant", c.backup, "MySQL", Ref("", c.instance), Ref("", "loc1"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "operator";
    b["metadata"]["annotations"]["tzl-mv-meta/create-key"] = "0123456789abcdef0123456789abcdef";
    if (!c.made_for.empty()) b["metadata"]["annotations"]["tzl-mv-meta/engine-backup-uid"] = c.made_for;
    Create(kMVBackups, b);
  }
  for (const Case& c : cases) Fired("nightly", c.backup);
  auto named = [](const std::string& name) {
    return "scheduled backup MySQLBackup/tenant/" + name + " clashes with MVBackup tenant/" + name +
           " of another instance, type or owner, and is left unadopted";
  };
  const std::string clashes = named("nightly-2") + "; " + named("nightly-3");
  auto shown = Await(kMVSchedules, "tenant", "nightly", [&](const json* o) { return o && Message(*o) == clashes; });
  ASSERT_TRUE(shown) << MustGet(kMVSchedules, "tenant", "nightly").dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    const json stored = MustGet(kMVBackups, "tenant", c.backup);
    if (!c.taken) {
      EXPECT_EQ(Annotation(stored, "tzl-mv-meta/entity-owner-id"), "operator");
      EXPECT_EQ(ControllerUID(MustGet(kMySQLBackups, "tenant", c.backup)), "");
      continue;
    }
    EXPECT_EQ(Annotation(stored, "tzl-mv-meta/entity-owner-id"), "alice");
    ASSERT_TRUE(Await(kMySQLBackups, "tenant", c.backup,
                      [&](const json* o) { return o && ControllerUID(*o) == stored["metadata"]["uid"]; }));
  }
}

// The platform refuses the hand-over of a scheduled backup for a while: the
// MVBackup stays the operator's, and the schedule waits for it, saying since
// when, with one error line once past the wait's bound, none before: neither
// the first refusal nor a retry that the cache does not show the try yet.
// Once the refusals end the retry hands the backup over and adopts it.
TEST_F(MVBackupScheduleControllerTest, ARefusedHandOverIsAWait) {
  kHandOverWaitBound.SetForTest(std::chrono::seconds(2));
  MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc1", "alice"));
  Start(/*with_backups=*/false, /*stale_reads=*/false, /*operator_user=*/"operator", /*entity_store_creates=*/true);
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "alice"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  order_->refused_hand_overs = 1000;
  Fired("nightly", "nightly-1");
  const std::string waiting = "MVBackup tenant/nightly-1 is still the operator's, not yet handed over to its owner";
  auto shown = Await(kMVSchedules, "tenant", "nightly",
                     [&](const json* o) { return o && Message(*o).starts_with(waiting); });
  ASSERT_TRUE(shown) << MustGet(kMVSchedules, "tenant", "nightly").dump();
  EXPECT_NE(Message(*shown).find(", waiting since "), std::string::npos) << Message(*shown);
  EXPECT_EQ(State(*shown), "Enabled");
  ASSERT_TRUE(log_.WaitCount("The hand-over of a scheduled backup is overdue", 1, "tenant/nightly"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(log_.Count("The hand-over of a scheduled backup is overdue", "tenant/nightly"), 1u);
  EXPECT_EQ(log_.Count("Reconciler error", "tenant/nightly"), 0u);
  EXPECT_EQ(Annotation(MustGet(kMVBackups, "tenant", "nightly-1"), "tzl-mv-meta/entity-owner-id"), "operator");

  order_->refused_hand_overs = 0;
  Touch(kMVSchedules, "tenant", "nightly");
  auto adopted = Await(kMVBackups, "tenant", "nightly-1", [](const json* o) {
    return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
  });
  ASSERT_TRUE(adopted) << adopted.error().Message();
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-1",
                    [&](const json* o) { return o && ControllerUID(*o) == (*adopted)["metadata"]["uid"]; }));
  ASSERT_TRUE(Await(kMVSchedules, "tenant", "nightly", [](const json* o) { return o && Message(*o).empty(); }));
}

// Another owner's MVBackup under the scheduled backup's name that the
// listing did not see, so that the adoption began: when the cache is behind
// (the create says it exists, the read that it does not, until the cache has
// it) and when only the listing's read missed it (the create's read finds
// it). The mark is undone, the engine backup stays unadopted and named
// beside the earlier clash, and the schedule keeps running.
TEST_F(MVBackupScheduleControllerTest, AClashMetDuringTheAdoptionUndoesIt) {
  ASSERT_NO_FATAL_FAILURE(StartEnabledNightly(/*with_backups=*/false, /*stale_reads=*/false, "alice"));
  struct Case {
    std::string backup;
    std::function<void()> miss;  // makes the listing miss the stored MVBackup
  };
  const std::vector<Case> cases = {
      {"nightly-1", [&] {}},  // the cache lags
      {"nightly-2",
       [&] {
         ASSERT_TRUE(AwaitCached<pellix::v1alpha1::MVBackup>("tenant", "nightly-2"));
         order_->MissNextBackupRead("nightly-2");
       }},
  };
  ASSERT_NO_FATAL_FAILURE(LagMVBackupCache());
  std::string clashes;
  for (const Case& c : cases) {
    json theirs = Backup("tenant", c.backup, "MySQL", Ref("", "db1"), Ref("", "loc1"));
    theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
    Create(kMVBackups, theirs);
    ASSERT_NO_FATAL_FAILURE(c.miss());
    Fired("nightly", c.backup);

    clashes += (clashes.empty() ? "" : "; ") + std::string("scheduled backup MySQLBackup/tenant/") + c.backup +
               " clashes with MVBackup tenant/" + c.backup + " of another instance, type or owner, and is left unadopted";
    auto named = Await(kMVSchedules, "tenant", "nightly", [&](const json* o) { return o && Message(*o) == clashes; });
    ASSERT_TRUE(named) << c.backup << ": " << named.error().Message();
    EXPECT_EQ(State(*named), "Enabled") << c.backup;
    const std::vector<std::string> writes = order_->Writes();
    // Marked, then undone.
    EXPECT_GE(std::count(writes.begin(), writes.end(), "update MySQLBackup/" + c.backup), 2) << c.backup;
    EXPECT_EQ(ControllerUID(MustGet(kMySQLBackups, "tenant", c.backup)), "") << c.backup;
    EXPECT_EQ(Annotation(MustGet(kMVBackups, "tenant", c.backup), "tzl-mv-meta/entity-owner-id"), "mallory");
  }
  EXPECT_TRUE(order_->BackupReadMissed());
  EXPECT_TRUE(cluster_.store().Get(kMySQLSchedules, "tenant", "nightly"));
}

// The engine labels its backups with the schedule's name alone, which any
// owner of the namespace may take once that schedule is gone. Bob's
// "nightly" fires a backup whose name another owner's MVBackup holds, so it
// is left unadopted, and is deleted; its engine schedule leaves more as it
// goes (one nothing adopted yet, one whose adoption was cut short, one
// finished whose name bob's own MVBackup of another instance holds).
// Mallory's "nightly" of her own instance takes none of them, though her
// MVBackup of the first names her instance, type and owner: nothing is
// adopted into her MVBackups, old or new, nothing ended or named. What her
// engine schedule makes is hers.
TEST_F(MVBackupScheduleControllerTest, AnEarlierNamesakesLeftoverBackupsAreNotTaken) {
  MakeInstance("tenant", "db-bob", "MySQL", MySQLResource(), "bob");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc-bob", "bob"));
  json bait = Backup("tenant", "nightly-1", "MySQL", Ref("", "db-mallory"), Ref("", "loc-mallory"));
  bait["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
  const json baited = Create(kMVBackups, bait);
  Start();
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db-bob"), Ref("", "loc-bob"), "bob"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  Fired("nightly", "nightly-1");
  ASSERT_TRUE(Await(kMVSchedules, "tenant", "nightly", [](const json* o) {
    return o && Message(*o).find("MySQLBackup/tenant/nightly-1 clashes") != std::string::npos;
  }));
  ASSERT_TRUE(cluster_.store().Delete(kMVSchedules, "tenant", "nightly"));
  ASSERT_TRUE(AwaitGone(kMVSchedules, "tenant", "nightly"));
  ASSERT_TRUE(AwaitGone(kMySQLSchedules, "tenant", "nightly"));

  json bobs = Backup("tenant", "nightly-4", "MySQL", Ref("", "db-other"), Ref("", "loc-bob"));
  bobs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "bob";
  Create(kMVBackups, bobs);
  const std::string cut_short = json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                              {"kind", "MVBackup"},
                                              {"name", "nightly-3"},
                                              {"uid", ""},
                                              {"controller", true}}})
                                    .dump();
  Fired("nightly", "nightly-2");
  Fired("nightly", "nightly-3", {{"tzl-mv-meta/owner-references", cut_short}});
  Fired("nightly", "nightly-4");
  SetStatus(kMySQLBackups, "tenant", "nightly-4",
            {{"phase", "Succeeded"}, {"timeStarted", "2026-03-01T10:00:00Z"}, {"timeCompleted", "2026-03-01T10:05:00Z"}});
  std::map<std::string, json> left;
  for (const char* name : {"nightly-1", "nightly-2", "nightly-3", "nightly-4"}) {
    left[name] = MustGet(kMySQLBackups, "tenant", name);
  }

  WaitForTheNextSecond();
  MakeInstance("tenant", "db-mallory", "MySQL", MySQLResource(), "mallory");
  Create(kBackupLocations, OwnedLocation(kWorkloads, "loc-mallory", "mallory"));
  const json hers =
      Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db-mallory"), Ref("", "loc-mallory"), "mallory"));
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  const json engine_schedule = MustGet(kMySQLSchedules, "tenant", "nightly");
  ASSERT_EQ(ControllerUID(engine_schedule), hers["metadata"]["uid"]);
  Fired("nightly", "nightly-5");
  auto own = Await(kMVBackups, "tenant", "nightly-5", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(Annotation(*own, "tzl-mv-meta/entity-owner-id"), "mallory");
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-5",
                    [&](const json* o) { return o && ControllerUID(*o) == (*own)["metadata"]["uid"]; }));

  // The pass that adopted nightly-5 listed the others too.
  for (const auto& [name, before] : left) {
    SCOPED_TRACE(name);
    EXPECT_LT(before["metadata"]["creationTimestamp"].get<std::string>(),
              engine_schedule["metadata"]["creationTimestamp"].get<std::string>());
    auto now = cluster_.store().Get(kMySQLBackups, "tenant", name);
    EXPECT_TRUE(now) << "deleted";
    if (now) {
      EXPECT_EQ((*now)["metadata"].value("annotations", json::object()),
                before["metadata"].value("annotations", json::object()));
    }
  }
  for (const char* name : {"nightly-2", "nightly-3"}) EXPECT_FALSE(cluster_.store().Get(kMVBackups, "tenant", name)) << name;
  const json bait_now = MustGet(kMVBackups, "tenant", "nightly-1");
  EXPECT_EQ(bait_now["metadata"]["annotations"], baited["metadata"]["annotations"]);
  EXPECT_EQ(Message(MustGet(kMVSchedules, "tenant", "nightly")), "");
}

// A schedule refused because its instance or location is missing, or because
// the location its instance names is, comes back by itself once they are
// there: nothing touches the schedule.
TEST_F(MVBackupScheduleControllerTest, RefusedScheduleComesBackOnceItsInstanceOrLocationIsThere) {
  MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  // The instance's engine resource names a location that is not there yet.
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource({{"version", "14.5"}, {"backupLocation", {{"name", "loc-pg"}}}}));
  Start();
  struct Case {
    std::string name, type, instance, location, message;
    GroupVersionResource engine;
    std::function<void()> mend;
  };
  const std::vector<Case> cases = {
      {"late-instance", "MySQL", "db-late", "loc1", "instance {ID: Name:db-late} not found", kMySQLSchedules,
       [&] { MakeInstance("tenant", "db-late", "MySQL", MySQLResource()); }},
      {"late-location", "MySQL", "db1", "loc-late", "backup location {ID: Name:loc-late} not found", kMySQLSchedules,
       [&] { Create(kBackupLocations, Location(kWorkloads, "loc-late")); }},
      {"location-not-ready", "Postgres", "pg1", "loc1", "failed to verify backup location: loc-pg", kPostgresSchedules,
       [&] { Create(kBackupLocations, Location(kWorkloads, "loc-pg")); }},
  };
  for (const Case& c : cases) {
    Create(kMVSchedules, Schedule(c.name, c.type, Ref("", c.instance), Ref("", c.location)));
    auto refused = AwaitState(c.name, "Error");
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().Message();
    EXPECT_EQ(Message(*refused), c.message) << c.name;
  }
  for (const Case& c : cases) c.mend();
  for (const Case& c : cases) {
    auto enabled = AwaitState(c.name, "Enabled");
    ASSERT_TRUE(enabled) << c.name << ": " << enabled.error().Message();
    EXPECT_EQ(Message(*enabled), "") << c.name;
    EXPECT_TRUE(Await(c.engine, "tenant", c.name, [](const json* o) { return o != nullptr; })) << c.name;
  }
  EXPECT_EQ(MustGet(kMVSchedules, "tenant", "location-not-ready")["spec"]["backupLocationRef"]["name"], "loc-pg");
}

// A namesake: the instance is the tenant's own, but the engine resource of
// its name is another instance's (its controller record names that one).
// The engine backs up whatever bears the name, so neither a backup nor a
// schedule of the instance is made, and nothing is written into the
// instance first; the refusal says why. An engine resource that records no
// controller yet is waited for.
TEST_F(MVBackupScheduleControllerTest, AnInstanceWhoseEngineResourceIsAnothersIsRefused) {
  const json alices = Create(kInstances, Instance("other", "vic", MySQLResource(), json::array(), "MySQL"));
  auto namesake = [&](const std::string& name, const std::string& type, json resource) {
    json inst = Instance("tenant", name, std::move(resource), json::array(), type);
    inst["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
    json created = Create(kInstances, inst);
    json other = alices;
    other["metadata"]["name"] = name;
    LiveEngine(created, ControlledBy(other));
    return created;
  };
  const json vic = namesake("vic", "MySQL", MySQLResource());
  const json pgvic = namesake("pgvic", "Postgres", PostgresResource());
  Create(kBackupLocations, OwnedLocation(kWorkloads, "mloc", "mallory"));
  Start(/*with_backups=*/true);

  struct Case {
    std::string name;
    bool schedule;
    std::string instance, type, message;
  };
  const std::vector<Case> cases = {
      {"b-vic", false, "vic", "MySQL", "unable to backup instance vic, its resource MySQL/tenant/vic is not its own"},
      {"b-pgvic", false, "pgvic", "Postgres",
       "unable to backup instance pgvic, its resource Postgres/tenant/pgvic is not its own"},
      {"s-vic", true, "vic", "MySQL", "unable to backup instance vic, its resource MySQL/tenant/vic is not its own"},
      {"s-pgvic", true, "pgvic", "Postgres",
       "unable to backup instance pgvic, its resource Postgres/tenant/pgvic is not its own"},
  };
  for (const Case& c : cases) {
    if (c.schedule) {
      Create(kMVSchedules, Schedule(c.name, c.type, Ref("", c.instance), Ref("", "mloc"), "mallory"));
    } else {
      json b = Backup("tenant", c.name, c.type, Ref("", c.instance), Ref("", "mloc"));
      b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
      Create(kMVBackups, b);
    }
  }
  for (const Case& c : cases) {
    auto refused = c.schedule ? AwaitState(c.name, "Error") : Await(kMVBackups, "tenant", c.name, [](const json* o) {
      return o != nullptr && Phase(*o) == "Failed";
    });
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().Message();
    EXPECT_EQ(Message(*refused), c.message) << c.name;
  }
  for (const GroupVersionResource& gvr : {kMySQLBackups, kPostgresBackups, kMySQLSchedules, kPostgresSchedules}) {
    auto made = cluster_.store().List(gvr, "tenant");
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_TRUE(made->items.empty()) << gvr.resource;
  }
  EXPECT_EQ(MustGet(kInstances, "tenant", "pgvic")["spec"], pgvic["spec"]) << "the location written into the instance";
  (void)vic;

  // Not recorded as anyone's yet: waited for, and taken up once the record
  // names the instance.
  json late = Instance("tenant", "late", MySQLResource(), json::array(), "MySQL");
  late["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
  late = Create(kInstances, late);
  LiveEngine(late, "[]");
  // An instance the cache has not seen yet is not found, and the backup ends.
  ASSERT_TRUE(AwaitCached<pellix::v1alpha1::MVInstance>("tenant", "late"));
  json b = Backup("tenant", "b-late", "MySQL", Ref("", "late"), Ref("", "mloc"));
  b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory";
  Create(kMVBackups, b);
  ASSERT_TRUE(log_.WaitCount("Reconciling MVBackup", 2, "tenant/b-late"));
  EXPECT_FALSE(cluster_.store().Get(kMySQLBackups, "tenant", "b-late"));
  EXPECT_EQ(Phase(MustGet(kMVBackups, "tenant", "b-late")), "");
  auto r = cluster_.store().Mutate(kMySQLs, "tenant", "late", [&](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = ControlledBy(late);
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Await(kMySQLBackups, "tenant", "b-late", [](const json* o) { return o != nullptr; }));
}

// A backup or schedule whose instance has no engine resource yet, or one not
// recorded as the instance's, waits for it: its status says so and since
// when (the phase or state as it was), the time staying what it was on
// later passes; once the wait has lasted past its bound it is one error
// line (without a stack trace), not one a pass. When the resource is the
// instance's, the wait ends and the status moves on.
TEST_F(MVBackupScheduleControllerTest, AWaitForTheInstancesResourceSaysSinceWhenAndEnds) {
  struct ShortBound {
    ShortBound() { kResourceWaitBound.SetForTest(std::chrono::seconds(1)); }
    ~ShortBound() { kResourceWaitBound.SetForTest({}); }
  } bound;
  const json absent = Create(kInstances, Instance("tenant", "absent", MySQLResource(), json::array(), "MySQL"));
  const json unclaimed = Create(kInstances, Instance("tenant", "unclaimed", MySQLResource(), json::array(), "MySQL"));
  LiveEngine(unclaimed, "[]");
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start(/*with_backups=*/true);
  struct Case {
    std::string name;
    bool schedule;
    std::string instance, waits_for;
  };
  const std::vector<Case> cases = {
      {"b-absent", false, "absent", "to be created"},
      {"b-unclaimed", false, "unclaimed", "to be recorded as its own"},
      {"s-absent", true, "absent", "to be created"},
      {"s-unclaimed", true, "unclaimed", "to be recorded as its own"},
  };
  const std::string earliest = Time::Now().RFC3339();
  for (const Case& c : cases) {
    if (c.schedule) {
      Create(kMVSchedules, Schedule(c.name, "MySQL", Ref("", c.instance), Ref("", "loc1")));
    } else {
      Create(kMVBackups, Backup("tenant", c.name, "MySQL", Ref("", c.instance), Ref("", "loc1")));
    }
  }
  const std::string overdue = "The instance's resource is overdue";
  std::map<std::string, std::string> said;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupVersionResource& gvr = c.schedule ? kMVSchedules : kMVBackups;
    const std::string prefix = "waiting for resource MySQL/tenant/" + c.instance + " of instance " + c.instance + " " +
                               c.waits_for + " since ";
    auto waiting = Await(gvr, "tenant", c.name, [&](const json* o) { return o && Message(*o).starts_with(prefix); });
    ASSERT_TRUE(waiting) << MustGet(gvr, "tenant", c.name).dump();
    EXPECT_EQ(c.schedule ? State(*waiting) : Phase(*waiting), "");
    const std::string since = Message(*waiting).substr(prefix.size());
    EXPECT_TRUE(ParseRFC3339(since)) << since;
    EXPECT_GE(since, earliest);
    said[c.name] = Message(*waiting);
  }
  for (const Case& c : cases) {
    const std::string request = "tenant/" + c.name;
    ASSERT_TRUE(log_.WaitCount(overdue, 1, request)) << c.name;
    const std::string kind = c.schedule ? "Reconciled MVBackupSchedule" : "Reconciled MVBackup";
    ASSERT_TRUE(log_.WaitCount(kind, log_.Count(kind, request) + 2, request)) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_.Count(overdue, "tenant/" + c.name), 1u);
    EXPECT_EQ(Message(MustGet(c.schedule ? kMVSchedules : kMVBackups, "tenant", c.name)), said[c.name]);
  }
  for (const logcapture::LogLine& line : log_.Lines()) {
    if (line.message != overdue) continue;
    EXPECT_EQ(line.level, log::kErrorLevel);
    EXPECT_FALSE(line.stack_trace);
    EXPECT_EQ(line.error.rfind("waiting for resource MySQL/tenant/", 0), 0u) << line.error;
  }

  LiveEngine(absent);
  auto r = cluster_.store().Mutate(kMySQLs, "tenant", "unclaimed", [&](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = ControlledBy(unclaimed);
    return o;
  });
  ASSERT_TRUE(r) << r.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.schedule) {
      auto enabled = AwaitState(c.name, "Enabled");
      ASSERT_TRUE(enabled) << enabled.error().Message();
      EXPECT_EQ(Message(*enabled), "");
      continue;
    }
    auto moved = Await(kMVBackups, "tenant", c.name, [](const json* o) {
      return o && !IsResourceWaitMessage(Message(*o));
    });
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_TRUE(cluster_.store().Get(kMySQLBackups, "tenant", c.name));
  }
}

// Refusals end "Error" with the reason; a type without schedules sets no
// finalizer.
TEST_F(MVBackupScheduleControllerTest, RefusalsEndInError) {
  const json mine = MakeInstance("tenant", "db1", "MySQL", MySQLResource(), "alice");
  const json away = MakeInstance("other", "away", "MySQL", MySQLResource(), "alice");
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start();
  const std::string uid = mine["metadata"]["uid"];
  struct Case {
    std::string name, type;
    json instance_ref, location_ref;
    std::string owner, message;
  };
  const std::vector<Case> cases = {
      {"unknown", "Nope", Ref(uid, ""), Ref("", "loc1"), "alice", "solution type Nope is not supported"},
      {"mongo", "MongoDB", Ref(uid, ""), Ref("", "loc1"), "alice",
       "backup schedule of solution type MongoDB is not supported"},
      {"no-instance", "MySQL", Ref("", "nope"), Ref("", "loc1"), "alice", "instance {ID: Name:nope} not found"},
      {"other-ns", "MySQL", Ref(away["metadata"]["uid"], ""), Ref("", "loc1"), "alice",
       "instance {ID:" + away["metadata"]["uid"].get<std::string>() + " Name:} not found"},
      {"other-type", "Postgres", Ref(uid, ""), Ref("", "loc1"), "alice",
       "solution type Postgres does not match solution type MySQL of instance db1"},
      {"not-mine", "MySQL", Ref(uid, ""), Ref("", "loc1"), "bob", "unable to schedule backups of an instance not your own"},
      {"no-location", "MySQL", Ref(uid, ""), Ref("", "nowhere"), "alice",
       "backup location {ID: Name:nowhere} not found"},
  };
  for (const Case& c : cases) Create(kMVSchedules, Schedule(c.name, c.type, c.instance_ref, c.location_ref, c.owner));
  for (const Case& c : cases) {
    auto failed = AwaitState(c.name, "Error");
    ASSERT_TRUE(failed) << c.name << ": " << failed.error().Message();
    EXPECT_EQ(Message(*failed), c.message) << c.name;
    EXPECT_FALSE(cluster_.store().Get(kMySQLSchedules, "tenant", c.name)) << c.name;
  }
  EXPECT_FALSE(HasFinalizer(MustGet(kMVSchedules, "tenant", "mongo")));
}

// Disabling removes the engine schedule ("Disabled"); enabling brings it
// back; an owner that stops matching removes it too ("Error").
TEST_F(MVBackupScheduleControllerTest, DisabledOrForeignScheduleLosesItsEngineSchedule) {
  ASSERT_NO_FATAL_FAILURE(AlicesEnabledNightly());
  ASSERT_TRUE(cluster_.store().Get(kMySQLSchedules, "tenant", "nightly"));

  auto edit = [&](const std::function<void(json&)>& fn) { EditSchedule("nightly", fn); };
  edit([](json& o) { o["spec"]["disabled"] = true; });
  auto disabled = AwaitState("nightly", "Disabled");
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_EQ(Message(*disabled), "");
  ASSERT_TRUE(AwaitGone(kMySQLSchedules, "tenant", "nightly"));

  edit([](json& o) { o["spec"]["disabled"] = false; });
  ASSERT_TRUE(AwaitState("nightly", "Enabled"));
  ASSERT_TRUE(Await(kMySQLSchedules, "tenant", "nightly", [](const json* o) { return o != nullptr; }));
  edit([](json& o) { o["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "mallory"; });
  auto foreign = AwaitState("nightly", "Error");
  ASSERT_TRUE(foreign) << foreign.error().Message();
  EXPECT_EQ(Message(*foreign), "unable to schedule backups of an instance not your own");
  ASSERT_TRUE(AwaitGone(kMySQLSchedules, "tenant", "nightly"));
}

// The engine schedule of a disabled schedule may outlive its deletion a
// while (its operator's finalizer): the schedule waits for it without an
// error line, and is Disabled once it is gone.
TEST_F(MVBackupScheduleControllerTest, DisablingWaitsForTheEngineScheduleWithoutAnErrorLine) {
  ASSERT_NO_FATAL_FAILURE(AlicesEnabledNightly());
  auto held = cluster_.store().Mutate(kMySQLSchedules, "tenant", "nightly", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["finalizers"] = json::array({"engine.example/cleanup"});
    return o;
  });
  ASSERT_TRUE(held) << held.error().Message();

  EditSchedule("nightly", [](json& o) { o["spec"]["disabled"] = true; });
  const std::string waiting = "resource MySQLBackupSchedule/tenant/nightly still exists when deleting, retry next time";
  ASSERT_TRUE(cluster_.env.log().AwaitWhere(
      [&](const logcapture::LogLine& l) {
        return l.message == "Reconcile not done yet, retrying" && l.Text("reason") == waiting;
      },
      2, kBound));
  auto released = cluster_.store().Mutate(kMySQLSchedules, "tenant", "nightly", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["finalizers"] = json::array();
    return o;
  });
  ASSERT_TRUE(released) << released.error().Message();
  auto disabled = AwaitState("nightly", "Disabled");
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_EQ(Message(*disabled), "");
  ASSERT_TRUE(AwaitGone(kMySQLSchedules, "tenant", "nightly"));
  for (const logcapture::LogLine& line : log_.Lines()) {
    EXPECT_LT(line.level, log::kErrorLevel) << line.String();
  }
}

// A schedule refused after its engine schedule was applied loses that engine
// schedule, which would otherwise go on making backups that nothing adopts:
// whatever the refusal (the owner mismatch is above).
TEST_F(MVBackupScheduleControllerTest, RefusedScheduleLosesItsEngineSchedule) {
  cluster_.store().AddAdmissionHook(testing::engines::AdmitSchedule);
  MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  MakeInstance("tenant", "db-gone", "MySQL", MySQLResource());
  MakeInstance("tenant", "pg1", "Postgres", PostgresResource());
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Create(kBackupLocations, Location(kWorkloads, "loc-gone"));
  Start();
  struct Case {
    std::string name, instance, location;
    std::function<void(const std::string&)> refuse;  // the change that makes the schedule refused
    std::string message;                             // the start of the "Error" message
  };
  const std::vector<Case> cases = {
      {"instance-gone", "db-gone", "loc1",
       [&](const std::string&) {
         ASSERT_TRUE(cluster_.store().Delete(kInstances, "tenant", "db-gone"));
         ASSERT_TRUE(AwaitUncached<pellix::v1alpha1::MVInstance>("tenant", "db-gone"));
       },
       "instance {ID: Name:db-gone} not found"},
      {"location-gone", "db1", "loc-gone",
       [&](const std::string&) {
         ASSERT_TRUE(cluster_.store().Delete(kBackupLocations, kWorkloads, "loc-gone"));
         ASSERT_TRUE(AwaitUncached<pellix::v1alpha1::MVBackupLocation>(kWorkloads, "loc-gone"));
       },
       "backup location {ID: Name:loc-gone} not found"},
      {"other-type", "db1", "loc1",
       [&](const std::string& name) {
         EditSchedule(name, [](json& o) { o["spec"]["instanceRef"] = Ref("", "pg1"); });
       },
       "solution type MySQL does not match solution type Postgres of instance pg1"},
      {"bad-text", "db1", "loc1",
       [&](const std::string& name) { EditSchedule(name, [](json& o) { o["spec"]["schedule"] = "whenever"; }); },
       "failed to apply resource: "},
  };
  for (const Case& c : cases) {
    Create(kMVSchedules, Schedule(c.name, "MySQL", Ref("", c.instance), Ref("", c.location)));
    ASSERT_TRUE(AwaitState(c.name, "Enabled")) << c.name;
    ASSERT_TRUE(Await(kMySQLSchedules, "tenant", c.name, [](const json* o) { return o != nullptr; })) << c.name;
    c.refuse(c.name);
    // A pass after the change: the deletion is in the controller's cache by now.
    Touch(kMVSchedules, "tenant", c.name);
  }
  for (const Case& c : cases) {
    auto refused = AwaitState(c.name, "Error");
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().Message();
    EXPECT_EQ(Message(*refused).rfind(c.message, 0), 0u) << c.name << ": " << Message(*refused);
    EXPECT_TRUE(AwaitGone(kMySQLSchedules, "tenant", c.name)) << c.name;
  }
}

// A schedule text the engine refuses ends "Error" and is not retried until
// the schedule changes.
TEST_F(MVBackupScheduleControllerTest, RefusedScheduleTextIsNotRetried) {
  cluster_.store().AddAdmissionHook(testing::engines::AdmitSchedule);
  MakeInstance("tenant", "db1", "MySQL", MySQLResource());
  Create(kBackupLocations, Location(kWorkloads, "loc1"));
  Start();
  Create(kMVSchedules, Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"), "", "whenever"));
  auto refused = AwaitState("nightly", "Error");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_NE(Message(*refused).find("failed to apply resource: "), std::string::npos) << Message(*refused);
  EXPECT_NE(Message(*refused).find("expected five cron fields"), std::string::npos) << Message(*refused);
  // A later pass (a change of the schedule's metadata) ends the same way;
  // neither pass handed the refusal back to the queue (a status write that
  // met a newer version may be, and is no refusal).
  const size_t passes = log_.Count("Reconciled MVBackupSchedule", "tenant/nightly");
  Touch(kMVSchedules, "tenant", "nightly");
  ASSERT_TRUE(log_.WaitCount("Reconciled MVBackupSchedule", passes + 1, "tenant/nightly"));
  for (const logcapture::LogLine& line : log_.Lines()) {
    if (line.message != "Reconciler error") continue;
    EXPECT_EQ(line.error.find("failed to apply resource"), std::string::npos) << line.error;
  }
}

// Deleting a schedule removes its engine schedule and keeps the adopted backups.
TEST_F(MVBackupScheduleControllerTest, DeletionKeepsAdoptedBackups) {
  ASSERT_NO_FATAL_FAILURE(StartEnabledNightly());
  Fired("nightly", "nightly-1");
  ASSERT_TRUE(Await(kMySQLBackups, "tenant", "nightly-1", [](const json* o) { return o && !ControllerUID(*o).empty(); }));
  ASSERT_TRUE(cluster_.store().Delete(kMVSchedules, "tenant", "nightly"));
  ASSERT_TRUE(AwaitGone(kMVSchedules, "tenant", "nightly"));
  EXPECT_FALSE(cluster_.store().Get(kMySQLSchedules, "tenant", "nightly"));
  EXPECT_TRUE(cluster_.store().Get(kMVBackups, "tenant", "nightly-1"));
  EXPECT_TRUE(cluster_.store().Get(kMySQLBackups, "tenant", "nightly-1"));
}

// kubectl's last-applied copy may hold what the user applied in full: the
// debug "Requested" lines of the schedule and of the backup leave it out.
class VerboseScheduleTest : public MVBackupScheduleControllerTest {
 protected:
  void SetUp() override {
    cluster_.min_log_level = log::kDebugLevel;
    MVBackupScheduleControllerTest::SetUp();
  }
};

TEST_F(VerboseScheduleTest, RequestedLinesHoldNoLastAppliedCopy) {
  Start(/*with_backups=*/true);
  const std::string applied = R"({"note":"s3cret"})";
  json sched = Schedule("nightly", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  sched["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = applied;
  Create(kMVSchedules, sched);
  json backup = Backup("tenant", "b1", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  backup["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = applied;
  Create(kMVBackups, backup);
  ASSERT_TRUE(log_.WaitCount("Requested MVBackupSchedule", 1, "tenant/nightly"));
  ASSERT_TRUE(log_.WaitCount("Requested MVBackup", 1, "tenant/b1"));
  for (const logcapture::LogLine& line : log_.Lines()) {
    EXPECT_EQ(line.String().find("s3cret"), std::string::npos) << line.String();
  }
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
