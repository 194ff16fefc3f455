// The restore controller in a manager over the in-memory API server with the
// MySQL, PostgreSQL and MongoDB drivers. The test plays the instance
// controller (conditions) and the engines (restore status, the MySQL the
// engine makes).
#include "controllers/legacycontrollers/mvrestore_controller.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "apis/meta/annotations.h"
#include "controllers/legacycontrollers/backup_env_test.h"
#include "proc/process.h"

namespace mv::controllers::legacycontrollers {
namespace {

using namespace testenv;

inline const GroupVersionResource kMVRestores{"pellix.zorvane.com", "v1alpha1", "mvrestores"};
inline const GroupVersionResource kMySQLRestores{"with.sql.morvik.zorvane.com", "v1", "mysqlrestores"};
inline const GroupVersionResource kPostgresRestores{"sql.morvik.zorvane.com", "v1", "postgresrestores"};

json Restore(const std::string& name, const std::string& type, json backup_ref, const std::string& target,
             json resource) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVRestore"},
          {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
          {"spec",
           {{"solutionType", type},
            {"backupRef", std::move(backup_ref)},
            {"instanceTemplate",
             {{"metadata", {{"name", target}}}, {"spec", {{"solutionType", type}, {"resource", std::move(resource)}}}}}}}};
}
bool Has(const json& obj, const std::string& key) {
  return obj["metadata"].contains("annotations") && obj["metadata"]["annotations"].contains(key);
}

// Creates as the entity store does for the operator's own earlier try of a
// restore's instance, its hand-over cut short: an MVInstance of the name
// that the operator's user owns and that was made for the same restore (its
// "tzl-mv-meta/restore-id", of which the create's key is made) is taken up
// and handed to the new one's owner; any other namesake is AlreadyExists.
// An MVInstance updated with a deletion mark is deleted, as the entity store
// deletes a marked entity (its finalizers first, if any). A hand-over the
// platform refuses (refused_hand_overs) leaves the entity the operator's
// and answers a wait, as the entity store does; a new one is stored before
// it is handed over, so a create held (HoldNextCreate) stores it once let go.
class EntityStoreCreates final : public runtimetest::ForwardingClient {
 public:
  EntityStoreCreates(runtime::Client& inner, std::string operator_user)
      : Forwarding(inner), operator_user_(std::move(operator_user)) {}
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    auto* made = dynamic_cast<pellix::v1alpha1::MVInstance*>(&obj);
    if (made == nullptr) return Forwarding::Create(ctx, obj, opts);
    const std::string owner_key(meta::kAnnotationEntityOwnerID);
    const std::string restore_key(pellix::v1alpha1::kAnnotationRestoreID);
    auto refused = [&] {
      return Err(runtime::WaitError("failed to update entity: [503] the owner of entity " + made->metadata.name +
                                    " cannot be changed now"));
    };
    if (Unseen(made->metadata.name)) return Err(NewAlreadyExists("mvinstances.pellix.zorvane.com", made->metadata.name));
    pellix::v1alpha1::MVInstance stored;
    if (auto r = inner().Get(ctx, {made->metadata.namespace_, made->metadata.name}, stored); !r) {
      if (!IsNotFound(r.error())) return r;
      held_.Pass();
      const std::string owner = made->metadata.annotations[owner_key];
      if (owner == operator_user_) return Forwarding::Create(ctx, obj, opts);
      if (refused_hand_overs.load() <= 0) {
        if (auto c = Forwarding::Create(ctx, obj, opts); !c) return c;
        ++handed_over;
        return {};
      }
      --refused_hand_overs;
      made->metadata.annotations[owner_key] = operator_user_;
      if (auto c = Forwarding::Create(ctx, obj, opts); !c) return c;
      return refused();
    }
    if (stored.metadata.annotations[owner_key] != operator_user_ ||
        stored.metadata.annotations[restore_key] != made->metadata.annotations[restore_key]) {
      return Err(NewAlreadyExists("mvinstances.pellix.zorvane.com", made->metadata.name));
    }
    if (refused_hand_overs.load() > 0) {
      --refused_hand_overs;
      return refused();
    }
    stored.metadata.annotations[owner_key] = made->metadata.annotations[owner_key];
    if (auto r = inner().Update(ctx, stored); !r) return r;
    ++taken_up;
    ++handed_over;
    *made = stored;
    return {};
  }
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    if (const auto* restore = dynamic_cast<const pellix::v1alpha1::MVRestore*>(&obj);
        restore != nullptr && removals_twice.load() && restore->metadata.deletion_timestamp &&
        restore->metadata.finalizers.empty()) {
      // The same removal posted first by a pass side by side: the restore is
      // gone when this one lands.
      std::unique_ptr<kube::Object> first = obj.Clone();
      if (auto r = Forwarding::Update(ctx, *first, opts); !r) return r;
    }
    auto* marked = dynamic_cast<pellix::v1alpha1::MVInstance*>(&obj);
    if (marked == nullptr || !marked->metadata.deletion_timestamp) return Forwarding::Update(ctx, obj, opts);
    return inner().Delete(ctx, obj, {});
  }
  std::atomic<int> taken_up{0};
  // Creates that gave an instance to an owner other than the operator.
  std::atomic<int> handed_over{0};
  // Hand-overs the platform refuses before it lets them through.
  std::atomic<int> refused_hand_overs{0};
  // The removal of a deleted restore's finalizer lands twice.
  std::atomic<bool> removals_twice{false};
  // An entity that the cache never shows (not resolved, say) holds `name`,
  // or (held false) holds it no more.
  void HoldUnseen(const std::string& name, bool held = true) {
    std::lock_guard l(unseen_mu_);
    if (held) {
      unseen_.insert(name);
    } else {
      unseen_.erase(name);
    }
  }
  // The next create of a new MVInstance waits until Release.
  void HoldNextCreate() { held_.Arm(); }
  // Whether a held create is waiting now.
  bool Holding() const { return held_.Waiting(); }
  void Release() { held_.Open(); }

 private:
  // One create held back until opened.
  class Hold {
   public:
    void Arm() {
      std::lock_guard l(mu_);
      armed_ = true;
      open_ = false;
    }
    void Open() {
      std::lock_guard l(mu_);
      open_ = true;
      cv_.notify_all();
    }
    bool Waiting() const {
      std::lock_guard l(mu_);
      return waiting_;
    }
    void Pass() {
      std::unique_lock l(mu_);
      if (!armed_) return;
      armed_ = false;
      waiting_ = true;
      cv_.wait(l, [&] { return open_; });
      waiting_ = false;
    }

   private:
    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable cv_;
    bool armed_ = false, open_ = false, waiting_ = false;
  };
  bool Unseen(const std::string& name) {
    std::lock_guard l(unseen_mu_);
    return unseen_.contains(name);
  }
  const std::string operator_user_;
  Hold held_;
  std::mutex unseen_mu_;  // guards unseen_
  std::set<std::string> unseen_;
};

// The records of the tries handed over, kept as the entity store's holder
// records keep them: one per instance name and restore UID, written and
// removed only by the controller, lasting across its restarts.
class TryRecords final : public HandedTries {
 public:
  Result<std::map<std::string, std::string>> Of(const Context&, const std::string& name) override {
    std::lock_guard l(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [key, id] : records_) {
      if (key.first == name) out.emplace(key.second, id);
    }
    return out;
  }
  Result<void> Record(const Context&, const std::string& name, const std::string& restore_uid,
                      const std::string& try_id) override {
    std::lock_guard l(mu_);
    records_[{name, restore_uid}] = try_id;
    return {};
  }
  Result<void> Forget(const Context&, const std::string& name, const std::string& restore_uid,
                      const std::string& try_id) override {
    std::lock_guard l(mu_);
    if (auto it = records_.find({name, restore_uid}); it != records_.end() && it->second == try_id) records_.erase(it);
    return {};
  }
  // The try recorded for the restore `restore_uid` under `name`; "" when none.
  std::string Recorded(const std::string& name, const std::string& restore_uid) {
    std::lock_guard l(mu_);
    auto it = records_.find({name, restore_uid});
    return it != records_.end() ? it->second : std::string();
  }

 private:
  std::mutex mu_;  // guards records_
  std::map<std::pair<std::string, std::string>, std::string> records_;
};

// Where the restore controller's kinds are kept, as its tests start it.
struct RestoreStore {
  BackupStore backups = BackupStore::kAPIServer;
  std::chrono::nanoseconds backup_poll{0};  // the MVBackups' poll interval (entity store)
  // The platform's live reads of entities by id, as the entity store's
  // session answers them: here, whether the API server holds an MVRestore of
  // that UID. Counted by id (MVRestoreControllerTest::Lookups).
  bool live_reads = false;
};

class MVRestoreControllerTest : public BackupControllerTest {
 protected:
  using Store = RestoreStore;
  // The controller; with `operator_user` its creates go as the entity store's
  // do, that user's session (EntityStoreCreates).
  void Start(std::chrono::nanoseconds requeue = std::chrono::nanoseconds(0), const std::string& operator_user = "",
             Store store = {}) {
    StartManager([&](runtime::Manager& mgr) {
      std::vector<std::unique_ptr<runtime::Reconciler>> out;
      runtime::Client* client = &mgr.GetClient();
      if (!operator_user.empty()) {
        creates_ = std::make_unique<EntityStoreCreates>(mgr.GetClient(), operator_user);
        client = creates_.get();
      }
      auto r = NewMVRestoreReconciler(*client, maravels::Default(), mgr.GetScheme(), requeue, kWorkloads,
                                      kSystemNamespace, store.backups, store.backup_poll);
      r->common().SetOperatorUser(operator_user);
      if (!operator_user.empty()) r->SetHandedTries(tries_);
      if (store.live_reads) {
        r->SetEntityLookup([this, &live = mgr.GetAPIReader()](const Context& ctx, const std::string& id) -> Result<bool> {
          {
            std::lock_guard l(lookups_mu_);
            ++lookups_[id];
          }
          pellix::v1alpha1::MVRestoreList restores;
          if (auto r = live.List(ctx, restores); !r) return Err(r.error());
          return std::ranges::any_of(restores.Items(), [&](const auto& restore) {
            return restore.metadata.uid == id && !restore.metadata.deletion_timestamp;
          });
        });
      }
      EXPECT_TRUE(r->SetupWithManager(mgr));
      out.push_back(std::move(r));
      return out;
    });
  }
  // `owner`'s succeeded backup b1 of MySQL, then the controller as the
  // entity store's operator user.
  void BackupAndStart(const std::string& owner, Store store = {}) {
    json b = Backup(kWorkloads, "b1", "MySQL", Ref("", "db1"), Ref("", "loc1"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
    const json backup = Create(kMVBackups, b);
    SetStatus(kMVBackups, kWorkloads, "b1", {{"phase", "Succeeded"}});
    EngineBackup("b1", "MySQL", ControlledBy(backup));
    Start(std::chrono::milliseconds(200), "operator", store);
  }
  void AlicesBackupAndStart() { BackupAndStart("alice"); }
  void TearDown() override {
    BackupControllerTest::TearDown();
    creates_.reset();
    kRestoreWaitBound.SetForTest(std::chrono::nanoseconds(0));
  }
  // The PostgresBackupLocation `name` as the location controller applies it,
  // recording `controller` (an MVBackupLocation) when given.
  void EngineLocation(const std::string& name, const json* controller) {
    json loc = {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                {"kind", "PostgresBackupLocation"},
                {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
                {"spec", {{"backupSync", {{"enabled", true}}}}}};
    if (controller != nullptr) {
      json ref = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                  {"kind", "MVBackupLocation"},
                  {"name", (*controller)["metadata"]["name"]},
                  {"uid", (*controller)["metadata"]["uid"]},
                  {"controller", true}};
      loc["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = json::array({ref}).dump();
    }
    Create(kPostgresBackupLocations, loc);
  }
  // A Succeeded backup the PostgreSQL engine synced from the location `location`.
  void SyncedBackup(const std::string& name, const std::string& location) {
    Create(kPostgresBackups, {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                              {"kind", "PostgresBackup"},
                              {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
                              {"spec", {{"backupLocation", {{"name", location}}}, {"type", "full"}}}});
    SetStatus(kPostgresBackups, kWorkloads, name, {{"phase", "Succeeded"}});
  }

  std::unique_ptr<EntityStoreCreates> creates_;
  const std::shared_ptr<TryRecords> tries_ = std::make_shared<TryRecords>();
  int Lookups(const std::string& id) {
    std::lock_guard l(lookups_mu_);
    return lookups_[id];
  }
  std::mutex lookups_mu_;  // guards lookups_, written by the controller's lookups
  std::map<std::string, int> lookups_;
  // A succeeded backup of `type` in the workloads namespace with the engine
  // backup it controls.
  json SucceededBackup(const std::string& name, const std::string& type) {
    json b = Create(kMVBackups, Backup(kWorkloads, name, type, Ref("", "db1"), Ref("", "loc1")));
    SetStatus(kMVBackups, kWorkloads, name, {{"phase", "Succeeded"}});
    EngineBackup(name, type, ControlledBy(b));
    return b;
  }
  // An engine backup of `type` in the workloads namespace with `annotations`
  // and `labels`.
  void EngineBackup(const std::string& name, const std::string& type, json annotations = json::object(),
                    json labels = json::object()) {
    const bool mysql = type == "MySQL";
    json e = {{"apiVersion", mysql ? "with.sql.morvik.zorvane.com/v1" : "sql.morvik.zorvane.com/v1"},
              {"kind", mysql ? "MySQLBackup" : "PostgresBackup"},
              {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
              {"spec", json::object()}};
    if (!annotations.empty()) e["metadata"]["annotations"] = std::move(annotations);
    if (!labels.empty()) e["metadata"]["labels"] = std::move(labels);
    Create(mysql ? kMySQLBackups : kPostgresBackups, e);
  }
  // The owner-references annotation naming `owner` (an MVBackup) as controller;
  // without a UID, an adoption under way.
  static json ControlledBy(const json& owner, bool with_uid = true) {
    json ref = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", "MVBackup"},
                {"name", owner["metadata"]["name"]},
                {"uid", with_uid ? owner["metadata"]["uid"] : json("")},
                {"controller", true}};
    return {{"tzl-mv-meta/owner-references", json::array({ref}).dump()}};
  }
  // What the instance controller reports.
  void InstanceCondition(const std::string& name, const std::string& type) {
    auto r = cluster_.store().Mutate(kInstances, kWorkloads, name, [&](const json* cur) -> Result<json> {
      json o = *cur;
      o["status"]["conditions"] = json::array({{{"type", type},
                                                {"status", "True"},
                                                {"reason", "Test"},
                                                {"message", ""},
                                                {"lastTransitionTime", "2026-01-01T00:00:00Z"}}});
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }
  // What an earlier try of a restore's create left: the paused MySQL instance
  // `name` of the backup `backup`, made for the restore `restore_id`, that
  // the platform records as `owner`'s.
  json LeftTry(const std::string& name, const std::string& restore_id, const std::string& owner,
               const std::string& backup) {
    json i = Instance(kWorkloads, name, MySQLResource(), json::array(), "MySQL");
    i["metadata"]["annotations"] = {{"tzl-mv-meta/entity-owner-id", owner},
                                    {"tzl-mv-meta/restore-id", restore_id},
                                    {"tzl-mv-meta/restored-from-backup-id", ""},
                                    {"tzl-mv-meta/restored-from-backup-name", backup},
                                    {"tzl-mv-meta/resource-paused", ""}};
    return Create(kInstances, i);
  }
  // LeftTry of alice's, handed over to her: with `recorded`, as the
  // operator recorded it when it handed it over; else her own instance
  // that only carries the restore's id and the paused mark.
  json AlicesTry(const std::string& name, const std::string& restore_id, const std::string& backup, bool recorded) {
    json made = LeftTry(name, restore_id, "alice", backup);
    if (recorded) EXPECT_TRUE(tries_->Record(Context::Background(), name, restore_id, made["metadata"]["uid"]));
    return made;
  }
  // Removes the restore `name` outright, its finalizer and all, as its
  // tenant deletes the entity on the platform while no operator runs.
  void RemoveOutright(const std::string& name) {
    auto unheld = cluster_.store().Mutate(kMVRestores, kWorkloads, name, [](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"].erase("finalizers");
      return o;
    });
    ASSERT_TRUE(unheld) << unheld.error().Message();
    ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, name));
    ASSERT_FALSE(cluster_.store().Get(kMVRestores, kWorkloads, name)) << "not removed outright";
  }
  Result<json> AwaitRestore(const std::string& name, const std::function<bool(const json&)>& test) {
    return Await(kMVRestores, kWorkloads, name, [&](const json* o) { return o != nullptr && test(*o); });
  }
  // A MySQL restore "r1" of `backup` into "db2", taken to its applied
  // MySQLRestore (the instance reporting "ReconcileSucceeded").
  void AppliedMySQLRestore(const json& backup) {
    Create(kMVRestores, Restore("r1", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "db2", MySQLResource()));
    ASSERT_TRUE(Await(kInstances, kWorkloads, "db2", [](const json* o) { return o != nullptr; }));
    InstanceCondition("db2", "ReconcileSucceeded");
    ASSERT_TRUE(Await(kMySQLRestores, kWorkloads, "r1", [](const json* o) { return o != nullptr; }));
  }
  // A MySQL of `name` as the engine's restore makes it, not adopted yet.
  void EngineMadeMySQL(const std::string& name) {
    json made = MySQLResource();
    made["metadata"] = {{"name", name}, {"namespace", kWorkloads}};
    Create(kMySQLs, made);
  }
  // The MySQL "db2" made as its engine's restore would; awaited adopted by
  // its instance, whose pause is lifted.
  void EngineMadeMySQLAdopted() {
    json made = MySQLResource();
    made["metadata"] = {{"name", "db2"}, {"namespace", kWorkloads}};
    Create(kMySQLs, made);
    auto unpaused = Await(kInstances, kWorkloads, "db2",
                          [](const json* o) { return o != nullptr && !Has(*o, "tzl-mv-meta/resource-paused"); });
    ASSERT_TRUE(unpaused) << unpaused.error().Message();
    EXPECT_EQ(ControllerUID(MustGet(kMySQLs, kWorkloads, "db2")), (*unpaused)["metadata"]["uid"]);
  }
};

// MySQL: the paused instance with the restored-from annotations; once it
// reports "ReconcileSucceeded" (its change brings the restore back at once)
// the owned MySQLRestore; the engine-made MySQL is adopted and the pause
// lifted; the engine's progress reaches the status.
TEST_F(MVRestoreControllerTest, MySQLRestoreCreatesPausedInstanceThenAdoptsTheEngineResource) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  Start();
  const json restore =
      Create(kMVRestores, Restore("r1", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "db2", MySQLResource()));

  auto inst = Await(kInstances, kWorkloads, "db2", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ((*inst)["metadata"]["annotations"],
            json({{"tzl-mv-meta/restored-from-backup-id", backup["metadata"]["uid"]},
                  {"tzl-mv-meta/restored-from-backup-name", "b1"},
                  {"tzl-mv-meta/restore-id", restore["metadata"]["uid"]},
                  {"tzl-mv-meta/entity-owner-id", ""},
                  {"tzl-mv-meta/resource-paused", ""}}));
  EXPECT_EQ((*inst)["spec"]["resource"]["spec"], json({{"version", "8.0.36"}}));
  EXPECT_FALSE(cluster_.store().Get(kMySQLRestores, kWorkloads, "r1"));

  InstanceCondition("db2", "ReconcileSucceeded");
  auto cr = testing::engines::AwaitObject(cluster_.store(), kMySQLRestores, kWorkloads, "r1",
                                          [](const json* o) { return o != nullptr; }, std::chrono::seconds(5));
  ASSERT_TRUE(cr) << cr.error().Message();
  EXPECT_EQ(ControllerUID(*cr), restore["metadata"]["uid"]);
  EXPECT_EQ((*cr)["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
  EXPECT_EQ((*cr)["spec"]["backup"]["name"], "b1");
  EXPECT_EQ((*cr)["spec"]["instanceTemplate"]["metadata"]["name"], "db2");

  json made = MySQLResource();
  made["metadata"] = {{"name", "db2"}, {"namespace", kWorkloads}};
  Create(kMySQLs, made);
  SetStatus(kMySQLRestores, kWorkloads, "r1",
            {{"phase", "Running"}, {"message", "restoring"}, {"timeStarted", "2026-03-01T10:00:00Z"}});
  auto unpaused = Await(kInstances, kWorkloads, "db2",
                        [](const json* o) { return o != nullptr && !Has(*o, "tzl-mv-meta/resource-paused"); });
  ASSERT_TRUE(unpaused) << unpaused.error().Message();
  EXPECT_EQ(ControllerUID(MustGet(kMySQLs, kWorkloads, "db2")), (*unpaused)["metadata"]["uid"]);

  SetStatus(kMySQLRestores, kWorkloads, "r1",
            {{"phase", "Succeeded"},
             {"message", "restored"},
             {"timeStarted", "2026-03-01T10:00:00Z"},
             {"timeCompleted", "2026-03-01T10:05:00Z"}});
  auto done = AwaitRestore("r1", [](const json& o) { return Phase(o) == "Succeeded"; });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)["status"]["targetInstanceID"], (*unpaused)["metadata"]["uid"]);
  EXPECT_EQ((*done)["status"]["startTime"], "2026-03-01T10:00:00Z");
  EXPECT_EQ((*done)["status"]["completionTime"], "2026-03-01T10:05:00Z");
  EXPECT_EQ((*done)["status"]["message"], "restored");
}

// A final phase copied before the engine-made MySQL was adopted still gets
// the adoption and the pause lifted.
TEST_F(MVRestoreControllerTest, AdoptionFinishesAfterAFinalPhase) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  Start(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(AppliedMySQLRestore(backup));
  SetStatus(kMySQLRestores, kWorkloads, "r1", {{"phase", "Succeeded"}, {"message", "restored"}});
  ASSERT_TRUE(AwaitRestore("r1", [](const json& o) { return Phase(o) == "Succeeded"; }));
  EngineMadeMySQLAdopted();
}

// A restore the engine fails before it made the MySQL ends: its instance
// stays paused (lifted, it would start empty), the message says so, and its
// end sets no timer to bring it back. Its passes are counted while a waiting
// restore, looked at again every requeue interval, has five more. A MySQL
// the engine makes after all still brings it back: adopted, the pause
// lifted and the note taken back.
TEST_F(MVRestoreControllerTest, FailedRestoreWithoutEngineResourceEnds) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  const json unlisted = Create(kMVBackups, Backup(kWorkloads, "b-unlisted", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  Start(std::chrono::milliseconds(100));
  ASSERT_NO_FATAL_FAILURE(AppliedMySQLRestore(backup));
  SetStatus(kMySQLRestores, kWorkloads, "r1", {{"phase", "Failed"}, {"message", "backup \"b1\" has not succeeded"}});
  auto failed = AwaitRestore("r1", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(failed) << failed.error().Message();
  auto noted = AwaitRestore("r1", [](const json& o) { return Message(o).find("stays paused") != std::string::npos; });
  ASSERT_TRUE(noted) << MustGet(kMVRestores, kWorkloads, "r1").dump();
  EXPECT_EQ(Message(*noted), "backup \"b1\" has not succeeded; instance db2 stays paused, since the engine made no "
                             "MySQL for it");
  EXPECT_TRUE(Has(MustGet(kInstances, kWorkloads, "db2"), "tzl-mv-meta/resource-paused"));

  // What may still bring r1 back without a timer of its own: the events of
  // what was written before its end (late under load), and the one requeue
  // a pass before the end may have left in the queue, which keeps one per
  // request and does not drop it when the request comes early. A mark on
  // each kind r1 is followed by, once the cache shows it, says every earlier
  // event of that kind was handled; five passes of a waiting restore, at
  // least three of them on its timer of the same interval set later, say
  // that requeue has been served too. From then on r1 has no pass.
  const std::vector<std::pair<GroupVersionResource, meta::GroupVersionKind>> followed = {
      {kMVRestores, {"pellix.zorvane.com", "v1alpha1", "MVRestore"}},
      {kInstances, {"pellix.zorvane.com", "v1alpha1", "MVInstance"}},
      {kMySQLRestores, {"with.sql.morvik.zorvane.com", "v1", "MySQLRestore"}},
  };
  const std::string name_of[] = {"r1", "db2", "r1"};
  for (size_t i = 0; i < followed.size(); ++i) {
    auto marked = cluster_.store().Mutate(followed[i].first, kWorkloads, name_of[i], [](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["annotations"]["test/mark"] = "1";
      return o;
    });
    ASSERT_TRUE(marked) << marked.error().Message();
  }
  ASSERT_TRUE(testing::proc::Eventually([&] {
    for (size_t i = 0; i < followed.size(); ++i) {
      kube::Unstructured seen(followed[i].second);
      if (!mgr_->GetClient().Get(Context::Background(), {kWorkloads, name_of[i]}, seen)) return false;
      if (seen.GetMetadata().annotations.count("test/mark") == 0) return false;
    }
    return true;
  }));
  Create(kMVRestores, Restore("r-waits", "MySQL", Ref(unlisted["metadata"]["uid"], ""), "db3", MySQLResource()));
  ASSERT_TRUE(log_.WaitCount("Reconciled MVRestore", 6, "workloads/r-waits"));
  const size_t settled = log_.Count("Reconciled MVRestore", "workloads/r1");
  const size_t clock = log_.Count("Reconciled MVRestore", "workloads/r-waits");
  ASSERT_TRUE(log_.WaitCount("Reconciled MVRestore", clock + 5, "workloads/r-waits"));
  EXPECT_EQ(log_.Count("Reconciled MVRestore", "workloads/r1"), settled);
  EXPECT_TRUE(Has(MustGet(kInstances, kWorkloads, "db2"), "tzl-mv-meta/resource-paused"));

  ASSERT_NO_FATAL_FAILURE(EngineMadeMySQLAdopted());
  auto retracted = AwaitRestore("r1", [](const json& o) { return Message(o) == "backup \"b1\" has not succeeded"; });
  ASSERT_TRUE(retracted) << MustGet(kMVRestores, kWorkloads, "r1").dump();
  EXPECT_EQ(Phase(*retracted), "Failed");
}

// PostgreSQL restores into a running instance: no pause, and the restore
// resource waits for "Ready".
TEST_F(MVRestoreControllerTest, PostgresRestoreWaitsForReady) {
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  const json backup = SucceededBackup("b1", "Postgres");
  Start();
  Create(kMVRestores, Restore("r1", "Postgres", Ref(backup["metadata"]["uid"], "b1"), "pg2", PostgresResource()));
  auto inst = Await(kInstances, kWorkloads, "pg2", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_FALSE(Has(*inst, "tzl-mv-meta/resource-paused"));
  InstanceCondition("pg2", "ReconcileSucceeded");
  ASSERT_TRUE(log_.WaitCount("Reconciling MVRestore", 3, "workloads/r1"));
  EXPECT_FALSE(cluster_.store().Get(kPostgresRestores, kWorkloads, "r1"));
  InstanceCondition("pg2", "Ready");
  auto cr = Await(kPostgresRestores, kWorkloads, "r1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(cr) << cr.error().Message();
  EXPECT_EQ((*cr)["spec"], json({{"sourceBackup", {{"name", "b1"}}}, {"targetInstance", {{"name", "pg2"}}}}));
}

// Refusals end "Failed" with the reason; only validation failures (a restore
// outside the workloads namespace among them) come before the finalizer.
TEST_F(MVRestoreControllerTest, RefusalsFail) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json mine = SucceededBackup("b1", "MySQL");
  const std::string id = mine["metadata"]["uid"];
  json theirs = Backup(kWorkloads, "b-bob", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  theirs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "bob";
  const json bob = Create(kMVBackups, theirs);
  const json pg = Create(kMVBackups, Backup(kWorkloads, "b-pg", "Postgres", Ref("", "pg1"), Ref("", "loc1")));
  const json away = Create(kMVBackups, Backup("tenant", "b-away", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  // An instance of the template's name made by another restore of the same backup.
  json taken = Instance(kWorkloads, "taken", MySQLResource(), json::array(), "MySQL");
  taken["metadata"]["annotations"] = {{"tzl-mv-meta/restored-from-backup-id", id},
                                      {"tzl-mv-meta/restored-from-backup-name", "b1"},
                                      {"tzl-mv-meta/restore-id", "another-restore"}};
  const json taken_stored = Create(kInstances, taken);
  json wrong_kind = MySQLResource();
  wrong_kind["kind"] = "MySQLBackup";
  json bad_template = Restore("bad-template", "MySQL", Ref(id, "b1"), "x", MySQLResource());
  bad_template["spec"]["instanceTemplate"]["spec"]["solutionType"] = "Postgres";
  json outside = Restore("outside", "MySQL", Ref(id, "b1"), "x-outside", MySQLResource());
  outside["metadata"]["namespace"] = "tenant";
  // The engine's restore of a namesake: another MVRestore's, which has
  // succeeded.
  Create(kMySQLRestores,
         {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
          {"kind", "MySQLRestore"},
          {"metadata",
           {{"name", "a-r1"},
            {"namespace", kWorkloads},
            {"annotations",
             {{"tzl-mv-meta/owner-references",
               R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVRestore","name":"a-r1","uid":"alices-r1","controller":true}])"}}}}},
          {"spec", {{"backupName", "vic-b1"}}}});
  SetStatus(kMySQLRestores, kWorkloads, "a-r1",
            {{"phase", "Succeeded"},
             {"message", "restored from vic-b1"},
             {"timeStarted", "2026-03-01T10:00:00Z"},
             {"timeCompleted", "2026-03-01T10:05:00Z"}});
  Start();

  struct Case {
    json restore;
    std::string message;
    bool finalizer;
  };
  const std::vector<Case> cases = {
      {Restore("no-driver", "Nope", Ref(id, "b1"), "x", MySQLResource()), "solution type Nope is not supported", false},
      {bad_template, "solution type MySQL is not mattching in instance template Postgres", false},
      {outside, "restore tenant/outside is not in namespace workloads, where its instance and restore are made", false},
      {Restore("bad-kind", "MySQL", Ref(id, "b1"), "x", wrong_kind),
       "main resource is not with.sql.morvik.zorvane.com/v1, Kind=MySQL", false},
      {Restore("no-backup", "MySQL", Ref("nope", "b1"), "x", MySQLResource()),
       "Error: unable to find MVBackup. details: unable to find MVBackup by id: {nope b1}", true},
      {Restore("not-mine", "MySQL", Ref(bob["metadata"]["uid"], ""), "x", MySQLResource()),
       "Error: unable to find MVBackup. details: unable to restore from a backup not your own", true},
      {Restore("other-type", "MySQL", Ref(pg["metadata"]["uid"], ""), "x", MySQLResource()),
       "Error: unable to find MVBackup. details: backup b-pg is of solution type Postgres, not MySQL", true},
      {Restore("elsewhere", "MySQL", Ref(away["metadata"]["uid"], ""), "x", MySQLResource()),
       "Error: unable to find MVBackup. details: backup tenant/b-away is not in namespace workloads, where the "
       "restore reads it",
       true},
      {Restore("a-r1", "MySQL", Ref(id, "b1"), "x-namesake", MySQLResource()),
       "Error: unable to create restore resources. details: MySQLRestore/workloads/a-r1 is already associated with a "
       "different object",
       true},
      {Restore("reuse", "MySQL", Ref(id, "b1"), "taken", MySQLResource()),
       "Error: unable to find MVInstance. details: instance " + taken_stored["metadata"]["uid"].get<std::string>() +
           " is already created by others",
       true},
  };
  for (const Case& c : cases) Create(kMVRestores, c.restore);
  for (const Case& c : cases) {
    const std::string name = c.restore["metadata"]["name"];
    const std::string ns = c.restore["metadata"]["namespace"];
    auto failed =
        Await(kMVRestores, ns, name, [](const json* o) { return o != nullptr && Phase(*o) == "Failed"; });
    ASSERT_TRUE(failed) << name << ": " << failed.error().Message();
    EXPECT_EQ(Message(*failed), c.message) << name;
    EXPECT_EQ(HasFinalizer(*failed), c.finalizer) << name;
  }
  EXPECT_FALSE(Has(MustGet(kInstances, kWorkloads, "taken"), "tzl-mv-meta/resource-paused"));
  // Refused before anything was made.
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "x-outside"));
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "x-namesake"));
  EXPECT_EQ(ControllerUID(MustGet(kMySQLRestores, kWorkloads, "a-r1")), "alices-r1");
}

// An instance of the template's name that is still being deleted (another
// restore's, held by a finalizer) holds the name only until it is gone: the
// restore waits, its phase empty and its message saying for what, then makes
// its own instance. Seen that way in the cache only, or also in the API
// server, it is no refusal.
TEST_F(MVRestoreControllerTest, AnInstanceOfTheNameStillBeingDeletedIsWaitedFor) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  Start(std::chrono::milliseconds(200));
  struct Case {
    std::string target;
    bool cache_lags;  // the cache has not seen the deletion when the restore comes
  };
  for (const Case& c : {Case{"going", false}, Case{"going-unseen", true}}) {
    SCOPED_TRACE(c.target);
    json old = Instance(kWorkloads, c.target, MySQLResource(), json::array(), "MySQL");
    old["metadata"]["annotations"] = {{"tzl-mv-meta/restore-id", "an-earlier-restore"}};
    old["metadata"]["finalizers"] = json::array({"test/hold"});
    const json stored = Create(kInstances, old);
    ASSERT_TRUE(AwaitCached<pellix::v1alpha1::MVInstance>(kWorkloads, c.target));
    if (c.cache_lags) cluster_.env.DelayWatchEvents(kInstances, std::chrono::seconds(3));
    ASSERT_TRUE(cluster_.store().Delete(kInstances, kWorkloads, c.target));
    const std::string restore = "r-" + c.target;
    Create(kMVRestores, Restore(restore, "MySQL", Ref(backup["metadata"]["uid"], "b1"), c.target, MySQLResource()));

    const std::string prefix = "instance " + stored["metadata"]["uid"].get<std::string>() +
                               " of the same name is being deleted, waiting since ";
    auto waiting = AwaitRestore(restore, [&](const json& o) { return Message(o).starts_with(prefix); });
    ASSERT_TRUE(waiting) << MustGet(kMVRestores, kWorkloads, restore).dump();
    // Since this process first saw the wait: the deletion time is the
    // instance's owner's content.
    const std::string since = Message(*waiting).substr(prefix.size());
    EXPECT_TRUE(ParseRFC3339(since)) << since;
    EXPECT_GE(since, stored["metadata"]["creationTimestamp"].get<std::string>());
    EXPECT_EQ(Phase(*waiting), "");
    cluster_.env.DelayWatchEvents(kInstances, {});

    auto released = cluster_.store().Mutate(kInstances, kWorkloads, c.target, [](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["finalizers"] = json::array();
      return o;
    });
    ASSERT_TRUE(released) << released.error().Message();
    auto made = Await(kInstances, kWorkloads, c.target, [&](const json* o) {
      return o != nullptr && Annotation(*o, "tzl-mv-meta/restore-id") != "an-earlier-restore";
    });
    ASSERT_TRUE(made) << made.error().Message() << "\n" << MustGet(kMVRestores, kWorkloads, restore).dump();
    EXPECT_EQ(Annotation(*made, "tzl-mv-meta/restored-from-backup-id"), backup["metadata"]["uid"]);
    EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, restore)), "");
  }
}

// Every wait of a restore for what it cannot change ends: an instance of its
// name that another's finalizer holds in its deletion, and a backup the
// platform still records as the operator's (its hand-over to the restore's
// owner not done). Each says since when; once past the bound it is one
// error line without a stack trace, and the restore ends "Failed" saying
// why, nothing made for it. A hand-over done within the bound lets the
// restore go on.
TEST_F(MVRestoreControllerTest, ARestoresWaitsEndWithinTheirBound) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  kRestoreWaitBound.SetForTest(std::chrono::seconds(2));
  auto owned = [&](const std::string& name, const std::string& owner) {
    json b = Backup(kWorkloads, name, "MySQL", Ref("", "db1"), Ref("", "loc1"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
    json stored = Create(kMVBackups, b);
    SetStatus(kMVBackups, kWorkloads, name, {{"phase", "Succeeded"}});
    EngineBackup(name, "MySQL", ControlledBy(stored));
    return stored;
  };
  owned("b-alice", "alice");
  owned("b-kept", "operator");
  owned("b-handed", "operator");
  json held = Instance(kWorkloads, "held", MySQLResource(), json::array(), "MySQL");
  held["metadata"]["annotations"] = {{"tzl-mv-meta/entity-owner-id", "bob"}};
  held["metadata"]["finalizers"] = json::array({"bob.example/keep"});
  const json bobs = Create(kInstances, held);
  ASSERT_TRUE(cluster_.store().Delete(kInstances, kWorkloads, "held"));
  Start(std::chrono::milliseconds(200), "operator");
  struct Case {
    std::string restore, backup, target, waiting, failed, overdue;
  };
  const std::string bob_uid = bobs["metadata"]["uid"];
  const std::vector<Case> cases = {
      {"r-held", "b-alice", "held", "instance " + bob_uid + " of the same name is being deleted, waiting since ",
       "Error: unable to find MVInstance. details: instance " + bob_uid + " of the same name is being deleted since ",
       "The deletion of the instance of the restore's name is overdue"},
      {"r-kept", "b-kept", "to-kept",
       "MVBackup workloads/b-kept is still the operator's, not yet handed over to its owner, waiting since ",
       "Error: unable to find MVBackup. details: unable to restore from a backup not your own: MVBackup "
       "workloads/b-kept is still the operator's, not yet handed over to its owner since ",
       "The hand-over of the restore's backup is overdue"},
  };
  for (const std::string& name : {"r-held", "r-kept", "r-handed"}) {
    const std::string backup = name == "r-held" ? "b-alice" : "b" + name.substr(1);
    const std::string target = name == "r-held" ? "held" : "to" + name.substr(1);
    json r = Restore(name, "MySQL", Ref("", backup), target, MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVRestores, r);
  }
  auto waiting = AwaitRestore("r-handed", [](const json& o) { return Message(o).starts_with("MVBackup"); });
  ASSERT_TRUE(waiting) << MustGet(kMVRestores, kWorkloads, "r-handed").dump();
  auto handed = cluster_.store().Mutate(kMVBackups, kWorkloads, "b-handed", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    return o;
  });
  ASSERT_TRUE(handed) << handed.error().Message();
  // Made the operator's try, then handed to alice.
  auto made = Await(kInstances, kWorkloads, "to-handed", [](const json* o) {
    return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
  });
  ASSERT_TRUE(made) << MustGet(kMVRestores, kWorkloads, "r-handed").dump();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.restore);
    auto failed = AwaitRestore(c.restore, [](const json& o) { return Phase(o) == "Failed"; });
    ASSERT_TRUE(failed) << MustGet(kMVRestores, kWorkloads, c.restore).dump();
    const std::string message = Message(*failed);
    ASSERT_TRUE(message.starts_with(c.failed)) << message;
    EXPECT_TRUE(message.ends_with(", past the restore's wait of 2s")) << message;
    EXPECT_TRUE(ParseRFC3339(message.substr(c.failed.size(), message.find(',', c.failed.size()) - c.failed.size())))
        << message;
    ASSERT_TRUE(log_.WaitCount(c.overdue, 1, "workloads/" + c.restore));
    EXPECT_FALSE(cluster_.store().Get(kMySQLRestores, kWorkloads, c.restore));
  }
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "to-kept"));
  EXPECT_EQ(Annotation(MustGet(kInstances, kWorkloads, "held"), "tzl-mv-meta/entity-owner-id"), "bob");
  for (const logcapture::LogLine& line : log_.Lines()) {
    if (!line.message.ends_with("is overdue")) continue;
    EXPECT_EQ(line.level, log::kErrorLevel) << line.String();
    EXPECT_FALSE(line.stack_trace) << line.String();
  }
  for (const Case& c : cases) EXPECT_EQ(log_.Count(c.overdue), 1u) << c.overdue;
}

// A restart goes on with a restore's wait, from the start its status
// holds: the restore ends "Failed" within its bound of that start, and says
// so. Each process used to start the wait again at its first sight of it
// (the message's "waiting since" moved forward across a restart), so an
// operator restarted within every bound never ended the restore.
TEST_F(MVRestoreControllerTest, ARestoresWaitGoesOnAcrossARestart) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  kRestoreWaitBound.SetForTest(std::chrono::seconds(4));
  json held = Instance(kWorkloads, "held", MySQLResource(), json::array(), "MySQL");
  held["metadata"]["finalizers"] = json::array({"bob.example/keep"});
  const std::string uid = Create(kInstances, held)["metadata"]["uid"];
  ASSERT_TRUE(cluster_.store().Delete(kInstances, kWorkloads, "held"));
  Start(std::chrono::milliseconds(200));
  Create(kMVRestores, Restore("r-held", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "held", MySQLResource()));
  const std::string going = "instance " + uid + " of the same name is being deleted";
  auto waiting = AwaitRestore("r-held", [&](const json& o) { return Message(o).starts_with(going + ", waiting since "); });
  ASSERT_TRUE(waiting) << MustGet(kMVRestores, kWorkloads, "r-held").dump();
  const std::string since = Message(*waiting).substr(going.size() + std::string(", waiting since ").size());

  // Two restarts, each within the bound, a few seconds apart.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(cluster_.env.StopManager());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Start(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json now = MustGet(kMVRestores, kWorkloads, "r-held");
    if (Phase(now) == "Failed") break;
    EXPECT_EQ(Message(now), going + ", waiting since " + since) << "the wait started again";
  }
  auto failed = AwaitRestore("r-held", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(failed) << MustGet(kMVRestores, kWorkloads, "r-held").dump();
  EXPECT_EQ(Message(*failed), "Error: unable to find MVInstance. details: " + going + " since " + since +
                                  ", past the restore's wait of 4s");
}

// With the entity store a restore waits for the cache to show its MVBackup
// (two of the kind's poll intervals), saying since when; a restart goes on
// with that wait from the start its status holds, and the restore ends
// "Failed" within the bound of that start. The start used to live in the
// process alone, so an operator restarted more often than the bound never
// ended the restore.
TEST_F(MVRestoreControllerTest, AnUnseenBackupsWaitGoesOnAcrossARestart) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const Store entities{.backups = BackupStore::kEntityStore, .backup_poll = std::chrono::seconds(1)};
  Start(std::chrono::milliseconds(200), "", entities);
  Create(kMVRestores, Restore("r-none", "MySQL", Ref("nope", "b-none"), "db3", MySQLResource()));
  const std::string waiting = "MVBackup {nope b-none} is not found yet, waiting since ";
  auto waits = AwaitRestore("r-none", [&](const json& o) { return Message(o).starts_with(waiting); });
  ASSERT_TRUE(waits) << MustGet(kMVRestores, kWorkloads, "r-none").dump();
  const std::string since = Message(*waits).substr(waiting.size());

  // Restarts more often than the bound of 2 s.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cluster_.env.StopManager());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Start(std::chrono::milliseconds(200), "", entities);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json now = MustGet(kMVRestores, kWorkloads, "r-none");
    if (Phase(now) == "Failed") break;
    EXPECT_EQ(Message(now), waiting + since) << "the wait started again";
  }
  EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, "r-none")), "Failed") << "not ended within the restarts";
  auto failed = AwaitRestore("r-none", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(failed) << MustGet(kMVRestores, kWorkloads, "r-none").dump();
  EXPECT_EQ(Message(*failed), "Error: unable to find MVBackup. details: unable to find MVBackup by id: {nope b-none}");
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "db3"));
}

// The entity store hands a restore's new instance to the restore's owner
// after its create; when that hand-over is cut short, the instance is the
// operator's by the platform's record. The next pass creates it again, and
// the entity store takes up its own try of that create and hands it over:
// the restore goes on with it (it used to end "Failed", "instance ... is
// already created by others", the instance the operator's for good). An
// instance the operator's user owns that is not this restore's try (made
// for another restore) is met as another's and refused.
TEST_F(MVRestoreControllerTest, TheOperatorsOwnTryOfTheInstanceIsTakenUp) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  json b = Backup(kWorkloads, "b1", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
  const json backup = Create(kMVBackups, b);
  SetStatus(kMVBackups, kWorkloads, "b1", {{"phase", "Succeeded"}});
  Start(std::chrono::milliseconds(200), "operator");
  // Both restores wait for their engine backup meanwhile.
  std::map<std::string, json> restores;
  for (const char* name : {"r-own", "r-other"}) {
    json r = Restore(name, "MySQL", Ref("", "b1"), std::string("to-") + (name + 2), MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    restores[name] = Create(kMVRestores, r);
    ASSERT_TRUE(AwaitRestore(name, [](const json& o) {
      return Message(o) == "Source backup is not found, it may not be synchronized from location yet";
    }));
  }
  // What an earlier try left: the paused instance, still the operator's.
  const json own = LeftTry("to-own", restores["r-own"]["metadata"]["uid"], "operator", "b1");
  const json other = LeftTry("to-other", "another-restore", "operator", "b1");
  for (const auto& [name, r] : restores) ASSERT_TRUE(AwaitCached<pellix::v1alpha1::MVInstance>(kWorkloads, "to-" + name.substr(2)));
  EngineBackup("b1", "MySQL", ControlledBy(backup));

  auto handed = Await(kInstances, kWorkloads, "to-own", [](const json* o) {
    return o != nullptr && Annotation(*o, "tzl-mv-meta/entity-owner-id") == "alice";
  });
  ASSERT_TRUE(handed) << MustGet(kMVRestores, kWorkloads, "r-own").dump();
  EXPECT_EQ((*handed)["metadata"]["uid"], own["metadata"]["uid"]);
  // Counted once the take-up's write has returned, a moment after the store shows it.
  EXPECT_TRUE(testing::proc::Eventually([&] { return creates_->taken_up.load() == 1; }))
      << creates_->taken_up.load() << " take-ups";
  const std::string own_uid = restores["r-own"]["metadata"]["uid"];
  EXPECT_EQ(tries_->Recorded("to-own", own_uid), own["metadata"]["uid"]) << "handed over unrecorded";
  EXPECT_EQ(tries_->Recorded("to-other", restores["r-other"]["metadata"]["uid"]), "");
  InstanceCondition("to-own", "ReconcileSucceeded");
  ASSERT_TRUE(Await(kMySQLRestores, kWorkloads, "r-own", [](const json* o) { return o != nullptr; }))
      << MustGet(kMVRestores, kWorkloads, "r-own").dump();
  EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, "r-own")), "");

  auto refused = AwaitRestore("r-other", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(refused) << MustGet(kMVRestores, kWorkloads, "r-other").dump();
  EXPECT_EQ(Message(*refused), "Error: unable to create MVIntance. details: instance " +
                                   other["metadata"]["uid"].get<std::string>() + " is already created by others");
  EXPECT_EQ(Annotation(MustGet(kInstances, kWorkloads, "to-other"), "tzl-mv-meta/entity-owner-id"), "operator");

  // Deleted before the engine made its MySQL: the recorded try, still
  // paused and empty, goes with it, and so does the record.
  ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, "r-own"));
  EXPECT_TRUE(Await(kInstances, kWorkloads, "to-own", [](const json* o) { return o == nullptr; })) << "the try was left";
  ASSERT_TRUE(Await(kMVRestores, kWorkloads, "r-own", [](const json* o) { return o == nullptr; }));
  EXPECT_EQ(tries_->Recorded("to-own", own_uid), "") << "the record outlived its restore";
}

// A restore that ends "Failed" (its backup not found), or is deleted while
// it waits, deletes the instance try it made that never reached its owner:
// the operator's by the platform's record, made for this restore. It used
// to stay, the operator's and paused, for good. An instance handed over to
// the restore's owner stays when the restore fails (its engine may still
// make the resource), or holds an engine resource; one that holds nothing,
// still paused with no engine resource, goes with its deleted restore (and
// another restore's try stays, above). That is the try the operator
// recorded as it handed it over: an instance of alice's that only carries
// the restore's id and the paused mark, as her content may, stays; it used
// to go on those annotations alone. The record ends with the restore.
TEST_F(MVRestoreControllerTest, ARestoresOwnTryGoesWithItsFailureOrDeletion) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  json b = Backup(kWorkloads, "b-wait", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
  Create(kMVBackups, b);  // no engine backup: its restores wait
  Start(std::chrono::milliseconds(200), "operator");
  struct Case {
    std::string restore, backup, owner;  // the owner its instance has
    bool deleted;                        // the restore is deleted (else it fails)
    bool made;                           // the engine made the instance's MySQL
    bool stays;
    bool recorded = true;  // alice's: the operator recorded it as it handed it over
  };
  const std::vector<Case> cases = {
      {"r-fails", "b-gone", "operator", false, false, false},
      {"r-deleted", "b-wait", "operator", true, false, false},
      {"r-handed", "b-wait", "alice", true, false, false},
      {"r-handed-made", "b-wait", "alice", true, true, true},
      {"r-handed-fails", "b-gone", "alice", false, false, true},
      {"r-lookalike", "b-wait", "alice", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restore);
    const std::string target = "to" + c.restore.substr(1);
    json r = Restore(c.restore, "MySQL", Ref("", c.backup), target, MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    const json restore = Create(kMVRestores, r);
    const std::string uid = restore["metadata"]["uid"];
    if (c.owner == "alice") {
      AlicesTry(target, uid, c.backup, c.recorded);
    } else {
      LeftTry(target, uid, c.owner, c.backup);
    }
    if (c.made) EngineMadeMySQL(target);
    if (c.deleted) {
      ASSERT_TRUE(AwaitRestore(c.restore, [](const json& o) {
        return Message(o) == "Source backup is not found, it may not be synchronized from location yet";
      }));
      ASSERT_TRUE(AwaitCached<pellix::v1alpha1::MVInstance>(kWorkloads, target));
      ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, c.restore));
      ASSERT_TRUE(Await(kMVRestores, kWorkloads, c.restore, [](const json* o) { return o == nullptr; }));
    } else {
      auto failed = AwaitRestore(c.restore, [](const json& o) { return Phase(o) == "Failed"; });
      ASSERT_TRUE(failed) << MustGet(kMVRestores, kWorkloads, c.restore).dump();
      EXPECT_EQ(Message(*failed),
                "Error: unable to find MVBackup. details: unable to find MVBackup by id: { " + c.backup + "}");
    }
    if (c.stays) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(cluster_.store().Get(kInstances, kWorkloads, target)) << "the owner's instance was deleted";
    } else {
      EXPECT_TRUE(Await(kInstances, kWorkloads, target, [](const json* o) { return o == nullptr; }))
          << "the try was left";
    }
    if (c.deleted) EXPECT_EQ(tries_->Recorded(target, uid), "") << "the record outlived its restore";
  }
}

// A restore removed outright (no deletion mark that its finalizer holds,
// as when its tenant deletes the entity on the platform while the operator
// is down) runs no pass any more: its try, made by the operator and never
// handed over, is deleted once the platform, read live, confirms the
// restore gone. It used to stay, the operator's and paused, for good. A try
// handed over to the restore's owner that holds nothing (still paused, no
// engine resource) goes too, as recorded when it was handed over, and its
// record ends; one that holds its MySQL stays, and so do an instance of
// alice's that only carries the restore's id and the paused mark, and the
// try of a restore that the cache has not seen yet but the platform has.
TEST_F(MVRestoreControllerTest, TheTryOfARestoreRemovedOutrightGoes) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  json b = Backup(kWorkloads, "b-wait", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
  Create(kMVBackups, b);  // no engine backup: its restores wait
  const Store platform{.live_reads = true};
  Start(std::chrono::milliseconds(200), "operator", platform);
  auto restore = [&](const std::string& name) {
    json r = Restore(name, "MySQL", Ref("", "b-wait"), "to" + name.substr(1), MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    return Create(kMVRestores, r);
  };
  struct Case {
    std::string restore, owner;  // the owner its try has
    bool recorded;               // alice's: recorded as handed over
  };
  const std::vector<Case> cases = {
      {"r-gone", "operator", false}, {"r-handed", "alice", true}, {"r-lookalike", "alice", false}};
  std::map<std::string, std::string> uids;
  for (const Case& c : cases) {
    uids[c.restore] = restore(c.restore)["metadata"]["uid"];
    ASSERT_TRUE(AwaitRestore(c.restore, [](const json& o) {
      return Message(o) == "Source backup is not found, it may not be synchronized from location yet";
    }));
    const std::string target = "to" + c.restore.substr(1);
    if (c.owner == "alice") {
      AlicesTry(target, uids[c.restore], "b-wait", c.recorded);
    } else {
      LeftTry(target, uids[c.restore], c.owner, "b-wait");
    }
  }
  ASSERT_TRUE(cluster_.env.StopManager());
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(RemoveOutright(c.restore));
  Start(std::chrono::milliseconds(200), "operator", platform);
  EXPECT_TRUE(Await(kInstances, kWorkloads, "to-gone", [](const json* o) { return o == nullptr; })) << "the try was left";
  EXPECT_GE(Lookups(uids["r-gone"]), 1);
  EXPECT_TRUE(Await(kInstances, kWorkloads, "to-handed", [](const json* o) { return o == nullptr; }))
      << "the handed-over try that holds nothing was left";
  EXPECT_TRUE(testing::proc::Eventually([&] { return tries_->Recorded("to-handed", uids["r-handed"]).empty(); }))
      << "the record outlived its restore";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(cluster_.store().Get(kInstances, kWorkloads, "to-lookalike")) << "alice's own instance was deleted";

  // Handed over, holding what the engine made for it: it stays.
  ASSERT_TRUE(cluster_.env.StopManager());
  const std::string made = restore("r-made")["metadata"]["uid"];
  AlicesTry("to-made", made, "b-wait", true);
  EngineMadeMySQL("to-made");
  ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, "r-made"));
  ASSERT_FALSE(cluster_.store().Get(kMVRestores, kWorkloads, "r-made")) << "not removed outright";
  Start(std::chrono::milliseconds(200), "operator", platform);
  ASSERT_TRUE(testing::proc::Eventually([&] { return Lookups(made) >= 1; })) << "no live read";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Annotation(MustGet(kInstances, kWorkloads, "to-made"), "tzl-mv-meta/entity-owner-id"), "alice");

  // Last: held back, the restores' events hold every later one back too.
  cluster_.env.DelayWatchEvents(kMVRestores, std::chrono::seconds(2));
  const std::string fresh = restore("r-fresh")["metadata"]["uid"];
  LeftTry("to-fresh", fresh, "operator", "b-wait");
  ASSERT_TRUE(testing::proc::Eventually([&] { return Lookups(fresh) >= 1; })) << "no live read";
  EXPECT_TRUE(cluster_.store().Get(kInstances, kWorkloads, "to-fresh")) << "dropped on the cache's word alone";
}

// A restore of the operator's own user leaves its instance the operator's
// too, with nothing to hand over: once the restore is gone, only what the
// instance holds tells its finished instance from a try. The one that holds
// the MySQL the engine made (its pause lifted) stays, whether its restore
// is deleted or removed while no operator ran; one still paused with no
// MySQL, its restore deleted mid-way, goes. The finished one used to go
// with its restore, its MySQL after it.
TEST_F(MVRestoreControllerTest, TheOperatorsOwnRestoreLeavesTheInstanceItFinished) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const Store platform{.live_reads = true};
  BackupAndStart("operator", platform);
  struct Case {
    std::string restore;
    bool finished;  // the engine made the MySQL, adopted, and the restore Succeeded
    bool removed;   // removed outright while no operator ran (else deleted)
    bool stays;
  };
  const std::vector<Case> cases = {
      {"r-done", true, false, true},
      {"r-done-down", true, true, true},
      {"r-midway", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restore);
    const std::string target = "to" + c.restore.substr(1);
    json r = Restore(c.restore, "MySQL", Ref("", "b1"), target, MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "operator";
    const std::string uid = Create(kMVRestores, r)["metadata"]["uid"];
    ASSERT_TRUE(Await(kInstances, kWorkloads, target, [](const json* o) { return o != nullptr; }));
    if (c.finished) {
      InstanceCondition(target, "ReconcileSucceeded");
      ASSERT_TRUE(Await(kMySQLRestores, kWorkloads, c.restore, [](const json* o) { return o != nullptr; }));
      EngineMadeMySQL(target);
      SetStatus(kMySQLRestores, kWorkloads, c.restore, {{"phase", "Succeeded"}, {"message", "restored"}});
      ASSERT_TRUE(AwaitRestore(c.restore, [](const json& o) { return Phase(o) == "Succeeded"; }));
      ASSERT_TRUE(Await(kInstances, kWorkloads, target,
                        [](const json* o) { return o != nullptr && !Has(*o, "tzl-mv-meta/resource-paused"); }));
    } else {
      ASSERT_TRUE(AwaitCached<pellix::v1alpha1::MVInstance>(kWorkloads, target));
    }
    if (c.removed) {
      ASSERT_TRUE(cluster_.env.StopManager());
      ASSERT_NO_FATAL_FAILURE(RemoveOutright(c.restore));
      Start(std::chrono::milliseconds(200), "operator", platform);
    } else {
      ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, c.restore));
      ASSERT_TRUE(AwaitGone(kMVRestores, kWorkloads, c.restore));
    }
    if (c.stays) {
      ASSERT_TRUE(testing::proc::Eventually([&] { return Lookups(uid) >= 1; })) << "no live read";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(cluster_.store().Get(kInstances, kWorkloads, target)) << "the restored instance was deleted";
      EXPECT_TRUE(cluster_.store().Get(kMySQLs, kWorkloads, target)) << "its MySQL was deleted";
    } else {
      EXPECT_TRUE(AwaitGone(kInstances, kWorkloads, target)) << "the try was left";
    }
  }
}

// The platform refuses the hand-over of a restore's instance try for now:
// the restore waits, its message saying for what and since when, and past
// its bound it ends "Failed" with the reason, its try (still the
// operator's) deleted, the error line written once. The refusal used to
// pass through as a bare wait: the status stayed empty and the restore
// waited for good.
TEST_F(MVRestoreControllerTest, ARefusedHandOverOfItsInstanceIsAWaitOfTheRestore) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  kRestoreWaitBound.SetForTest(std::chrono::seconds(3));
  AlicesBackupAndStart();
  creates_->refused_hand_overs = 1000;
  json r = Restore("r-refused", "MySQL", Ref("", "b1"), "to-refused", MySQLResource());
  r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
  Create(kMVRestores, r);

  const std::string waiting =
      "instance to-refused is not yet created and handed to the restore's owner (failed to create MVInstance: "
      "failed to update entity: [503] the owner of entity to-refused cannot be changed now)";
  auto waits = AwaitRestore("r-refused", [&](const json& o) { return Message(o).starts_with(waiting + ", waiting since "); });
  ASSERT_TRUE(waits) << MustGet(kMVRestores, kWorkloads, "r-refused").dump();
  EXPECT_EQ(Phase(*waits), "");
  EXPECT_EQ(Annotation(MustGet(kInstances, kWorkloads, "to-refused"), "tzl-mv-meta/entity-owner-id"), "operator");
  const std::string since = Message(*waits).substr(waiting.size() + std::string(", waiting since ").size());

  auto failed = AwaitRestore("r-refused", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(failed) << MustGet(kMVRestores, kWorkloads, "r-refused").dump();
  EXPECT_EQ(Message(*failed), "Error: unable to create MVIntance. details: " + waiting + " since " + since +
                                  ", past the restore's wait of 3s");
  EXPECT_TRUE(AwaitGone(kInstances, kWorkloads, "to-refused")) << "the try was left";
  EXPECT_EQ(log_.Count("The hand-over of the restore's instance is overdue"), 1u);
}

// A name held by an entity the cache does not show (the platform answers
// the create AlreadyExists) is one of the restore's waits: its message says
// for what and since when; it ends when the name is free (the instance is
// made then), or past its bound with the restore "Failed" and one error
// line. The create's AlreadyExists used to count as success: the restore
// tried again and again with an empty status, for good.
TEST_F(MVRestoreControllerTest, ANameHeldByAnEntityTheCacheDoesNotShowIsAWaitOfTheRestore) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  kRestoreWaitBound.SetForTest(std::chrono::seconds(3));
  AlicesBackupAndStart();
  creates_->HoldUnseen("to-held");
  creates_->HoldUnseen("to-freed");
  for (const std::string name : {"r-held", "r-freed"}) {
    json r = Restore(name, "MySQL", Ref("", "b1"), "to" + name.substr(1), MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVRestores, r);
  }
  const std::string waiting = "instance to-held already exists and is not shown yet";
  auto waits = AwaitRestore("r-held", [&](const json& o) { return Message(o).starts_with(waiting + ", waiting since "); });
  ASSERT_TRUE(waits) << MustGet(kMVRestores, kWorkloads, "r-held").dump();
  EXPECT_EQ(Phase(*waits), "");
  const std::string since = Message(*waits).substr(waiting.size() + std::string(", waiting since ").size());
  ASSERT_TRUE(AwaitRestore("r-freed", [](const json& o) { return Message(o).starts_with("instance to-freed"); }));
  creates_->HoldUnseen("to-freed", false);
  EXPECT_TRUE(Await(kInstances, kWorkloads, "to-freed", [](const json* o) { return o != nullptr; })) << "freed, made";

  auto failed = AwaitRestore("r-held", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(failed) << MustGet(kMVRestores, kWorkloads, "r-held").dump();
  EXPECT_EQ(Message(*failed), "Error: unable to create MVIntance. details: " + waiting + " since " + since +
                                  ", past the restore's wait of 3s");
  EXPECT_NE(Phase(MustGet(kMVRestores, kWorkloads, "r-freed")), "Failed");
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "to-held"));
  EXPECT_EQ(log_.Count("The instance that holds the restore's name is not shown past the bound"), 1u);
}

// A restore's deletion whose finalizer removal meets the restore gone
// already (the same removal landed first) is done: no error line. It used
// to end in "Reconciler error: failed to remove finalizer: ... not found".
TEST_F(MVRestoreControllerTest, AFinalizerRemovalThatMeetsTheRestoreGoneIsDone) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Start(std::chrono::milliseconds(200), "operator");
  creates_->removals_twice = true;
  json r = Restore("r-twice", "MySQL", Ref("", "b-none"), "to-twice", MySQLResource());
  r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
  Create(kMVRestores, r);
  ASSERT_TRUE(Await(kMVRestores, kWorkloads, "r-twice", [](const json* o) {
    return o != nullptr && o->contains("metadata") && (*o)["metadata"].contains("finalizers");
  }));
  ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, "r-twice"));
  ASSERT_TRUE(AwaitGone(kMVRestores, kWorkloads, "r-twice"));
  ASSERT_TRUE(log_.WaitCount("Removing finalizer", 1, "workloads/r-twice"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log_.Count("Reconciler error"), 0u);
}

// A restore deleted while its instance's create is under way gets no
// instance: the try is made the operator's, and handed to the restore's
// owner only once the restore, read live, still lives. Held in its create,
// the try used to be handed over the moment the create returned, the
// restore gone by then: a paused instance of its owner's, holding the name,
// for good. Read live, a deletion the pass's cache does not show yet is
// seen too: the try goes, never handed over.
TEST_F(MVRestoreControllerTest, ARestoreDeletedWhileItsInstanceIsMadeLeavesNoInstance) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const Store platform{.live_reads = true};
  BackupAndStart("alice", platform);
  auto restore = [&](const std::string& name) {
    json r = Restore(name, "MySQL", Ref("", "b1"), "to" + name.substr(1), MySQLResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    return Create(kMVRestores, r);
  };

  struct Case {
    std::string restore;
    bool cache_behind;  // the pass after the create does not see the deletion yet
  };
  for (const Case& c : {Case{"r-gone", false}, Case{"r-late", true}}) {
    SCOPED_TRACE(c.restore);
    const std::string target = "to" + c.restore.substr(1);
    creates_->HoldNextCreate();
    const std::string uid = restore(c.restore)["metadata"]["uid"];
    ASSERT_TRUE(testing::proc::Eventually([&] { return creates_->Holding(); })) << "no create came";
    if (c.cache_behind) cluster_.env.DelayWatchEvents(kMVRestores, std::chrono::seconds(2));
    ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, c.restore));
    creates_->Release();
    EXPECT_TRUE(AwaitGone(kInstances, kWorkloads, target)) << "the try was left";
    EXPECT_TRUE(AwaitGone(kMVRestores, kWorkloads, c.restore));
    EXPECT_EQ(creates_->handed_over.load(), 0) << "handed over to a restore being deleted";
    if (c.cache_behind) {
      EXPECT_GE(Lookups(uid), 1);
    }
    // One try, the held one: none is made again for a restore read gone.
    EXPECT_EQ(log_.Count("Creating MVInstance", "workloads/" + c.restore), 1u);
  }
}

// A restore reads only the engine backup its MVBackup stands for: the one it
// controls, or one whose adoption by it is under way (the schedule the
// engine backup's label names adopts into this MVBackup, and the backup is
// no older than that schedule's engine schedule). The MVBackup's
// name and status.metaName only say where to look: an engine backup of
// either name that is anyone else's (synced from storage, another MVBackup's
// of the same owner, another owner's) is refused, nothing is made for it and
// the engine backup is left as it was.
TEST_F(MVRestoreControllerTest, OnlyTheBackupsOwnEngineBackupIsRestored) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  const char* const scheduled_from = "with.sql.morvik.zorvane.com/scheduled-from";
  // Another tenant's backup and another backup of the same owner, each with
  // the engine backup it controls.
  json bobs = Backup(kWorkloads, "bobs-b1", "MySQL", Ref("", "db1"), Ref("", "loc1"));
  bobs["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "bob";
  const json bob = Create(kMVBackups, bobs);
  EngineBackup("bobs-b1", "MySQL", ControlledBy(bob));
  const json sibling = Create(kMVBackups, Backup(kWorkloads, "mine-b2", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  EngineBackup("mine-b2", "MySQL", ControlledBy(sibling));
  // The schedule of db1 whose engine backups are adopted into MVBackups of
  // db1, MySQL and the owner "".
  const json schedule = Create(GroupVersionResource{"pellix.zorvane.com", "v1alpha1", "mvbackupschedules"},
                               {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                {"kind", "MVBackupSchedule"},
                                {"metadata", {{"name", "nightly"}, {"namespace", kWorkloads}}},
                                {"spec",
                                 {{"solutionType", "MySQL"},
                                  {"instanceRef", Ref("", "db1")},
                                  {"backupLocationRef", Ref("", "loc1")},
                                  {"schedule", "0 3 * * *"}}}});
  const json untouched = {MustGet(kMySQLBackups, kWorkloads, "bobs-b1"), MustGet(kMySQLBackups, kWorkloads, "mine-b2")};

  enum class Own { kNone, kUncontrolled, kControlled, kPending, kBobs };
  struct Case {
    std::string backup, type, owner;
    Own own;                     // the engine backup of the MVBackup's name
    std::string schedule_label;  // on that engine backup
    std::string meta_name;       // status.metaName
    bool meta_controlled;        // an engine backup of the meta name it controls, else none made here
    std::string refused;         // the engine backup named by the refusal; "": taken up
    bool earlier = false;        // made before the schedule's engine schedule (an earlier namesake's)
  };
  const std::vector<Case> cases = {
      {"synced", "MySQL", "", Own::kUncontrolled, "", "", false, "MySQLBackup/workloads/synced"},
      {"others", "MySQL", "", Own::kBobs, "", "", false, "MySQLBackup/workloads/others"},
      {"forged", "MySQL", "", Own::kNone, "", "bobs-b1", false, "MySQLBackup/workloads/bobs-b1"},
      {"forged-sibling", "MySQL", "", Own::kNone, "", "mine-b2", false, "MySQLBackup/workloads/mine-b2"},
      {"forged-beside", "MySQL", "", Own::kUncontrolled, "", "bobs-b1", false, "MySQLBackup/workloads/bobs-b1"},
      // Named by a pending adoption, but no schedule adopts into it.
      {"namesake", "MySQL", "bob", Own::kPending, "nightly", "", false, "MySQLBackup/workloads/namesake"},
      {"unscheduled", "MySQL", "", Own::kPending, "", "", false, "MySQLBackup/workloads/unscheduled"},
      {"adopting", "MySQL", "", Own::kPending, "nightly", "", false, ""},
      // Its adoption cut short under an earlier schedule of the name.
      {"left-over", "MySQL", "", Own::kPending, "nightly", "", false, "MySQLBackup/workloads/left-over", true},
      {"by-meta-name", "Postgres", "", Own::kNone, "", "sync-20260301-100000f-0a1b2c3d", true, ""},
      {"own-beside-meta", "Postgres", "", Own::kControlled, "", "sync-20260301-100000f-0b1b2c3d", false, ""},
  };
  auto make = [&](const Case& c) {
    json spec = Backup(kWorkloads, c.backup, c.type, Ref("", "db1"), Ref("", "loc1"));
    if (!c.owner.empty()) spec["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = c.owner;
    const json b = Create(kMVBackups, spec);
    SetStatus(kMVBackups, kWorkloads, c.backup, {{"phase", "Failed"}, {"metaName", c.meta_name}});
    switch (c.own) {
      case Own::kNone:
        break;
      case Own::kUncontrolled:
        EngineBackup(c.backup, c.type);
        break;
      case Own::kControlled:
        EngineBackup(c.backup, c.type, ControlledBy(b));
        break;
      case Own::kPending:
        EngineBackup(c.backup, c.type, ControlledBy(b, false),
                     c.schedule_label.empty() ? json::object() : json{{scheduled_from, c.schedule_label}});
        break;
      case Own::kBobs:
        EngineBackup(c.backup, c.type, ControlledBy(bob));
        break;
    }
    if (c.meta_controlled) EngineBackup(c.meta_name, c.type, ControlledBy(b));
    // A same-named engine backup synced from storage, nobody's.
    if (!c.meta_controlled && !c.meta_name.empty() && c.type == "Postgres") EngineBackup(c.meta_name, c.type);
  };
  for (const Case& c : cases) {
    if (c.earlier) make(c);
  }
  // The schedule's engine schedule, as the schedule controller applies it.
  WaitForTheNextSecond();
  Create(GroupVersionResource{"with.sql.morvik.zorvane.com", "v1", "mysqlbackupschedules"},
         {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
          {"kind", "MySQLBackupSchedule"},
          {"metadata",
           {{"name", "nightly"},
            {"namespace", kWorkloads},
            {"annotations",
             {{"tzl-mv-meta/owner-references",
               json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                             {"kind", "MVBackupSchedule"},
                             {"name", "nightly"},
                             {"uid", schedule["metadata"]["uid"]},
                             {"controller", true}}})
                   .dump()}}}}},
          {"spec", {{"schedule", "0 3 * * *"}}}});
  for (const Case& c : cases) {
    if (!c.earlier) make(c);
  }
  Start();
  for (const Case& c : cases) {
    json restore = Restore("r-" + c.backup, c.type, Ref("", c.backup), "to-" + c.backup,
                           c.type == "MySQL" ? MySQLResource() : PostgresResource());
    if (!c.owner.empty()) restore["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = c.owner;
    Create(kMVRestores, restore);
  }
  for (const Case& c : cases) {
    const std::string name = "r-" + c.backup;
    if (c.refused.empty()) {
      EXPECT_TRUE(Await(kInstances, kWorkloads, "to-" + c.backup, [](const json* o) { return o != nullptr; })) << name;
      EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, name)), "") << name;
      continue;
    }
    const std::string message = "Error: unable to find MVBackup. details: backup resource " + c.refused +
                                " is not controlled by MVBackup workloads/" + c.backup;
    auto shown = AwaitRestore(name, [&](const json& o) { return Phase(o) == "Failed"; });
    ASSERT_TRUE(shown) << name << ": " << MustGet(kMVRestores, kWorkloads, name).dump();
    EXPECT_EQ(Message(*shown), message) << name;
    EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "to-" + c.backup)) << name;
  }
  EXPECT_EQ(json({MustGet(kMySQLBackups, kWorkloads, "bobs-b1"), MustGet(kMySQLBackups, kWorkloads, "mine-b2")}),
            untouched);

  // The adopted one is what the engine's restore reads, once its instance is
  // ready; so is the own engine backup beside an unowned meta-name one.
  InstanceCondition("to-adopting", "ReconcileSucceeded");
  auto cr = Await(kMySQLRestores, kWorkloads, "r-adopting", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(cr) << cr.error().Message();
  EXPECT_EQ((*cr)["spec"]["backup"]["name"], "adopting");
  for (const auto& [backup, source] : {std::pair{"by-meta-name", "sync-20260301-100000f-0a1b2c3d"},
                                       std::pair{"own-beside-meta", "own-beside-meta"}}) {
    InstanceCondition(std::string("to-") + backup, "Ready");
    auto pg = Await(kPostgresRestores, kWorkloads, std::string("r-") + backup, [](const json* o) { return o != nullptr; });
    ASSERT_TRUE(pg) << backup << ": " << pg.error().Message();
    EXPECT_EQ((*pg)["spec"]["sourceBackup"]["name"], source) << backup;
  }
}

// A backup the engine synced from a location's storage is no MVBackup's:
// reached through the MVBackup's status.metaName, it is restored when the
// engine location it names is controlled (by the owner record only the
// operator writes) by a backup location of the restore's owner, and refused
// otherwise: another owner's location, an engine location without that
// record or not there, and one whose record names another owner's location
// while the owner has a location of the same name elsewhere.
TEST_F(MVRestoreControllerTest, ASyncedBackupIsRestoredFromALocationOfTheOwner) {
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  std::map<std::string, json> locations;
  for (const auto& [ns, name, owner] : {std::tuple{kWorkloads, "loc-alice", "alice"},
                                        std::tuple{kWorkloads, "loc-bob", "bob"},
                                        std::tuple{kWorkloads, "loc-namesake", "bob"},
                                        std::tuple{"tenant", "loc-namesake", "alice"}}) {
    locations[std::string(ns) + "/" + name] = Create(kBackupLocations, OwnedLocation(ns, name, owner));
  }
  EngineLocation("loc-alice", &locations["workloads/loc-alice"]);
  EngineLocation("loc-bob", &locations["workloads/loc-bob"]);
  EngineLocation("loc-namesake", &locations["workloads/loc-namesake"]);
  EngineLocation("loc-none", nullptr);

  struct Case {
    std::string name, location;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"own", "loc-alice", true},   {"others", "loc-bob", false},      {"namesake", "loc-namesake", false},
      {"unrecorded", "loc-none", false}, {"missing", "loc-gone", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    json b = Backup(kWorkloads, "b-" + c.name, "Postgres", Ref("", "pg1"), Ref("", "loc-alice"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVBackups, b);
    const std::string synced = "sync-20260301-100000f-0a1b2c" + std::to_string(10 + n++);
    SetStatus(kMVBackups, kWorkloads, "b-" + c.name, {{"phase", "Succeeded"}, {"metaName", synced}});
    SyncedBackup(synced, c.location);
  }
  Start();
  for (const Case& c : cases) {
    json restore = Restore("r-" + c.name, "Postgres", Ref("", "b-" + c.name), "to-" + c.name, PostgresResource());
    restore["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVRestores, restore);
  }
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string synced = "sync-20260301-100000f-0a1b2c" + std::to_string(10 + n++);
    if (c.restored) {
      ASSERT_TRUE(Await(kInstances, kWorkloads, "to-" + c.name, [](const json* o) { return o != nullptr; }));
      InstanceCondition("to-" + c.name, "Ready");
      auto cr = Await(kPostgresRestores, kWorkloads, "r-" + c.name, [](const json* o) { return o != nullptr; });
      ASSERT_TRUE(cr) << cr.error().Message();
      EXPECT_EQ((*cr)["spec"]["sourceBackup"]["name"], synced);
      EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, "r-" + c.name)), "");
      continue;
    }
    auto refused = AwaitRestore("r-" + c.name, [](const json& o) { return Phase(o) == "Failed"; });
    ASSERT_TRUE(refused) << MustGet(kMVRestores, kWorkloads, "r-" + c.name).dump();
    EXPECT_EQ(Message(*refused), "Error: unable to find MVBackup. details: backup resource PostgresBackup/workloads/" +
                                     synced + " is synchronised from a backup location not your own");
    EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "to-" + c.name));
  }
}

// The engine syncs into the cluster what the storage of an engine location
// holds; a synced backup is a location's only when that engine location,
// the one whose record names the restore owner's location now, was there
// when it came. Bob's location "shared" synced a backup, then went with its
// engine location; alice's location of the name made the engine location
// anew. The backup synced before came from bob's storage and is refused to
// alice; one synced since is restored.
TEST_F(MVRestoreControllerTest, ASyncedBackupOlderThanItsEngineLocationIsRefused) {
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  const json bobs = Create(kBackupLocations, OwnedLocation(kWorkloads, "shared", "bob"));
  EngineLocation("shared", &bobs);
  SyncedBackup("sync-20260301-100000f-0a1b2c01", "shared");
  ASSERT_TRUE(cluster_.store().Delete(kBackupLocations, kWorkloads, "shared"));
  ASSERT_TRUE(cluster_.store().Delete(kPostgresBackupLocations, kWorkloads, "shared"));
  WaitForTheNextSecond();
  const json alices = Create(kBackupLocations, OwnedLocation(kWorkloads, "shared", "alice"));
  EngineLocation("shared", &alices);
  SyncedBackup("sync-20260302-100000f-0a1b2c02", "shared");
  for (const auto& [name, synced] : {std::pair{"old", "sync-20260301-100000f-0a1b2c01"},
                                     std::pair{"new", "sync-20260302-100000f-0a1b2c02"}}) {
    json b = Backup(kWorkloads, std::string("b-") + name, "Postgres", Ref("", "pg1"), Ref("", "shared"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVBackups, b);
    SetStatus(kMVBackups, kWorkloads, std::string("b-") + name, {{"phase", "Succeeded"}, {"metaName", synced}});
    json r = Restore(std::string("r-") + name, "Postgres", Ref("", std::string("b-") + name),
                     std::string("to-") + name, PostgresResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVRestores, r);
  }
  Start();
  auto refused = AwaitRestore("r-old", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(refused) << MustGet(kMVRestores, kWorkloads, "r-old").dump();
  EXPECT_EQ(Message(*refused), "Error: unable to find MVBackup. details: backup resource PostgresBackup/workloads/"
                               "sync-20260301-100000f-0a1b2c01 is synchronised from a backup location not your own");
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "to-old"));
  ASSERT_TRUE(Await(kInstances, kWorkloads, "to-new", [](const json* o) { return o != nullptr; }));
  InstanceCondition("to-new", "Ready");
  auto cr = Await(kPostgresRestores, kWorkloads, "r-new", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(cr) << MustGet(kMVRestores, kWorkloads, "r-new").dump();
  EXPECT_EQ((*cr)["spec"]["sourceBackup"]["name"], "sync-20260302-100000f-0a1b2c02");
}

// Alice's location synced two backups, stamped as they came (one from her
// location, one whose stamp names bob's); then she deleted her location and
// made it anew, its engine location with it, younger than both. The one
// stamped for her is still hers and restored; the other is refused, though
// her location now holds the engine location.
TEST_F(MVRestoreControllerTest, ASyncedBackupIsJudgedByTheLocationItWasStampedWith) {
  Installed("tzl-mv-postgres", "Postgres", "1.10.1");
  const json first = Create(kBackupLocations, OwnedLocation(kWorkloads, "shared", "alice"));
  EngineLocation("shared", &first);
  const std::vector<std::pair<std::string, std::string>> stamped = {{"sync-20260301-100000f-0a1b2c01", "alice"},
                                                                    {"sync-20260301-100000f-0a1b2c02", "bob"}};
  for (const auto& [name, owner] : stamped) {
    SyncedBackup(name, "shared");
    ASSERT_TRUE(cluster_.store().Mutate(kPostgresBackups, kWorkloads, name, [&](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["annotations"]["tzl-mv-meta/synced-from"] =
          json{{"location", first["metadata"]["uid"]}, {"owner", owner}}.dump();
      return o;
    }));
  }
  ASSERT_TRUE(cluster_.store().Delete(kBackupLocations, kWorkloads, "shared"));
  ASSERT_TRUE(cluster_.store().Delete(kPostgresBackupLocations, kWorkloads, "shared"));
  WaitForTheNextSecond();
  const json again = Create(kBackupLocations, OwnedLocation(kWorkloads, "shared", "alice"));
  EngineLocation("shared", &again);
  int n = 0;
  for (const auto& [synced, owner] : stamped) {
    const std::string name = "s" + std::to_string(++n);
    json b = Backup(kWorkloads, "b-" + name, "Postgres", Ref("", "pg1"), Ref("", "shared"));
    b["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVBackups, b);
    SetStatus(kMVBackups, kWorkloads, "b-" + name, {{"phase", "Succeeded"}, {"metaName", synced}});
    json r = Restore("r-" + name, "Postgres", Ref("", "b-" + name), "to-" + name, PostgresResource());
    r["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = "alice";
    Create(kMVRestores, r);
  }
  Start();
  ASSERT_TRUE(Await(kInstances, kWorkloads, "to-s1", [](const json* o) { return o != nullptr; }));
  InstanceCondition("to-s1", "Ready");
  auto cr = Await(kPostgresRestores, kWorkloads, "r-s1", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(cr) << MustGet(kMVRestores, kWorkloads, "r-s1").dump();
  EXPECT_EQ((*cr)["spec"]["sourceBackup"]["name"], stamped[0].first);
  auto refused = AwaitRestore("r-s2", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(refused) << MustGet(kMVRestores, kWorkloads, "r-s2").dump();
  EXPECT_EQ(Message(*refused), "Error: unable to find MVBackup. details: backup resource PostgresBackup/workloads/" +
                                   stamped[1].first + " is synchronised from a backup location not your own");
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "to-s2"));
}

// An engine backup whose owner record reached the API server but not yet
// the cache (the schedule controller has just adopted it) is read live
// before the restore is refused as not controlled by its MVBackup.
TEST_F(MVRestoreControllerTest, OwnerRecordNotCachedYetIsReadLive) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  Start();
  const json backup = Create(kMVBackups, Backup(kWorkloads, "b1", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  EngineBackup("b1", "MySQL");
  // The cache holds the engine backup without its record, and keeps it so.
  const bool cached = testing::proc::Eventually([&] {
    kube::Unstructured engine(meta::GroupVersionKind{"with.sql.morvik.zorvane.com", "v1", "MySQLBackup"});
    return mgr_->GetClient().Get(Context::Background(), {kWorkloads, "b1"}, engine).has_value();
  });
  ASSERT_TRUE(cached);
  cluster_.env.DelayWatchEvents(kMySQLBackups, std::chrono::minutes(10));
  auto adopted = cluster_.store().Mutate(kMySQLBackups, kWorkloads, "b1", [&](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["annotations"] = ControlledBy(backup);
    return o;
  });
  ASSERT_TRUE(adopted) << adopted.error().Message();

  Create(kMVRestores, Restore("r1", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "db2", MySQLResource()));
  auto made = Await(kInstances, kWorkloads, "db2", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(made) << made.error().Message() << "\n" << MustGet(kMVRestores, kWorkloads, "r1").dump();
  EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, "r1")), "");
}

// A restore posted together with its backup may come before the cache has
// the backup: it is not refused for that. Where MVBackups are stored in the
// API server a live read finds it; with the entity store, where only the
// cache holds them, the restore waits for the cache (two poll intervals
// since the first miss) and takes the backup up once it is there. A backup
// that does not exist is still refused with the same text, after the wait.
class UnseenBackupTest : public MVRestoreControllerTest, public ::testing::WithParamInterface<BackupStore> {};

TEST_P(UnseenBackupTest, IsLookedForBeforeTheRestoreIsRefused) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  StartManager([&](runtime::Manager& mgr) {
    std::vector<std::unique_ptr<runtime::Reconciler>> out;
    auto r = NewMVRestoreReconciler(mgr.GetClient(), maravels::Default(), mgr.GetScheme(), std::chrono::nanoseconds(0),
                                    kWorkloads, kSystemNamespace, GetParam(), std::chrono::milliseconds(500));
    EXPECT_TRUE(r->SetupWithManager(mgr));
    out.push_back(std::move(r));
    return out;
  });
  // The cache lists MVBackups from now on and sees new ones late.
  ASSERT_TRUE(AwaitUncached<pellix::v1alpha1::MVBackup>(kWorkloads, "b1"));
  cluster_.env.DelayWatchEvents(kMVBackups, std::chrono::milliseconds(800));
  const json backup = SucceededBackup("b1", "MySQL");
  Create(kMVRestores, Restore("r1", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "db2", MySQLResource()));
  Create(kMVRestores, Restore("r-none", "MySQL", Ref("nope", "b-none"), "db3", MySQLResource()));

  auto made = Await(kInstances, kWorkloads, "db2", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(made) << made.error().Message() << "\n" << MustGet(kMVRestores, kWorkloads, "r1").dump();
  EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, "r1")), "");
  EXPECT_EQ(Annotation(*made, "tzl-mv-meta/restored-from-backup-id"), backup["metadata"]["uid"]);

  auto refused = AwaitRestore("r-none", [](const json& o) { return Phase(o) == "Failed"; });
  ASSERT_TRUE(refused) << MustGet(kMVRestores, kWorkloads, "r-none").dump();
  EXPECT_EQ(Message(*refused), "Error: unable to find MVBackup. details: unable to find MVBackup by id: {nope b-none}");
  EXPECT_EQ(log_.Count("MVBackup not in the cache yet, waiting for it", "workloads/r-none") > 0,
            GetParam() == BackupStore::kEntityStore);
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "db3"));
}
INSTANTIATE_TEST_SUITE_P(Stores, UnseenBackupTest,
                         ::testing::Values(BackupStore::kAPIServer, BackupStore::kEntityStore),
                         [](const auto& info) {
                           return info.param == BackupStore::kAPIServer ? "APIServer" : "EntityStore";
                         });

// Fails the first `times` calls of one kind of request ("List MVBackupList",
// "Create MVInstance", ...) as an API server that is briefly unavailable
// would, then forwards every call.
class FlakyClient final : public runtimetest::ForwardingClient {
 public:
  FlakyClient(runtime::Client& inner, std::string call, int times)
      : Forwarding(inner), call_(std::move(call)), left_(times) {}
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    if (Fails("Get", obj)) return Err(Unavailable());
    return Forwarding::Get(ctx, key, obj, opts);
  }
  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    if (Fails("List", list)) return Err(Unavailable());
    return Forwarding::List(ctx, list, opts);
  }
  Result<void> Create(const Context& ctx, kube::Object& obj, const runtime::CreateOptions& opts) override {
    if (Fails("Create", obj)) return Err(Unavailable());
    return Forwarding::Create(ctx, obj, opts);
  }
  int Left() const { return left_.load(); }

 private:
  static Error Unavailable() {
    return StatusError({.code = 503, .reason = std::string(kReasonServiceUnavailable), .message = "try again later"});
  }
  bool Fails(const char* op, const kube::RuntimeObject& obj) {
    auto gvk = inner().GroupVersionKindFor(obj);
    if (!gvk || std::string(op) + " " + gvk->kind != call_) return false;
    int left = left_.load();
    while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
  const std::string call_;
  std::atomic<int> left_;
};

// A step that lists or reads (the backup, the engine backup, the restore
// resource, the instance) or a create refused for a passing reason fails
// the pass, which is retried; the restore never ends "Failed" for it and goes
// on to make its instance once the failure has passed.
class TransientFailureTest : public MVRestoreControllerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    MVRestoreControllerTest::TearDown();
    flaky_.reset();  // after the manager that calls it
  }
  std::unique_ptr<FlakyClient> flaky_;
};

TEST_P(TransientFailureTest, IsRetriedNotFinal) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  StartManager([&](runtime::Manager& mgr) {
    std::vector<std::unique_ptr<runtime::Reconciler>> out;
    flaky_ = std::make_unique<FlakyClient>(mgr.GetClient(), GetParam(), 3);
    auto r = NewMVRestoreReconciler(*flaky_, maravels::Default(), mgr.GetScheme(), std::chrono::nanoseconds(0),
                                    kWorkloads, kSystemNamespace);
    EXPECT_TRUE(r->SetupWithManager(mgr));
    out.push_back(std::move(r));
    return out;
  });
  Create(kMVRestores, Restore("r1", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "db2", MySQLResource()));
  auto made = Await(kInstances, kWorkloads, "db2", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(made) << made.error().Message() << "\n" << MustGet(kMVRestores, kWorkloads, "r1").dump();
  EXPECT_EQ(flaky_->Left(), 0);
  EXPECT_EQ(Phase(MustGet(kMVRestores, kWorkloads, "r1")), "");
}
INSTANTIATE_TEST_SUITE_P(Steps, TransientFailureTest,
                         ::testing::Values("List MVBackupList", "List MySQLBackupList", "Get MySQLRestore",
                                           "List MVInstanceList", "Create MVInstance"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

// An engine backup not listed yet keeps the phase and says why.
TEST_F(MVRestoreControllerTest, UnlistedEngineBackupWaits) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = Create(kMVBackups, Backup(kWorkloads, "b1", "MySQL", Ref("", "db1"), Ref("", "loc1")));
  Start();
  Create(kMVRestores, Restore("r1", "MySQL", Ref(backup["metadata"]["uid"], "b1"), "db2", MySQLResource()));
  auto waiting = AwaitRestore("r1", [](const json& o) { return !Message(o).empty(); });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(Message(*waiting), "Source backup is not found, it may not be synchronized from location yet");
  EXPECT_EQ(Phase(*waiting), "");
  EXPECT_FALSE(cluster_.store().Get(kInstances, kWorkloads, "db2"));
}

// Deleting a restore deletes its restore resource and keeps the instance.
TEST_F(MVRestoreControllerTest, DeletionKeepsTheInstance) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  Start();
  ASSERT_NO_FATAL_FAILURE(AppliedMySQLRestore(backup));
  ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, "r1"));
  auto gone = AwaitGone(kMVRestores, kWorkloads, "r1");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(cluster_.store().Get(kMySQLRestores, kWorkloads, "r1"));
  EXPECT_TRUE(cluster_.store().Get(kInstances, kWorkloads, "db2"));
}

// The engine restore may outlive its deletion a while (its operator's
// finalizer): the deleted restore waits for it without an error line.
TEST_F(MVRestoreControllerTest, ADeletionWaitsForTheEngineRestoreWithoutAnErrorLine) {
  Installed("tzl-mv-mysql", "MySQL", "1.10.1");
  const json backup = SucceededBackup("b1", "MySQL");
  Start();
  ASSERT_NO_FATAL_FAILURE(AppliedMySQLRestore(backup));
  auto held = cluster_.store().Mutate(kMySQLRestores, kWorkloads, "r1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["finalizers"] = json::array({"engine.example/cleanup"});
    return o;
  });
  ASSERT_TRUE(held) << held.error().Message();

  ASSERT_TRUE(cluster_.store().Delete(kMVRestores, kWorkloads, "r1"));
  const std::string waiting = "resource MySQLRestore/" + std::string(kWorkloads) +
                              "/r1 still exists when deleting, retry next time";
  ASSERT_TRUE(cluster_.env.log().AwaitWhere(
      [&](const logcapture::LogLine& l) {
        return l.message == "Reconcile not done yet, retrying" && l.Text("reason") == waiting;
      },
      2, kBound));
  auto released = cluster_.store().Mutate(kMySQLRestores, kWorkloads, "r1", [](const json* cur) -> Result<json> {
    json o = *cur;
    o["metadata"]["finalizers"] = json::array();
    return o;
  });
  ASSERT_TRUE(released) << released.error().Message();
  auto gone = AwaitGone(kMVRestores, kWorkloads, "r1");
  ASSERT_TRUE(gone) << gone.error().Message();
  for (const logcapture::LogLine& line : log_.Lines()) {
    EXPECT_LT(line.level, log::kErrorLevel) << line.String();
  }
}

// The debug "Requested MVRestore" line leaves out kubectl's last-applied
// copy of the restore and the payload of a Secret of its template.
class VerboseRestoreTest : public MVRestoreControllerTest {
 protected:
  void SetUp() override {
    cluster_.min_log_level = log::kDebugLevel;
    MVRestoreControllerTest::SetUp();
  }
};

TEST_F(VerboseRestoreTest, RequestedLineHoldsNoSecret) {
  Start();
  json restore = Restore("r1", "MySQL", Ref("", "b1"), "db2", MySQLResource());
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "creds"}}},
                 {"stringData", {{"password", "s3cret"}}}};
  restore["spec"]["instanceTemplate"]["spec"]["additionalResources"] = json::array({secret});
  restore["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = restore.dump();
  Create(kMVRestores, restore);
  ASSERT_TRUE(log_.WaitCount("Requested MVRestore", 1, std::string(kWorkloads) + "/r1"));
  for (const logcapture::LogLine& line : log_.Lines()) {
    EXPECT_EQ(line.String().find("s3cret"), std::string::npos) << line.String();
  }
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
