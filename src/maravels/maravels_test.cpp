/*
 * Checks how drivers are found in the process-wide registry and what Register adds to it for each
 * role. Two fake drivers, one in the in-cluster family and one outside it, show that a family
 * lookup answers for type and name together, while Get goes by name alone. The role tests build a
 * real client that is given only an address and a scheme, register the drivers with it, and then
 * compare lookups, listing and driver properties. The registry is shared state, so the count in
 * the tenant test holds only while nothing else is registered.
 */
#include "maravels/maravels.h"

#include <gtest/gtest.h>

#include <memory>

#include "kube/client/client.h"
#include "kube/scheme.h"

namespace mv::maravels {
namespace {

// Belongs to the in-cluster family through its base, which is what lets GetLegacy return it; only
// the type name has to be supplied.
class FakeLegacy final : public legacy::EmptySolution {
 public:
  std::string Type() const override { return "Fake Legacy"; }
};

// Derives straight from core::Solution, so Get finds it by name but GetLegacy must answer null.
// The overrides return empty values because the test looks at nothing but the type name.
class FakeOther final : public core::Solution {
 public:
  std::string BaseType() const override { return {}; }
  const kube::builtin::ClusterRole& ClusterRole() const override { return role_; }
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured&) const override { return {}; }
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context&, const kube::Unstructured&) const override {
    return std::nullopt;
  }
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context&) const override { return {}; }
  meta::GroupVersionKind MainGVK() const override { return {}; }
  Result<std::vector<std::string>> Manifests(const Context&, std::string_view, std::string_view, std::string_view,
                                             const std::map<std::string, std::string>&,
                                             std::string_view) const override {
    return {};
  }
  std::string PackageRefName() const override { return {}; }
  Result<void> Redact(kube::Unstructured&, const kube::Unstructured&) const override { return {}; }
  std::string SystemNamespace() const override { return {}; }
  Result<std::optional<core::Transport>> Transport(const Context&, const kube::Unstructured&) const override {
    return std::nullopt;
  }
  std::string Type() const override { return "Fake Other"; }

 private:
  // ClusterRole() returns a reference, so the empty role has to live as long as the driver.
  kube::builtin::ClusterRole role_;
};

// GetLegacy answers only for drivers of the in-cluster family.
TEST(Maravels, GetLegacyByFamily) {
  // The results are kept in named variables so that they live until the test ends, past the last
  // lookup.
  auto a = Default().ReplaceForTest(std::make_unique<FakeLegacy>());
  auto b = Default().ReplaceForTest(std::make_unique<FakeOther>());
  EXPECT_NE(GetLegacy("Fake Legacy"), nullptr);
  EXPECT_EQ(GetLegacy("Fake Other"), nullptr);
  EXPECT_NE(Get("Fake Other"), nullptr);
  EXPECT_EQ(GetLegacy("fake legacy"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(GetLegacy("Missing"), nullptr);
}

// The tenant role registers the in-cluster drivers under their exact type
// names; building them contacts nothing.
TEST(Maravels, RegisterTenantRole) {
  // The registered drivers keep the client for the rest of the process, as
  // start-up's do.
  static kube::Scheme scheme;
  // The client is handed the scheme's address. Both are static and the scheme is constructed
  // first, so it is also destroyed after the client.
  static auto client = kube::client::Client::New({.host = "http://127.0.0.1:1"},  // never dialled
                                                 {.scheme = &scheme});
  ASSERT_TRUE(client) << client.error().Message();
  core::Config config;
  config.image_pull_secret = std::string(core::kImagePullSecret);
  ASSERT_TRUE(Register(**client, config));
  EXPECT_EQ(List().size(), 6u);
  for (const char* type : {"Quolm", "Postgres", "MySQL", "MongoDB Community", "MongoDB", "Confluent Platform"}) {
    const legacy::Solution* d = GetLegacy(type);
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(d->Type(), type);
    bool listed = false;
    // Compares addresses, not names: the lookup and the listing must yield the same driver object.
    // With the size check above, six distinct listed types mean that nothing else is registered.
    for (const core::Solution* l : List()) listed = listed || l == d;
    EXPECT_TRUE(listed) << type;
  }
  // Neither a different case nor a longer spelling of a registered name may match.
  EXPECT_EQ(Get("mysql"), nullptr);
  EXPECT_EQ(Get("Postgresql"), nullptr);
}

// The provider role registers the BXR drivers; the installer driver has no
// main resource and belongs to no other family.
TEST(Maravels, RegisterProviderRole) {
  static kube::Scheme scheme;
  static auto client = kube::client::Client::New({.host = "http://127.0.0.1:1"}, {.scheme = &scheme});
  ASSERT_TRUE(client) << client.error().Message();
  core::Config config;
  config.provider = true;
  ASSERT_TRUE(Register(**client, config));
  const core::Solution* hub = Get("Bexar Hub");
  ASSERT_NE(hub, nullptr);
  EXPECT_TRUE(hub->MainGVK().kind.empty());
  EXPECT_EQ(GetDSM("Bexar Hub"), hub);
  EXPECT_EQ(GetLegacy("Bexar Hub"), nullptr);
  EXPECT_EQ(GetDSM("bexar hub"), nullptr);
  // The cluster drivers, each on the BXR's kind, based on it.
  for (const auto& [type, kind] : {std::pair{"BXR MySQL", "MySQLCluster"}, {"BXR Postgres", "PostgresCluster"}}) {
    const bxr::Solution* d = GetDSM(type);
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(d->MainGVK(), (meta::GroupVersionKind{"databases.bexarhubs.zorvane.com", "v1alpha1", kind}));
    EXPECT_EQ(d->BaseType(), "Bexar Hub");
    // Asserted rather than expected, because the next line indexes the second rule.
    ASSERT_EQ(d->ClusterRole().rules.size(), 2u);
    EXPECT_EQ(d->ClusterRole().rules[1].resources, std::vector<std::string>{"secrets"});
  }
}

}  // namespace
}  // namespace mv::maravels
