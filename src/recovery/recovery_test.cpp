// The recovery task against the in-memory API server (serving the BXR's
// kinds), the fake TZL platform through the provider's session, and the real
// BXR MySQL and Postgres drivers.
#include "recovery/recovery.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "engines/catalog.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/bxr/postgres/postgres.h"
#include "maravels/core/registry.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/instances_client.h"
#include "rdetest/platform.h"

namespace mv::recovery {
namespace {

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
namespace v1 = pellix::v1alpha1;

constexpr const char* kDatabases = "databases.bexarhubs.zorvane.com/v1alpha1";
const apiserver::GroupVersionResource kMySQLClusters{"databases.bexarhubs.zorvane.com", "v1alpha1", "mysqlclusters"};
const apiserver::GroupVersionResource kDatabaseConfigs{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                       "databaseconfigs"};

kube::Scheme& Scheme() {
  static kube::Scheme* s = [] {
    auto* scheme = new kube::Scheme();
    EXPECT_TRUE(kube::builtin::AddToScheme(*scheme));
    EXPECT_TRUE(v1::AddToScheme(*scheme));
    EXPECT_TRUE(bxrapis::api::RegisterTypesToScheme(*scheme));
    return scheme;
  }();
  return *s;
}

// The owner-references annotation naming `uid` as controller.
std::string OwnerRefs(const std::string& name, const std::string& uid) {
  return json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                       {"kind", "MVInstance"},
                       {"name", name},
                       {"uid", uid},
                       {"controller", true},
                       {"blockOwnerDeletion", false}}})
      .dump();
}

std::string ControllerUID(const json& obj) {
  const json& a = obj["metadata"].value("annotations", json::object());
  if (!a.contains("tzl-mv-meta/owner-references")) return "";
  for (const json& r : json::parse(a["tzl-mv-meta/owner-references"].get<std::string>())) {
    if (r.value("controller", false)) return r.value("uid", "");
  }
  return "";
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    for (const auto& kind : engines::BXRKinds()) Create(engines::kDefinitions, engines::CustomResourceDefinitionFor(kind));
    ns_ = meta::OrgNamespace(p_.org_id());
    Create(engines::kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    auto c = kube::client::Client::New({.host = server_.url()}, {.scheme = &Scheme()});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    rest_ = std::move(*c);
    instances_ = std::make_unique<rdetest::InstancesClient>(p_.fake(), *rest_);
    instances_->SetInfraID("infra-a");
    drivers_.Add(maravels::bxr::mysql::New(*rest_));
    drivers_.Add(maravels::bxr::postgres::New(*rest_));
    root_id_ = p_.provider().User().ID;
  }
  void TearDown() override { server_.Stop(); }

  void Create(const apiserver::GroupVersionResource& gvr, const json& obj) {
    auto r = server_.store().Create(gvr, obj["metadata"].value("namespace", ""), obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  json Stored(const apiserver::GroupVersionResource& gvr, const std::string& name) {
    auto r = server_.store().Get(gvr, ns_, name);
    return r ? *r : json();
  }
  // A MySQL cluster of the tenant controlled by `lost`; `annotations` may
  // drop or change the instance's markers.
  void AddCluster(const std::string& name, const std::string& lost, json annotations = json::object(),
                  json spec = json::object()) {
    json a = {{"tzl-mv-meta/owner-references", OwnerRefs(name, lost)},
              {"tzl-mv-meta/org-id", p_.org_id()},
              {"tzl-mv-meta/org-name", "acme"},
              {"tzl-mv-meta/entity-owner-id", p_.ann_id()},
              {"tzl-mv-meta/entity-owner-name", "ann"}};
    for (const auto& [k, v] : annotations.items()) {
      if (v.is_null()) {
        a.erase(k);
      } else {
        a[k] = v;
      }
    }
    if (lost.empty()) a.erase("tzl-mv-meta/owner-references");
    json s = {{"version", "8.0.36+zorvane.1.0"}, {"members", 3}, {"storageSpace", "10Gi"}};
    s.update(spec);
    Create(kMySQLClusters, {{"apiVersion", kDatabases},
                            {"kind", "MySQLCluster"},
                            {"metadata", {{"name", name}, {"namespace", ns_}, {"annotations", a}}},
                            {"spec", s}});
  }
  // An instance entity of acme; its id.
  std::string AddInstance(const std::string& name, const std::string& state, const std::string& owner,
                          const std::string& infra = "infra-a", json labels = json::object(),
                          json annotations = json::object()) {
    annotations["tzl-mv-meta/infra-id"] = infra;
    json content = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                    {"kind", "MVInstance"},
                    {"metadata", {{"name", name}, {"labels", labels}, {"annotations", annotations}}},
                    {"spec", {{"solutionType", "BXR MySQL"}, {"resource", {{"kind", "MySQLCluster"}}}}}};
    return p_.fake().With([&](testing::tzl::State& s) {
      const std::string id = s.AddEntity(std::string(kInstanceWriteType), name, content, p_.org_id());
      s.entities.at(id).state = state;
      s.entities.at(id).owner_id = owner;
      return id;
    });
  }
  // The instance entities named `name`: id -> record.
  std::map<std::string, testing::tzl::EntityRecord> Instances(const std::string& name) {
    return p_.fake().With([&](testing::tzl::State& s) {
      std::map<std::string, testing::tzl::EntityRecord> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type.find(":mvInstance:") != std::string::npos && e.name == name) out.emplace(id, e);
      }
      return out;
    });
  }
  Manager NewManager(rde::client::Client* rde = nullptr) {
    return Manager(Config{.infra_id = [] { return std::string("infra-a"); },
                          .scheme = &Scheme(),
                          .k8s_client = instances_.get(),
                          .rde_client = rde != nullptr ? rde : &p_.provider(),
                          .interval = std::chrono::seconds(1),
                          .drivers = &drivers_,
                          .backoff = {.duration = std::chrono::milliseconds(1), .steps = 2}});
  }

  Context ctx_ = Context::Background();
  apiserver::Server server_;
  rdetest::Platform p_;
  std::unique_ptr<kube::client::Client> rest_;
  std::unique_ptr<rdetest::InstancesClient> instances_;
  maravels::core::Registry drivers_;
  std::string ns_, root_id_;
};

// An orphan comes back as a resolved instance of its organisation, owned by
// the lost instance's owner, with the markers of a recovery; the cluster and
// everything the lost instance controlled now answer to the new instance,
// and only the Secrets the cluster names are listed with it. The next pass
// finds nothing to do.
TEST_F(RecoveryTest, AnOrphanComesBackAsItsOwnersInstance) {
  AddCluster("shop", "lost-uid", {}, {{"adminPasswordRef", {{"name", "shop-admin"}}}, {"hbaRef", {{"name", "shop-hba"}}}});
  const json refs = OwnerRefs("shop", "lost-uid");
  auto secret = [&](const std::string& name, const std::string& owner, bool immutable) {
    json s = {{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata",
               {{"name", name}, {"namespace", ns_}, {"annotations", {{"tzl-mv-meta/owner-references", OwnerRefs("shop", owner)}}}}},
              {"data", {{"k", "dg=="}}}};
    if (immutable) s["immutable"] = true;
    Create(engines::kSecrets, s);
  };
  secret("shop-admin", "lost-uid", true);
  secret("shop-hba", "lost-uid", false);
  secret("shop-extra", "lost-uid", false);
  secret("someone-else", "other-uid", false);
  Create(kDatabaseConfigs, {{"apiVersion", kDatabases},
                            {"kind", "DatabaseConfig"},
                            {"metadata",
                             {{"name", "shop-tuning"},
                              {"namespace", ns_},
                              {"annotations", {{"tzl-mv-meta/owner-references", OwnerRefs("shop", "lost-uid")}}}}},
                            {"spec", {{"params", {{"max_connections", "200"}}}}}});

  Manager m = NewManager();
  auto r = m.processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_TRUE(r) << r.error().Message();

  auto found = Instances("shop");
  ASSERT_EQ(found.size(), 1u);
  const auto& [id, e] = *found.begin();
  EXPECT_EQ(e.state, "RESOLVED");
  EXPECT_EQ(e.org_id, p_.org_id());
  EXPECT_EQ(e.owner_id, p_.ann_id());
  const json& md = e.entity["metadata"];
  EXPECT_EQ(md["labels"], json({{"tzl-mv/recovered", ""}}));
  EXPECT_EQ(md["annotations"]["tzl-mv-meta/original-id"], "lost-uid");
  EXPECT_EQ(md["annotations"]["tzl-mv-meta/infra-id"], "infra-a");
  EXPECT_EQ(md["uid"], id);
  EXPECT_EQ(e.entity["spec"]["solutionType"], "BXR MySQL");
  const json cluster = Stored(kMySQLClusters, "shop");
  EXPECT_EQ(e.entity["spec"]["resource"],
            json({{"apiVersion", kDatabases}, {"kind", "MySQLCluster"}, {"spec", cluster["spec"]}}));
  EXPECT_EQ(e.entity["spec"]["additionalResources"], json::parse(R"([
    {"apiVersion":"databases.bexarhubs.zorvane.com/v1alpha1","kind":"DatabaseConfig","metadata":{"name":"shop-tuning"},
     "spec":{"params":{"max_connections":"200"}}},
    {"apiVersion":"v1","kind":"Secret","metadata":{"name":"shop-admin"},"immutable":true},
    {"apiVersion":"v1","kind":"Secret","metadata":{"name":"shop-hba"}}])"));

  EXPECT_EQ(ControllerUID(cluster), id);
  EXPECT_EQ(cluster["metadata"]["annotations"]["tzl-mv-meta/org-id"], p_.org_id()) << "the markers stay";
  EXPECT_EQ(ControllerUID(Stored(kDatabaseConfigs, "shop-tuning")), id);
  for (const char* name : {"shop-admin", "shop-hba", "shop-extra"}) {
    EXPECT_EQ(ControllerUID(Stored(engines::kSecrets, name)), id) << name;
  }
  EXPECT_EQ(ControllerUID(Stored(engines::kSecrets, "someone-else")), "other-uid");

  ASSERT_TRUE(m.processOrphanBXRInstances(ctx_, "infra-a"));
  EXPECT_EQ(Instances("shop").size(), 1u);
}

// Clusters whose instance lives, or that are no orphans to take back, are
// left as they are and nothing is created. An instance that is not listed
// because it belongs to another infrastructure id still lives: after a
// change of the id no cluster gets a second instance.
TEST_F(RecoveryTest, ClustersWithALivingInstanceOrNothingToRecoverAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<std::string()> controller;  // the uid the cluster names; "" none
  };
  const std::vector<Case> cases = {
      {"no-controller", [] { return std::string(); }},
      {"listed", [this] { return AddInstance("listed", "RESOLVED", p_.ann_id()); }},
      {"other-infra", [this] { return AddInstance("other-infra", "RESOLVED", p_.ann_id(), "infra-old"); }},
      {"unresolved", [this] { return AddInstance("unresolved", "RESOLUTION_ERROR", p_.ann_id()); }},
      {"resolved-twin",
       [this] {
         AddInstance("resolved-twin", "RESOLVED", p_.ann_id());
         return std::string("lost-1");
       }},
      {"unlabelled-twin",
       [this] {
         AddInstance("unlabelled-twin", "PRE_CREATED", root_id_);
         return std::string("lost-2");
       }},
  };
  std::map<std::string, size_t> before;
  std::map<std::string, std::string> controllers;
  for (const Case& c : cases) {
    controllers[c.name] = c.controller();
    AddCluster(c.name, controllers[c.name]);
    before[c.name] = Instances(c.name).size();
  }
  // A cluster on its way out is no orphan either.
  AddCluster("leaving", "lost-3");
  auto leaving = Stored(kMySQLClusters, "leaving");
  leaving["metadata"]["finalizers"] = json::array({"bxr.test/hold"});
  ASSERT_TRUE(server_.store().Update(kMySQLClusters, ns_, "leaving", leaving));
  ASSERT_TRUE(server_.store().Delete(kMySQLClusters, ns_, "leaving"));

  auto r = NewManager().processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_TRUE(r) << r.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Instances(c.name).size(), before[c.name]);
    EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, c.name)), controllers[c.name]);
  }
  EXPECT_TRUE(Instances("leaving").empty());
}

// A cluster listed as an orphan whose controller record names another
// object when it is read again (the orphan gone since, and a namesake's
// cluster of the name made) is not handed over: no entity is made and the
// record stays.
TEST_F(RecoveryTest, AClusterWhoseControllerChangedSinceTheListIsLeftAlone) {
  AddCluster("moved", "lost-uid");
  const json listed = Stored(kMySQLClusters, "moved");
  auto now = Stored(kMySQLClusters, "moved");
  now["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = OwnerRefs("moved", "namesakes-uid");
  ASSERT_TRUE(server_.store().Update(kMySQLClusters, ns_, "moved", now));

  auto cluster = kube::Unstructured::FromTree(listed);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  meta::OwnerReference lost{.api_version = "pellix.zorvane.com/v1alpha1", .kind = "MVInstance", .name = "moved",
                            .uid = "lost-uid", .controller = true};
  auto r = NewManager().recoverOrphanBXRInstance(ctx_, "BXR MySQL", "infra-a", *cluster, lost);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(Instances("moved").empty());
  EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, "moved")), "namesakes-uid");
}

// With the instance list failing, every controlled cluster is looked up on
// the platform: a living instance keeps its cluster.
TEST_F(RecoveryTest, AFailedInstanceListRecoversNothingThatLives) {
  const std::string id = AddInstance("db", "RESOLVED", p_.ann_id());
  AddCluster("db", id);
  instances_->FailListsWith(Error::New("cache not synced"));
  ASSERT_TRUE(NewManager().processOrphanBXRInstances(ctx_, "infra-a"));
  EXPECT_EQ(Instances("db").size(), 1u);
  EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, "db")), id);
}

// Recoveries that cannot go on fail alone, each with its reason, on every
// pass; the other orphans of the pass come back.
TEST_F(RecoveryTest, RecoveriesThatCannotGoOnFailAlone) {
  AddCluster("no-org", "lost-1", {{"tzl-mv-meta/org-id", nullptr}});
  AddCluster("twice", "lost-2");
  AddInstance("twice", "PRE_CREATED", root_id_, "infra-a", {{"tzl-mv/recovered", ""}});
  AddInstance("twice", "PRE_CREATED", root_id_, "infra-a", {{"tzl-mv/recovered", ""}});
  AddInstance("twice", "PRE_CREATED", root_id_, "infra-a", {{"tzl-mv/recovered", ""}}, {{"tzl-mv-meta/conflict", "true"}});
  AddCluster("foreign", "lost-3");
  const std::string foreign = AddInstance("foreign", "PRE_CREATED", p_.bob_id(), "infra-a", {{"tzl-mv/recovered", ""}});
  AddCluster("good", "lost-4");

  Manager m = NewManager();
  for (int pass = 0; pass < 2; ++pass) {
    auto r = m.processOrphanBXRInstances(ctx_, "infra-a");
    ASSERT_FALSE(r);
    const std::string text = r.error().Message();
    for (const std::string& want :
         {"Failed to get Org ID in the annotations of BXR CR(MySQLCluster/" + ns_ + "/no-org)",
          "Found 2 mvInstance RDEs with solution: BXR MySQL, org: " + p_.org_id() + ", name: twice",
          "Failed to recover instance(" + ns_ + "/MySQLCluster/foreign) because the owner({" + p_.bob_id() +
              " bob}) of mvInstance RDE(" + foreign + ") can not match BXR CR(" + p_.ann_id() + ")"}) {
      EXPECT_NE(text.find(want), std::string::npos) << "pass " << pass << " wants: " << want << "\n" << text;
    }
  }
  EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, "foreign")), "lost-3");
  auto good = Instances("good");
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good.begin()->second.state, "RESOLVED");
}

// The hand-over of the entity: to the cluster's owner; when the platform no
// longer has that user, the entity stays with its creator and the instance
// records whom it belonged to; without an owner nothing is handed over.
TEST_F(RecoveryTest, TheEntityGoesBackToItsOwnerOrRecordsWhoItWas) {
  struct Case {
    std::string name;
    json annotations;
    std::function<std::string()> owner;
    json recorded;  // the original-owner annotations
  };
  const std::vector<Case> cases = {
      {"to-ann", json::object(), [this] { return p_.ann_id(); }, json::object()},
      {"user-gone",
       {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:gone"}, {"tzl-mv-meta/entity-owner-name", "gone"}},
       [this] { return root_id_; },
       {{"tzl-mv-meta/original-entity-owner-id", "urn:pellix:user:gone"},
        {"tzl-mv-meta/original-entity-owner-name", "gone"}}},
      {"user-gone-unnamed",
       {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:gone"}, {"tzl-mv-meta/entity-owner-name", nullptr}},
       [this] { return root_id_; },
       {{"tzl-mv-meta/original-entity-owner-id", "urn:pellix:user:gone"}}},
      {"no-owner",
       {{"tzl-mv-meta/entity-owner-id", nullptr}, {"tzl-mv-meta/entity-owner-name", nullptr}},
       [this] { return root_id_; }, json::object()},
  };
  for (const Case& c : cases) AddCluster(c.name, "lost-" + c.name, c.annotations);
  auto r = NewManager().processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_TRUE(r) << r.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = Instances(c.name);
    ASSERT_EQ(found.size(), 1u);
    const auto& e = found.begin()->second;
    EXPECT_EQ(e.state, "RESOLVED");
    EXPECT_EQ(e.owner_id, c.owner());
    json recorded = json::object();
    for (const auto& [k, v] : e.entity["metadata"]["annotations"].items()) {
      if (k.starts_with("tzl-mv-meta/original-entity-owner")) recorded[k] = v;
    }
    EXPECT_EQ(recorded, c.recorded);
  }
}

// A recovery that stopped after handing the cluster over resumes with its
// entity: no second entity, the entity's own id as the original one, the
// resources controlled by it collected.
TEST_F(RecoveryTest, AnUnfinishedRecoveryResumesWithItsEntity) {
  const std::string id = AddInstance("db", "PRE_CREATED", root_id_, "infra-a", {{"tzl-mv/recovered", ""}});
  AddCluster("db", id);
  Create(kDatabaseConfigs, {{"apiVersion", kDatabases},
                            {"kind", "DatabaseConfig"},
                            {"metadata",
                             {{"name", "db-tuning"},
                              {"namespace", ns_},
                              {"annotations", {{"tzl-mv-meta/owner-references", OwnerRefs("db", id)}}}}},
                            {"spec", {{"params", {{"a", "1"}}}}}});
  auto r = NewManager().processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_TRUE(r) << r.error().Message();
  auto found = Instances("db");
  ASSERT_EQ(found.size(), 1u);
  const auto& e = found.at(id);
  EXPECT_EQ(e.state, "RESOLVED");
  EXPECT_EQ(e.owner_id, p_.ann_id());
  EXPECT_EQ(e.entity["metadata"]["annotations"]["tzl-mv-meta/original-id"], id);
  EXPECT_EQ(e.entity["spec"]["additionalResources"][0]["metadata"]["name"], "db-tuning");
  EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, "db")), id);
}

// A recovery left unfinished under an earlier infrastructure id resumes
// with its entity, which moves to the current id: found through the
// cluster's controller reference once the cluster was handed over, and
// through the lost instance's uid it carries before that. No second entity.
TEST_F(RecoveryTest, ARecoveryUnfinishedUnderAnEarlierInfrastructureIDResumes) {
  struct Case {
    std::string name;
    bool handed_over;
  };
  const std::vector<Case> cases = {{"handed-over", true}, {"not-handed-over", false}};
  std::map<std::string, std::string> pending;
  for (const Case& c : cases) {
    pending[c.name] = AddInstance(c.name, "PRE_CREATED", root_id_, "infra-old", {{"tzl-mv/recovered", ""}},
                                  {{"tzl-mv-meta/original-id", "lost-" + c.name}});
    AddCluster(c.name, c.handed_over ? pending[c.name] : "lost-" + c.name);
  }
  auto r = NewManager().processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_TRUE(r) << r.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = Instances(c.name);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found.contains(pending[c.name]));
    const auto& e = found.at(pending[c.name]);
    EXPECT_EQ(e.state, "RESOLVED");
    EXPECT_EQ(e.entity["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "infra-a");
    EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, c.name)), pending[c.name]);
  }
}

// A refused read of the entity a cluster's controller reference names is
// an error of that cluster, never its absence: the living instance gets no
// second entity and keeps its cluster.
TEST_F(RecoveryTest, ARefusedReadOfTheControllerIsNoAbsence) {
  // Not listed (another infrastructure id) but alive.
  const std::string id = AddInstance("db", "RESOLVED", p_.ann_id(), "infra-old");
  AddCluster("db", id);
  testing::tzl::Fault refused{.method = "GET", .path_prefix = "/cloudapi/1.0.0/entities/" + id, .times = -1};
  refused.reply = testing::tzl::ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no access to entity " + id);
  p_.fake().InjectFault(refused);
  auto r = NewManager().processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no access to entity"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Instances("db").size(), 1u);
  EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, "db")), id);
}

// The platform makes the entity but its reply is lost (the client's time
// limit passed first): the next pass finds that entity by the keys the
// recovery chose before its create (infrastructure id, organisation, name,
// type, and the lost instance's uid) and finishes with it; there is never a
// second entity.
TEST_F(RecoveryTest, ACreateWhoseReplyIsLostLeavesNoSecondEntity) {
  struct LostReply : rdetest::ForwardingClient {
    using ForwardingClient::ForwardingClient;
    int lose = 1;
    Result<std::string> CreateDefinedEntityWithTenantContext(const Context& ctx, const std::string& type,
                                                             const rde::client::DefinedEntity& de,
                                                             const std::string& org_id) override {
      auto id = ForwardingClient::CreateDefinedEntityWithTenantContext(ctx, type, de, org_id);
      if (id && lose-- > 0) return Err("Post \"/cloudapi/1.0.0/entityTypes/...\": context deadline exceeded");
      return id;
    }
  } client(p_.provider());
  AddCluster("db", "lost-uid");
  Manager m = NewManager(&client);
  auto r = m.processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("deadline exceeded"), std::string::npos) << r.error().Message();
  auto found = Instances("db");
  ASSERT_EQ(found.size(), 1u) << "the platform made it";
  const std::string id = found.begin()->first;
  EXPECT_EQ(found.begin()->second.state, "PRE_CREATED");

  r = m.processOrphanBXRInstances(ctx_, "infra-a");
  ASSERT_TRUE(r) << r.error().Message();
  found = Instances("db");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(id).state, "RESOLVED");
  EXPECT_EQ(ControllerUID(Stored(kMySQLClusters, "db")), id);
  ASSERT_TRUE(m.processOrphanBXRInstances(ctx_, "infra-a"));
  EXPECT_EQ(Instances("db").size(), 1u);
}

}  // namespace
}  // namespace mv::recovery
