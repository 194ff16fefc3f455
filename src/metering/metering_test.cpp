#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/json_value.h"
#include "client/client.h"
#include "metering/manager.h"
#include "rdetest/platform.h"

namespace mv::metering {
namespace {

using nlohmann::json;
namespace v1alpha1 = pellix::v1alpha1;

constexpr const char* kRecordType = "urn:pellix:type:zorvane:mvMetering:0.1.1";
constexpr const char* kPolicyType = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1";
constexpr int64_t kGi = int64_t{1} << 30;

// Lists the given instances; nothing else is called.
class InstancesClient final : public runtime::Client {
 public:
  std::vector<json> instances;

  Result<void> List(const Context&, kube::ObjectList& list, const runtime::ListOptions&) override {
    auto& typed = dynamic_cast<v1alpha1::MVInstanceList&>(list);
    typed.items.emplace();
    for (const json& j : instances) {
      v1alpha1::MVInstance in;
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
  runtime::SubResourceWriter& Status() override { std::abort(); }
  const kube::Scheme& scheme() const override { std::abort(); }
  runtime::RESTMapper& rest_mapper() override { std::abort(); }
  Result<meta::GroupVersionKind> GroupVersionKindFor(const kube::RuntimeObject&) const override {
    return Err("not used");
  }
  Result<bool> IsObjectNamespaced(const Context&, const kube::RuntimeObject&) override { return Err("not used"); }
};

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

json Record(const std::string& org_id, const std::string& org_name, const std::string& infra, int instances) {
  json sample = {{"timestamp", "2026-01-01T00:00:00Z"},
                 {"metricsSum", {{"cpu", 1}, {"memory", 1}, {"storage", 1}}},
                 {"solutions", json::array()}};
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

class ProviderMetering : public ::testing::Test {
 protected:
  ProviderMetering() {
    p_.AddResolved(kPolicyType,
                   {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                    {"kind", "MVInfrastructurePolicy"},
                    {"metadata", {{"name", "gold"}, {"annotations", {{"tzl-mv-meta/infra-id", "infra-a"}}}}},
                    {"status", {{"vmClasses", json::array({{{"name", "small"}, {"cpu", "2"}, {"memory", "8Gi"}}})}}}});
  }
  Manager NewManager() {
    return Manager(Config{.cluster_id = "provider-cluster",
                          .k8s_client = &instances_,
                          .rde_client = &p_.entities(),
                          .retention_limit = 2,
                          .provider = true,
                          .infra_id = [] { return std::string("infra-a"); }},
                   nullptr);
  }
  // Record contents by their entity name.
  std::map<std::string, json> Records() {
    return p_.fake().With([](testing::tzl::State& s) {
      std::map<std::string, json> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type == kRecordType) out[e.name] = e.entity;
      }
      return out;
    });
  }

  rdetest::Platform p_;
  InstancesClient instances_;
};

// Ready instances are counted at their class's size ("8Gi" included); an
// organisation of this infrastructure without any loses its record; another
// infrastructure's record is left alone, even with nothing counted.
TEST_F(ProviderMetering, CountsReadyInstancesAndTouchesOnlyThisInfrastructure) {
  instances_.instances = {BXRInstance("db", "urn:pellix:org:x", "OrgX", true),
                          BXRInstance("idle", "urn:pellix:org:x", "OrgX", false)};
  p_.AddResolved(kRecordType, Record("urn:pellix:org:z", "orgz", "infra-a", 1));
  p_.AddResolved(kRecordType, Record("urn:pellix:org:y", "orgy", "infra-b", 0));
  Manager m = NewManager();
  m.ProviderPass(Context::Background());

  auto records = Records();
  ASSERT_TRUE(records.contains("OrgX"));
  EXPECT_FALSE(records.contains("orgz-bxr-metering")) << "no ready instance left: deleted";
  EXPECT_TRUE(records.contains("orgy-bxr-metering")) << "another infrastructure's record";
  const json& x = records["OrgX"];
  EXPECT_EQ(x["metadata"]["name"], "orgx-bxr-metering");
  EXPECT_EQ(x["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "infra-a");
  const json& sample = x["status"]["data"][0];
  EXPECT_EQ(sample["metricsSum"], (json{{"cpu", 6000}, {"memory", 24 * kGi}, {"storage", 30 * kGi}}));
  EXPECT_EQ(sample["solutions"][0]["instances"], json::array({"db"}));

  // The next pass adds a sample to the stored record, up to the limit.
  for (int i = 0; i < 3; ++i) m.ProviderPass(Context::Background());
  EXPECT_EQ(Records()["OrgX"]["status"]["data"].size(), 2u);
}

// The metering entities of one source follow the newest sample: a type still
// there is updated in place, a new one created, a vanished one deleted.
TEST_F(ProviderMetering, MeteringEntitiesFollowTheNewestSample) {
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
      return id;
    });
  };
  const std::string kept = entity("BXR MySQL");
  const std::string gone = entity("MongoDB");
  v1alpha1::MVMetering rec;
  ASSERT_TRUE(mv::json::FromValue(Record("urn:pellix:org:x", "OrgX", "infra-a", 1), rec).has_value());
  rec.status.data[0].solutions.push_back({.type = "BXR Postgres", .metrics = {.cpu = 7}, .instances = {"pg"}});
  Manager m = NewManager();
  ASSERT_TRUE(m.ReportMeteringEntity(Context::Background(), rec).has_value());

  EXPECT_TRUE(p_.Content(gone).is_null());
  const json updated = p_.Content(kept);
  EXPECT_NE(updated["id"], "old") << "a fresh id on every write";
  EXPECT_EQ(updated["data"]["orgId"], "urn:pellix:org:x");
  EXPECT_FALSE(updated["data"].contains("clusterId"));
  EXPECT_FALSE(updated["data"].contains("ovdcId"));
  const bool created = p_.fake().With([](testing::tzl::State& s) {
    for (const auto& [id, e] : s.entities) {
      if (e.name == "OrgX.BXR Postgres" && e.entity["data"]["cpu"] == 7) return true;
    }
    return false;
  });
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace mv::metering
