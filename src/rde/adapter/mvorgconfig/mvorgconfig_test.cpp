#include "rde/adapter/mvorgconfig/mvorgconfig.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"
#include "runtime/test_support.h"

namespace mv::rde::adapter::mvorgconfig {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVOrgConfig;
using namespace std::chrono_literals;

constexpr const char* kType = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
constexpr const char* kSystem = "tzl-mv-system";

json OrgConfig(const std::string& name, const std::string& ns, json annotations = json::object()) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVOrgConfig"},
          {"metadata",
           {{"name", name}, {"namespace", ns}, {"creationTimestamp", "2026-01-01T00:00:00Z"},
            {"annotations", std::move(annotations)}}},
          {"spec", {{"solutionType", "MongoDB"}, {"data", {{"k", "v"}}}}}};
}

class MVOrgConfigAdapterTest : public ::testing::Test {
 protected:
  // A resolved entity of organisation `org` (acme when empty).
  std::string Add(json content, const std::string& org = "") {
    const std::string id = p_.AddResolved(kType, std::move(content));
    if (!org.empty()) p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).org_id = org; });
    return id;
  }
  // A resolved entity of `org` (acme when empty) that the operator's user
  // (the provider session's) owns, as the configurations it writes are.
  std::string AddOwn(json content, const std::string& org = "") {
    const std::string id = Add(std::move(content), org);
    const std::string root = p_.provider().User().ID;
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).owner_id = root; });
    return id;
  }
  std::shared_ptr<Client> Tenant(Duration interval = Duration::Hours(1)) {
    return New(p_.entities(), interval, {}, kSystem);
  }
  std::shared_ptr<Client> Provider(std::string* infra) {
    return New(p_.provider(), Duration::Hours(1), [infra] { return *infra; }, kSystem);
  }
  std::vector<testing::tzl::GrantRecord> Grants(const std::string& id) {
    return p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(id).grants; });
  }
  std::string System() {
    return p_.fake().With([](testing::tzl::State& s) { return s.FindOrgByName("System")->id; });
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(MVOrgConfigAdapterTest, TenantListsOnlyConfigurationsWithoutInfrastructureSplitByName) {
  const std::string kept = Add(OrgConfig("mongo", "ns-a"));
  Add(OrgConfig("mongo-bxr", "ns-a", {{"tzl-mv-meta/infra-id", "i1"}}));
  Add(OrgConfig("mongo-empty", "ns-a", {{"tzl-mv-meta/infra-id", ""}}));
  json later = OrgConfig("mongo", "ns-b");
  later["metadata"]["creationTimestamp"] = "2026-02-01T00:00:00Z";
  const std::string globex = p_.fake().With([](testing::tzl::State& s) { return s.AddOrg("globex"); });
  const std::string dup = Add(later, globex);
  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.at(dup).grants.push_back({"g", "MembershipAccessControlGrant", "urn:pellix:accessLevel:ReadOnly",
                                         p_.org_id()});
  });
  auto items = rdetest::ListAs<MVOrgConfig>(*Tenant());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].metadata.uid, kept);
  EXPECT_EQ(items[0].metadata.namespace_, "ns-a") << "the stored namespace stays";
  EXPECT_NE(items[0].metadata.uid, dup) << "one name in two organisations is a duplicate in the tenant role";
}

TEST_F(MVOrgConfigAdapterTest, ProviderPlacesTheSystemConfigurationAndTenantsOnes) {
  std::string infra;
  auto a = Provider(&infra);
  p_.fake().ClearRequests();
  EXPECT_TRUE(rdetest::ListAs<MVOrgConfig>(*a).empty());
  EXPECT_TRUE(p_.fake().Requests().empty()) << "no request while the infrastructure is unknown";

  infra = "i1";
  const json scoped = {{"tzl-mv-meta/infra-id", "i1"}};
  const std::string sys = AddOwn(OrgConfig("bxr-config", "anywhere", scoped), System());
  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.at(sys).grants.push_back({"g", "MembershipAccessControlGrant", "urn:pellix:accessLevel:ReadOnly",
                                         p_.org_id()});
  });
  const std::string tenant = AddOwn(OrgConfig("bxr-config", "anywhere", scoped));
  AddOwn(OrgConfig("bxr-config", "anywhere", {{"tzl-mv-meta/infra-id", "i2"}}));
  auto items = rdetest::ListAs<MVOrgConfig>(*a);
  ASSERT_EQ(items.size(), 2u) << "one name in two organisations: no duplicate in the provider role";
  EXPECT_EQ(items[0].metadata.uid, sys);
  EXPECT_EQ(items[0].metadata.namespace_, kSystem);
  EXPECT_EQ(items[0].metadata.annotations.at("tzl-mv-meta-internal/published-orgs"), p_.org_id());
  EXPECT_EQ(items[1].metadata.uid, tenant);
  EXPECT_EQ(items[1].metadata.namespace_, meta::OrgNamespace(p_.org_id()));
  EXPECT_FALSE(items[1].metadata.annotations.contains("tzl-mv-meta-internal/published-orgs"));
}

// The configurations are the operator's writes. Namesakes of another owner
// (a tenant of the organisation, another user of the provider's), claiming
// the earlier creation and flags of their own, are neither listed, marked
// nor in the way, also for an adapter that never gave anything out (after a
// restart): the operator's own keeps the name, and where only a namesake
// has it the operator's create makes its own beside it.
TEST_F(MVOrgConfigAdapterTest, ProviderTakesOnlyTheOperatorsOwnConfigurations) {
  std::string infra = "i1";
  const json scoped = {{"tzl-mv-meta/infra-id", "i1"}};
  const auto earlier = [&](json content) {
    content["metadata"]["creationTimestamp"] = "2020-01-01T00:00:00Z";
    content["status"]["databaseLogBundles"] = {{"locationAllocated", true}, {"globalLocationEnabled", true}};
    return content;
  };
  const std::string sys = AddOwn(OrgConfig("bxr-config", "anywhere", scoped), System());
  const std::string tenant = AddOwn(OrgConfig("bxr-config", "anywhere", scoped));
  std::vector<std::string> namesakes = {Add(earlier(OrgConfig("bxr-config", "anywhere", scoped))),  // ann's, of acme
                                        Add(earlier(OrgConfig("bxr-config", "anywhere", scoped)), System())};
  const std::string globex = p_.fake().With([](testing::tzl::State& s) { return s.AddOrg("globex"); });
  namesakes.push_back(Add(earlier(OrgConfig("bxr-config", "anywhere", scoped)), globex));
  std::vector<json> stored;
  for (const std::string& id : namesakes) stored.push_back(p_.Content(id));

  auto items = rdetest::ListAs<MVOrgConfig>(*Provider(&infra));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].metadata.uid, sys);
  EXPECT_EQ(items[1].metadata.uid, tenant);
  EXPECT_FALSE(items[1].status.database_log_bundles.has_value()) << "the flags are the operator's own";
  for (const std::string& id : {sys, tenant}) {
    EXPECT_FALSE(p_.Content(id)["metadata"]["annotations"].contains("tzl-mv-meta/conflict")) << id;
  }

  // globex has only a namesake: the operator's own is made beside it.
  MVOrgConfig own;
  own.metadata.name = "bxr-config";
  own.metadata.namespace_ = meta::OrgNamespace(globex);
  own.metadata.annotations = {{"tzl-mv-meta/org-id", globex}};
  own.spec.solution_type = "Bexar Hub";
  auto created = Provider(&infra)->Create(ctx_, own);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_NE(own.metadata.uid, namesakes[2]);
  EXPECT_EQ(rdetest::ListAs<MVOrgConfig>(*Provider(&infra)).size(), 3u);
  for (size_t i = 0; i < namesakes.size(); ++i) EXPECT_EQ(p_.Content(namesakes[i]), stored[i]) << "untouched";
}

// The System configuration's grants are read on every list; one refused
// read stops no list: the organisations last read stay published (no
// withdrawal on a read that says nothing), and an adapter that never read
// them leaves the configuration out rather than show it unpublished.
TEST_F(MVOrgConfigAdapterTest, RefusedGrantsOfTheSystemConfigurationStopNoList) {
  std::string infra = "i1";
  const json scoped = {{"tzl-mv-meta/infra-id", "i1"}};
  const std::string sys = AddOwn(OrgConfig("bxr-config", "anywhere", scoped), System());
  const std::string tenant = AddOwn(OrgConfig("bxr-config", "anywhere", scoped));
  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.at(sys).grants.push_back({"g", "MembershipAccessControlGrant", "urn:pellix:accessLevel:ReadOnly",
                                         p_.org_id()});
  });
  auto a = Provider(&infra);
  ASSERT_EQ(rdetest::ListAs<MVOrgConfig>(*a).size(), 2u);

  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.at(sys).grants.clear();
    s.forbidden_grant_reads.insert(sys);
  });
  auto items = rdetest::ListAs<MVOrgConfig>(*a);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].metadata.uid, sys);
  EXPECT_EQ(items[0].metadata.annotations.at("tzl-mv-meta-internal/published-orgs"), p_.org_id());

  items = rdetest::ListAs<MVOrgConfig>(*Provider(&infra));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].metadata.uid, tenant);
}

TEST_F(MVOrgConfigAdapterTest, CreateTakesContextAndGrantFromTheNamespace) {
  std::string infra = "i1";
  auto a = Provider(&infra);
  struct Case {
    std::string name, ns;
    std::map<std::string, std::string> annotations;
    std::string owner_org;  // the entity's organisation; "" for System
    std::string granted;    // "" for none
  };
  const std::string tenant_ns = meta::OrgNamespace(p_.org_id());
  const std::vector<Case> cases = {
      {"system-plain", kSystem, {}, "", ""},
      {"system-shared", kSystem, {{"tzl-mv-meta-internal/tenant-org-id", p_.org_id()}}, "", p_.org_id()},
      {"tenant", tenant_ns, {{"tzl-mv-meta/org-id", p_.org_id()}}, p_.org_id(), p_.org_id()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MVOrgConfig cfg;
    cfg.metadata.name = c.name;
    cfg.metadata.namespace_ = c.ns;
    cfg.metadata.annotations = c.annotations;
    cfg.spec.solution_type = "BXR";
    ASSERT_TRUE(a->Create(ctx_, cfg).has_value());
    const std::string id = cfg.metadata.uid;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(cfg.metadata.namespace_, c.ns);
    const json stored = p_.Content(id);
    EXPECT_EQ(stored["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "i1");
    EXPECT_FALSE(stored["metadata"]["annotations"].contains("tzl-mv-meta-internal/tenant-org-id"));
    const std::string org = p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(id).org_id; });
    EXPECT_EQ(org, c.owner_org.empty() ? System() : c.owner_org);
    const auto grants = Grants(id);
    ASSERT_EQ(grants.size(), c.granted.empty() ? 0u : 1u);
    if (!c.granted.empty()) {
      EXPECT_EQ(grants[0].member_id, c.granted);
      EXPECT_EQ(grants[0].access_level_id, "urn:pellix:accessLevel:ReadOnly");
    }
  }
  MVOrgConfig again;
  again.metadata.name = "system-plain";
  again.metadata.namespace_ = kSystem;
  auto r = a->Create(ctx_, again);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().Message();
}

// Writers sharing a configuration (the publishing controllers and the
// syncer all write the system's "bxr-config") must not overwrite each
// other: an update from an older read is a Conflict, to be retried.
TEST_F(MVOrgConfigAdapterTest, UpdateGrantsOnRequestAndRefusesAStaleObject) {
  std::string infra = "i1";
  auto a = Provider(&infra);
  const std::string id = AddOwn(OrgConfig("bxr-config", "x", {{"tzl-mv-meta/infra-id", "i1"}}), System());
  MVOrgConfig cfg = rdetest::ListAs<MVOrgConfig>(*a).at(0);
  cfg.metadata.annotations["tzl-mv-meta-internal/tenant-org-id"] = p_.org_id();
  cfg.spec.data["k"] = "mine";
  ASSERT_TRUE(a->Update(ctx_, cfg).has_value());
  ASSERT_EQ(Grants(id).size(), 1u);
  EXPECT_EQ(p_.Content(id)["spec"]["data"]["k"], "mine");
  EXPECT_FALSE(p_.Content(id)["metadata"]["annotations"].contains("tzl-mv-meta-internal/tenant-org-id"));

  MVOrgConfig stale = rdetest::ListAs<MVOrgConfig>(*a).at(0);
  EXPECT_EQ(stale.metadata.annotations.at("tzl-mv-meta-internal/published-orgs"), p_.org_id());
  p_.Edit(id, [](json& c) { c["status"]["notifications"]["emailEnabled"] = true; });
  stale.spec.data["k"] = "late";
  auto r = a->Update(ctx_, stale);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
  EXPECT_EQ(p_.Content(id)["status"]["notifications"]["emailEnabled"], true);
  EXPECT_EQ(p_.Content(id)["spec"]["data"]["k"], "mine");
  EXPECT_EQ(Grants(id).size(), 1u) << "no grant without the annotation";
}

// A publisher whose copy was read before its last grant asks again for the
// same organisation: it keeps one grant, and another organisation still
// gets its own.
TEST_F(MVOrgConfigAdapterTest, AskingAgainForAnOrganisationSharedWithKeepsOneGrant) {
  std::string infra = "i1";
  auto a = Provider(&infra);
  const std::string id = AddOwn(OrgConfig("bxr-config", "x", {{"tzl-mv-meta/infra-id", "i1"}}), System());
  const MVOrgConfig before = rdetest::ListAs<MVOrgConfig>(*a).at(0);
  for (const std::string& org : {p_.org_id(), p_.org_id(), std::string("urn:pellix:org:other")}) {
    MVOrgConfig cfg = before;
    cfg.metadata.annotations["tzl-mv-meta-internal/tenant-org-id"] = org;
    (void)a->Update(ctx_, cfg);  // the later ones are stale: a Conflict after the grant
  }
  std::map<std::string, int> per_org;
  for (const auto& g : Grants(id)) per_org[g.member_id]++;
  EXPECT_EQ(per_org, (std::map<std::string, int>{{p_.org_id(), 1}, {"urn:pellix:org:other", 1}}));
}

TEST_F(MVOrgConfigAdapterTest, TenantWatchReadsSecureConfigurationsInFull) {
  p_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvOrgConfig"] = {"/spec/privateSecureData"}; });
  json secure = OrgConfig("mongo", "ns-a", {{"tzl-mv-meta/secure", "true"}});
  secure["spec"]["privateSecureData"] = {{"apiKey", "s3cret"}};
  const std::string id = Add(secure);
  auto a = Tenant(Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(rdetest::ListAs<MVOrgConfig>(*a).at(0).spec.private_secure_data.at("apiKey"), "s3cret")
      << "the informer's list (which follows the watch) holds the full form";
  p_.Edit(id, [](json& c) { c["spec"]["privateSecureData"]["apiKey"] = "n3w";
    c["spec"]["data"]["k"] = "v2";  // the listed form changes too
  });
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "MODIFIED");
  const auto& full = dynamic_cast<const MVOrgConfig&>(*ev->object);
  EXPECT_EQ(full.spec.private_secure_data.at("apiKey"), "n3w");
  EXPECT_EQ(full.metadata.namespace_, "ns-a");
  EXPECT_EQ(full.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id()) << "the platform's owner";
  EXPECT_EQ(p_.fake().CountRequests("POST", "/cloudapi/1.0.0/entities/" + id + "/behaviors/"), 2u)
      << "the list's fetch and the one of the change";
}

// A full-form fetch whose result holds no entity has failed: the listed
// copy, without its secret settings, would read as "none" (clearing them
// removes their Secret). Nothing is reported; the next poll fetches again.
TEST_F(MVOrgConfigAdapterTest, AResultWithoutTheEntityIsAFailedFetch) {
  p_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvOrgConfig"] = {"/spec/privateSecureData"}; });
  json secure = OrgConfig("mongo", "ns-a", {{"tzl-mv-meta/secure", "true"}});
  secure["spec"]["privateSecureData"] = {{"apiKey", "s3cret"}};
  const std::string id = Add(secure);
  const std::string behavior = "urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1";
  const std::string invocations = "/cloudapi/1.0.0/entities/" + id + "/behaviors/";
  testing::tzl::BehaviorFunc full;
  auto answer_without_entity = [&] {
    p_.fake().With([&](testing::tzl::State& s) {
      full = s.behaviors.at(behavior);
      s.behaviors[behavior] = [](const auto&) {
        testing::tzl::TaskRecord t;
        t.result_content = R"({"entityId": "x", "other": 1})";
        return t;
      };
    });
  };
  // Fails twice (the list's fetch and a poll's, which tries again), then
  // answers in full.
  auto fails_then_answers = [&](size_t fetched) {
    EXPECT_TRUE(runtime::Eventually([&] { return p_.fake().CountRequests("POST", invocations) >= fetched + 2; },
                                    std::chrono::seconds(10)))
        << "the failed fetch is tried again";
    p_.fake().With([&](testing::tzl::State& s) { s.behaviors[behavior] = full; });
  };
  auto secret = [](const informer::cache::WatchEvent& ev) -> std::string {
    const auto& secure = dynamic_cast<const MVOrgConfig&>(*ev.object).spec.private_secure_data;
    return secure.contains("apiKey") ? secure.at("apiKey") : "";
  };

  answer_without_entity();
  auto a = Tenant(Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(rdetest::ListAs<MVOrgConfig>(*a).empty()) << "the informer's list holds it back";
  fails_then_answers(0);
  auto added = rdetest::NextEvent(**w);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->type, "ADDED");
  EXPECT_EQ(secret(*added), "s3cret");

  // A change whose fetch fails keeps what was reported, not a copy without
  // the secret settings.
  answer_without_entity();
  const size_t fetched = p_.fake().CountRequests("POST", invocations);
  p_.Edit(id, [](json& c) { c["spec"]["data"]["k"] = "v2"; });
  fails_then_answers(fetched);
  auto modified = rdetest::NextEvent(**w);
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(modified->type, "MODIFIED");
  EXPECT_EQ(dynamic_cast<const MVOrgConfig&>(*modified->object).spec.data,
            (std::map<std::string, std::string>{{"k", "v2"}}));
  EXPECT_EQ(secret(*modified), "s3cret");
}

// A refusal the adapter told goes once the tenant mends the content, and
// only that one: the controller tells "ReconcileSucceeded" false,
// "InvalidContent" of its own (settings that are no text), and that, like
// any other condition of the controller's, stays until the controller takes
// it back. Before, the adapter's note stayed in the mended configuration's
// status for good.
TEST_F(MVOrgConfigAdapterTest, ARefusalToldGoesOnceTheContentIsMendedAndTheControllersStay) {
  const json ready = {{"type", "Ready"}, {"status", "True"}, {"reason", "Configured"}, {"message", ""}};
  auto refusal = [](const json& content) {
    for (const json& c : content["status"].value("conditions", json::array())) {
      if (c.value("reason", "") == "InvalidContent") return c.value("message", "");
    }
    return std::string();
  };
  json broken = OrgConfig("mongo", "ns-a");
  broken["spec"]["data"] = "no map";
  broken["status"]["conditions"] = json::array({ready});
  const std::string mended = Add(broken);
  // Of another maravel type: each type's settings are one configuration's.
  json controllers = OrgConfig("mysql", "ns-a");
  controllers["spec"]["solutionType"] = "MySQL";
  controllers["status"]["conditions"] = json::array(
      {{{"type", "ReconcileSucceeded"}, {"status", "False"}, {"reason", "InvalidContent"},
        {"message", "the settings are no text"}, {"lastTransitionTime", "2026-01-02T00:00:00Z"}}});
  const std::string theirs = Add(controllers);
  auto a = Tenant();

  EXPECT_EQ(rdetest::ListAs<MVOrgConfig>(*a).size(), 1u) << "the broken one is left out";
  a->Sweep(ctx_);
  ASSERT_NE(refusal(p_.Content(mended)), "") << p_.Content(mended).dump();
  p_.Edit(mended, [](json& c) { c["spec"]["data"] = {{"k", "v"}}; });
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    auto items = rdetest::ListAs<MVOrgConfig>(*a);
    ASSERT_EQ(items.size(), 2u);
    for (const MVOrgConfig& o : items) {
      if (o.metadata.uid != mended) continue;
      EXPECT_FALSE(o.metadata.annotations.contains("tzl-mv-meta/refused"));
      for (const auto& c : o.status.conditions) EXPECT_NE(c.reason, "InvalidContent") << "handed to the controller";
    }
    const json content = p_.Content(mended);
    EXPECT_EQ(refusal(content), "") << content.dump();
    EXPECT_FALSE(content["metadata"]["annotations"].contains("tzl-mv-meta/refused")) << content.dump();
    EXPECT_EQ(content["status"]["conditions"], json::array({ready})) << "the controller's own stays";
    EXPECT_EQ(p_.Content(theirs)["status"], controllers["status"]) << "the controller's refusal stays";
  }
}

TEST_F(MVOrgConfigAdapterTest, RefusesDeleteAndOtherKinds) {
  auto a = Tenant();
  MVOrgConfig cfg;
  EXPECT_EQ(a->Delete(ctx_, cfg).error().Message(), "not supported");
  pellix::v1alpha1::MVInstance inst;
  EXPECT_EQ(a->Update(ctx_, inst).error().Message(), "unexpected type of object, expect v1alpha1.MVOrgConfig");
}

}  // namespace
}  // namespace mv::rde::adapter::mvorgconfig
