#include "rde/client/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rdetest/platform.h"

namespace mv::rde::client {
namespace {

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

class CreateAndResolveTest : public ::testing::Test {
 protected:
  DefinedEntity Entity(const std::string& name) {
    DefinedEntity de;
    de.Name = name;
    de.Entity = tzlclient::JSONObject(nlohmann::json{{"metadata", {{"name", name}}}});
    return de;
  }
  size_t Stored() {
    return p_.fake().With([](testing::tzl::State& s) { return s.entities.size(); });
  }
  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(CreateAndResolveTest, TheResolvedRecordIsCompletedInMemory) {
  auto e = CreateAndResolveDefinedEntity(ctx_, p_.entities(), kType, Entity("db1"));
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->EntityState, "RESOLVED");
  EXPECT_EQ(e->Name, "db1");
  EXPECT_EQ(e->EntityType, kType);
  ASSERT_TRUE(e->Owner && e->Org);
  EXPECT_EQ(e->Owner->ID, p_.ann_id());
  EXPECT_EQ(e->Owner->Name, "ann");
  EXPECT_EQ(e->Org->ID, p_.org_id());
  EXPECT_EQ(e->Org->Name, "acme");

  auto t = CreateAndResolveDefinedEntityWithTenantContext(ctx_, p_.entities(), kType, Entity("db2"), p_.org_id());
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Org, (tzlclient::Reference{p_.org_id(), ""}));
}

// An entity whose content the type refuses is of no use: left behind, each
// retry of the create would add one more.
TEST_F(CreateAndResolveTest, AnEntityThatDoesNotResolveIsDeletedAgain) {
  p_.fake().With([](testing::tzl::State& s) {
    s.resolver = [](const testing::tzl::EntityRecord&) { return std::optional<std::string>("spec is required"); };
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    DefinedEntity rejected;
    auto e = CreateAndResolveDefinedEntity(ctx_, p_.entities(), kType, Entity("db1"), &rejected);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Message(), "failed to resolve entity, invalid schema: spec is required");
    EXPECT_EQ(rejected.EntityState, "RESOLUTION_ERROR");
    EXPECT_EQ(rejected.Name, "db1");
    EXPECT_EQ(Stored(), 0u) << "attempt " << attempt;
  }

  p_.fake().InjectFault(testing::tzl::Fault::ServerError(503).On("POST", "/cloudapi/1.0.0/entityTypes/"));
  auto failed = CreateAndResolveDefinedEntity(ctx_, p_.entities(), kType, Entity("db1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("failed to create entity: "));
  EXPECT_NE(tzlclient::AsPlatformError(failed.error()), nullptr) << "the platform's record stays reachable";
}

}  // namespace
}  // namespace mv::rde::client
