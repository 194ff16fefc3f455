#include "controllers/bxrcontrollers/mvarchivedcluster_controller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "controllers/bxrcontrollers/test_support.h"
#include "com/time.h"
#include "controllertest/env.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/bxr/postgres/postgres.h"
#include "maravels/maravels.h"
#include "proc/process.h"

namespace mv::controllers::bxrcontrollers {
namespace {

using testsupport::Scheme;
using testsupport::Condition;

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
using apiserver::GroupVersionResource;
using namespace std::chrono_literals;

// The resources and namespaces the tests share.
using namespace testsupport;
constexpr const char* kDatabases = "databases.bexarhubs.zorvane.com/v1alpha1";
constexpr const char* kExpires = "2031-05-01T10:00:00Z";

struct ArchiveTypeCase {
  const char* type;
  const char* kind;
  const GroupVersionResource* gvr;
  const char* spec_field;
};

const ArchiveTypeCase kArchiveTypes[] = {
    {"BXR MySQL", "ArchivedMySQLCluster", &engines::kArchivedMySQLClusters, "mysqlClusterSpec"},
    {"BXR Postgres", "ArchivedPostgresCluster", &engines::kArchivedPostgresClusters, "postgresClusterSpec"},
};

engines::ObjectTest ArchiveHas(std::string status, std::string reason) {
  return [=](const json* o) {
    const json* c = o ? Condition(*o, "MVReconcileSucceeded") : nullptr;
    return c && c->value("status", "") == status && c->value("reason", "") == reason;
  };
}

// A record waiting for its archive, the message starting with `prefix`.
engines::ObjectTest WaitingSince(std::string prefix) {
  return [prefix = std::move(prefix)](const json* o) {
    return ArchiveHas("False", "WaitingForArchive")(o) &&
           (*Condition(*o, "MVReconcileSucceeded")).value("message", "").starts_with(prefix);
  };
}

json ControllerRef(const json& owner) {
  return json::array({{{"apiVersion", owner["apiVersion"]},
                       {"kind", owner["kind"]},
                       {"name", owner["metadata"]["name"]},
                       {"uid", owner["metadata"]["uid"]},
                       {"controller", true}}})
      .dump();
}

// The BXR keeps its archives as the test writes them: no clusters are run.
class MVArchivedClusterControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start({.scheme = &Scheme(), .crd_dir = MV_CRD_DIR, .namespaces = {kNs}}));
    engines::EnginesOptions opts;
    opts.serve_platform_kinds = false;
    opts.serve_bxr_kinds = true;
    opts.run_bxr_clusters = false;
    engines_ = std::make_unique<engines::Engines>(env_.store(), opts);
    ASSERT_TRUE(engines_->Start(ctx_));
    StartController();
  }
  // A manager, its drivers and the controller, all new: an operator's start.
  void StartController() {
    ASSERT_TRUE(env_.NewManager());
    runtime::Client& client = env_.manager().GetClient();
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::bxr::mysql::New(client)));
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::bxr::postgres::New(client)));
    reconciler_ = NewMVArchivedClusterReconciler(client, maravels::Default());
    ASSERT_TRUE(reconciler_->SetupWithManager(env_.manager()));
    env_.RunManager();
  }
  // The operator stops, `meanwhile` happens, and it starts again.
  void Restart(const std::function<void()>& meanwhile) {
    ASSERT_TRUE(env_.StopManager());
    reconciler_.reset();
    while (!guards_.empty()) guards_.pop_back();
    meanwhile();
    StartController();
  }
  void TearDown() override {
    EXPECT_TRUE(env_.StopManager());
    // The controller's log explains a failed wait.
    if (HasFailure()) env_.log().Dump(std::cerr);
    engines_->Stop();
    env_.Stop();
  }

  // The stored MVArchivedCluster: as an instance's deletion makes it, marked
  // with the instance, or as a tenant posts one of their own.
  json CreateArchive(const std::string& name, const std::string& type, const std::string& expires = kExpires,
                     bool made_by_deletion = true) {
    json md = {{"name", name}, {"namespace", kNs}};
    if (made_by_deletion) md["annotations"] = {{"tzl-mv-meta/mvinstance-id", "instance-" + name}};
    auto r = env_.store().Create(kArchives, kNs,
                                 {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                  {"kind", "MVArchivedCluster"},
                                  {"metadata", md},
                                  {"spec", {{"solutionType", type}, {"expiresAt", expires}}}});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(json());
  }
  // The BXR's archive of `name`, controlled by `owner` (unless null), with
  // its recorded spec and status.
  void CreateBXRArchive(const ArchiveTypeCase& t, const std::string& name, const json& owner, json spec, json status) {
    json md = {{"name", name}, {"namespace", kNs}};
    if (!owner.is_null()) md["annotations"] = {{"tzl-mv-meta/owner-references", ControllerRef(owner)}};
    auto created = env_.store().Create(*t.gvr, kNs, {{"apiVersion", kDatabases}, {"kind", t.kind}, {"metadata", md}, {"spec", spec}});
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    auto r = engines::WriteStatus(env_.store(), *t.gvr, kNs, name, engines::Text(*created, {"metadata", "uid"}), "bxr",
                                  [&](json& s) { s = status; });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void CreateConfig(const std::string& name, const json& owner) {
    auto r = env_.store().Create(kDatabaseConfigs, kNs,
                                 {{"apiVersion", kDatabases},
                                  {"kind", "DatabaseConfig"},
                                  {"metadata",
                                   {{"name", name},
                                    {"namespace", kNs},
                                    {"annotations", {{"tzl-mv-meta/owner-references", ControllerRef(owner)}}}}},
                                  {"spec", {{"params", {{"max_connections", "200"}}}}}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static json Status(const ArchiveTypeCase& t, json spec) {
    return {{t.spec_field, std::move(spec)},
            {"backupId", "b-1"},
            {"databaseName", "shop"},
            {"upgradeStatus",
             {{"currentVersion", "15.2"},
              {"history", json::array({{{"fromVersion", "15.1"}, {"toVersion", "15.2"}, {"status", "Succeeded"}}})}}},
            {"conditions", json::array({{{"type", "Ready"},
                                         {"status", "True"},
                                         {"reason", "Archived"},
                                         {"message", ""},
                                         {"lastTransitionTime", "2030-01-01T00:00:00Z"}}})}};
  }
  Result<json> Await(const GroupVersionResource& gvr, const std::string& name, const engines::ObjectTest& test) {
    return env_.Await(gvr, kNs, name, test, 30s);
  }

  Context ctx_ = Context::Background();
  controllertest::Env env_;
  std::unique_ptr<engines::Engines> engines_;
  std::vector<maravels::core::Registry::ReplaceGuard> guards_;
  std::unique_ptr<MVArchivedClusterReconciler> reconciler_;
};

class ArchiveTypedTest : public MVArchivedClusterControllerTest, public ::testing::WithParamInterface<ArchiveTypeCase> {};

// The expiry goes to the BXR, the BXR's state comes back into the status;
// the same instant written in another zone is left as the BXR wrote it.
TEST_P(ArchiveTypedTest, PushesTheExpiryAndCopiesTheArchivesState) {
  const ArchiveTypeCase& t = GetParam();
  const json archive = CreateArchive("db", t.type);
  CreateConfig("tuning", archive);
  CreateBXRArchive(t, "db", archive, {{"expiresAt", "2030-12-31T00:00:00Z"}},
                   Status(t, {{"storageSpace", "10Gi"}, {"databaseConfig", {{"name", "tuning"}}}}));

  auto got = Await(kArchives, "db", [](const json* o) {
    return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
  });
  ASSERT_TRUE(got) << got.error().Message();
  const json& s = (*got)["status"];
  EXPECT_EQ(json::parse(s["clusterSpec"].dump())["storageSpace"], "10Gi");
  EXPECT_EQ(s["databaseConfig"]["params"]["max_connections"], "200");
  EXPECT_EQ(s["databaseName"], "shop");
  EXPECT_EQ(s["upgradeStatus"]["currentVersion"], "15.2");
  EXPECT_EQ(s["upgradeStatus"]["history"][0]["toVersion"], "15.2");
  ASSERT_NE(Condition(*got, "Ready"), nullptr);
  EXPECT_EQ((*Condition(*got, "Ready"))["reason"], "Archived");
  EXPECT_EQ((*got)["metadata"]["finalizers"], json::array({"finalizers.mvarchivedclusters.pellix.zorvane.com/deletion"}));
  auto bxr = Await(*t.gvr, "db", [](const json* o) { return o && engines::Text(*o, {"spec", "expiresAt"}) == kExpires; });
  ASSERT_TRUE(bxr) << bxr.error().Message();

  // The same instant in another zone, with a new backup to see the pass.
  auto r = env_.store().Mutate(*t.gvr, kNs, "db", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["spec"]["expiresAt"] = "2031-05-01T12:00:00+02:00";
    return next;
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto written = engines::WriteStatus(env_.store(), *t.gvr, kNs, "db", engines::Text(*bxr, {"metadata", "uid"}), "bxr",
                                      [](json& st) { st["backupId"] = "b-2"; });
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_TRUE(Await(kArchives, "db", [](const json* o) { return o && engines::Text(*o, {"status", "backupID"}) == "b-2"; }));
  auto after = env_.store().Get(*t.gvr, kNs, "db");
  ASSERT_TRUE(after);
  EXPECT_EQ(engines::Text(*after, {"spec", "expiresAt"}), "2031-05-01T12:00:00+02:00");
}

// A record in step is not written again: its kind has no status endpoint, so
// every write of it counts as a new generation, and a condition carrying that
// generation would differ on each pass and bring the next one for ever.
TEST_P(ArchiveTypedTest, ARecordInStepIsNotWrittenAgain) {
  const ArchiveTypeCase& t = GetParam();
  const json archive = CreateArchive("db", t.type);
  CreateBXRArchive(t, "db", archive, {{"expiresAt", kExpires}}, Status(t, {{"storageSpace", "10Gi"}}));
  auto got = Await(kArchives, "db", [](const json* o) {
    return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
  });
  ASSERT_TRUE(got) << got.error().Message();

  // A change of the BXR's archive that the record does not copy: one more pass.
  const int passes = env_.log().Count("Finished reconciling");
  auto touched = env_.store().Mutate(*t.gvr, kNs, "db", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["annotations"]["test/touch"] = "1";
    return next;
  });
  ASSERT_TRUE(touched) << touched.error().Message();
  ASSERT_TRUE(env_.log().Await("Finished reconciling", passes + 1));
  auto now = env_.store().Get(kArchives, kNs, "db");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["metadata"]["generation"], (*got)["metadata"]["generation"]);
  EXPECT_EQ((*now)["metadata"]["resourceVersion"], (*got)["metadata"]["resourceVersion"]);
}

// A record without an expiry (the tenant may clear it) has none to push:
// the BXR's stays, and the record stays in step.
TEST_P(ArchiveTypedTest, ARecordWithoutExpiryLeavesTheBXRsAlone) {
  const ArchiveTypeCase& t = GetParam();
  auto created = env_.store().Create(kArchives, kNs,
                                     {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                      {"kind", "MVArchivedCluster"},
                                      {"metadata", {{"name", "db"}, {"namespace", kNs}}},
                                      {"spec", {{"solutionType", t.type}, {"expiresAt", nullptr}}}});
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  CreateBXRArchive(t, "db", *created, {{"expiresAt", "2030-12-31T00:00:00Z"}}, Status(t, {{"storageSpace", "10Gi"}}));
  auto got = Await(kArchives, "db", [](const json* o) {
    return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
  });
  ASSERT_TRUE(got) << got.error().Message();
  auto bxr = env_.store().Get(*t.gvr, kNs, "db");
  ASSERT_TRUE(bxr);
  EXPECT_EQ(engines::Text(*bxr, {"spec", "expiresAt"}), "2030-12-31T00:00:00Z");
}

// The record of an archive that the cache has not seen yet (made a moment
// after the BXR archived the cluster) is not taken for expired.
TEST_P(ArchiveTypedTest, ARecordWhoseArchiveTheCacheHasNotSeenIsKept) {
  const ArchiveTypeCase& t = GetParam();
  // The cache holds the archives (once the controller's sources have synced,
  // a read is answered by a listed store), and lags from now on.
  ASSERT_TRUE(env_.log().Await("Starting workers"));
  kube::Unstructured probe(meta::GroupVersionKind{"databases.bexarhubs.zorvane.com", "v1alpha1", t.kind});
  EXPECT_TRUE(IsNotFound(env_.manager().GetClient().Get(ctx_, {kNs, "probe"}, probe).error()));
  env_.DelayWatchEvents(*t.gvr, std::chrono::minutes(10));
  CreateBXRArchive(t, "db", json(), {{"expiresAt", kExpires}}, Status(t, {{"storageSpace", "10Gi"}}));
  const json archive = CreateArchive("db", t.type);
  auto owned = env_.store().Mutate(*t.gvr, kNs, "db", [&](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["annotations"] = {{"tzl-mv-meta/owner-references", ControllerRef(archive)}};
    return next;
  });
  ASSERT_TRUE(owned) << owned.error().Message();
  auto got = Await(kArchives, "db", [](const json* o) {
    return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
  });
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_EQ(env_.log().Count("the archived cluster is expired."), 0);
}

// The deletion of an instance creates the record, then names it the
// archive's controller: the record's pass may meet the archive before that,
// or a cache that has not seen it yet. Neither is another owner, nor is an
// archive whose spec the BXR records later a fault: no error line, the
// condition never False but for the wait for the hand-over, the record in
// step once the archive is its own.
TEST_P(ArchiveTypedTest, AHandOverOnItsWayIsNoOwnerConflict) {
  const ArchiveTypeCase& t = GetParam();
  auto went_false = std::make_shared<std::atomic<bool>>(false);
  env_.store().AddAdmissionHook([went_false](const apiserver::AdmissionRequest& req) -> std::optional<KubeStatus> {
    if (req.resource == "mvarchivedclusters" && req.object != nullptr) {
      const json* c = Condition(*req.object, "MVReconcileSucceeded");
      if (c != nullptr && c->value("status", "") == "False" && c->value("reason", "") != "WaitingForArchive") {
        went_false->store(true);
      }
    }
    return std::nullopt;
  });
  struct Case {
    const char* name;
    bool cached_unowned;  // the cache holds the archive as the BXR made it, and lags
    bool recorded_late;   // the archive's status comes once the record is in step
  };
  // The lagging cache last: the archive's events it holds back would hold
  // back every later one too, as a watch delivers in order.
  const std::vector<Case> cases = {
      {"on-its-way", false, false}, {"recorded-late", false, true}, {"lagging-cache", true, false}};
  ASSERT_TRUE(env_.log().Await("Starting workers"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json status = Status(t, {{"storageSpace", "10Gi"}});
    CreateBXRArchive(t, c.name, json(), {{"expiresAt", kExpires}}, c.recorded_late ? json::object() : status);
    if (c.cached_unowned) {
      ASSERT_TRUE(::mv::testing::proc::Eventually([&] {
        kube::Unstructured seen(meta::GroupVersionKind{"databases.bexarhubs.zorvane.com", "v1alpha1", t.kind});
        return env_.manager().GetClient().Get(ctx_, {kNs, c.name}, seen).has_value();
      }));
      env_.DelayWatchEvents(*t.gvr, std::chrono::minutes(10));
    }
    const json archive = CreateArchive(c.name, t.type);
    // The hand-over reaches the archive only once the record's passes have
    // met it without a controller.
    if (!c.cached_unowned) {
      ASSERT_TRUE(env_.log().AwaitWhere([&](const logcapture::LogLine& l) {
        return l.message == "Reconcile not done yet, retrying" && l.Text("request") == std::string(kNs) + "/" + c.name;
      }));
    }
    auto owned = env_.store().Mutate(*t.gvr, kNs, c.name, [&](const json* cur) -> Result<json> {
      json next = *cur;
      next["metadata"]["annotations"] = {{"tzl-mv-meta/owner-references", ControllerRef(archive)}};
      return next;
    });
    ASSERT_TRUE(owned) << owned.error().Message();
    if (c.recorded_late) {
      ASSERT_TRUE(Await(kArchives, c.name, ArchiveHas("True", "UpToDate")));
      auto r = engines::WriteStatus(env_.store(), *t.gvr, kNs, c.name, engines::Text(*owned, {"metadata", "uid"}), "bxr",
                                    [&](json& st) { st = status; });
      ASSERT_TRUE(r) << r.error().Message();
    }
    auto got = Await(kArchives, c.name, [](const json* o) {
      return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
    });
    EXPECT_TRUE(got) << got.error().Message();
    env_.DelayWatchEvents(*t.gvr, {});
  }
  EXPECT_FALSE(went_false->load()) << "the record's condition went False";
  EXPECT_EQ(env_.log().CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0);
}

// A record whose archive is never handed over to it waits, saying since
// when in its condition; once the wait has lasted past its bound it is
// logged as an error, once, while the passes go on. The hand-over, when it
// comes, ends the wait.
TEST_F(MVArchivedClusterControllerTest, AHandOverThatDoesNotComeIsLoggedOncePastItsBound) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  const ShortArchiveWaitBound bound(1s);
  CreateBXRArchive(pg, "db", json(), {{"expiresAt", kExpires}}, Status(pg, {{"storageSpace", "10Gi"}}));
  const Time before = Time::Now();
  const json archive = CreateArchive("db", pg.type);
  const std::string request = std::string(kNs) + "/db";
  const std::string prefix = "waiting for archived cluster " + request + " to be handed over since ";
  auto waiting = Await(kArchives, "db", WaitingSince(prefix));
  ASSERT_TRUE(waiting) << waiting.error().Message();
  const std::string message = (*Condition(*waiting, "MVReconcileSucceeded"))["message"];
  auto since = ParseRFC3339(message.substr(prefix.size()));
  ASSERT_TRUE(since) << message;
  EXPECT_GE(*since, before);

  auto lines = [&](const std::string& msg) {
    return env_.log().CountWhere(
        [&](const logcapture::LogLine& l) { return l.message == msg && l.Text("request") == request; });
  };
  const char* const overdue = "The archived cluster's hand-over is overdue";
  ASSERT_TRUE(env_.log().AwaitWhere(
      [&](const logcapture::LogLine& l) { return l.message == overdue && l.Text("request") == request; }, 1, 30s));
  const int retries = lines("Reconcile not done yet, retrying");
  ASSERT_TRUE(env_.log().AwaitWhere(
      [&](const logcapture::LogLine& l) {
        return l.message == "Reconcile not done yet, retrying" && l.Text("request") == request;
      },
      retries + 2, 30s));
  EXPECT_EQ(lines(overdue), 1);
  for (const logcapture::LogLine& line : env_.log().Lines()) {
    if (line.message == overdue) EXPECT_FALSE(line.stack_trace) << line.String();
  }
  auto still = env_.store().Get(kArchives, kNs, "db");
  ASSERT_TRUE(still);
  EXPECT_EQ((*Condition(*still, "MVReconcileSucceeded"))["message"], message);

  auto owned = env_.store().Mutate(*pg.gvr, kNs, "db", [&](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["annotations"] = {{"tzl-mv-meta/owner-references", ControllerRef(archive)}};
    return next;
  });
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_TRUE(Await(kArchives, "db", ArchiveHas("True", "UpToDate")));
}

INSTANTIATE_TEST_SUITE_P(Types, ArchiveTypedTest, ::testing::ValuesIn(kArchiveTypes),
                         [](const auto& info) { return std::string(info.param.kind); });

// Once the BXR's archive is gone the record goes too, and with it the
// DatabaseConfig the archive used: also when the archived spec had no
// storage space and so was not kept in the status.
TEST_F(MVArchivedClusterControllerTest, AnExpiredArchiveGoesWithItsDatabaseConfig) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  struct Case {
    const char* name;
    json spec;
    bool spec_kept;
  };
  const std::vector<Case> cases = {
      {"sized", {{"storageSpace", "10Gi"}, {"databaseConfig", {{"name", "sized-config"}}}}, true},
      {"unsized", {{"databaseConfig", {{"name", "unsized-config"}}}}, false},
  };
  for (const Case& c : cases) {
    const json archive = CreateArchive(c.name, pg.type);
    CreateConfig(std::string(c.name) + "-config", archive);
    CreateBXRArchive(pg, c.name, archive, {{"expiresAt", kExpires}}, Status(pg, c.spec));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto synced = Await(kArchives, c.name, [](const json* o) {
      return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
    });
    ASSERT_TRUE(synced) << synced.error().Message();
    EXPECT_EQ(synced->at("status").contains("clusterSpec"), c.spec_kept);
    ASSERT_TRUE(env_.store().Delete(*pg.gvr, kNs, c.name));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Await(kArchives, c.name, [](const json* o) { return o == nullptr; }));
    EXPECT_FALSE(env_.store().Get(kDatabaseConfigs, kNs, std::string(c.name) + "-config"));
  }
}

// The BXR let the archives go while no operator ran: each is held for its
// record, so the start still finds it naming the record its controller, and
// deletes the record and its DatabaseConfig, then lets the archive go; also
// the archive of a record named otherwise (its instance's name was
// another's). A second user's look-alike, marked with an instance's id
// (content) but with no archive held for it, stays, waiting for one.
TEST_F(MVArchivedClusterControllerTest, AnArchiveThatExpiredWhileNoOperatorRanTakesItsRecordAtTheStart) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  struct Case {
    const char* record;
    const char* archived;  // the BXR's archive's name
  };
  const std::vector<Case> cases = {{"db", "db"}, {"shop-own", "shop"}};
  for (const Case& c : cases) {
    json md = {{"name", c.record}, {"namespace", kNs}, {"annotations", {{"tzl-mv-meta/mvinstance-id", "instance-1"}}}};
    if (std::string(c.record) != c.archived) md["annotations"]["tzl-mv-meta/archived-cluster-name"] = c.archived;
    auto archive = env_.store().Create(kArchives, kNs,
                                       {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                        {"kind", "MVArchivedCluster"},
                                        {"metadata", md},
                                        {"spec", {{"solutionType", pg.type}, {"expiresAt", kExpires}}}});
    ASSERT_TRUE(archive) << archive.error().Message();
    const std::string config = std::string(c.archived) + "-config";
    CreateConfig(config, *archive);
    CreateBXRArchive(pg, c.archived, *archive, {{"expiresAt", kExpires}},
                     Status(pg, {{"storageSpace", "10Gi"}, {"databaseConfig", {{"name", config}}}}));
  }
  CreateArchive("bobs", pg.type);
  const std::string bobs = std::string(kNs) + "/bobs";
  for (const Case& c : cases) {
    ASSERT_TRUE(Await(kArchives, c.record, [](const json* o) {
      return ArchiveHas("True", "UpToDate")(o) && engines::Text(*o, {"status", "backupID"}) == "b-1";
    }));
  }
  ASSERT_TRUE(Await(kArchives, "bobs", ArchiveHas("False", "WaitingForArchive")));

  auto of_bobs = [&](const logcapture::LogLine& l) {
    return l.message == "Finished reconciling" && l.Text("request") == bobs;
  };
  const int passes = env_.log().CountWhere(of_bobs);
  Restart([&] {
    for (const Case& c : cases) ASSERT_TRUE(env_.store().Delete(*pg.gvr, kNs, c.archived));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_TRUE(Await(kArchives, c.record, [](const json* o) { return o == nullptr; }));
    EXPECT_TRUE(Await(*pg.gvr, c.archived, [](const json* o) { return o == nullptr; }));
    EXPECT_TRUE(Await(kDatabaseConfigs, std::string(c.archived) + "-config", [](const json* o) { return o == nullptr; }));
  }
  ASSERT_TRUE(env_.log().AwaitWhere(of_bobs, passes + 1, 30s));
  auto still = env_.store().Get(kArchives, kNs, "bobs");
  ASSERT_TRUE(still) << "the look-alike was taken for expired";
  EXPECT_TRUE(ArchiveHas("False", "WaitingForArchive")(&*still));
}

// An archive held for a record that went without its deletion (its entity
// deleted on the platform while no operator ran), whose name a new record
// has taken since, or whose record its tenant turned to another type (so it
// follows another archive), is let go once the BXR deletes it; the record
// left is not taken for the archive's.
TEST_F(MVArchivedClusterControllerTest, AnArchiveNoRecordHoldsIsLetGo) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  enum class Then { kWent, kReplaced, kRetyped };
  struct Case {
    const char* name;
    Then then;  // what becomes of the record meanwhile
  };
  const std::vector<Case> cases = {{"went", Then::kWent}, {"replaced", Then::kReplaced}, {"retyped", Then::kRetyped}};
  for (const Case& c : cases) {
    const json archive = CreateArchive(c.name, pg.type);
    CreateBXRArchive(pg, c.name, archive, {{"expiresAt", kExpires}}, Status(pg, {{"storageSpace", "10Gi"}}));
  }
  for (const Case& c : cases) ASSERT_TRUE(Await(kArchives, c.name, ArchiveHas("True", "UpToDate")));
  Restart([&] {
    for (const Case& c : cases) {
      auto changed = env_.store().Mutate(kArchives, kNs, c.name, [&](const json* cur) -> Result<json> {
        json next = *cur;
        if (c.then == Then::kRetyped) {
          next["spec"]["solutionType"] = kArchiveTypes[0].type;
        } else {
          next["metadata"].erase("finalizers");
        }
        return next;
      });
      ASSERT_TRUE(changed) << changed.error().Message();
      if (c.then == Then::kRetyped) continue;
      ASSERT_TRUE(env_.store().Delete(kArchives, kNs, c.name));
      if (c.then == Then::kReplaced) CreateArchive(c.name, pg.type, kExpires, /*made_by_deletion=*/false);
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = env_.store().Get(*pg.gvr, kNs, c.name);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["metadata"]["finalizers"], json::array({"finalizers.mvarchivedclusters.pellix.zorvane.com/deletion"}));
    ASSERT_TRUE(env_.store().Delete(*pg.gvr, kNs, c.name));
    EXPECT_TRUE(Await(*pg.gvr, c.name, [](const json* o) { return o == nullptr; }));
    if (c.then != Then::kWent) {
      EXPECT_TRUE(Await(kArchives, c.name,
                        WaitingSince("waiting for archived cluster " + std::string(kNs) + "/" + c.name + " to be created")));
    }
  }
}

// A record goes with its archive only when the archive was held for it as
// its controller's. A tenant's own record of a name that never had an
// archive, also one marked with an instance's id (content, which any tenant
// writes), is not the operator's to delete: it waits for one, saying since
// when, is logged once past the bound, and then stays without being retried.
TEST_F(MVArchivedClusterControllerTest, ARecordNeverSeenFollowingAnArchiveIsNotTakenForExpired) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  const ShortArchiveWaitBound bound(1s);
  struct Case {
    const char* name;
    bool marked;
  };
  const std::vector<Case> cases = {{"marked", true}, {"tenants-own", false}};
  for (const Case& c : cases) CreateArchive(c.name, pg.type, kExpires, c.marked);
  const char* const overdue = "The archived cluster's creation is overdue";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string(kNs) + "/" + c.name;
    const std::string prefix = "waiting for archived cluster " + request + " to be created since ";
    auto waiting = Await(kArchives, c.name, WaitingSince(prefix));
    ASSERT_TRUE(waiting) << waiting.error().Message();
    auto of_request = [&](const char* msg) {
      return [&, msg](const logcapture::LogLine& l) { return l.message == msg && l.Text("request") == request; };
    };
    ASSERT_TRUE(env_.log().AwaitWhere(of_request(overdue), 1, 30s));
    // Two passes more, each brought by an edit: the runtime's line of a
    // retry of the first is written before the second begins.
    for (const char* touch : {"1", "2"}) {
      const int passes = env_.log().CountWhere(of_request("Finished reconciling"));
      auto touched = env_.store().Mutate(kArchives, kNs, c.name, [&](const json* cur) -> Result<json> {
        json next = *cur;
        next["metadata"]["annotations"]["test/touch"] = touch;
        return next;
      });
      ASSERT_TRUE(touched) << touched.error().Message();
      ASSERT_TRUE(env_.log().AwaitWhere(of_request("Finished reconciling"), passes + 1, 30s));
    }
    const std::vector<logcapture::LogLine> lines = env_.log().Lines();
    auto line = std::ranges::find_if(lines, of_request(overdue));
    ASSERT_NE(line, lines.end());
    EXPECT_FALSE(line->stack_trace) << line->String();
    EXPECT_EQ(std::count_if(line, lines.end(), of_request("Reconcile not done yet, retrying")), 0)
        << "the record is retried past the bound";
    EXPECT_EQ(env_.log().CountWhere(of_request(overdue)), 1);
    auto still = env_.store().Get(kArchives, kNs, c.name);
    ASSERT_TRUE(still) << "the record was taken for expired";
    EXPECT_EQ((*Condition(*still, "MVReconcileSucceeded"))["message"],
              (*Condition(*waiting, "MVReconcileSucceeded"))["message"]);
  }
}

// Bob's record of the archive's name, while the owner's record (named
// otherwise) controls that archive: the conflict is in bob's condition and
// one error line without a stack trace, and the record is not retried for
// it. The archive's own events bring bob's record back: unclaimed, then gone,
// the archive is decided again each time, and none of it becomes bob's.
TEST_F(MVArchivedClusterControllerTest, AnotherRecordsArchiveIsOneLineAndNoRetryLoop) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  auto created = env_.store().Create(kArchives, kNs,
                                     {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                      {"kind", "MVArchivedCluster"},
                                      {"metadata",
                                       {{"name", "db-owners"},
                                        {"namespace", kNs},
                                        {"annotations",
                                         {{"tzl-mv-meta/mvinstance-id", "instance-db"},
                                          {"tzl-mv-meta/archived-cluster-name", "db"}}}}},
                                      {"spec", {{"solutionType", pg.type}, {"expiresAt", kExpires}}}});
  ASSERT_TRUE(created) << created.error().Message();
  CreateBXRArchive(pg, "db", *created, {{"expiresAt", kExpires}}, Status(pg, {{"storageSpace", "10Gi"}}));
  ASSERT_TRUE(Await(kArchives, "db-owners", ArchiveHas("True", "UpToDate")));
  CreateArchive("db", pg.type, "2032-01-01T00:00:00Z", /*made_by_deletion=*/false);

  const std::string request = std::string(kNs) + "/db";
  auto of_request = [&](std::function<bool(const logcapture::LogLine&)> also) {
    return [&, also](const logcapture::LogLine& l) { return l.Text("request") == request && also(l); };
  };
  const auto passes = of_request([](const logcapture::LogLine& l) { return l.message == "Finished reconciling"; });
  const auto errors = of_request([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; });
  auto conflict = Await(kArchives, "db", ArchiveHas("False", "ResourceError"));
  ASSERT_TRUE(conflict) << conflict.error().Message();
  EXPECT_EQ((*Condition(*conflict, "MVReconcileSucceeded"))["message"], "resource owner conflict");
  // Once the pass that wrote the condition has finished, its write's own
  // event may bring one pass more; a retry loop would bring one every few
  // hundred milliseconds.
  ASSERT_TRUE(env_.log().AwaitWhere(passes, 1, 30s));
  const int seen = env_.log().CountWhere(passes);
  std::this_thread::sleep_for(3s);
  EXPECT_LE(env_.log().CountWhere(passes), seen + 1) << "the conflict is retried";
  EXPECT_EQ(env_.log().CountWhere(errors), 1);
  for (const logcapture::LogLine& line : env_.log().Lines()) {
    if (errors(line)) {
      EXPECT_FALSE(line.stack_trace) << line.String();
    }
  }

  // The archive loses its controller record: a hand-over to wait for, not
  // bob's archive.
  auto unclaimed = env_.store().Mutate(*pg.gvr, kNs, "db", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["annotations"].erase("tzl-mv-meta/owner-references");
    return next;
  });
  ASSERT_TRUE(unclaimed) << unclaimed.error().Message();
  auto waiting = Await(kArchives, "db", WaitingSince("waiting for archived cluster " + request + " to be handed over"));
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(engines::Text(*waiting, {"status", "backupID"}), "");
  auto archive = env_.store().Get(*pg.gvr, kNs, "db");
  ASSERT_TRUE(archive);
  EXPECT_EQ(engines::Text(*archive, {"spec", "expiresAt"}), kExpires) << "bob's expiry reached the archive";
  // Handed over to the owner's record again, then gone: the owner's record
  // goes with it, bob's waits for one.
  auto reclaimed = env_.store().Mutate(*pg.gvr, kNs, "db", [&](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = ControllerRef(*created);
    return next;
  });
  ASSERT_TRUE(reclaimed) << reclaimed.error().Message();
  ASSERT_TRUE(Await(kArchives, "db-owners", ArchiveHas("True", "UpToDate")));
  ASSERT_TRUE(env_.store().Delete(*pg.gvr, kNs, "db"));
  EXPECT_TRUE(Await(kArchives, "db", WaitingSince("waiting for archived cluster " + request + " to be created")));
  EXPECT_TRUE(Await(kArchives, "db-owners", [](const json* o) { return o == nullptr; }));
}

// What keeps a record from following its archive, in its condition.
TEST_F(MVArchivedClusterControllerTest, ProblemsAreReportedInTheCondition) {
  const ArchiveTypeCase& pg = kArchiveTypes[1];
  struct Case {
    const char* name;
    const char* type;
    bool own;      // the archive names this record as its controller
    json spec;     // of the BXR's archive
    const char* reason;
    const char* message;  // the condition's message starts with it
    bool status_copied;
  };
  const std::vector<Case> cases = {
      {"unknown-type", "BXR Oracle", true, {{"expiresAt", kExpires}}, "SolutionTypeNotSupported",
       "solution type BXR Oracle is not supported", false},
      {"foreign", pg.type, false, {{"expiresAt", kExpires}}, "ResourceError", "resource owner conflict", false},
      {"no-expiry", pg.type, true, json::object(), "ResourceError", "unable to covert expiresAt field, error: ", true},
  };
  json other = CreateArchive("someone-else", "BXR Oracle");
  for (const Case& c : cases) {
    const json archive = CreateArchive(c.name, c.type);
    CreateBXRArchive(pg, c.name, c.own ? archive : other, c.spec, Status(pg, {{"storageSpace", "1Gi"}}));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Await(kArchives, c.name, ArchiveHas("False", c.reason));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*Condition(*got, "MVReconcileSucceeded"))["message"].get<std::string>().rfind(c.message, 0), 0u)
        << (*Condition(*got, "MVReconcileSucceeded"))["message"];
    if (c.status_copied) {
      EXPECT_TRUE(Await(kArchives, c.name, [](const json* o) { return o && engines::Text(*o, {"status", "backupID"}) == "b-1"; }));
    } else {
      EXPECT_EQ(engines::Text(*got, {"status", "backupID"}), "");
    }
  }
  // Deleting a record whose type has no driver still releases its finalizer.
  auto held = env_.store().Mutate(kArchives, kNs, "unknown-type", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"]["finalizers"] = json::array({"finalizers.mvarchivedclusters.pellix.zorvane.com/deletion"});
    return next;
  });
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(env_.store().Delete(kArchives, kNs, "unknown-type"));
  EXPECT_TRUE(Await(kArchives, "unknown-type", [](const json* o) { return o == nullptr; }));
}

}  // namespace
}  // namespace mv::controllers::bxrcontrollers
