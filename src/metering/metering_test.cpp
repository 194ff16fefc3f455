/*
 * Runs the metering Manager against a fake entity platform and a stubbed instance list, then
 * checks which entities the platform holds and which log lines were written. Most tests plant
 * entities in the fake, set the instances the list returns, and run ProviderPass or its steps one
 * by one: collect, write the usage records, write the metering entities. State carries over from
 * pass to pass in both the fake and the Manager, so repeated passes on one Manager show what is
 * updated, deleted, granted or logged only once. Tests that capture logs swap the global logger
 * and put a default one back when done.
 */
#include <algorithm>
#include <iostream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "com/log/log.h"
#include "client/client.h"
#include "logcapture/log_capture.h"
#include "metering/manager.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"

namespace mv::metering {
namespace {

using nlohmann::json;
namespace v1alpha1 = pellix::v1alpha1;

// Stored and Records compare this string for equality, so a record the Manager creates is seen by
// the tests only if it is written under this same version.
constexpr const char* kRecordType = "urn:pellix:type:zorvane:mvMetering:0.1.1";
constexpr const char* kPolicyType = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1";
// Bytes in one Gi: three members of 8Gi each are expected as 24 * kGi.
constexpr int64_t kGi = int64_t{1} << 30;

// Lists the given instances; nothing else is called.
class InstancesClient final : public runtime::Client {
 public:
  // Converted anew on every List, so a test can change it between two passes of one Manager.
  std::vector<json> instances;

  Result<void> List(const Context&, kube::ObjectList& list, const runtime::ListOptions&) override {
    // A cast to a reference throws std::bad_cast for a list of another type, so an unexpected List
    // fails the test instead of returning nothing.
    auto& typed = dynamic_cast<v1alpha1::MVInstanceList&>(list);
    // The items are optional: this makes an empty list present, which the push_back below needs,
    // and drops whatever the caller's list held before.
    typed.items.emplace();
    for (const json& j : instances) {
      v1alpha1::MVInstance in;
      // The first instance that does not convert fails the whole List, so a typo in a fixture
      // surfaces as an error and not as a missing instance.
      if (auto r = mv::json::FromValue(j, in); !r) return r;
      typed.items->push_back(std::move(in));
    }
    return {};
  }
  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object&, const runtime::GetOptions&) override {
    return Err("not used");
  }
  Result<void> Create(const Context&, kube::Object&, const runtime::CreateOptions&) override { return Err("not used"); }
  Result<void> Update(const Context&, kube::Object&, const runtime::UpdateOptions&) override { return Err("not used"); }
  Result<void> Patch(const Context&, kube::Object&, const runtime::Patch&, const runtime::PatchOptions&) override {
    return Err("not used");
  }
  Result<void> Delete(const Context&, const kube::Object&, const runtime::DeleteOptions&) override {
    return Err("not used");
  }
  Result<void> DeleteAllOf(const Context&, const kube::Object&, const runtime::DeleteAllOfOptions&) override {
    return Err("not used");
  }
  // These three return references and have no way to report an error, so an unexpected call ends
  // the test program.
  runtime::SubResourceWriter& Status() override { std::abort(); }
  const kube::Scheme& scheme() const override { std::abort(); }
  runtime::RESTMapper& rest_mapper() override { std::abort(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject&) const override {
    return Err("not used");
  }
  Result<bool> IsObjectNamespaced(const Context&, const kube::RuntimeObject&) override { return Err("not used"); }
};

// An instance of three members, each of class "small" with 10Gi of storage. With the class size
// from Policy it counts as 3 * 2000 cpu, 3 * 8Gi memory and 3 * 10Gi storage. An instance that is
// not ready still carries the Ready condition, with status "False".
json BXRInstance(const std::string& name, const std::string& org_id, const std::string& org_name, bool ready) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata",
           {{"name", name},
            {"namespace", org_name},
            {"annotations", {{"tzl-mv-meta/org-id", org_id}, {"tzl-mv-meta/org-name", org_name}}}}},
          {"spec",
           {{"solutionType", "BXR MySQL"},
            {"resource", {{"spec", {{"members", 3}, {"storageSpace", "10Gi"}, {"vmClass", {{"name", "small"}}}}}}}}},
          {"status", {{"conditions", json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}})}}}};
}

// A usage record as an earlier pass would have stored it, with one sample. The resource-usage
// label and the infra-id annotation are what the provider's listing filters on; the tenant-org-id
// annotation decides which organisation it is counted for.
json Record(const std::string& org_id, const std::string& org_name, const std::string& infra, int instances) {
  json sample = {{"timestamp", "2026-01-01T00:00:00Z"},
                 {"metricsSum", {{"cpu", 1}, {"memory", 1}, {"storage", 1}}},
                 {"solutions", json::array()}};
  // Only whether the number is positive matters: 1 and 3 both give one solution with the single
  // instance "old", 0 gives a sample without solutions.
  if (instances > 0) {
    sample["solutions"].push_back({{"type", "BXR MySQL"},
                                   {"metrics", {{"cpu", 1}, {"memory", 1}, {"storage", 1}}},
                                   {"instances", json::array({"old"})}});
  }
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVMetering"},
          {"metadata",
           {{"name", org_name + "-bxr-metering"},
            {"labels", {{"tzl-mv/resource-usage", "requested"}}},
            {"annotations",
             {{"tzl-mv-meta/tenant-org-id", org_id}, {"tzl-mv-meta/tenant-org-name", org_name},
              {"tzl-mv-meta/infra-id", infra}}}}},
          {"status", {{"data", json::array({sample})}}}};
}

// The entity client with the faults a test sets: refused grants, and
// refused creates of entities of one name.
class FaultyClient final : public rdetest::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  int refuse_grants = 0;        // the next n grant creations fail
  std::string refuse_creates;   // creates of entities of this name fail

  Result<rde::client::AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                                    const std::string& grant_type,
                                                                    const std::string& access_level_id,
                                                                    const std::string& member_id) override {
    // Refused before it is forwarded, so the platform holds no grant afterwards, and counted down,
    // so later attempts get through.
    if (refuse_grants > 0) {
      --refuse_grants;
      return Err("connection reset");
    }
    return ForwardingClient::CreateEntityAccessControlGrant(ctx, id, grant_type, access_level_id, member_id);
  }
  Result<std::string> CreateDefinedEntity(const Context& ctx, const std::string& type,
                                          const rde::client::DefinedEntity& de) override {
    // Compared with the entity's name, which for a usage record is the organisation's name
    // ("OrgA"), not the metadata name inside its content.
    if (de.Name == refuse_creates) return Err("service unavailable");
    return ForwardingClient::CreateDefinedEntity(ctx, type, de);
  }
};

// Defines the class "small" that BXRInstance refers to: 2 CPUs, which the metrics count as 2000,
// and 8Gi per member.
json Policy(const std::string& infra) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInfrastructurePolicy"},
          {"metadata", {{"name", "gold-" + infra}, {"annotations", {{"tzl-mv-meta/infra-id", infra}}}}},
          {"status", {{"vmClasses", json::array({{{"name", "small"}, {"cpu", "2"}, {"memory", "8Gi"}}})}}}};
}

// Each test starts with a platform of its own that holds the policies of two infrastructures,
// infra-a and infra-b, so that one or two providers can run side by side.
class ProviderMetering : public ::testing::Test {
 protected:
  ProviderMetering() {
    p_.AddResolved(kPolicyType, Policy("infra-a"));
    p_.AddResolved(kPolicyType, Policy("infra-b"));
  }
  // A provider for `infra` that reads the fixture's instances unless a test passes its own list.
  // The Manager works through pointers to that list and to client_, so both must outlive it. At
  // most two samples are kept per record, which lets a few passes reach the limit.
  Manager NewManager(const std::string& infra = "infra-a", InstancesClient* instances = nullptr) {
    return Manager(Config{.cluster_id = "provider-" + infra,
                          .k8s_client = instances != nullptr ? instances : &instances_,
                          .rde_client = &client_,
                          .retention_limit = 2,
                          .provider = true,
                          .infra_id = [infra] { return infra; }},
                   nullptr);
  }
  // The stored entities of `type`: id -> record.
  std::map<std::string, testing::tzl::EntityRecord> Stored(std::string_view type) {
    // Returns copies, so a result stays as it was while later passes change the platform.
    return p_.fake().With([&](testing::tzl::State& s) {
      std::map<std::string, testing::tzl::EntityRecord> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type == type) out.emplace(id, e);
      }
      return out;
    });
  }
  // Whether the record named `name` is shared read-only with `org_id`.
  bool Shared(const std::string& name, const std::string& org_id) {
    // Also false when there is no record of that name, so a test expecting false has to check
    // separately that the record exists.
    for (const auto& [id, e] : Stored(kRecordType)) {
      if (e.name != name) continue;
      for (const auto& g : e.grants) {
        if (g.member_id == org_id && g.access_level_id == "urn:pellix:accessLevel:ReadOnly") return true;
      }
    }
    return false;
  }
  // Record contents by their entity name.
  std::map<std::string, json> Records() {
    // Keyed by name, so two records of one name collapse into one here. A test that must notice
    // duplicates counts with Stored instead.
    return p_.fake().With([](testing::tzl::State& s) {
      std::map<std::string, json> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type == kRecordType) out[e.name] = e.entity;
      }
      return out;
    });
  }

  // Declared before client_, which is built from its entity client: members are initialised in
  // this order and destroyed in reverse.
  rdetest::Platform p_;
  FaultyClient client_{p_.entities()};
  InstancesClient instances_;
};

// Ready instances are counted at their class's size ("8Gi" included); an
// organisation of this infrastructure without any loses its record; another
// infrastructure's record is left alone, even with nothing counted.
TEST_F(ProviderMetering, CountsReadyInstancesAndTouchesOnlyThisInfrastructure) {
  // Both instances have the same size, so counting "idle" by mistake would double every amount
  // checked below.
  instances_.instances = {BXRInstance("db", "urn:pellix:org:x", "OrgX", true),
                          BXRInstance("idle", "urn:pellix:org:x", "OrgX", false)};
  // Belongs to this infrastructure, but no listed instance is of organisation z: the pass adds a
  // sample without instances to it and therefore deletes it.
  p_.AddResolved(kRecordType, Record("urn:pellix:org:z", "orgz", "infra-a", 1));
  // Its sample has no instances, so this record would be deleted too if the listing did not leave
  // out infra-b.
  p_.AddResolved(kRecordType, Record("urn:pellix:org:y", "orgy", "infra-b", 0));
  Manager m = NewManager();
  m.ProviderPass(Context::Background());

  auto records = Records();
  ASSERT_TRUE(records.contains("OrgX"));
  EXPECT_FALSE(records.contains("orgz-bxr-metering")) << "no ready instance left: deleted";
  EXPECT_TRUE(records.contains("orgy-bxr-metering")) << "another infrastructure's record";
  // The entity carries the organisation's name as written, while the metadata name inside its
  // content is built from the lower-case form.
  const json& x = records["OrgX"];
  EXPECT_EQ(x["metadata"]["name"], "orgx-bxr-metering");
  EXPECT_EQ(x["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "infra-a");
  // The newest sample comes first; after one pass it is the only one.
  const json& sample = x["status"]["data"][0];
  // One instance of three members: 3 * 2000 = 6000 cpu, 3 * 8Gi = 24Gi memory, 3 * 10Gi = 30Gi
  // storage.
  EXPECT_EQ(sample["metricsSum"], (json{{"cpu", 6000}, {"memory", 24 * kGi}, {"storage", 30 * kGi}}));
  EXPECT_EQ(sample["solutions"][0]["instances"], json::array({"db"}));

  // The next pass adds a sample to the stored record, up to the limit.
  for (int i = 0; i < 3; ++i) m.ProviderPass(Context::Background());
  EXPECT_EQ(Records()["OrgX"]["status"]["data"].size(), 2u);
}

// The metering entities of one source follow the newest sample: a type still
// there is updated in place, a new one created, a vanished one deleted.
TEST_F(ProviderMetering, MeteringEntitiesFollowTheNewestSample) {
  // Plants a metering entity of one solution type, owned by the session's user so that the
  // provider regards it as its own. The content has no infraId, orgId or amounts, so whatever the
  // checks find of these was written by the report.
  auto entity = [&](const std::string& type) {
    return p_.fake().With([&](testing::tzl::State& s) {
      const std::string id =
          s.AddEntity(std::string(kMeteringEntityType), "OrgX." + type,
                      {{"dataschema", "zorvane-tzl-mvq-1.0.0"},
                       {"source", "urn:pellix:org:x"},
                       {"id", "old"},
                       {"data", {{"solutionType", type}}}},
                      p_.org_id());
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = p_.ann_id();  // the provider's session wrote it
      return id;
    });
  };
  const std::string kept = entity("BXR MySQL");
  const std::string gone = entity("MongoDB");
  v1alpha1::MVMetering rec;
  // With the type added below, the newest sample holds BXR MySQL and BXR Postgres. Against the
  // planted BXR MySQL and MongoDB this gives one type to update, one to create and one to delete.
  ASSERT_TRUE(mv::json::FromValue(Record("urn:pellix:org:x", "OrgX", "infra-a", 1), rec).has_value());
  // The 7 serves as a marker: the check for the created entity looks for exactly this cpu value.
  rec.status.data[0].solutions.push_back({.type = "BXR Postgres", .metrics = {.cpu = 7}, .instances = {"pg"}});
  Manager m = NewManager();
  // Called directly with a hand-made record: no instances are listed and no usage record is
  // written, so only metering entities change.
  ASSERT_TRUE(m.ReportMeteringEntity(Context::Background(), rec).has_value());

  // Content gives null for an entity that is gone.
  EXPECT_TRUE(p_.Content(gone).is_null());
  const json updated = p_.Content(kept);
  EXPECT_NE(updated["id"], "old") << "a fresh id on every write";
  EXPECT_EQ(updated["data"]["orgId"], "urn:pellix:org:x");
  // These keys must be missing altogether; an empty value would fail here too.
  EXPECT_FALSE(updated["data"].contains("clusterId"));
  EXPECT_FALSE(updated["data"].contains("ovdcId"));
  const bool created = p_.fake().With([](testing::tzl::State& s) {
    for (const auto& [id, e] : s.entities) {
      // The name is compared first: operator[] on a const json needs the key to exist, which is
      // not given for entities of other types.
      if (e.name == "OrgX.BXR Postgres" && e.entity["data"]["cpu"] == 7) return true;
    }
    return false;
  });
  EXPECT_TRUE(created);
}

// Metering's records are found by their content (labels, annotations,
// schema, source, type), which anyone who may create an entity of the type
// writes as they like: a look-alike that the platform records as another
// user's, of another organisation (the provider sees every organisation's)
// or of the provider's own, is neither taken over as the usage record nor as
// a metering entity, nor deleted, and neither is a namesake of the
// permission probe; the provider writes its own beside them.
enum class Planter { kAnotherOrganisation, kAnotherUser };
// The same test runs once per Planter, on the fixture's platform and policies.
class LookAlikes : public ProviderMetering, public ::testing::WithParamInterface<Planter> {};

TEST_P(LookAlikes, AreLeftAlone) {
  const bool other_org = GetParam() == Planter::kAnotherOrganisation;
  // The session and the planter are chosen as a pair so that they are never the same user. With
  // the provider session the look-alikes belong to ann; with the entity session, whose user is
  // ann, they belong to bob.
  rde::client::Client& session = other_org ? p_.provider() : p_.entities();
  const std::string planter = other_org ? p_.ann_id() : p_.bob_id();
  // The owner the platform records is set directly in the fake's state. It is the one thing that
  // tells these entities from the provider's own, as their content is made to match.
  auto planted = [&](const std::string& type, const std::string& name, json content) {
    return p_.fake().With([&](testing::tzl::State& s) {
      const std::string id = s.AddEntity(type, name, std::move(content), p_.org_id());
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = planter;
      return id;
    });
  };
  // Source, type, organisation and infrastructure id are all what this provider would write; only
  // the cpu of 1 differs from the 6000 it will count.
  auto usage = [](const std::string& type) {
    return json{{"dataschema", "zorvane-tzl-mvq-1.0.0"},
                {"source", "urn:pellix:org:x"},
                {"data", {{"solutionType", type}, {"orgId", "urn:pellix:org:x"}, {"cpu", 1}, {"infraId", "infra-a"}}}};
  };
  const std::string kMetering(kMeteringEntityType);
  const std::string record = planted(kRecordType, "OrgX", Record("urn:pellix:org:x", "OrgX", "infra-a", 1));
  const std::string lookalike = planted(kMetering, "OrgX.BXR MySQL", usage("BXR MySQL"));
  // No instance of type MongoDB is metered, so if this entity were taken for the provider's own it
  // would be deleted as vanished.
  const std::string unmetered = planted(kMetering, "OrgX.MongoDB", usage("MongoDB"));
  // Named "test-" followed by the cluster id given to the Manager below, and with the same string
  // as its source.
  const std::string probe = planted(kMetering, "test-provider-infra-a",
                                    {{"dataschema", "zorvane-tzl-mvq-1.0.0"},
                                     {"source", "test-provider-infra-a"},
                                     {"data", {{"solutionType", ""}}}});
  // Taken before the Manager exists, so every write or delete it makes to a planted entity shows
  // as a difference.
  std::map<std::string, json> before;
  for (const std::string& id : {record, lookalike, unmetered, probe}) before[id] = p_.Content(id);

  instances_.instances = {BXRInstance("db", "urn:pellix:org:x", "OrgX", true)};
  // Built by hand because NewManager is tied to client_, while this test needs the session chosen
  // above.
  Manager m(Config{.cluster_id = "provider-infra-a",
                   .k8s_client = &instances_,
                   .rde_client = &session,
                   .retention_limit = 2,
                   .provider = true,
                   .infra_id = [] { return std::string("infra-a"); }},
            nullptr);
  // The steps of a pass are called one by one so that each result can be asserted: ProviderPass
  // returns nothing and would only log a failure.
  ASSERT_TRUE(m.TestMeteringEntity(Context::Background()).has_value());
  auto records = m.CollectMetricsForBXR(Context::Background(), "infra-a");
  ASSERT_TRUE(records.has_value()) << records.error().Message();
  // Works on the map the collection returned, which already holds the new samples; the same
  // records then go on to the metering entities.
  ASSERT_TRUE(m.ReportMVMeteringForBXR(Context::Background(), *records).has_value());
  for (const auto& [org, rec] : *records) {
    ASSERT_TRUE(m.ReportMeteringEntity(Context::Background(), rec.record).has_value()) << org;
  }

  // Equal content rules out both an update and a delete, since a deleted entity would read as
  // null.
  for (const auto& [id, content] : before) EXPECT_EQ(p_.Content(id), content) << id;
  const std::string user = session.User().ID;
  // Counted, not just looked for, so that a second copy written by the provider fails the test as
  // well.
  int own_records = 0, own_entities = 0;
  for (const auto& [id, e] : Stored(kRecordType)) {
    if (e.name == "OrgX" && e.owner_id == user) ++own_records;
  }
  for (const auto& [id, e] : Stored(kMeteringEntityType)) {
    if (e.name == "OrgX.BXR MySQL" && e.owner_id == user) ++own_entities;
  }
  EXPECT_EQ(own_records, 1) << "the provider's own usage record, beside the look-alike";
  EXPECT_EQ(own_entities, 1) << "the provider's own metering entity, beside the look-alike";
}
// The generator gives the two runs readable names in place of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Planters, LookAlikes,
                         ::testing::Values(Planter::kAnotherOrganisation, Planter::kAnotherUser),
                         [](const auto& info) {
                           return info.param == Planter::kAnotherOrganisation ? "AnotherOrganisation" : "AnotherUser";
                         });

// The tenant role: another user's entity that names this cluster, as a
// usage record or a metering entity, is neither taken nor counted (a second
// record would stop metering's setup), nor updated or deleted.
TEST(TenantMetering, AnotherUsersLookAlikesAreLeftAlone) {
  rdetest::Platform p;
  const std::string cluster = "urn:pellix:entity:captzl:c1";
  // The cluster has to be on the platform before the Manager starts, as its configuration and the
  // planted entities refer to it by this id.
  p.fake().With([&](testing::tzl::State& s) { s.AddClusterEntity(cluster, "c1", p.org_id()); });
  auto planted = [&](const std::string& type, const std::string& name, json content) {
    return p.fake().With([&](testing::tzl::State& s) {
      const std::string id = s.AddEntity(type, name, std::move(content), p.org_id());
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = p.bob_id();
      return id;
    });
  };
  // Names this cluster in its cluster-id annotation, just as the operator's own record would, but
  // is owned by bob.
  const std::string record =
      planted(kRecordType, "acme.c1",
              {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
               {"kind", "MVMetering"},
               {"metadata", {{"name", "c1-metering"}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}}});
  const std::string lookalike = planted(std::string(kMeteringEntityType), "acme.c1.MySQL",
                                        {{"dataschema", "zorvane-tzl-mvq-1.0.0"},
                                         {"source", cluster},
                                         {"data", {{"solutionType", "MySQL"}, {"cpu", 1}}}});
  // The sample reported below has no MongoDB, so this entity would be deleted if it were taken for
  // the operator's own.
  const std::string stale = planted(std::string(kMeteringEntityType), "acme.c1.MongoDB",
                                    {{"dataschema", "zorvane-tzl-mvq-1.0.0"},
                                     {"source", cluster},
                                     {"data", {{"solutionType", "MongoDB"}, {"cpu", 1}}}});
  std::map<std::string, json> before;
  for (const std::string& id : {record, lookalike, stale}) before[id] = p.Content(id);

  // No instance client and no infrastructure id are given: the test reports a sample made by hand
  // and collects nothing.
  Manager m(Config{.cluster_id = cluster, .rde_client = &p.entities(), .retention_limit = 2}, nullptr);
  ASSERT_TRUE(m.GetClusterInfo(Context::Background()).has_value());
  auto own = m.SetupMVMeteringForCluster(Context::Background());
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  // Setup made a record of its own and did not return the planted one; the owner check shows that
  // it belongs to ann, the user of this session.
  EXPECT_NE(own->ID, record);
  ASSERT_TRUE(own->Owner.has_value());
  EXPECT_EQ(own->Owner->ID, p.ann_id());
  v1alpha1::MVMetering sample;
  // The cpu of 9 differs from the planted 1, so the count below can only match an entity written
  // by this report.
  sample.status.data.push_back({.solutions = {{.type = "MySQL", .metrics = {.cpu = 9}, .instances = {"w/db"}}}});
  ASSERT_TRUE(m.ReportMeteringEntity(Context::Background(), sample).has_value());

  for (const auto& [id, content] : before) EXPECT_EQ(p.Content(id), content) << id;
  const int written = p.fake().With([&](testing::tzl::State& s) {
    int n = 0;
    for (const auto& [id, e] : s.entities) {
      if (e.name == "acme.c1.MySQL" && e.owner_id == p.ann_id() && e.entity["data"]["cpu"] == 9) ++n;
    }
    return n;
  });
  EXPECT_EQ(written, 1) << "the operator's own metering entity, beside the look-alike";
}

}  // namespace
}  // namespace mv::metering

namespace mv::metering {
namespace {

// Two providers serving one organisation each keep their own metering
// entities (marked with their infrastructure id): neither updates nor
// deletes the other's. An entity from before the mark is taken over by the
// first provider that writes its type, and one of a type nobody meters any
// more is deleted.
TEST_F(ProviderMetering, TwoProvidersOfOneOrganisationKeepTheirOwnEntities) {
  // Plants an entity that names its organisation but has no infraId, the form written before
  // entities were marked.
  auto legacy = [&](const std::string& type) {
    return p_.fake().With([&](testing::tzl::State& s) {
      const std::string id = s.AddEntity(std::string(kMeteringEntityType), "OrgX." + type,
                                         {{"dataschema", "zorvane-tzl-mvq-1.0.0"},
                                          {"source", "urn:pellix:org:x"},
                                          {"data", {{"solutionType", type}, {"orgId", "urn:pellix:org:x"}}}},
                                         p_.org_id());
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = p_.ann_id();  // the providers' session user wrote it
      return id;
    });
  };
  const std::string taken = legacy("BXR MySQL");
  const std::string stale = legacy("MongoDB");
  // Separate lists, so that each provider sees only the instances of its own infrastructure
  // although both serve the same organisation.
  InstancesClient a, b;
  a.instances = {BXRInstance("db", "urn:pellix:org:x", "OrgX", true)};
  json two = BXRInstance("big", "urn:pellix:org:x", "OrgX", true);
  // Five members instead of three make the two providers' amounts differ, 10000 cpu against 6000,
  // so a mix-up would show.
  two["spec"]["resource"]["spec"]["members"] = 5;
  b.instances = {two};
  // Both Managers write through the same client and thus as the same user. Ownership cannot tell
  // their entities apart here; only the infrastructure id can.
  Manager ma = NewManager("infra-a", &a);
  Manager mb = NewManager("infra-b", &b);
  // infra-a goes first and so takes over the unmarked BXR MySQL entity. The second round shows
  // that each provider finds its own entity again and leaves the other's alone.
  for (int pass = 0; pass < 2; ++pass) {
    ma.ProviderPass(Context::Background());
    mb.ProviderPass(Context::Background());
  }

  std::map<std::string, json> by_infra;
  for (const auto& [id, e] : Stored(kMeteringEntityType)) {
    if (e.entity.value("source", "") != "urn:pellix:org:x") continue;
    // A missing mark reads as an empty string, so an unmarked entity left behind would add a third
    // key and fail the size check below.
    const std::string infra = e.entity["data"].value("infraId", "");
    EXPECT_FALSE(by_infra.contains(infra)) << "a second entity of " << infra;
    by_infra[infra] = e.entity["data"];
    if (infra == "infra-a") {
      EXPECT_EQ(id, taken) << "the unmarked entity is taken over";
    }
  }
  EXPECT_EQ(by_infra.size(), 2u);
  // Three members at 2000 each for infra-a, five for infra-b.
  EXPECT_EQ(by_infra["infra-a"]["cpu"], 3 * 2000);
  EXPECT_EQ(by_infra["infra-b"]["cpu"], 5 * 2000);
  EXPECT_TRUE(p_.Content(stale).is_null());

  // One provider's organisation losing its instances deletes only its own.
  a.instances.clear();
  // The first pass finds the stored record, gives it an empty newest sample and deletes both the
  // record and the metering entity. The second finds no record and no instance and ends early.
  for (int pass = 0; pass < 2; ++pass) ma.ProviderPass(Context::Background());
  mb.ProviderPass(Context::Background());
  by_infra.clear();
  for (const auto& [id, e] : Stored(kMeteringEntityType)) {
    if (e.entity.value("source", "") == "urn:pellix:org:x") by_infra[e.entity["data"].value("infraId", "")] = e.entity["data"];
  }
  ASSERT_EQ(by_infra.size(), 1u);
  EXPECT_EQ(by_infra.begin()->first, "infra-b");
}

// A record's read grant is made on every pass until it exists, also when
// it failed right after the record was created; an organisation that fails
// on every pass holds back no other.
TEST_F(ProviderMetering, GrantsAreEnsuredAndOneOrganisationsFailureHoldsNoOtherBack) {
  instances_.instances = {BXRInstance("a-db", "urn:pellix:org:a", "OrgA", true),
                          BXRInstance("b-db", "urn:pellix:org:b", "OrgB", true),
                          BXRInstance("c-db", "urn:pellix:org:c", "OrgC", true)};
  client_.refuse_creates = "OrgA";  // sorted first, failing every pass
  // OrgA's create fails before any grant is tried, so the single refusal falls on OrgB and OrgC's
  // grant goes through.
  client_.refuse_grants = 1;        // OrgB's grant, right after its create
  Manager m = NewManager();
  auto records = m.CollectMetricsForBXR(Context::Background(), "infra-a");
  ASSERT_TRUE(records.has_value()) << records.error().Message();
  // Called directly to see the returned error, which must name both failures: the refused create
  // and the refused grant.
  auto r = m.ReportMVMeteringForBXR(Context::Background(), *records);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("service unavailable"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("connection reset"), std::string::npos) << r.error().Message();
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& [id, e] : Stored(kRecordType)) out.insert(e.name);
    return out;
  };
  // OrgB's record exists although its grant failed: creating and sharing are separate steps, and
  // nothing is rolled back.
  EXPECT_EQ(names(), (std::set<std::string>{"OrgB", "OrgC"}));
  EXPECT_FALSE(Shared("OrgB", "urn:pellix:org:b"));
  EXPECT_TRUE(Shared("OrgC", "urn:pellix:org:c"));

  // OrgB's record is now found by the listing and goes through the update, which checks for the
  // grant and makes it. OrgA is tried and refused again each time.
  for (int pass = 0; pass < 2; ++pass) m.ProviderPass(Context::Background());
  EXPECT_EQ(names(), (std::set<std::string>{"OrgB", "OrgC"}));
  EXPECT_TRUE(Shared("OrgB", "urn:pellix:org:b")) << "granted by a later pass";
  // The names are a set and would hide a duplicate, so the records are counted as well.
  EXPECT_EQ(Stored(kRecordType).size(), 2u);
  for (const auto& [id, e] : Stored(kRecordType)) {
    EXPECT_EQ(e.grants.size(), 1u) << e.name << ": an existing grant is not made again";
  }
}

// A record that does not convert is left out and logged once per content,
// not on every pass; once it converts it is logged once and taken in again.
TEST_F(ProviderMetering, ARecordThatDoesNotConvertIsLoggedOncePerContent) {
  // The capture is set before the Manager is made and replaced at the end, since the logger is
  // global and would outlive this test.
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  json bad = Record("urn:pellix:org:z", "orgz", "infra-a", 1);
  // A string where a list belongs makes the conversion fail, while the label and annotations stay
  // intact, so every pass still lists the record.
  bad["status"]["data"] = "not a list";
  const std::string id = p_.AddResolved(kRecordType, bad);
  Manager m = NewManager();
  for (int pass = 0; pass < 3; ++pass) m.ProviderPass(Context::Background());
  EXPECT_EQ(capture->Count("Failed to convert entity to MVMetering object"), 1);
  // Still not a list, but a different content, so exactly one more line is due over the next two
  // passes.
  p_.Edit(id, [](json& c) { c["status"]["data"] = 7; });
  for (int pass = 0; pass < 2; ++pass) m.ProviderPass(Context::Background());
  EXPECT_EQ(capture->Count("Failed to convert entity to MVMetering object"), 2) << "a new content is logged again";
  EXPECT_TRUE(Records().contains("orgz-bxr-metering")) << "left out, so not taken for an emptied record";

  // An empty list converts. The first pass logs that, adds a sample without instances and deletes
  // the record; the second no longer finds it and logs nothing more about it.
  p_.Edit(id, [](json& c) { c["status"]["data"] = json::array(); });
  m.ProviderPass(Context::Background());
  m.ProviderPass(Context::Background());
  EXPECT_EQ(capture->Count("Entity converts again"), 1);
  EXPECT_EQ(capture->Count("Failed to convert entity to MVMetering object"), 2);
  EXPECT_FALSE(Records().contains("orgz-bxr-metering")) << "read again: no ready instance left, deleted";
  log::SetLogger(log::Logger());
}

// A run the stop ends before its probe is answered logs no error line.
TEST_F(ProviderMetering, ARunStoppedBeforeItsProbeLogsNoErrorLine) {
  auto capture = std::make_shared<logcapture::LogCapture>(log::kInfoLevel);
  log::SetLogger(log::Logger(capture));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Loop starts, so the probe meets a context that has already ended. Loop must
  // treat this as a normal stop and return success.
  cancel();
  Manager m = NewManager();
  EXPECT_TRUE(m.Loop(ctx).has_value());
  log::SetLogger(log::Logger());
  EXPECT_EQ(capture->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0);
}

// The platform away for several passes, then back: the failed step is one
// error line without a stack trace when the platform is lost, a debug line
// each further pass and an info line when it is back, not an error line per pass.
TEST_F(ProviderMetering, APlatformOutageIsLoggedWhenLostAndWhenBack) {
  // Captured from debug level on, because the lines of the later failed passes are only debug
  // lines.
  auto capture = std::make_shared<logcapture::LogCapture>(log::kDebugLevel);
  log::SetLogger(log::Logger(capture));
  instances_.instances = {BXRInstance("db", "urn:pellix:org:x", "OrgX", true)};
  Manager m = NewManager();
  const Context ctx = Context::Background();
  m.ProviderPass(ctx);
  // Stays in force until ClearFaults. The instances come from the stub and are still listed; it is
  // the listing of the stored records that fails, so each pass ends after the collection and no
  // other step logs a failure.
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(503).Times(-1));
  for (int pass = 0; pass < 4; ++pass) m.ProviderPass(ctx);
  p_.fake().ClearFaults();
  // The first pass after the outage writes the info line; the second shows that it is not
  // repeated.
  m.ProviderPass(ctx);
  m.ProviderPass(ctx);
  log::SetLogger(log::Logger());

  const auto lines = capture->Lines();
  // Matches the level and the whole message, so the same text at error and at debug level is
  // counted apart.
  auto count = [&](int level, std::string_view message) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const logcapture::LogLine& l) { return l.level == level && l.message == message; });
  };
  // Counts error lines of any message, so a second failing step could not go unnoticed.
  EXPECT_EQ(capture->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 1);
  EXPECT_EQ(count(log::kErrorLevel, "Failed to collect bxr metrics"), 1);
  EXPECT_EQ(count(log::kDebugLevel, "Failed to collect bxr metrics"), 3);
  EXPECT_EQ(count(log::kInfoLevel, "Collected bxr metrics again"), 1);
  for (const auto& l : lines) EXPECT_FALSE(l.level >= log::kErrorLevel && l.stack_trace) << l.String();
  // Three passes stored a sample, one before the outage and two after it, and the limit keeps two.
  // The failed passes wrote nothing.
  EXPECT_EQ(Records()["OrgX"]["status"]["data"].size(), 2u) << "the passes before and after the outage";
  if (HasFailure()) capture->Dump(std::cerr);
}

}  // namespace
}  // namespace mv::metering
