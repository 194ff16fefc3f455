/*
 * Runs the session's calls for grants, organisations, users, data centres and the programme id
 * against a fake platform. Each fixture test starts with a provider session and one entity placed
 * in the fake, makes a call, then checks both the decoded result and, where the wire form matters,
 * the request that the fake recorded. Injected faults show which calls report a bad status and
 * which let it pass. The last test needs no platform and checks which members the JSON records
 * leave out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tzlclient/access.h"
#include "tzlclient/test_support.h"

namespace mv::tzlclient {
namespace {

using testing::tzl::Fault;
using testing::tzl::ErrorReply;
using testing::tzl::Reply;
using testing::tzl::State;


// Members are destroyed in reverse order, so the session goes before the client it was opened
// from.
class GrantsTest : public TZLTest {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may dereference session_
  // without checking it.
  void SetUp() override {
    TZLTest::SetUp();
    client_ = NewClient();
    session_ = Provider(*client_);
    ASSERT_TRUE(session_);
    // The entity is written straight into the fake's state, so no request for it has to succeed
    // first.
    entity_ = fake_.With([](State& s) { return s.AddEntity(kType, "db1", {}); });
  }
  std::unique_ptr<Client> client_;
  std::unique_ptr<Session> session_;
  std::string entity_;
};

// Follows one grant through its life: created by the provider, seen to open the entity to the
// tenant, listed, then deleted and seen to close it again.
TEST_F(GrantsTest, CreateReadAndDelete) {
  auto g = session_->CreateEntityAccessControlGrant(ctx_, entity_, std::string(kMembershipAccessControlGrant),
                                                    std::string(kAccessLevelReadOnly), acme_id_);
  ASSERT_TRUE(g) << g.error().Message();
  auto post = Last("POST", "/cloudapi/1.0.0/entities/");
  EXPECT_EQ(post.path, "/cloudapi/1.0.0/entities/" + entity_ + "/accessControls");
  // Both sides are parsed before comparing, so member order and spacing do not matter. The
  // expected body has no "objectId": the request names the entity only in its path.
  EXPECT_EQ(nlohmann::json::parse(post.body),
            nlohmann::json::parse(R"({"grantType":"MembershipAccessControlGrant",)"
                                  R"("accessLevelId":"urn:pellix:accessLevel:ReadOnly","memberId":")" +
                                  acme_id_ + "\"}"));
  EXPECT_FALSE(g->ID.empty());
  // These members were not sent, so they can only come from the decoded reply.
  EXPECT_EQ(g->ObjectID, entity_);
  ASSERT_TRUE(g->Tenant);

  // The tenant now sees the entity.
  auto tenant = Tenant(*client_);
  ASSERT_TRUE(tenant);
  EXPECT_TRUE(tenant->GetDefinedEntity(ctx_, entity_));

  auto grants = session_->GetEntityAccessControlGrants(ctx_, entity_);
  ASSERT_TRUE(grants) << grants.error().Message();
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].MemberID, acme_id_);
  EXPECT_EQ((*grants)[0].AccessLevelID, kAccessLevelReadOnly);

  ASSERT_TRUE(session_->DeleteEntityAccessControlGrant(ctx_, entity_, g->ID));
  EXPECT_EQ(Last("DELETE", "/cloudapi/").path, "/cloudapi/1.0.0/entities/" + entity_ + "/accessControls/" + g->ID);
  // The delete call succeeds whatever the status, so this second read by the same tenant is what
  // proves the grant is gone: it now gets a 403.
  auto after = tenant->GetDefinedEntity(ctx_, entity_);
  ASSERT_FALSE(after);
  EXPECT_EQ(AsPlatformError(after.error())->MajorErrorCode, 403);
}

TEST_F(GrantsTest, DeleteReportsOnlyTransportFailures) {
  // The first delete names a grant that was not created and the second meets an injected 500; both
  // count as success because a reply arrived.
  EXPECT_TRUE(session_->DeleteEntityAccessControlGrant(ctx_, entity_, "urn:pellix:accessControl:none"));
  fake_.InjectFault(Fault::ServerError(500).On("DELETE", ""));
  EXPECT_TRUE(session_->DeleteEntityAccessControlGrant(ctx_, entity_, "x"));
}

// Unlike deletion, creation turns a refusal by the platform into an error, here a 400 for three
// empty fields.
TEST_F(GrantsTest, RefusedGrant) {
  auto g = session_->CreateEntityAccessControlGrant(ctx_, entity_, "", "", "");
  ASSERT_FALSE(g);
  EXPECT_EQ(AsPlatformError(g.error())->MajorErrorCode, 400);
}

TEST_F(GrantsTest, ListOrgsByName) {
  auto orgs = session_->ListOrgs(ctx_, {{"name", "acme"}});
  ASSERT_TRUE(orgs) << orgs.error().Message();
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].ID, acme_id_);
  EXPECT_EQ((*orgs)[0].Name, "acme");
}

TEST_F(GrantsTest, UsersInATenantsContext) {
  fake_.With([](State& s) { s.AddUser("acme", "bob", "x", "bob@acme.example"); });
  auto users = session_->ListUsersWithTenantContext(ctx_, Filters(), acme_id_);
  ASSERT_TRUE(users) << users.error().Message();
  // The user added above joins ann, who is already in the organisation and comes first.
  ASSERT_EQ(users->size(), 2u);
  auto req = Last("GET", "/cloudapi/1.0.0/users");
  // The header carries the bare UUID, not the whole URN that the caller passed.
  EXPECT_EQ(req.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), URNToUUID(acme_id_));
  EXPECT_FALSE(req.Param("filter").has_value());
  EXPECT_EQ((*users)[0].Email, "ann@acme.example");
  EXPECT_TRUE((*users)[0].Enabled);

  // A string filter goes unchanged; "," is an OR.
  const std::string text = "id==" + ann_id_ + ",id==urn:pellix:user:none";
  auto one = session_->ListUsersWithTenantContext(ctx_, Filters(text), acme_id_);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ID, ann_id_);
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/users").Param("filter"), text);

  // An empty organisation keeps the session's own context (none here).
  ASSERT_TRUE(session_->ListUsersWithTenantContext(ctx_, Filters(), ""));
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/users").Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), "");
  // From here on the session has a context of its own, which the call with an empty organisation
  // must pick up.
  session_->UseTenantContext(acme_id_);
  ASSERT_TRUE(session_->ListUsersWithTenantContext(ctx_, Filters(), ""));
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/users").Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), URNToUUID(acme_id_));
}

TEST_F(GrantsTest, VDCs) {
  const std::string vdc = fake_.With([](State& s) { return s.AddVDC("acme", "vdc-1"); });
  auto vdcs = session_->ListVDCs(ctx_, {{"org.name", "acme"}});
  ASSERT_TRUE(vdcs) << vdcs.error().Message();
  ASSERT_EQ(vdcs->size(), 1u);
  EXPECT_EQ((*vdcs)[0].ID, vdc);
  EXPECT_EQ((*vdcs)[0].Org.ID, acme_id_);
  OrgVDC bare;
  // Pins the members that are written even when empty; the organisation reference becomes {} and
  // is not dropped.
  EXPECT_EQ(json::Marshal(bare).value(), R"({"id":"","name":"","org":{},"allocationType":""})");
}

TEST_F(GrantsTest, ProgrammeID) {
  fake_.With([](State& s) { s.uxtp_id = "uxtp-42"; });
  auto id = session_->GetUXTPID(ctx_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "uxtp-42");
  // A refusal without the header is an empty id, not an error.
  fake_.InjectFault(Fault{.path_prefix = "/cloudapi/1.0.0/sessions/current",
                          .reply = ErrorReply(403, "FORBIDDEN", "no")});
  // The reply is a 403 without the header, yet the call must succeed.
  auto refused = session_->GetUXTPID(ctx_);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(*refused, "");
}

TEST(UserJSONTest, EmptyMembersLeftOut) {
  User u;
  EXPECT_EQ(json::Marshal(u).value(), "{}");
  // Once set, these members appear in the record's fixed order, not in the order of assignment.
  u.Enabled = true;
  u.DeployedVmQuota = 2;
  u.RoleEntityRefs = {{"r", "role"}};
  EXPECT_EQ(json::Marshal(u).value(), R"({"enabled":true,"roleEntityRefs":[{"id":"r","name":"role"}],"deployedVmQuota":2})");
  AccessControl g;
  // Setting ObjectID to an empty string makes it appear in the JSON; left unset, as in a creation
  // request, it is omitted.
  g.ObjectID = "";
  EXPECT_EQ(json::Marshal(g).value(), R"({"grantType":"","objectId":"","accessLevelId":"","memberId":""})");
}

}  // namespace
}  // namespace mv::tzlclient
