#include "controllers/bxrcontrollers/mvinstance_controller.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "com/time.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "controllers/bxrcontrollers/mvarchivedcluster_controller.h"
#include "controllers/bxrcontrollers/stub_driver.h"
#include "controllers/bxrcontrollers/test_support.h"
#include "controllertest/env.h"
#include "engines/catalog.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/bxr/postgres/postgres.h"
#include "maravels/core/registry.h"
#include "notification/users_cache.h"
#include "proc/process.h"
#include "runtimetest/forwarding_client.h"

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
constexpr const char* kOtherNs = "org-b";
constexpr const char* kSystemUser = "urn:pellix:user:00000000-0000-0000-0000-0000000000aa";
constexpr const char* kSystemOrg = "urn:pellix:org:00000000-0000-0000-0000-0000000000bb";

struct TypeCase {
  const char* type;
  const char* kind;
  const GroupVersionResource* gvr;
  const char* version;
  const char* lower;
  const char* available;
  const char* other_kind;  // the twin's kind
  const GroupVersionResource* archive;
  const char* archived_kind;
};

const TypeCase kTypes[] = {
    {"BXR MySQL", "MySQLCluster", &engines::kMySQLClusters, "8.0.36+zorvane.1.0", "8.0.30+zorvane.1.0",
     "MySQLClusterAvailable", "PostgresCluster", &engines::kArchivedMySQLClusters, "ArchivedMySQLCluster"},
    {"BXR Postgres", "PostgresCluster", &engines::kPostgresClusters, "15.2+zorvane.1.0", "14.9+zorvane.1.0",
     "PostgresClusterAvailable", "MySQLCluster", &engines::kArchivedPostgresClusters, "ArchivedPostgresCluster"},
};

// The condition holds `status` and `reason`.
engines::ObjectTest Has(std::string type, std::string status, std::string reason) {
  return [=](const json* o) {
    const json* c = o ? Condition(*o, type) : nullptr;
    return c && c->value("status", "") == status && c->value("reason", "") == reason;
  };
}

// The manager's client, reading one instance as the entity store reads it
// once its tenant has removed the deletion timestamp from its content.
class ContentClient final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Get(const Context& ctx, const runtime::ObjectKey& key, kube::Object& obj,
                   const runtime::GetOptions& opts) override {
    auto r = Forwarding::Get(ctx, key, obj, opts);
    std::lock_guard l(mu_);
    if (r && key.name == lose_deletion_of_ && dynamic_cast<pellix::v1alpha1::MVInstance*>(&obj) != nullptr) {
      obj.GetMetadata().deletion_timestamp.reset();
    }
    return r;
  }
  void LoseDeletionOf(std::string name) {
    std::lock_guard l(mu_);
    lose_deletion_of_ = std::move(name);
  }

 private:
  std::mutex mu_;
  std::string lose_deletion_of_;
};

class MVInstanceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start({.scheme = &Scheme(), .crd_dir = MV_CRD_DIR, .namespaces = {kNs, kOtherNs, kSystemNamespace}}));
    engines::EnginesOptions opts;
    opts.serve_platform_kinds = false;
    opts.serve_bxr_kinds = true;
    opts.delays.bxr_ready = 300ms;
    engines_ = std::make_unique<engines::Engines>(env_.store(), opts);
    ASSERT_TRUE(engines_->Start(ctx_));
    auto mgr = env_.NewManager();
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    runtime::Client& client = env_.manager().GetClient();
    drivers_.Add(maravels::bxr::mysql::New(client));
    // The Postgres driver answers as the real one until a test switches it.
    drivers_.Add(std::make_unique<testsupport::StubDriver>(maravels::bxr::postgres::New(client), switches_));
    notification::SetGlobalUserCacheForTest(std::make_unique<notification::UsersCache>(
        [](const Context&, const std::string&, const std::string&) { return Result<std::vector<tzlclient::User>>{}; },
        kSystemOrg, kSystemUser));
    content_ = std::make_unique<ContentClient>(client);
    reconciler_ = NewMVInstanceReconciler(*content_, drivers_, env_.manager().GetScheme(), kSystemNamespace);
    ASSERT_TRUE(reconciler_->SetupWithManager(env_.manager()));
    env_.RunManager();
  }
  void TearDown() override {
    EXPECT_TRUE(env_.StopManager());
    engines_->Stop();
    env_.Stop();
    notification::SetGlobalUserCacheForTest(nullptr);
  }

  static json Cluster(const TypeCase& t, json spec = json::object(), const std::string& name = "ignored") {
    json s = {{"version", t.version}};
    s.update(spec);
    return {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
            {"kind", t.kind},
            {"metadata", {{"name", name}}},
            {"spec", s}};
  }
  static json Instance(const std::string& name, const std::string& type, json resource,
                       json additional = json::array(), json annotations = json::object()) {
    json md = {{"name", name}, {"namespace", kNs}};
    if (!annotations.empty()) md["annotations"] = std::move(annotations);
    json spec = {{"solutionType", type}, {"resource", std::move(resource)}};
    if (!additional.empty()) spec["additionalResources"] = std::move(additional);
    return {{"apiVersion", "pellix.zorvane.com/v1alpha1"}, {"kind", "MVInstance"}, {"metadata", md}, {"spec", spec}};
  }
  void Create(const GroupVersionResource& gvr, const json& obj) {
    auto r = env_.store().Create(gvr, obj["metadata"].value("namespace", ""), obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // A restore source of type `t`: the MVArchivedCluster `name` (else, with
  // `instance`, a paused MVInstance the controller leaves alone) granting
  // full control to `users`, and the BXR's archived cluster (else cluster)
  // of its name, whose controller record names that entity, or the record
  // `record` in its place (another entity's).
  void RestoreSource(const TypeCase& t, const std::string& name, const std::string& users, bool instance = false,
                     const std::string& record = "") {
    const std::string uid = SourceEntity(t, name, users, instance);
    SourceObject(t, name, instance,
                 record.empty() ? ControllerRecord(instance ? "MVInstance" : "MVArchivedCluster", name, uid) : record);
  }
  // The entity of a restore source (see RestoreSource); its UID.
  std::string SourceEntity(const TypeCase& t, const std::string& name, const std::string& users,
                           bool instance = false) {
    json md = {{"name", name}, {"namespace", kNs}, {"annotations", {{"tzl-mv-meta-internal/fc-users", users}}}};
    if (instance) md["annotations"]["tzl-mv-meta/paused"] = "";
    json entity = instance ? Instance(name, t.type, Cluster(t)) : json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                                                         {"kind", "MVArchivedCluster"},
                                                                         {"spec", {{"solutionType", t.type}}}};
    entity["metadata"] = md;
    auto stored = env_.store().Create(instance ? kInstances : kArchives, kNs, entity);
    EXPECT_TRUE(stored.has_value()) << stored.error().Message();
    return stored ? std::string((*stored)["metadata"]["uid"]) : std::string();
  }
  // The BXR's archived cluster (else, with `instance`, cluster) `name`,
  // whose controller record is `record`.
  void SourceObject(const TypeCase& t, const std::string& name, bool instance, const std::string& record) {
    json object = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                   {"kind", instance ? t.kind : t.archived_kind},
                   {"metadata",
                    {{"name", name}, {"namespace", kNs}, {"annotations", {{"tzl-mv-meta/owner-references", record}}}}},
                   {"spec", instance ? json{{"version", t.version}} : json{{"expiresAt", "2099-01-01T00:00:00Z"}}}};
    Create(instance ? *t.gvr : *t.archive, object);
  }
  // Changes the stored instance's spec with `fn`.
  void Edit(const std::string& name, const std::function<void(json&)>& fn) {
    auto r = env_.store().Mutate(kInstances, kNs, name, [&](const json* cur) -> Result<json> {
      json next = *cur;
      fn(next);
      return next;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  Result<json> Await(const GroupVersionResource& gvr, const std::string& name, const engines::ObjectTest& test) {
    return env_.Await(gvr, kNs, name, test, 30s);
  }

  // Touches the instance's Postgres cluster (an annotation), whose event
  // brings a pass of the instance, and waits until two passes of it have
  // ended since: the second began after the call, whatever pass was under
  // way. The instance itself is left alone, so the passes' own writes meet
  // no conflict.
  void TwoPasses(const std::string& name) {
    const logcapture::LogCapture::Match ended = [request = std::string(kNs) + "/" + name](const logcapture::LogLine& l) {
      return l.message == "Finished reconciling" && l.Text("request") == request;
    };
    const int before = env_.log().CountWhere(ended);
    for (int n = 1; n <= 2; ++n) {
      auto r = env_.store().Mutate(engines::kPostgresClusters, kNs, name, [&](const json* cur) -> Result<json> {
        json next = *cur;
        next["metadata"]["annotations"]["test/touched"] = std::to_string(++touches_);
        return next;
      });
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(env_.log().AwaitWhere(ended, before + n, 30s)) << "no pass of " << name;
    }
  }

  Context ctx_ = Context::Background();
  controllertest::Env env_;
  std::shared_ptr<testsupport::DriverSwitches> switches_ = std::make_shared<testsupport::DriverSwitches>();
  int touches_ = 0;
  std::unique_ptr<engines::Engines> engines_;
  maravels::core::Registry drivers_;  // the test's own; the process-wide one stays empty
  std::unique_ptr<ContentClient> content_;  // the reconciler's client
  std::unique_ptr<MVInstanceReconciler> reconciler_;
};

class TypedTest : public MVInstanceControllerTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypedTest, AppliesTheClusterAndItsResourcesThenReportsItReady) {
  const TypeCase& t = GetParam();
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "creds"}}},
                 {"stringData", {{"token", "s3cr3t"}}}};
  json config = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                 {"kind", "DatabaseConfig"},
                 {"metadata", {{"name", "tuning"}}},
                 {"spec", {{"parameters", {{"max_connections", "200"}}}}}};
  Create(kInstances, Instance("db", t.type, Cluster(t), json::array({secret, config}),
                              {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:1"},
                               {"tzl-mv-meta/entity-owner-name", "alice"},
                               {"tzl-mv-meta/org-id", "urn:pellix:org:1"},
                               {"tzl-mv-meta/org-name", "acme"}}));

  auto cluster = Await(*t.gvr, "db", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(cluster) << cluster.error().Message();
  EXPECT_EQ(engines::Text(*cluster, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
  const json& ann = (*cluster)["metadata"]["annotations"];
  EXPECT_EQ(ann.value("tzl-mv-meta/entity-owner-id", ""), "urn:pellix:user:1");
  EXPECT_EQ(ann.value("tzl-mv-meta/entity-owner-name", ""), "alice");
  EXPECT_EQ(ann.value("tzl-mv-meta/org-id", ""), "urn:pellix:org:1");
  EXPECT_EQ(ann.value("tzl-mv-meta/org-name", ""), "acme");
  EXPECT_TRUE(ann.contains("tzl-mv-meta/owner-references"));
  auto applied = env_.store().Get(engines::kSecrets, kNs, "creds");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_FALSE(engines::Text(*applied, {"data", "token"}).empty());
  EXPECT_TRUE(env_.store().Get(kDatabaseConfigs, kNs, "tuning"));

  auto ready = Await(kInstances, "db", [&](const json* o) {
    return Has("Ready", "True", t.available)(o) && Has("StatusSynced", "True", "ResourceStatusSynced")(o) &&
           Has("ReconcileSucceeded", "True", "UpToDate")(o);
  });
  ASSERT_TRUE(ready) << ready.error().Message();
  const json& spec = (*ready)["spec"];
  EXPECT_FALSE(spec["additionalResources"][0].contains("stringData"));
  const std::string last = engines::Text(*ready, {"metadata", "annotations", "tzl-mv-meta/last-applied-resources"});
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(json::parse(last).size(), 2u);
  const json& s = (*ready)["status"];
  EXPECT_FALSE(engines::Text(s, {"transport", "caBundle"}).empty());
  EXPECT_EQ(engines::Text(s, {"transport", "ip"}), std::string("db.") + kNs + ".bxr.test");
  EXPECT_FALSE(engines::Text(s, {"defaultUser", "username"}).empty());
  EXPECT_FALSE(engines::Text(s, {"databaseName"}).empty());
  EXPECT_FALSE(engines::Text(s, {"lastSuccessfulBackup"}).empty());
  EXPECT_EQ(engines::Text(s, {"engineVersion", "version"}), t.version);
  ASSERT_TRUE(s["secrets"].is_array());
  EXPECT_EQ(s["secrets"][0]["name"], "db-password");
  EXPECT_EQ(engines::Text(s, {"resource", "alertLevel"}), "OK");
  EXPECT_TRUE(ready->at("metadata").at("finalizers").is_array());
}

// The BXR archives the deleted cluster; the archive, and the DatabaseConfig
// it uses, go to a new MVArchivedCluster for the instance's owner, the
// instance's other DatabaseConfig goes with it, and the instance's
// log-bundle requests are marked.
TEST_P(TypedTest, DeletionHandsTheArchiveOverAndMarksTheLogBundles) {
  const TypeCase& t = GetParam();
  json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "creds"}}}, {"data", {{"k", "dg=="}}}};
  json config = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                 {"kind", "DatabaseConfig"},
                 {"metadata", {{"name", "tuning"}}},
                 {"spec", {{"params", {{"max_connections", "200"}}}}}};
  json extra = config;
  extra["metadata"]["name"] = "extra";
  Create(kInstances, Instance("db", t.type, Cluster(t, {{"storageSpace", "10Gi"}, {"databaseConfig", {{"name", "tuning"}}}}),
                              json::array({secret, config, extra}),
                              {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:1"}, {"tzl-mv-meta/org-id", "urn:pellix:org:1"}}));
  // A name is every owner's of the namespace: only the instance's owner's
  // requests of its organisation (by the platform's record) end with it.
  struct Bundle {
    const char* name;
    const char* ns;
    const char* target;
    const char* owner;  // "": none recorded
    const char* org;
    bool labelled;  // before
    bool want;      // after
  };
  const char* owner = "urn:pellix:user:1";
  const char* org = "urn:pellix:org:1";
  const std::vector<Bundle> bundles = {{"mine", kNs, "db", owner, org, false, true},
                                       {"done", kNs, "db", owner, org, true, true},
                                       {"other-target", kNs, "other", owner, org, false, false},
                                       {"other-namespace", kOtherNs, "db", owner, org, false, false},
                                       {"another-owners", kNs, "db", "urn:pellix:user:2", org, false, false},
                                       {"another-organisations", kNs, "db", owner, "urn:pellix:org:2", false, false},
                                       {"unowned", kNs, "db", "", "", false, false}};
  for (const Bundle& b : bundles) {
    json md = {{"name", b.name}, {"namespace", b.ns}};
    if (b.labelled) md["labels"] = {{"tzl-mv/target-deleted", ""}};
    if (*b.owner != '\0') md["annotations"] = {{"tzl-mv-meta/entity-owner-id", b.owner}, {"tzl-mv-meta/org-id", b.org}};
    Create(kLogBundles, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                         {"kind", "MVLogBundle"},
                         {"metadata", md},
                         {"spec", {{"solutionType", t.type}, {"targetRef", {{"name", b.target}}}}}});
  }
  auto ready = Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate"));
  ASSERT_TRUE(ready) << ready.error().Message();
  const std::string uid = engines::Text(*ready, {"metadata", "uid"});
  const std::string done_version =
      engines::Text(env_.store().Get(kLogBundles, kNs, "done").value_or(json()), {"metadata", "resourceVersion"});

  ASSERT_TRUE(env_.store().Delete(kInstances, kNs, "db"));
  ASSERT_TRUE(Await(kInstances, "db", [](const json* o) { return o == nullptr; }));
  EXPECT_FALSE(env_.store().Get(*t.gvr, kNs, "db"));
  EXPECT_FALSE(env_.store().Get(engines::kSecrets, kNs, "creds"));

  auto record = env_.store().Get(kArchives, kNs, "db");
  ASSERT_TRUE(record) << record.error().Message();
  const json& ann = (*record)["metadata"]["annotations"];
  EXPECT_EQ(ann.value("tzl-mv-meta/entity-owner-id", ""), "urn:pellix:user:1");
  EXPECT_EQ(ann.value("tzl-mv-meta/org-id", ""), "urn:pellix:org:1");
  EXPECT_EQ(ann.value("tzl-mv-meta/mvinstance-id", ""), uid);
  EXPECT_EQ(engines::Text(*record, {"spec", "solutionType"}), t.type);
  EXPECT_FALSE(record->contains("status") && (*record)["status"].contains("conditions"));
  const std::string record_uid = engines::Text(*record, {"metadata", "uid"});

  auto archive = env_.store().Get(*t.archive, kNs, "db");
  ASSERT_TRUE(archive) << archive.error().Message();
  EXPECT_EQ(ParseRFC3339(engines::Text(*archive, {"spec", "expiresAt"})).value_or(Time()),
            ParseRFC3339(engines::Text(*record, {"spec", "expiresAt"})).value_or(Time::FromUnix(1)));
  EXPECT_EQ(engines::Text(*archive, {"metadata", "annotations", "tzl-mv-meta/mvinstance-id"}), uid);
  const json refs = json::parse(engines::Text(*archive, {"metadata", "annotations", "tzl-mv-meta/owner-references"}));
  ASSERT_EQ(refs.size(), 1u) << refs;
  EXPECT_EQ(refs[0]["uid"], record_uid);
  EXPECT_EQ(refs[0]["kind"], "MVArchivedCluster");

  auto kept = env_.store().Get(kDatabaseConfigs, kNs, "tuning");
  ASSERT_TRUE(kept) << "the archive's DatabaseConfig stays";
  const json config_refs = json::parse(engines::Text(*kept, {"metadata", "annotations", "tzl-mv-meta/owner-references"}));
  ASSERT_EQ(config_refs.size(), 1u) << config_refs;
  EXPECT_EQ(config_refs[0]["uid"], record_uid);
  EXPECT_FALSE(env_.store().Get(kDatabaseConfigs, kNs, "extra")) << "a DatabaseConfig the archive does not name stays";

  for (const Bundle& b : bundles) {
    SCOPED_TRACE(b.name);
    auto got = env_.store().Get(kLogBundles, b.ns, b.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(engines::At(*got, {"metadata", "labels", "tzl-mv/target-deleted"}) != nullptr, b.want);
  }
  EXPECT_EQ(engines::Text(env_.store().Get(kLogBundles, kNs, "done").value_or(json()), {"metadata", "resourceVersion"}),
            done_version);
}

// What the deletion may meet that it must not take for "gone", "no
// archive" or "an earlier instance's archive": a cache that has not seen the
// cluster (which still runs), one that has not seen the archive the BXR made
// as the cluster went, one that still holds the archive an earlier instance
// of the name handed over, which the BXR has replaced since, and an archive
// whose record of the cluster (the spec naming its DatabaseConfig) the BXR
// writes only after the cluster is gone, a wait the instance shows. Each time
// the cluster goes, the archive reaches its MVArchivedCluster and the
// DatabaseConfig follows.
TEST_P(TypedTest, DeletionWaitsForWhatIsNotSeenOrRecordedYet) {
  const TypeCase& t = GetParam();
  const engines::EngineDelays delays = engines_->delays();
  const meta::GroupVersionKind archived_kind{"databases.bexarhubs.zorvane.com", "v1alpha1", t.archived_kind};
  struct Case {
    const char* name;
    std::function<void()> before_create;
    std::function<void()> before_delete;
    const char* shown;  // the reason the instance shows while the deletion waits, or null
  };
  const std::vector<Case> cases = {
      {"unseen-cluster", [&] { env_.DelayWatchEvents(*t.gvr, 3s); }, [] {}, nullptr},
      {"replaced-archive", [] {},
       [&] {
         const std::string name = "replaced-archive";
         Create(*t.archive,
                {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                 {"kind", t.archived_kind},
                 {"metadata",
                  {{"name", name},
                   {"namespace", kNs},
                   {"annotations",
                    {{"tzl-mv-meta/mvinstance-id", "uid-of-an-earlier-instance"},
                     {"tzl-mv-meta/owner-references",
                      R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVArchivedCluster","name":"replaced-archive","uid":"u1","controller":true}])"}}}}},
                 {"spec", {{"expiresAt", "2031-01-01T00:00:00Z"}}}});
         // The cache holds the earlier archive; the BXR lets it go, and the
         // cache does not see that, nor the archive of this instance. (Before
         // "unseen-archive": the events it holds back stay held.)
         kube::Unstructured seen(archived_kind);
         ASSERT_TRUE(::mv::testing::proc::Eventually(
             [&] { return env_.manager().GetClient().Get(ctx_, {kNs, name}, seen).has_value(); }));
         env_.DelayWatchEvents(*t.archive, std::chrono::minutes(10));
         ASSERT_TRUE(env_.store().Delete(*t.archive, kNs, name));
       },
       nullptr},
      {"unseen-archive", [] {},
       [&] {
         // The cache watches the archives already, as the archived-cluster
         // controller's watch has it in the operator; from now on it lags.
         kube::Unstructured probe(archived_kind);
         EXPECT_TRUE(IsNotFound(env_.manager().GetClient().Get(ctx_, {kNs, "probe"}, probe).error()));
         env_.DelayWatchEvents(*t.archive, std::chrono::minutes(10));
       },
       nullptr},
      {"late-record", [] {},
       [&] {
         engines::EngineDelays d = delays;
         d.bxr_archive_record = 2s;
         engines_->SetDelays(d);
       },
       "WaitingForArchive"},
  };
  // Each case runs on to its end when another failed: they share nothing.
  auto run = [&](const Case& c) {
    c.before_create();
    const std::string config_name = std::string(c.name) + "-tuning";
    json config = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                   {"kind", "DatabaseConfig"},
                   {"metadata", {{"name", config_name}}},
                   {"spec", {{"params", {{"max_connections", "120"}}}}}};
    Create(kInstances, Instance(c.name, t.type, Cluster(t, {{"storageSpace", "10Gi"}, {"databaseConfig", {{"name", config_name}}}}),
                                json::array({config}), {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:1"}}));
    auto ready = Await(kInstances, c.name, Has("ReconcileSucceeded", "True", "UpToDate"));
    ASSERT_TRUE(ready) << ready.error().Message();
    const std::string uid = engines::Text(*ready, {"metadata", "uid"});
    c.before_delete();
    ASSERT_TRUE(env_.store().Delete(kInstances, kNs, c.name));
    if (c.shown != nullptr) {
      auto waiting = Await(kInstances, c.name, Has("ReconcileSucceeded", "False", c.shown));
      ASSERT_TRUE(waiting) << waiting.error().Message();
      EXPECT_TRUE(engines::Text(*Condition(*waiting, "ReconcileSucceeded"), {"message"})
                      .starts_with(std::string("waiting for archived cluster ") + kNs + "/" + c.name +
                                   " to record the cluster spec since "))
          << waiting->dump();
    }
    ASSERT_TRUE(Await(kInstances, c.name, [](const json* o) { return o == nullptr; }));
    EXPECT_FALSE(env_.store().Get(*t.gvr, kNs, c.name)) << "the cluster outlives its instance";

    auto record = env_.store().Get(kArchives, kNs, c.name);
    ASSERT_TRUE(record) << "no MVArchivedCluster";
    EXPECT_EQ(engines::Text(*record, {"metadata", "annotations", "tzl-mv-meta/mvinstance-id"}), uid);
    const std::string record_uid = engines::Text(*record, {"metadata", "uid"});
    auto archive = env_.store().Get(*t.archive, kNs, c.name);
    ASSERT_TRUE(archive);
    EXPECT_NE(engines::Text(*archive, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(record_uid),
              std::string::npos);
    auto kept = env_.store().Get(kDatabaseConfigs, kNs, config_name);
    ASSERT_TRUE(kept) << "the archive's DatabaseConfig stays";
    const json refs = json::parse(engines::Text(*kept, {"metadata", "annotations", "tzl-mv-meta/owner-references"}));
    ASSERT_EQ(refs.size(), 1u) << refs;
    EXPECT_EQ(refs[0]["uid"], record_uid) << "the DatabaseConfig stays the deleted instance's";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
    env_.DelayWatchEvents(*t.gvr, {});
    env_.DelayWatchEvents(*t.archive, {});
    engines_->SetDelays(delays);
  }
}

// A deletion waiting for the BXR's record of the archived cluster says since
// when (the archive's creation) and shows the instance not ready; once it
// has lasted past its bound it is logged as an error, once, while it still
// waits. An instance whose content loses its deletion timestamp after its
// cluster went (the tenant's to write, in the entity store) is still
// deleted to its end: no cluster is applied again, and the archive and its
// DatabaseConfig reach the MVArchivedCluster once recorded.
TEST_F(MVInstanceControllerTest, ADeletionWaitingForTheArchiveSaysSinceWhenAndGoesOnToItsEnd) {
  const TypeCase& t = kTypes[1];
  const ShortArchiveWaitBound bound(1s);
  engines::EngineDelays delays = engines_->delays();
  // Recorded after the waits' retries (10 s, then doubling) have grown
  // past the test's patience.
  delays.bxr_archive_record = 15s;
  engines_->SetDelays(delays);
  json config = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                 {"kind", "DatabaseConfig"},
                 {"metadata", {{"name", "db-tuning"}}},
                 {"spec", {{"params", {{"max_connections", "120"}}}}}};
  Create(kInstances, Instance("db", t.type, Cluster(t, {{"storageSpace", "10Gi"}, {"databaseConfig", {{"name", "db-tuning"}}}}),
                              json::array({config}), {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:1"}}));
  ASSERT_TRUE(Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate")));
  const std::string request = std::string(kNs) + "/db";
  auto lines = [&](const std::string& message) {
    return env_.log().CountWhere([&](const logcapture::LogLine& l) {
      return l.message == message && l.Text("request") == request;
    });
  };
  // The passes before the deletion may still apply (a cache catching up);
  // from the first deletion pass on, nothing is. Counted in the log's order.
  auto applied_since_deletion = [&] {
    int applied = -1;
    for (const logcapture::LogLine& l : env_.log().Lines()) {
      if (l.Text("request") != request) continue;
      if (applied < 0 && (l.message == "Deleted main resource" || l.message == "main resource still exists when deleting")) {
        applied = 0;
      } else if (applied >= 0 && l.message == "Applied resource") {
        ++applied;
      }
    }
    return applied;
  };

  ASSERT_TRUE(env_.store().Delete(kInstances, kNs, "db"));
  auto waiting = Await(kInstances, "db", [](const json* o) {
    return Has("ReconcileSucceeded", "False", "WaitingForArchive")(o) && Has("Ready", "False", "Deleting")(o);
  });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  auto archive = env_.store().Get(*t.archive, kNs, "db");
  ASSERT_TRUE(archive);
  EXPECT_EQ((*Condition(*waiting, "ReconcileSucceeded"))["message"],
            "waiting for archived cluster " + request + " to record the cluster spec since " +
                engines::Text(*archive, {"metadata", "creationTimestamp"}));
  EXPECT_EQ((*Condition(*waiting, "Ready"))["message"], "cluster " + request + " is being deleted");

  content_->LoseDeletionOf("db");
  // A change of the instance brings a pass: past the bound the first one
  // logs the wait as an error, the next ones do not.
  const char* const overdue = "The archived cluster's record is overdue";
  std::this_thread::sleep_for(2100ms);
  for (int n = 1; n <= 2; ++n) {
    const int passes = lines("Finished reconciling");
    Edit("db", [&](json& o) { o["metadata"]["annotations"]["test/touched"] = std::to_string(n); });
    ASSERT_TRUE(env_.log().AwaitWhere(
        [&](const logcapture::LogLine& l) { return l.message == "Finished reconciling" && l.Text("request") == request; },
        passes + 1, 30s));
    EXPECT_EQ(lines(overdue), 1) << n;
  }
  // The record itself brings the pass that hands the archive over and ends
  // the deletion: the retries' back-off is minutes away by now.
  ASSERT_TRUE(Await(kInstances, "db", [](const json* o) { return o == nullptr; }));
  EXPECT_FALSE(env_.store().Get(*t.gvr, kNs, "db")) << "a cluster was applied again";
  EXPECT_EQ(applied_since_deletion(), 0);
  EXPECT_EQ(lines(overdue), 1);
  EXPECT_GE(lines("Deletion goes on: the instance lost its deletion timestamp after its cluster was deleted"), 1);
  auto record = env_.store().Get(kArchives, kNs, "db");
  ASSERT_TRUE(record) << "no MVArchivedCluster";
  auto kept = env_.store().Get(kDatabaseConfigs, kNs, "db-tuning");
  ASSERT_TRUE(kept) << "the archive's DatabaseConfig stays";
  EXPECT_NE(engines::Text(*kept, {"metadata", "annotations", "tzl-mv-meta/owner-references"})
                .find(engines::Text(*record, {"metadata", "uid"})),
            std::string::npos);
}

TEST_P(TypedTest, ALowerVersionIsRaisedToTheRunningOne) {
  const TypeCase& t = GetParam();
  Create(kInstances, Instance("db", t.type, Cluster(t)));
  ASSERT_TRUE(Await(*t.gvr, "db", [&](const json* o) {
    return o && engines::Text(*o, {"status", "upgradeStatus", "currentVersion"}) == t.version;
  }));
  Edit("db", [&](json& i) { i["spec"]["resource"]["spec"]["version"] = t.lower; });
  // The pass that sees the lower request writes the running version back.
  auto raised = Await(kInstances, "db", [&](const json* o) {
    return o && engines::Integer(*o, {"metadata", "generation"}, 0) > 1 &&
           engines::Text(*o, {"spec", "resource", "spec", "version"}) == t.version;
  });
  ASSERT_TRUE(raised) << raised.error().Message();
  auto cluster = env_.store().Get(*t.gvr, kNs, "db");
  ASSERT_TRUE(cluster);
  EXPECT_EQ(engines::Text(*cluster, {"spec", "version"}), t.version);
}

// An object of the instance's names that is not its own (a cluster left
// without a record, one another instance of the name controls, an additional
// Secret of another's) is never applied over; the request is retried, and
// the conflict is one log line per content, not a "Reconciler error" on
// every retry.
TEST_P(TypedTest, AnObjectOwnedBySomeoneElseIsAConflictLoggedOnce) {
  const TypeCase& t = GetParam();
  struct Case {
    const char* name;
    const char* record;  // the controller record of the object in the way; "" for none
    bool secret;         // the object is the instance's additional Secret, not its cluster
    const char* reason;
    std::string message;
  };
  const std::string other = ControllerRecord("MVInstance", "db", "uid-of-an-instance-gone");
  const std::vector<Case> cases = {
      {"leftover", "", false, "ResourceError", "resource owner conflict"},
      {"namesake", other.c_str(), false, "ResourceError", "resource owner conflict"},
      {"shared", other.c_str(), true, "ApplyResource",
       std::string("failed to apply resource: Secret/") + kNs + "/shared is already associated with a different object"},
  };
  for (const Case& c : cases) {
    json obj = c.secret ? json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "shared"}}}}
                        : Cluster(t, json::object(), c.name);
    obj["metadata"]["namespace"] = kNs;
    if (*c.record != '\0') obj["metadata"]["annotations"] = {{"tzl-mv-meta/owner-references", c.record}};
    Create(c.secret ? engines::kSecrets : *t.gvr, obj);
    json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "shared"}}}};
    Create(kInstances, Instance(c.name, t.type, Cluster(t), c.secret ? json::array({secret}) : json::array()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string(kNs) + "/" + c.name;
    auto got = Await(kInstances, c.name, Has("ReconcileSucceeded", "False", c.reason));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*Condition(*got, "ReconcileSucceeded"))["message"], c.message);
    if (!c.secret) {
      EXPECT_TRUE(Has("StatusSynced", "False", "ResourceStatusError")(&*got));
      EXPECT_EQ((*Condition(*got, "StatusSynced"))["message"], "resource owner conflict");
      EXPECT_FALSE(got->at("metadata").contains("finalizers"));
    }
    auto in_the_way = env_.store().Get(c.secret ? engines::kSecrets : *t.gvr, kNs, c.secret ? "shared" : c.name);
    ASSERT_TRUE(in_the_way);
    EXPECT_EQ(engines::Text(*in_the_way, {"metadata", "annotations", "tzl-mv-meta/owner-references"}), c.record);

    // Two more passes meet it again.
    const auto of_request = [&](const char* message) {
      return [=](const logcapture::LogLine& l) { return l.message == message && l.Text("request") == request; };
    };
    const int passes = env_.log().CountWhere(of_request("Finished reconciling"));
    for (int n = 1; n <= 2; ++n) {
      Edit(c.name, [&](json& o) { o["metadata"]["annotations"]["test/touched"] = std::to_string(n); });
      ASSERT_TRUE(env_.log().AwaitWhere(of_request("Finished reconciling"), passes + n, 30s));
    }
    EXPECT_EQ(env_.log().CountWhere(of_request("Resource is not controlled by this instance")), 1);
    EXPECT_EQ(env_.log().CountWhere(of_request("Reconciler error")), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, TypedTest, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.kind); });

// Requests a retry cannot mend: the reason and message, nothing applied.
TEST_F(MVInstanceControllerTest, InvalidRequestsAreRefusedWithTheirReason) {
  const TypeCase& pg = kTypes[1];
  struct Case {
    const char* name;
    json instance;
    const char* reason;
    const char* message;
  };
  json reserved = Cluster(pg);
  reserved["metadata"]["labels"] = {{"bxr.zorvane.com/override-workload-namespace", "kube-system"}};
  json reserved_secret = {{"apiVersion", "v1"},
                          {"kind", "Secret"},
                          {"metadata", {{"name", "s"}, {"labels", {{"bxr.zorvane.com/override-workload-namespace", "x"}}}}}};
  const std::vector<Case> cases = {
      {"unknown", Instance("unknown", "BXR Oracle", Cluster(pg)), "SolutionTypeNotSupported",
       "solution type BXR Oracle is not supported"},
      {"twin", Instance("twin", pg.type, Cluster(kTypes[0])), "ResourceError",
       "main resource is not databases.bexarhubs.zorvane.com/v1alpha1, Kind=PostgresCluster"},
      {"twice", Instance("twice", pg.type, Cluster(pg), json::array({Cluster(pg)})), "ResourceError",
       "main resource databases.bexarhubs.zorvane.com/v1alpha1, Kind=PostgresCluster can not be in additional"},
      {"noversion",
       Instance("noversion", pg.type, Cluster(pg),
                json::array({{{"apiVersion", "apps/"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}}})),
       "ResourceError", "unrecognized additional resource apps/, Kind=Secret"},
      {"notallowed", Instance("notallowed", pg.type, Cluster(pg),
                              json::array({{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}}})),
       "ResourceError", "additional resource /v1, Kind=ConfigMap is not allowed"},
      {"reserved", Instance("reserved", pg.type, reserved), "ResourceError",
       "label bxr.zorvane.com/override-workload-namespace is reserved"},
      {"reserved-additional", Instance("reserved-additional", pg.type, Cluster(pg), json::array({reserved_secret})),
       "ResourceError", "label bxr.zorvane.com/override-workload-namespace is reserved"},
  };
  for (const auto& c : cases) Create(kInstances, c.instance);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Await(kInstances, c.name, Has("ReconcileSucceeded", "False", c.reason));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*Condition(*got, "ReconcileSucceeded"))["message"], c.message);
    EXPECT_FALSE(got->at("metadata").contains("finalizers"));
    EXPECT_FALSE(env_.store().Get(engines::kPostgresClusters, kNs, c.name));
  }
}

TEST_F(MVInstanceControllerTest, APausedInstanceIsLeftAlone) {
  Create(kInstances, Instance("paused", kTypes[1].type, Cluster(kTypes[1]), json::array(), {{"tzl-mv-meta/paused", ""}}));
  Create(kInstances, Instance("after", kTypes[1].type, Cluster(kTypes[1])));
  ASSERT_TRUE(Await(engines::kPostgresClusters, "after", [](const json* o) { return o != nullptr; }));
  auto paused = env_.store().Get(kInstances, kNs, "paused");
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->contains("status") && (*paused)["status"].contains("conditions"));
  EXPECT_FALSE(env_.store().Get(engines::kPostgresClusters, kNs, "paused"));
}

// Who may restore from another cluster: the table names the source's
// full-control users and the restoring owner.
//
// A source entity grants access only to the BXR's object its controller
// record names: a namesake (an MVArchivedCluster or MVInstance whose
// full-control users its own owner wrote) of an archived cluster or cluster
// that another entity controls grants nothing, and stops no restore from
// the entity that does control it, an archive's record under a name of its
// own included.
TEST_F(MVInstanceControllerTest, ARestoreNeedsFullControlOfItsSource) {
  const TypeCase& pg = kTypes[1];
  const std::string users = "urn:pellix:user:bob,urn:pellix:user:carol";
  RestoreSource(pg, "old", users);
  RestoreSource(pg, "src", users, /*instance=*/true);
  const std::string alices = ControllerRecord("MVArchivedCluster", "shadow", "alices-archive");
  RestoreSource(pg, "shadow", users, false, alices);
  RestoreSource(pg, "shadow-db", users, true, ControllerRecord("MVInstance", "shadow-db", "alices-instance"));
  // Alice's archive of "renamed" went under a name of its instance's own, as
  // the name was bob's record, which grants whom bob wrote in.
  const std::string alternate = ArchiveNameOf("renamed", "alices-deleted-instance", "the-bxr-archive");
  const std::string archive = SourceEntity(pg, alternate, "urn:pellix:user:alice,urn:pellix:user:carol");
  SourceEntity(pg, "renamed", "urn:pellix:user:bob,urn:pellix:user:eve");
  SourceObject(pg, "renamed", false, ControllerRecord("MVArchivedCluster", alternate, archive));
  // Alice's live instance, whose name bob's archive record took.
  RestoreSource(pg, "live", "urn:pellix:user:alice,urn:pellix:user:carol", /*instance=*/true);
  SourceEntity(pg, "live", "urn:pellix:user:bob,urn:pellix:user:eve");
  struct Case {
    const char* name;
    const char* source;
    const char* owner_id;
    const char* owner_name;
    bool allowed;
    std::string message = "";  // of a refusal, when the case checks it
  };
  const std::vector<Case> cases = {
      {"listed", "old", "urn:pellix:user:carol", "carol", true},
      {"listed-instance", "src", "urn:pellix:user:carol", "carol", true},
      {"unlisted", "old", "urn:pellix:user:eve", "eve", false},
      // A tenant may call itself "system": only the operator's own ids count.
      {"named-system", "old", "urn:pellix:user:eve", "system", false},
      {"system-user", "old", kSystemUser, "whoever", true},
      {"system-org", "old", kSystemOrg, "", true},
      {"no-source", "missing", "urn:pellix:user:bob", "bob", false},
      {"namesake-archive", "shadow", "urn:pellix:user:carol", "carol", false,
       "unable to restore from an archive (shadow), its archived cluster is not its own"},
      {"namesake-instance", "shadow-db", "urn:pellix:user:carol", "carol", false,
       "unable to restore from an instance (shadow-db), its cluster is not its own"},
      {"renamed-archive", "renamed", "urn:pellix:user:carol", "carol", true},
      {"renamed-archive-namesake-grant", "renamed", "urn:pellix:user:eve", "eve", false,
       "unable to restore from an archive (renamed). please check if you have full control access to the archive"},
      {"instance-beside-namesake-archive", "live", "urn:pellix:user:carol", "carol", true},
      {"instance-namesake-archive-grant", "live", "urn:pellix:user:eve", "eve", false,
       "unable to restore from an instance (live). please check if you have full control access to the instance"},
  };
  for (const auto& c : cases) {
    Create(kInstances, Instance(c.name, pg.type, Cluster(pg, {{"basedOn", {{"cluster", {{"name", c.source}}}}}}),
                                json::array(),
                                {{"tzl-mv-meta/entity-owner-id", c.owner_id},
                                 {"tzl-mv-meta/entity-owner-name", c.owner_name}}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Await(kInstances, c.name,
                     c.allowed ? Has("ReconcileSucceeded", "True", "UpToDate")
                               : Has("ReconcileSucceeded", "False", "NotAuthorized"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(env_.store().Get(engines::kPostgresClusters, kNs, c.name).has_value(), c.allowed);
    if (!c.message.empty()) EXPECT_EQ((*Condition(*got, "ReconcileSucceeded"))["message"], c.message);
  }

  // A refusal is logged once, without a stack trace, however many passes
  // meet it.
  const std::string request = std::string(kNs) + "/namesake-archive";
  auto with = [&](std::string_view message) -> logcapture::LogCapture::Match {
    return [=, m = std::string(message)](const logcapture::LogLine& l) {
      return l.message == m && l.Text("request") == request;
    };
  };
  const int passes = env_.log().CountWhere(with("Finished reconciling"));
  for (int n = 1; n <= 2; ++n) {
    Edit("namesake-archive", [&](json& i) { i["metadata"]["annotations"]["test/touched"] = std::to_string(n); });
    ASSERT_TRUE(env_.log().AwaitWhere(with("Finished reconciling"), passes + n, 30s));
  }
  EXPECT_EQ(env_.log().CountWhere(with("NotAuthorized")), 1);
  EXPECT_EQ(env_.log().CountWhere([&](const logcapture::LogLine& l) { return with("NotAuthorized")(l) && l.stack_trace; }),
            0);
}

// Once restored, a new basedOn naming another source is checked anew.
TEST_F(MVInstanceControllerTest, AChangedRestoreSourceIsCheckedAgain) {
  const TypeCase& pg = kTypes[1];
  RestoreSource(pg, "mine", "urn:pellix:user:bob");
  RestoreSource(pg, "theirs", "urn:pellix:user:eve");
  Create(kInstances, Instance("db", pg.type, Cluster(pg, {{"basedOn", {{"cluster", {{"name", "mine"}}}}}}), json::array(),
                              {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:bob"}}));
  ASSERT_TRUE(Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate")));
  Edit("db", [](json& i) { i["spec"]["resource"]["spec"]["basedOn"]["cluster"]["name"] = "theirs"; });
  auto got = Await(kInstances, "db", Has("ReconcileSucceeded", "False", "NotAuthorized"));
  ASSERT_TRUE(got) << got.error().Message();
  auto cluster = env_.store().Get(engines::kPostgresClusters, kNs, "db");
  ASSERT_TRUE(cluster);
  EXPECT_EQ(engines::Text(*cluster, {"spec", "basedOn", "cluster", "name"}), "mine");
}

TEST_F(MVInstanceControllerTest, ARemovedSecretIsPrunedAndDeletionRemovesEverything) {
  const TypeCase& pg = kTypes[1];
  json keep = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "keep"}}}, {"data", {{"k", "dg=="}}}};
  json drop = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "drop"}}}, {"data", {{"k", "dg=="}}}};
  Create(kInstances, Instance("db", pg.type, Cluster(pg), json::array({keep, drop})));
  ASSERT_TRUE(Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate")));
  ASSERT_TRUE(env_.store().Get(engines::kSecrets, kNs, "drop"));
  Edit("db", [](json& i) { i["spec"]["additionalResources"].erase(1); });
  ASSERT_TRUE(Await(engines::kSecrets, "drop", [](const json* o) { return o == nullptr; }));
  EXPECT_TRUE(env_.store().Get(engines::kSecrets, kNs, "keep"));

  ASSERT_TRUE(env_.store().Delete(kInstances, kNs, "db"));
  ASSERT_TRUE(Await(kInstances, "db", [](const json* o) { return o == nullptr; }));
  EXPECT_FALSE(env_.store().Get(engines::kPostgresClusters, kNs, "db"));
  EXPECT_FALSE(env_.store().Get(engines::kSecrets, kNs, "keep"));
}

// What the deletion finds in place of a plain BXR archive: a record an
// interrupted pass made for this instance is taken up, also under the name
// the earlier release gave it; another instance's record of the name (also
// one that another owner marked with this instance's id, and beside one of
// the earlier release's name, which anyone who reads the instance can
// post) takes nothing: the archive goes to a record of the instance's own
// name, and only when that name is another's too does the deletion wait,
// saying since when; an archive without an expiry holds the deletion under
// "ArchiveFailed"; an archive an earlier instance of the name handed over is
// not this instance's, so its DatabaseConfig goes.
TEST_F(MVInstanceControllerTest, DeletionMeetsWhatEarlierPassesLeft) {
  const TypeCase& pg = kTypes[1];
  struct Case {
    const char* name;
    // A record of the name before: "self", "other", "planted" (this
    // instance's id, another owner), "unhanded" (this instance's id, still
    // the operator's own) or "".
    const char* record_of;
    json archive;           // a BXR archive of the name before (its metadata and spec), or null
    const char* message;    // "": the instance goes; else the start of the condition's message
    bool handed_over;       // the archive is the record's and the DatabaseConfig stays
    bool own_name = false;  // the record is under the instance's own name (ArchiveNameOf)
    // Another instance's record holds the name the earlier release would
    // have taken (EarlierArchiveNameOf) / the instance's own name, which
    // needs the BXR's archive beforehand.
    bool earlier_taken = false;
    bool own_taken = false;
    const char* reason = "ArchiveFailed";
    // A record of this instance's, as `record_of` says, under the earlier
    // release's name.
    const char* earlier_of = "";
  };
  const json earlier = {
      {"metadata",
       {{"annotations",
         {{"tzl-mv-meta/mvinstance-id", "uid-of-an-earlier-instance"},
          {"tzl-mv-meta/owner-references",
           R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVArchivedCluster","name":"earlier","uid":"u1","controller":true}])"}}}}},
      {"spec", {{"expiresAt", "2031-01-01T00:00:00Z"}}}};
  const std::vector<Case> cases = {
      {"resumed", "self", nullptr, "", true},
      {"unhanded", "unhanded", nullptr, "", true},
      {"taken", "other", nullptr, "", true, true},
      {"planted", "planted", nullptr, "", true, true},
      {"earlier-taken", "other", nullptr, "", true, true, true},
      {"earlier-resumed", "other", nullptr, "", true, false, false, false, "ArchiveFailed", "self"},
      {"earlier-unhanded", "other", nullptr, "", true, false, false, false, "ArchiveFailed", "unhanded"},
      {"both-taken", "other", {{"metadata", json::object()}, {"spec", {{"expiresAt", "2031-01-01T00:00:00Z"}}}},
       "an MVArchivedCluster of another instance exists (both-taken, both-taken-", false, false, false, true,
       "WaitingForArchive"},
      {"no-expiry", "", {{"metadata", json::object()}, {"spec", json::object()}},
       "unable to get expration time for archived cluster org-a/no-expiry, reason: <nil>", false},
      {"earlier", "", earlier, "", false},
  };
  for (const Case& c : cases) {
    json config = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                   {"kind", "DatabaseConfig"},
                   {"metadata", {{"name", std::string(c.name) + "-config"}}},
                   {"spec", json::object()}};
    Create(kInstances, Instance(c.name, pg.type, Cluster(pg, {{"databaseConfig", {{"name", std::string(c.name) + "-config"}}}}),
                                json::array({config}), {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:1"}}));
  }
  std::map<std::string, std::string> uids;
  for (const Case& c : cases) {
    auto ready = Await(kInstances, c.name, Has("ReconcileSucceeded", "True", "UpToDate"));
    ASSERT_TRUE(ready) << c.name << ": " << ready.error().Message();
    uids[c.name] = engines::Text(*ready, {"metadata", "uid"});
    auto record = [&](const std::string& name, const std::string& of) {
      const std::string id = of == "other" ? "another-uid" : uids[c.name];
      const std::string owner = of == "planted" ? "urn:pellix:user:2" : of == "unhanded" ? kSystemUser : "urn:pellix:user:1";
      Create(kArchives, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                         {"kind", "MVArchivedCluster"},
                         {"metadata",
                          {{"name", name},
                           {"namespace", kNs},
                           {"annotations", {{"tzl-mv-meta/mvinstance-id", id}, {"tzl-mv-meta/entity-owner-id", owner}}}}},
                         {"spec", {{"solutionType", pg.type}}}});
    };
    if (std::string(c.record_of).size() > 0) record(c.name, c.record_of);
    if (c.earlier_taken) record(EarlierArchiveNameOf(c.name, uids[c.name]), "other");
    if (std::string(c.earlier_of).size() > 0) record(EarlierArchiveNameOf(c.name, uids[c.name]), c.earlier_of);
    if (!c.archive.is_null()) {
      json a = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"}, {"kind", "ArchivedPostgresCluster"}};
      a.update(c.archive);
      a["metadata"]["name"] = c.name;
      a["metadata"]["namespace"] = kNs;
      Create(engines::kArchivedPostgresClusters, a);
    }
    if (c.own_taken) {
      auto archive = env_.store().Get(*pg.archive, kNs, c.name);
      ASSERT_TRUE(archive);
      record(ArchiveNameOf(c.name, uids[c.name], engines::Text(*archive, {"metadata", "uid"})), "other");
    }
    ASSERT_TRUE(env_.store().Delete(kInstances, kNs, c.name));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = std::string(c.name) + "-config";
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(Await(kInstances, c.name, [](const json* o) { return o == nullptr; }))
          << env_.store().Get(kInstances, kNs, c.name).value_or(json()).dump();
    } else {
      auto held = Await(kInstances, c.name, Has("ReconcileSucceeded", "False", c.reason));
      ASSERT_TRUE(held) << held.error().Message();
      const std::string message = (*Condition(*held, "ReconcileSucceeded"))["message"];
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_TRUE(env_.store().Get(kDatabaseConfigs, kNs, config));
      continue;
    }
    auto archive = env_.store().Get(*pg.archive, kNs, c.name);
    ASSERT_TRUE(archive);
    const std::string record_name =
        c.own_name                          ? ArchiveNameOf(c.name, uids[c.name], engines::Text(*archive, {"metadata", "uid"}))
        : std::string(c.earlier_of).empty() ? std::string(c.name)
                                            : EarlierArchiveNameOf(c.name, uids[c.name]);
    auto record = env_.store().Get(kArchives, kNs, record_name);
    EXPECT_EQ(record.has_value(), c.handed_over);
    if (c.own_name) {
      ASSERT_TRUE(record);
      EXPECT_EQ(engines::Text(*record, {"metadata", "annotations", "tzl-mv-meta/archived-cluster-name"}), c.name);
      auto namesake = env_.store().Get(kArchives, kNs, c.name);
      ASSERT_TRUE(namesake) << "the namesake stays";
      EXPECT_EQ(engines::Text(*namesake, {"metadata", "annotations", "tzl-mv-meta/owner-references"}), "");
    }
    if (c.handed_over) {
      const std::string record_uid = engines::Text(*record, {"metadata", "uid"});
      EXPECT_NE(engines::Text(*archive, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(record_uid),
                std::string::npos);
      auto kept = env_.store().Get(kDatabaseConfigs, kNs, config);
      ASSERT_TRUE(kept);
      EXPECT_NE(engines::Text(*kept, {"metadata", "annotations", "tzl-mv-meta/owner-references"}).find(record_uid),
                std::string::npos);
    } else {
      EXPECT_FALSE(env_.store().Get(kDatabaseConfigs, kNs, config));
    }
  }
}

// The record's own name stays a name whatever the instance's: a name of 253
// characters gives way at its end, and a cut that leaves a '.' drops it.
TEST(ArchiveNameOf, IsANameForEveryInstanceName) {
  const std::string longest(253, 'a');
  const std::string dotted = std::string(235, 'b') + "." + std::string(17, 'd');
  for (const std::string& name : {std::string("db"), longest, dotted}) {
    const std::string own = ArchiveNameOf(name, "uid", "archive-uid");
    SCOPED_TRACE(own);
    EXPECT_LE(own.size(), 253u);
    EXPECT_EQ(own.find(".-"), std::string::npos);
    EXPECT_TRUE(own.starts_with(name.substr(0, 8)));
    EXPECT_NE(own, ArchiveNameOf(name, "uid", "another-archive-uid"));
  }
}

// The status step, pass by pass on one ready instance, the driver switched
// for each step: what it reports, what it keeps, what it skips, which
// failure it shows, and when it writes nothing. A cluster the BXR has not
// looked at yet (no status) is reported unknown.
TEST_F(MVInstanceControllerTest, TheStatusStepReportsKeepsAndSkipsWhatTheDriverGives) {
  const TypeCase& pg = kTypes[1];
  engines_->SetBXRClustersHeld(true);
  Create(kInstances, Instance("unseen", pg.type, Cluster(pg)));
  auto unseen = Await(kInstances, "unseen", [](const json* o) {
    return Has("ReconcileSucceeded", "True", "UpToDate")(o) && Has("StatusSynced", "False", "ResourceStatusUnknown")(o);
  });
  EXPECT_TRUE(unseen) << unseen.error().Message();
  engines_->SetBXRClustersHeld(false);

  Create(kInstances, Instance("db", pg.type, Cluster(pg)));
  auto ready = Await(kInstances, "db", [](const json* o) {
    return Has("StatusSynced", "True", "ResourceStatusSynced")(o) && o &&
           !engines::Text(*o, {"status", "defaultUser", "password"}).empty() &&
           !engines::Text(*o, {"status", "lastSuccessfulBackup"}).empty();
  });
  ASSERT_TRUE(ready) << ready.error().Message();
  json first = (*ready)["status"];  // what the status held before each change
  ASSERT_TRUE(first["secrets"].is_array() && !first["secrets"].empty());
  const std::string password_secret = first["secrets"][0]["name"];

  // The status's "StatusSynced" condition (null when none).
  auto synced = [](const json& status) {
    const json obj = {{"status", status}};
    const json* c = Condition(obj, "StatusSynced");
    return c ? *c : json();
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(const json& status)> check;
    bool writes;  // the pass writes the instance
  };
  const std::vector<Case> cases = {
      {"the driver gives nothing: earlier values stay", [&] { switches_->ReportNothing(true); },
       [&](const json& s) {
         for (const char* key : {"engineVersion", "transport", "databaseName", "defaultUser", "lastSuccessfulBackup"}) {
           EXPECT_EQ(s.value(key, json()), first.value(key, json())) << key;
         }
         EXPECT_EQ(synced(s).value("reason", ""), "ResourceStatusSynced");
       },
       false},
      {"a Secret that is not there is skipped", [&] { switches_->ExtraSecrets({"not-there"}); },
       [&](const json& s) {
         ASSERT_EQ(s["secrets"].size(), first["secrets"].size()) << s["secrets"];
         EXPECT_EQ(s["secrets"][0]["name"], password_secret);
         EXPECT_EQ(synced(s).value("reason", ""), "ResourceStatusSynced");
       },
       false},
      {"the later failure's message wins",
       [&] {
         switches_->Fail("Conditions", "no conditions today");
         switches_->Fail("DatabaseName", "no name today");
       },
       [&](const json& s) {
         const json c = synced(s);
         EXPECT_EQ(c.value("status", ""), "False");
         EXPECT_EQ(c.value("reason", ""), "ResourceStatusError");
         EXPECT_EQ(c.value("message", ""), "failed to get database name: no name today");
         EXPECT_EQ(s["databaseName"], first["databaseName"]);
       },
       true},
      // The stored copy of a Secret's data differs from the Secret's as the
      // password does: both are redacted before the comparison.
      {"only the password and a Secret's data differ: nothing is written",
       [&] {
         switches_->Password("rotated-elsewhere");
         auto r = env_.store().Mutate(kInstances, kNs, "db", [](const json* cur) -> Result<json> {
           json next = *cur;
           for (auto& secret : next["status"]["secrets"]) {
             for (auto& [k, v] : secret["data"].items()) v = "ZWRpdGVk";
           }
           return next;
         });
         ASSERT_TRUE(r) << r.error().Message();
       },
       [&](const json& s) {
         EXPECT_EQ(s["defaultUser"], first["defaultUser"]);
         EXPECT_EQ(s["secrets"][0]["data"].value("password", ""), "ZWRpdGVk");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switches_->Reset();
    TwoPasses("db");
    first = env_.store().Get(kInstances, kNs, "db").value_or(json())["status"];
    c.change();
    auto settled = env_.store().Get(kInstances, kNs, "db");
    ASSERT_TRUE(settled);
    TwoPasses("db");
    auto got = env_.store().Get(kInstances, kNs, "db");
    ASSERT_TRUE(got);
    c.check((*got)["status"]);
    if (c.writes) {
      EXPECT_NE(engines::Text(*got, {"metadata", "resourceVersion"}), engines::Text(*settled, {"metadata", "resourceVersion"}));
    } else {
      EXPECT_EQ(engines::Text(*got, {"metadata", "resourceVersion"}), engines::Text(*settled, {"metadata", "resourceVersion"}))
          << "the instance was written";
    }
  }
  switches_->Reset();
}

// The roads of a pass on a ready instance that do not end "UpToDate", or
// end it beside a failure: each case switches one fault on, sees its
// reason, switches it off and sees the instance recover; a retriable apply
// failure recovers without any further event.
TEST_F(MVInstanceControllerTest, AFailingStepReportsItsReasonAndRecovers) {
  const TypeCase& pg = kTypes[1];
  struct Refusal {
    std::mutex mu;
    std::optional<KubeStatus> status;
  };
  auto refusal = std::make_shared<Refusal>();
  env_.store().AddAdmissionHook([refusal](const apiserver::AdmissionRequest& req) -> std::optional<KubeStatus> {
    if (req.resource != "postgresclusters" || req.subresource != "" || std::string(req.operation) == "DELETE" ||
        req.old == nullptr) {
      return std::nullopt;
    }
    std::lock_guard l(refusal->mu);
    return refusal->status;
  });
  auto refuse = [refusal](std::optional<KubeStatus> s) {
    std::lock_guard l(refusal->mu);
    refusal->status = std::move(s);
  };
  Create(kInstances, Instance("db", pg.type, Cluster(pg)));
  ASSERT_TRUE(Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate")));
  auto unable = [] { return [](const logcapture::LogLine& l) { return l.message == "Unable to sync resources"; }; };

  struct Case {
    const char* name;
    std::function<void()> on;
    std::function<void()> off;
    const char* reason;
    const char* message;
    bool retried;  // the pass returns the failure to the queue
  };
  const std::vector<Case> cases = {
      {"redaction", [&] { switches_->Fail("Redact", "cannot redact"); }, [&] { switches_->Reset(); },
       "RedactInstanceError", "cannot redact", false},
      {"apply refused for good",
       [&] { refuse(KubeStatus{422, "Invalid", "spec.version: Invalid value"}); }, [&] { refuse(std::nullopt); },
       "ApplyResource",
       "failed to apply resource: PostgresCluster/org-a/db dry-run failed, reason: Invalid, error: spec.version: Invalid value",
       false},
      {"apply failing for now",
       [&] { refuse(KubeStatus{500, "InternalError", "etcd is busy"}); }, [&] { refuse(std::nullopt); },
       "ApplyResource",
       "failed to apply resource: PostgresCluster/org-a/db dry-run failed, reason: InternalError, error: etcd is busy", true},
  };
  int space = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int unable_before = env_.log().CountWhere(unable());
    c.on();
    // A changed request, so that the apply has something to write.
    Edit("db", [&](json& i) { i["spec"]["resource"]["spec"]["storageSpace"] = std::to_string(++space) + "Gi"; });
    auto failed = Await(kInstances, "db", Has("ReconcileSucceeded", "False", c.reason));
    ASSERT_TRUE(failed) << failed.error().Message();
    EXPECT_EQ((*Condition(*failed, "ReconcileSucceeded"))["message"], c.message);
    const int unable_after = env_.log().CountWhere(unable());
    if (std::string(c.reason) != "RedactInstanceError") EXPECT_EQ(unable_after > unable_before, !c.retried);
    c.off();
    if (!c.retried) Edit("db", [](json& i) { i["metadata"]["annotations"]["test/again"] = "1"; });
    auto recovered = Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate"));
    EXPECT_TRUE(recovered) << recovered.error().Message();
  }
}

// Beside "UpToDate", the e-mail step reports its own outcome: it fails while
// the BXR's provisioning is unknown, and is applied once it is there.
TEST_F(MVInstanceControllerTest, TheEmailStepReportsBesideUpToDate) {
  const TypeCase& pg = kTypes[1];
  Create(kInstances, Instance("db", pg.type, Cluster(pg)));
  auto failing = Await(kInstances, "db", [](const json* o) {
    return Has("ReconcileSucceeded", "True", "UpToDate")(o) && Has("NotificationsStatus", "False", "UpdateEmailError")(o);
  });
  ASSERT_TRUE(failing) << failing.error().Message();
  EXPECT_EQ((*Condition(*failing, "NotificationsStatus"))["message"], "failed to find the MVProvisioning of BXR");

  Create({"pellix.zorvane.com", "v1alpha1", "mvprovisionings"},
         {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVProvisioning"},
          {"metadata", {{"name", "tzl-mv-bexar-hub"}, {"namespace", kSystemNamespace}}},
          {"spec", {{"solutionType", "Bexar Hub"}, {"version", "9.1.0"}}}});
  Edit("db", [](json& i) { i["metadata"]["annotations"]["test/again"] = "1"; });
  auto applied = Await(kInstances, "db", [](const json* o) {
    return Has("ReconcileSucceeded", "True", "UpToDate")(o) && Has("NotificationsStatus", "True", "ConfigApplied")(o);
  });
  EXPECT_TRUE(applied) << applied.error().Message();
}

// What a request change makes of the cluster and its DatabaseConfigs: a
// DatabaseConfig the request drops goes (one it never controlled stays), a
// newer version reaches the cluster.
TEST_F(MVInstanceControllerTest, ADroppedDatabaseConfigGoesAndANewerVersionGoesThrough) {
  const TypeCase& pg = kTypes[1];
  auto config = [](const std::string& name) {
    return json{{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                {"kind", "DatabaseConfig"},
                {"metadata", {{"name", name}}},
                {"spec", {{"params", {{"max_connections", "50"}}}}}};
  };
  json foreign = config("foreign");
  foreign["metadata"]["namespace"] = kNs;
  foreign["metadata"]["labels"] = {{"app.kubernetes.io/created-by", "tzl-mv"}};
  Create(kDatabaseConfigs, foreign);
  Create(kInstances, Instance("db", pg.type, Cluster(pg), json::array({config("keep"), config("drop")})));
  ASSERT_TRUE(Await(kInstances, "db", Has("ReconcileSucceeded", "True", "UpToDate")));
  ASSERT_TRUE(env_.store().Get(kDatabaseConfigs, kNs, "drop"));

  Edit("db", [](json& i) {
    i["spec"]["additionalResources"].erase(1);
    i["spec"]["resource"]["spec"]["version"] = "15.3+zorvane.1.0";
  });
  EXPECT_TRUE(Await(kDatabaseConfigs, "drop", [](const json* o) { return o == nullptr; }));
  auto upgraded = Await(engines::kPostgresClusters, "db", [](const json* o) {
    return o && engines::Text(*o, {"spec", "version"}) == "15.3+zorvane.1.0" &&
           engines::Text(*o, {"status", "upgradeStatus", "currentVersion"}) == "15.3+zorvane.1.0";
  });
  EXPECT_TRUE(upgraded) << upgraded.error().Message();
  EXPECT_TRUE(env_.store().Get(kDatabaseConfigs, kNs, "keep"));
  EXPECT_TRUE(env_.store().Get(kDatabaseConfigs, kNs, "foreign"));
  auto done = Await(kInstances, "db", [](const json* o) {
    return Has("ReconcileSucceeded", "True", "UpToDate")(o) &&
           engines::Text(*o, {"spec", "resource", "spec", "version"}) == "15.3+zorvane.1.0";
  });
  EXPECT_TRUE(done) << done.error().Message();
}

// The deletion's other roads: the BXR keeps no archive (the DatabaseConfig
// goes with the instance, no MVArchivedCluster); an instance that never got
// the finalizer is left to its other finalizers; additional resources are
// deleted last first, and while one is still there the finalizer stays.
TEST_F(MVInstanceControllerTest, DeletionWithoutArchiveFinalizerOrWithResourcesStillThere) {
  const TypeCase& pg = kTypes[1];
  constexpr const char* kHold = "test.zorvane.com/hold";
  auto hold = [&](const GroupVersionResource& gvr, const std::string& name, bool on) {
    auto r = env_.store().Mutate(gvr, kNs, name, [&](const json* cur) -> Result<json> {
      json next = *cur;
      json& f = next["metadata"]["finalizers"];
      if (!f.is_array()) f = json::array();
      if (on) {
        f.push_back(kHold);
      } else {
        f.erase(std::remove(f.begin(), f.end(), json(kHold)), f.end());
      }
      return next;
    });
    ASSERT_TRUE(r) << r.error().Message();
  };
  auto secret = [](const std::string& name) {
    return json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}, {"data", {{"k", "dg=="}}}};
  };

  {
    SCOPED_TRACE("no archive");
    engines_->SetBXRArchiving(false);
    json config = {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                   {"kind", "DatabaseConfig"},
                   {"metadata", {{"name", "plain-tuning"}}},
                   {"spec", {{"params", {{"max_connections", "50"}}}}}};
    Create(kInstances, Instance("plain", pg.type, Cluster(pg, {{"databaseConfig", {{"name", "plain-tuning"}}}}),
                                json::array({config})));
    ASSERT_TRUE(Await(kInstances, "plain", Has("ReconcileSucceeded", "True", "UpToDate")));
    ASSERT_TRUE(env_.store().Delete(kInstances, kNs, "plain"));
    EXPECT_TRUE(Await(kInstances, "plain", [](const json* o) { return o == nullptr; }));
    EXPECT_FALSE(env_.store().Get(engines::kPostgresClusters, kNs, "plain"));
    EXPECT_FALSE(env_.store().Get(*pg.archive, kNs, "plain"));
    EXPECT_FALSE(env_.store().Get(kArchives, kNs, "plain"));
    EXPECT_FALSE(env_.store().Get(kDatabaseConfigs, kNs, "plain-tuning"));
    engines_->SetBXRArchiving(true);
  }
  {
    SCOPED_TRACE("no finalizer");
    json held = Instance("held", pg.type, Cluster(pg), json::array(), {{"tzl-mv-meta/paused", ""}});
    held["metadata"]["finalizers"] = json::array({kHold});
    Create(kInstances, held);
    ASSERT_TRUE(env_.store().Delete(kInstances, kNs, "held"));
    Edit("held", [](json& i) { i["metadata"]["annotations"].erase("tzl-mv-meta/paused"); });
    auto deleting = Await(kInstances, "held", Has("ReconcileSucceeded", "True", "Deleting"));
    ASSERT_TRUE(deleting) << deleting.error().Message();
    EXPECT_EQ((*deleting)["metadata"]["finalizers"], json::array({kHold}));
    EXPECT_GE(env_.log().Count("Deleting resource directly without a finalizer"), 1);
    EXPECT_FALSE(env_.store().Get(engines::kPostgresClusters, kNs, "held"));
    hold(kInstances, "held", false);
    EXPECT_TRUE(Await(kInstances, "held", [](const json* o) { return o == nullptr; }));
  }
  {
    SCOPED_TRACE("resources still there");
    Create(kInstances, Instance("many", pg.type, Cluster(pg), json::array({secret("many-first"), secret("many-second")})));
    ASSERT_TRUE(Await(kInstances, "many", Has("ReconcileSucceeded", "True", "UpToDate")));
    hold(engines::kSecrets, "many-first", true);
    hold(engines::kSecrets, "many-second", true);
    ASSERT_TRUE(env_.store().Delete(kInstances, kNs, "many"));
    auto still = [](const logcapture::LogLine& l) {
      return l.message == "resource still exists when deleting" && l.Text("resource") == "Secret/org-a/many-first";
    };
    ASSERT_TRUE(env_.log().AwaitWhere(still, 1, 30s));
    // Last first: the second Secret's deletion was asked for before the first's.
    std::vector<std::string> order;
    for (const auto& l : env_.log().Find("Deleting additional resource")) {
      const std::string cs = l.Text("change set");
      if (cs.find("many-") != std::string::npos && (order.empty() || order.back() != cs)) order.push_back(cs);
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_NE(order[0].find("many-second"), std::string::npos) << order[0];
    EXPECT_NE(order[1].find("many-first"), std::string::npos) << order[1];
    auto instance = env_.store().Get(kInstances, kNs, "many");
    ASSERT_TRUE(instance) << "the finalizer went while a resource was still there";
    EXPECT_TRUE(engines::HasFinalizer(*instance, pellix::v1alpha1::kMVInstanceFinalizer));
    hold(engines::kSecrets, "many-first", false);
    hold(engines::kSecrets, "many-second", false);
    EXPECT_TRUE(Await(kInstances, "many", [](const json* o) { return o == nullptr; }));
  }
}

TEST(ValidUserAccess, MatchesWholeEntriesOnly) {
  struct Case {
    const char* users;
    const char* owner;
    bool system;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"a,b", "b", false, true},
                                         {"a,b", "a,b", false, false},
                                         {"a, b", "b", false, false},
                                         {"ab", "a", false, false},
                                         {"", "", false, false},
                                         {"", "x", true, true}}) {
    EXPECT_EQ(validUserAccess(c.users, c.owner, c.system), c.want) << c.users << " / " << c.owner;
  }
}

}  // namespace
}  // namespace mv::controllers::bxrcontrollers
