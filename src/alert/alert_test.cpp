// The alert synchroniser against the fake BXR gateway, the fake TZL platform
// (the instance entities, listed as the provider's entity store serves them)
// and the in-memory API server (the install values, the consumption
// cluster's id).
#include "alert/alert.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr/fake_gateway.h"
#include "engines/catalog.h"
#include "engines/objects.h"
#include "infra/bxr/client/session.h"
#include "infra/bxr/client/utils/session.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "com/log/log.h"
#include "logcapture/log_capture.h"
#include "apis/meta/annotations.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/instances_client.h"
#include "rdetest/platform.h"

namespace mv::alert {
namespace {

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
namespace gw = ::mv::testing::bxr;
namespace bxr = infra::bxr::client;
namespace v1 = pellix::v1alpha1;

constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kSystemNamespace = "tzl-mv-system";

// Built once on first use and not deleted, so the pointer handed to each test's client stays valid
// until the process ends.
kube::Scheme& Scheme() {
  static kube::Scheme* s = [] {
    auto* scheme = new kube::Scheme();
    EXPECT_TRUE(kube::builtin::AddToScheme(*scheme));
    EXPECT_TRUE(v1::AddToScheme(*scheme));
    return scheme;
  }();
  return *s;
}

// A stored status alert, as an earlier pass wrote it.
json Stored(const std::string& id, const std::string& level, const char* updated) {
  // The message is derived from the id, so a gateway alert meant to equal this one must carry the
  // same text: id u needs "u happened". A null time leaves the key out, which is the stored form
  // of an alert without a time.
  json a = {{"id", id}, {"alertLevel", level}, {"message", id + " happened"}};
  if (updated != nullptr) a["updatedTimestamp"] = updated;
  return a;
}

// Wires three fakes together: the API server holds install values, cluster info and database
// clusters, the platform holds the instance entities, and the gateway serves alerts. Tests add
// instances with AddInstance, run a pass through a Manager from NewManager, and then judge it by
// the entity's content and revision and by the requests the gateway counted.
class AlertTest : public ::testing::Test {
 protected:
  // The order matters. Namespaces and definitions come before the objects that live in them, the
  // gateway starts before the secret that carries its install values, and the secret and config
  // map must exist before the session and the prefix are read from them.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    for (const std::string& ns : {std::string(kSystemNamespace), std::string("bexar-hub-system"),
                                  meta::OrgNamespace(p_.org_id())}) {
      Create(engines::kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
    // Only the two cluster kinds that ClusterOf can name are defined, since those are the ones
    // AddInstance creates.
    for (const engines::EngineKind& k : engines::BXRKinds()) {
      if (k.kind == "MySQLCluster" || k.kind == "PostgresCluster") {
        Create(engines::kDefinitions, engines::CustomResourceDefinitionFor(k));
      }
    }
    auto g = gw::FakeGateway::Start();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    gateway_ = std::move(*g);
    Create(engines::kSecrets, {{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", "tzl-mv-bexar-hub-install-values"}, {"namespace", kSystemNamespace}}},
                               {"stringData", {{"values.yml", gateway_->InstallValuesYAML()}}}});
    Create(engines::kConfigMaps, {{"apiVersion", "v1"},
                                  {"kind", "ConfigMap"},
                                  {"metadata", {{"name", "bxr-consumption-cluster-info"}, {"namespace", "bexar-hub-system"}}},
                                  {"data", {{"uid", "consumption-1"}}}});
    auto c = kube::client::Client::New({.host = server_.url()}, {.scheme = &Scheme()});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    rest_ = std::move(*c);
    instances_ = std::make_unique<rdetest::InstancesClient>(p_.fake(), *rest_);
    // Uses the same function as processAlerts, so the namespace under which tests register alerts
    // is the one the manager will ask for.
    auto prefix = bxr::utils::CalculateBXRGatewayNamespacePrefix(ctx_, *rest_);
    ASSERT_TRUE(prefix) << prefix.error().Message();
    gateway_ns_ = *prefix + meta::OrgNamespace(p_.org_id());
    auto s = bxr::utils::GetBXRSessionByCOInfo(ctx_, *rest_, kSystemNamespace);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
  }
  void TearDown() override {
    bxr::utils::ResetBXRSessionForTest();
    server_.Stop();
  }

  // A namespace missing from the metadata becomes the empty string, which serves the
  // cluster-scoped objects. A failed ASSERT returns from this helper only: the calling test is
  // marked failed but keeps running.
  void Create(const apiserver::GroupVersionResource& gvr, const json& obj) {
    auto r = server_.store().Create(gvr, obj["metadata"].value("namespace", ""), obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // An instance entity; `level` null leaves status.resource out. Members the
  // MVInstance type does not know ride along in spec and status. A BXR
  // instance comes with its cluster, whose controller record names the
  // instance, or `record` (another instance's) when given.
  std::string AddInstance(const std::string& name, const std::string& type, const json& level, json stored,
                          const std::string& record = "") {
    // futureStatus here and futureSpec below are the unknown members; a write that rebuilt the
    // content from the typed instance would lose them, and the full comparison in the pass test
    // would show it.
    json status = {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})},
                   {"futureStatus", {{"kept", true}}}};
    // Null and the empty string are different cases: null leaves resource out, so the pass stops
    // at the missing status, while an empty level gives a resource that parses but holds no level.
    if (!level.is_null()) status["resource"] = {{"alertLevel", level}, {"phase", "Running"}};
    // An empty list leaves the key out altogether, so the content equals that of an instance that
    // has had no alerts written.
    if (!stored.empty()) status["alerts"] = std::move(stored);
    const std::string id =
        p_.AddResolved(kInstanceType,
                       {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                        {"kind", "MVInstance"},
                        {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/infra-id", "infra-a"}}}}},
                        {"spec", {{"solutionType", type}, {"resource", {{"kind", "MySQLCluster"}}}, {"futureSpec", 7}}},
                        {"status", status}});
    if (type == "BXR MySQL" || type == "BXR Postgres") {
      // The record needs the uid the platform has just assigned, so the entity has to be added
      // before its cluster. A record passed by the caller replaces this one and makes the cluster
      // another instance's.
      const json ref = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                        {"kind", "MVInstance"},
                        {"name", name},
                        {"uid", id},
                        {"controller", true}};
      Create(type == "BXR MySQL" ? engines::kMySQLClusters : engines::kPostgresClusters,
             {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
              {"kind", type == "BXR MySQL" ? "MySQLCluster" : "PostgresCluster"},
              {"metadata",
               {{"name", name},
                {"namespace", meta::OrgNamespace(p_.org_id())},
                {"annotations",
                 {{"tzl-mv-meta/owner-references", record.empty() ? json::array({ref}).dump() : record}}}}},
              {"spec", json::object()}});
    }
    return id;
  }
  // Tests compare this number before and after a pass to tell whether the entity was written, even
  // if a write left the content the same. An unknown id throws from at().
  uint64_t Revision(const std::string& id) {
    return p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(id).revision; });
  }
  // db_type is the upper-case name that DBTypeOf returns, not the instance's solution type,
  // because it is part of the gateway path.
  size_t AlertRequests(const std::string& db_type, const std::string& name) {
    return gateway_->CountRequests("GET", "/provider/namespaces/" + gateway_ns_ + "/bexarhubs/" + db_type +
                                              "/clusters/" + name + "/alerts");
  }
  // Without an argument the manager writes through the platform's own entity client; a test passes
  // a wrapper to interfere with reads. The interval matters to Run alone, as processAlerts makes a
  // single pass without a ticker. The manager borrows both clients, so a wrapper must outlive it.
  Manager NewManager(rde::client::Client* entities = nullptr) {
    return Manager(Config{.k8s_client = instances_.get(),
                          .rde_client = entities != nullptr ? entities : &p_.entities(),
                          .system_namespace = kSystemNamespace,
                          .interval = std::chrono::seconds(1)});
  }

  Context ctx_ = Context::Background();
  apiserver::Server server_;
  std::unique_ptr<gw::FakeGateway> gateway_;
  std::unique_ptr<kube::client::Client> rest_;
  rdetest::Platform p_;
  // Declared after p_ and rest_, from which it is built, so it is destroyed before them.
  std::unique_ptr<rdetest::InstancesClient> instances_;
  std::shared_ptr<bxr::BXRSession> session_;
  std::string gateway_ns_;
};

// A run the stop ends before its session is read fails for no fault of the
// BXR's: neither the session's read nor the task logs an error line.
TEST_F(AlertTest, ARunStoppedBeforeItsSessionIsReadLogsNoErrorLine) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before Run starts. The loop body still executes once, because the condition is
  // tested at its end, and so the session read meets a context that has already ended.
  cancel();
  Manager m = NewManager();
  (void)m.Run(ctx);
  // Puts a default logger back before the check, so the capture does not go on collecting lines
  // from later tests.
  log::SetLogger(log::Logger());
  EXPECT_EQ(capture->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0);
}

// One pass over instances of every kind of case: which clusters the gateway
// is asked about, which entities are written and what their alerts become.
// Whatever is written, the rest of the stored content stays as it was,
// members the MVInstance type does not know included.
TEST_F(AlertTest, APassCopiesTheBXRsAlertsAndLeavesTheRestOfTheEntity) {
  // The time is 100 seconds after that of lag, 22:15:00 against 22:13:20, so disk must come first
  // in a newest-first list. Each text member is set, so one that convertAlerts dropped would show
  // up in the comparison.
  const gw::Alert disk{.id = "disk", .level = "CRITICAL", .updated = 1'700'000'100, .message = "disk full",
                       .target_id = "t1", .target_name = "db-0", .target_type = "NODE", .suggestion = "grow it",
                       .alert_type_display_text = "Disk", .alert_description = "volume full",
                       .alert_type_enum = "DISK"};
  const gw::Alert lag{.id = "lag", .level = "WARNING", .updated = 1'700'000'000, .message = "replica lags"};
  // The newest of the three but of level INFO: if the levels were not filtered, it would head the
  // list.
  const gw::Alert info{.id = "note", .level = "INFO", .updated = 1'700'000'200};
  const json disk_stored = {{"id", "disk"},          {"targetId", "t1"},
                            {"targetName", "db-0"},  {"targetType", "NODE"},
                            {"message", "disk full"}, {"suggestion", "grow it"},
                            {"alertTypeDisplayText", "Disk"}, {"alertDescription", "volume full"},
                            {"alertTypeEnum", "DISK"}, {"alertLevel", "CRITICAL"},
                            {"updatedTimestamp", "2023-11-14T22:15:00Z"}};
  // The members that lag leaves unset are missing here too, so empty texts are expected to be left
  // out of the stored JSON.
  const json lag_stored = {{"id", "lag"}, {"message", "replica lags"}, {"alertLevel", "WARNING"},
                           {"updatedTimestamp", "2023-11-14T22:13:20Z"}};
  // Holds a single alert whose id none of the gateway lists contains, so wherever it is still
  // found after the pass, the list was not rewritten.
  const json two_stored = json::array({Stored("old", "WARNING", "2023-01-01T00:00:00Z")});

  struct Case {
    std::string name;
    std::string type = "BXR MySQL";
    json level;                                // status.resource.alertLevel; null: no resource
    json stored = json::array();               // status.alerts before
    // An empty list is not the same as nullopt: the first is a known cluster without alerts, which
    // clears the stored list (critical-clears), the second an unknown one, which leaves it alone
    // (unknown-cluster).
    std::optional<std::vector<gw::Alert>> bxr;  // nullopt: the gateway does not know the cluster
    bool asked;                                // the gateway was asked
    // Has three states: nullopt expects no write, a null value expects a write that removes the
    // alerts key, and an array expects a write of exactly that list.
    std::optional<json> after;                 // status.alerts after; nullopt: not written
    std::string record = "";                   // the cluster's controller record: another's, when set
  };
  // Most cases that must not reach the gateway still have disk registered there, so a wrong
  // question would also bring a wrong write. The pair reordered and same differs in stored order
  // alone: both get lag and disk from the gateway, which serves disk first, so a stored lag, disk
  // is rewritten while a stored disk, lag is left untouched.
  const std::vector<Case> cases = {
      {.name = "in-cluster", .type = "MySQL", .level = "CRITICAL", .stored = two_stored, .bxr = {{disk}},
       .asked = false},
      {.name = "hub", .type = "Bexar Hub", .level = "CRITICAL", .bxr = {{disk}}, .asked = false},
      {.name = "no-status", .level = nullptr, .bxr = {{disk}}, .asked = false},
      {.name = "no-level", .level = "", .bxr = {{disk}}, .asked = false},
      {.name = "ok-quiet", .level = "OK", .bxr = {{disk}}, .asked = false},
      {.name = "ok-clears", .level = "OK", .stored = two_stored, .bxr = {{disk}}, .asked = false,
       .after = json()},
      {.name = "warning-none", .level = "WARNING", .bxr = {{info}}, .asked = true},
      {.name = "critical-clears", .type = "BXR Postgres", .level = "CRITICAL", .stored = two_stored, .bxr = {{}},
       .asked = true, .after = json()},
      {.name = "newest-first", .type = "BXR Postgres", .level = "CRITICAL", .bxr = {{lag, disk, info}},
       .asked = true, .after = json::array({disk_stored, lag_stored})},
      {.name = "reordered", .level = "WARNING", .stored = json::array({lag_stored, disk_stored}),
       .bxr = {{lag, disk}}, .asked = true, .after = json::array({disk_stored, lag_stored})},
      {.name = "same", .level = "WARNING", .stored = json::array({disk_stored, lag_stored}), .bxr = {{lag, disk}},
       .asked = true},
      {.name = "untimed", .level = "WARNING", .stored = json::array({Stored("u", "WARNING", nullptr)}),
       .bxr = {{gw::Alert{.id = "u", .level = "WARNING", .message = "u happened"}}}, .asked = true},
      {.name = "time-appears", .level = "WARNING", .stored = json::array({Stored("u", "WARNING", nullptr)}),
       .bxr = {{gw::Alert{.id = "u", .level = "WARNING", .updated = 1'700'000'000, .message = "u happened"}}},
       .asked = true,
       .after = json::array({Stored("u", "WARNING", "2023-11-14T22:13:20Z")})},
      {.name = "unknown-cluster", .level = "CRITICAL", .stored = two_stored, .bxr = std::nullopt, .asked = true},
      // A namesake: the cluster of its name is another instance's.
      {.name = "namesake", .level = "CRITICAL", .bxr = {{disk}}, .asked = false,
       .record = R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"namesake","uid":"another","controller":true}])"},
  };
  std::map<std::string, std::string> ids;
  std::map<std::string, json> before;
  for (const Case& c : cases) {
    ids[c.name] = AddInstance(c.name, c.type, c.level, c.stored, c.record);
    before[c.name] = p_.Content(ids[c.name]);
    // For nullopt nothing is registered, which is what makes the cluster unknown to the gateway.
    if (c.bxr) gateway_->SetAlerts(gateway_ns_, c.type == "BXR Postgres" ? "POSTGRES" : "MYSQL", c.name, *c.bxr);
  }
  std::map<std::string, uint64_t> revisions;
  // Taken after all the instances are set up, so a later difference comes from the pass itself.
  for (const auto& [name, id] : ids) revisions[name] = Revision(id);

  Manager m = NewManager();
  auto r = m.processAlerts(ctx_, *session_);
  // The pass must succeed as a whole, which also shows that an unknown cluster and a namesake do
  // not count as failures.
  ASSERT_TRUE(r) << r.error().Message();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db_type = c.type == "BXR Postgres" ? "POSTGRES" : "MYSQL";
    EXPECT_EQ(AlertRequests(db_type, c.name), c.asked ? 1u : 0u);
    const json content = p_.Content(ids[c.name]);
    // Tests the optional, not the JSON inside it: a case with a null value goes on to the checks
    // of a written entity.
    if (!c.after) {
      EXPECT_EQ(Revision(ids[c.name]), revisions[c.name]) << "written";
      continue;
    }
    // Exactly one more, so a second write of the same entity within the pass would fail too.
    EXPECT_EQ(Revision(ids[c.name]), revisions[c.name] + 1);
    // Starts from the full content before the pass and changes only the alerts, so the comparison
    // below covers the rest of the entity as well.
    json expected = before[c.name];
    if (c.after->is_null()) {
      expected["status"].erase("alerts");
    } else {
      expected["status"]["alerts"] = *c.after;
    }
    EXPECT_EQ(content, expected);
  }
}

// An instance whose collected status is not JSON fails alone: the pass
// reports it and still brings the others in step.
TEST_F(AlertTest, ABrokenStatusFailsOnlyItsInstance) {
  const std::string broken = AddInstance("broken", "BXR MySQL", "CRITICAL", json::array());
  // A text in place of the object is refused by AlertLevel whether it fails to parse or parses to
  // something that is not an object.
  p_.Edit(broken, [](json& c) { c["status"]["resource"] = "not an object"; });
  const std::string fine = AddInstance("fine", "BXR MySQL", "CRITICAL", json::array());
  gateway_->SetAlerts(gateway_ns_, "MYSQL", "fine", {{.id = "cpu", .level = "WARNING", .updated = 1'700'000'000}});

  auto r = NewManager().processAlerts(ctx_, *session_);
  ASSERT_FALSE(r);
  // The joined error has to name the instance, since it is all the caller learns about which one
  // failed.
  EXPECT_NE(r.error().Message().find("broken"), std::string::npos) << r.error().Message();
  // The pass returned an error, yet this instance was written: failures are collected, not
  // returned at the first one.
  EXPECT_EQ(p_.Content(fine)["status"]["alerts"][0]["id"], "cpu");
}

// The write is conditional on what was read: another writer's change in
// between (the instance controller's status) is not overwritten, the
// instance fails for this pass and the next pass brings it in step.
TEST_F(AlertTest, AWriteThatMeetsANewerEntityFailsAndTheNextPassMendsIt) {
  const std::string id = AddInstance("db", "BXR MySQL", "WARNING", json::array());
  gateway_->SetAlerts(gateway_ns_, "MYSQL", "db", {{.id = "cpu", .level = "WARNING", .updated = 1'700'000'000}});

  class Racing final : public rdetest::ForwardingClient {
   public:
    Racing(rde::client::Client& to, rdetest::Platform& p) : ForwardingClient(to), p_(p) {}
    Result<rde::client::DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
      auto e = ForwardingClient::GetDefinedEntity(ctx, id);
      // Runs after the forwarded read, so the manager is left holding an entity older than the
      // stored one and its update meets a newer revision.
      if (race) p_.Edit(id, [](json& c) { c["status"]["databaseName"] = "shop"; });
      return e;
    }
    bool race = true;

   private:
    rdetest::Platform& p_;
  } racing(p_.entities(), p_);

  Manager m = NewManager(&racing);
  // The conflict comes back as the error of the pass. The two checks after it show that the other
  // writer's member stands and that no alerts slipped in.
  EXPECT_FALSE(m.processAlerts(ctx_, *session_));
  EXPECT_EQ(p_.Content(id)["status"]["databaseName"], "shop");
  EXPECT_FALSE(p_.Content(id)["status"].contains("alerts"));

  // With the race off, the same manager reads the entity again, now including databaseName, and
  // its write keeps that member while adding the alert.
  racing.race = false;
  ASSERT_TRUE(m.processAlerts(ctx_, *session_));
  EXPECT_EQ(p_.Content(id)["status"]["databaseName"], "shop");
  EXPECT_EQ(p_.Content(id)["status"]["alerts"][0]["id"], "cpu");
}

// A failed list or an unreadable consumption cluster ends the pass with its
// error; nothing is asked of the gateway.
TEST_F(AlertTest, APassWithoutInstancesOrPrefixEndsWithItsError) {
  AddInstance("db", "BXR MySQL", "WARNING", json::array());
  instances_->FailListsWith(Error::New("cache not synced"));
  auto r = NewManager().processAlerts(ctx_, *session_);
  ASSERT_FALSE(r);
  // Compared for equality because processAlerts hands the list's error on without wrapping or
  // joining it.
  EXPECT_EQ(r.error().Message(), "cache not synced");

  instances_->FailListsWith(std::nullopt);
  // Lists work again by now, so the failure below can only come from the prefix, which is read
  // from this config map.
  ASSERT_TRUE(server_.store().Delete({"", "v1", "configmaps"}, "bexar-hub-system", "bxr-consumption-cluster-info"));
  EXPECT_FALSE(NewManager().processAlerts(ctx_, *session_));
  // The count spans both passes, as the same gateway served them.
  EXPECT_EQ(gateway_->CountRequests("GET", "/provider/namespaces/"), 0u);
}

}  // namespace
}  // namespace mv::alert
