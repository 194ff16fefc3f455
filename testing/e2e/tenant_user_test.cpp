// A second owner's REST road against the fake platform alone: each login
// form, the platform's record of the owner, an edit that meets another
// writer's change since its read, the tenant's deletion mark and delete,
// another member's entity read but not changed.
#include "e2e/tenant_user.h"

#include <gtest/gtest.h>

#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

class TenantUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.With([&](tzl::State& s) {
      s.AddOrg("tenant-org");
      bob_id_ = s.AddUser("tenant-org", "bob", "bob-pass");
      bob_token_ = s.AddRefreshToken("tenant-org", "bob");
    });
  }
  static json Instance(const std::string& name) {
    return {{"kind", "MVInstance"},
            {"metadata", {{"name", name}, {"creationTimestamp", "2020-01-01T00:00:00Z"}}},
            {"spec", {{"solutionType", "MySQL"}}}};
  }

  tzl::FakeServer fake_;
  std::string bob_id_, bob_token_;
};

// Either login form makes bob the owner of what he creates, by the
// platform's record; his content is stored as he wrote it.
TEST_F(TenantUserTest, EachLoginCreatesEntitiesOwnedByThatUser) {
  struct Case {
    std::string name;
    std::function<Result<std::unique_ptr<TenantUser>>()> login;
  };
  const std::vector<Case> cases = {
      {"password", [&] { return TenantUser::Login(fake_.URL(), "bob@tenant-org", "bob-pass"); }},
      {"token", [&] { return TenantUser::LoginWithToken(fake_.URL(), "tenant-org", bob_token_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bob = c.login();
    ASSERT_TRUE(bob) << bob.error().Message();
    EXPECT_EQ((*bob)->id(), bob_id_);
    auto id = (*bob)->Create(kType, Instance("bobdb-" + c.name));
    ASSERT_TRUE(id) << id.error().Message();
    fake_.With([&](tzl::State& s) {
      const tzl::EntityRecord& e = s.entities.at(*id);
      EXPECT_EQ(e.owner_id, bob_id_);
      EXPECT_EQ(e.state, "RESOLVED");
      EXPECT_EQ(e.name, "bobdb-" + c.name);
      EXPECT_EQ(e.entity_type, kType);
    });
    auto read = (*bob)->Read(*id);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_TRUE(read->Owner.has_value());
    EXPECT_EQ(read->Owner->ID, bob_id_);
    EXPECT_EQ((*bob)->Content(*id).value_or(json()), Instance("bobdb-" + c.name));
  }
  EXPECT_FALSE(TenantUser::Login(fake_.URL(), "bob@tenant-org", "wrong"));
  EXPECT_FALSE(TenantUser::LoginWithToken(fake_.URL(), "tenant-org", "refresh-none"));
}

// The operator writes the entity between bob's read and his write: the
// write under the read's ETag is refused, and the edit goes on from the
// entity as it is then, keeping the operator's write.
TEST_F(TenantUserTest, EditKeepsAWriteMadeSinceItsRead) {
  auto bob = TenantUser::LoginWithToken(fake_.URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto id = (*bob)->Create(kType, Instance("bobdb"));
  ASSERT_TRUE(id) << id.error().Message();
  int puts = 0;
  fake_.Handle("PUT", "/cloudapi/1\\.0\\.0/entities/.*", [&](tzl::Call& c) {
    if (++puts == 1) {
      tzl::EntityRecord& e = c.state.entities.at(*id);
      e.entity["status"] = {{"phase", "Ready"}};
      ++e.revision;
    }
    return tzl::Reply{.status = tzl::FakeServer::kPass};
  });
  auto edited = (*bob)->Edit(*id, [](json& c) { c["spec"]["members"] = 2; });
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(puts, 2);
  const json content = (*bob)->Content(*id).value_or(json());
  EXPECT_EQ(content.value("/spec/members"_json_pointer, 0), 2);
  EXPECT_EQ(content.value("/status/phase"_json_pointer, ""), "Ready") << "the operator's write is kept";
  EXPECT_EQ(fake_.With([&](tzl::State& s) { return s.entities.at(*id).owner_id; }), bob_id_);
}

// The tenant's deletion: a deletion timestamp in the content, the entity
// kept; then the delete itself.
TEST_F(TenantUserTest, MarkDeletedKeepsTheEntityAndDeleteRemovesIt) {
  auto bob = TenantUser::LoginWithToken(fake_.URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto id = (*bob)->Create(kType, Instance("bobdb"));
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE((*bob)->MarkDeleted(*id));
  const json content = (*bob)->Content(*id).value_or(json());
  EXPECT_TRUE(content.contains("/metadata/deletionTimestamp"_json_pointer)) << content.dump();
  EXPECT_EQ(content.value("spec", json()), Instance("bobdb")["spec"]);
  ASSERT_TRUE((*bob)->Delete(*id));
  auto gone = (*bob)->Read(*id);
  ASSERT_FALSE(gone);
  const tzlclient::Error* e = tzlclient::AsPlatformError(gone.error());
  ASSERT_NE(e, nullptr) << gone.error().Message();
  EXPECT_EQ(e->MajorErrorCode, 404);
}

// Another member's entity: bob reads it, but each of his writes of it comes
// back as the platform's refusal, and it stays as it was.
TEST_F(TenantUserTest, AnotherMembersEntityIsReadNotChanged) {
  const std::string ann = fake_.With([](tzl::State& s) { return s.AddUser("tenant-org", "ann", "ann-pass"); });
  auto bob = TenantUser::LoginWithToken(fake_.URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();
  auto id = (*bob)->Create(kType, Instance("annsdb"));
  ASSERT_TRUE(id) << id.error().Message();
  fake_.With([&](tzl::State& s) { s.entities.at(*id).owner_id = ann; });
  EXPECT_EQ((*bob)->Content(*id).value_or(json()), Instance("annsdb"));
  const std::vector<std::pair<std::string, std::function<Result<void>()>>> writes = {
      {"edit", [&] { return (*bob)->Edit(*id, [](json& c) { c["spec"]["members"] = 2; }); }},
      {"deletion mark", [&] { return (*bob)->MarkDeleted(*id); }},
      {"delete", [&] { return (*bob)->Delete(*id); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    auto r = write();
    ASSERT_FALSE(r);
    const tzlclient::Error* e = tzlclient::AsPlatformError(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->MajorErrorCode, 403);
  }
  EXPECT_EQ(fake_.With([&](tzl::State& s) { return s.entities.at(*id).entity; }), Instance("annsdb"));
}

}  // namespace
}  // namespace mv::testing::e2e
