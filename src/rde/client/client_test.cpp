#include "rde/client/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logcapture/log_capture.h"
#include "rde/client/bad_entities.h"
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

// A create keyed before its first try: what a try left behind is found by
// the next one, so each intent leaves one entity however often it is tried;
// what another writer holds under the same name is never taken.
class CreateOnceTest : public CreateAndResolveTest {
 protected:
  static constexpr const char* kListType = "urn:pellix:type:zorvane:mvInstance:0.1";
  static constexpr const char* kToken = "token-1";
  CreateKey Key(const std::string& name) {
    return {.list_type = kListType,
            .name = name,
            .scope = {{"entity.metadata.annotations.tzl-mv-meta/cluster-id", "c1"}},
            .token = kToken};
  }
  DefinedEntity Scoped(const std::string& name, const std::string& marker) {
    DefinedEntity de;
    de.Name = name;
    de.Entity = tzlclient::JSONObject(nlohmann::json{
        {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}}, {"spec", {{"try", marker}}}});
    return de;
  }
  // An entity stored as `owner` made it, with the create key `key` ("" for
  // none).
  std::string Add(const std::string& name, const std::string& state, const std::string& owner,
                  const std::string& key, nlohmann::json spec = {{"try", "0"}}, const std::string& cluster = "c1",
                  std::string org = "") {
    if (org.empty()) org = p_.org_id();
    return p_.fake().With([&](testing::tzl::State& s) {
      nlohmann::json content = {{"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
                                {"spec", spec}};
      if (!key.empty()) content["metadata"]["annotations"]["tzl-mv-meta/create-key"] = key;
      const std::string id = s.AddEntity(kType, name, content, org);
      s.entities.at(id).state = state;
      s.entities.at(id).owner_id = owner;
      return id;
    });
  }
  std::vector<std::string> States(rdetest::Platform& p) {
    return p.fake().With([](testing::tzl::State& s) {
      std::vector<std::string> out;
      for (const auto& id : s.entity_order) out.push_back(s.entities.at(id).state);
      return out;
    });
  }
  bool Present(const std::string& id) {
    return p_.fake().With([&](testing::tzl::State& s) { return s.entities.contains(id); });
  }
};

TEST_F(CreateOnceTest, AFailedResolveIsTakenUpByTheRetry) {
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(503).On("POST", "/cloudapi/1.0.0/entities/"));
  auto first = CreateOnceAndResolveDefinedEntity(ctx_, p_.entities(), kType, Scoped("db1", "1"), "", Key("db1"));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Message().starts_with("failed to resolve entity: ")) << first.error().Message();
  EXPECT_EQ(States(p_), (std::vector<std::string>{"PRE_CREATED"}));

  auto second = CreateOnceAndResolveDefinedEntity(ctx_, p_.entities(), kType, Scoped("db1", "2"), "", Key("db1"));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(States(p_), (std::vector<std::string>{"RESOLVED"})) << "the retry resolved the first try's entity";
  EXPECT_EQ(p_.Content(second->ID)["spec"]["try"], "2") << "with the retry's content";
  EXPECT_EQ(p_.Content(second->ID)["metadata"]["annotations"]["tzl-mv-meta/create-key"], kToken);
  EXPECT_EQ(second->Owner->ID, p_.ann_id());
}

// The platform runs the create but answers after the client's time limit:
// the operator never learns the id; the retry finds the entity by its key.
TEST(CreateOnce, ALostReplyIsFoundAgainByTheRetry) {
  // The limit bounds every exchange, the login's too: short enough to keep the
  // test quick, long enough for any of them on a loaded machine under a
  // sanitizer. The create's reply comes later than it, whatever the load:
  // the client's clock starts before the platform's.
  rdetest::Platform p(Duration::Seconds(2));
  p.fake().With([](testing::tzl::State& s) { s.slow_creates["mvInstance"] = std::chrono::milliseconds(2500); });
  const Context ctx = Context::Background();
  const CreateKey key{.list_type = "urn:pellix:type:zorvane:mvInstance:0.1", .name = "db1", .token = "t1"};
  DefinedEntity de;
  de.Name = "db1";
  de.Entity = tzlclient::JSONObject(nlohmann::json{{"metadata", {{"name", "db1"}}}});
  auto lost = CreateOnceAndResolveDefinedEntity(ctx, p.entities(), kType, de, "", key);
  ASSERT_FALSE(lost.has_value()) << "the reply came past the client's limit";
  auto retried = CreateOnceAndResolveDefinedEntity(ctx, p.entities(), kType, de, "", key);
  ASSERT_TRUE(retried.has_value()) << retried.error().Message();
  EXPECT_EQ(p.fake().With([](testing::tzl::State& s) { return s.entities.size(); }), 1u);
  EXPECT_EQ(retried->EntityState, "RESOLVED");
}

TEST_F(CreateOnceTest, TriesOfTheKeyAreTakenUpOrCleanedUpAndOthersLeftAlone) {
  const std::string other_org = p_.fake().With([](testing::tzl::State& s) { return s.AddOrg("other"); });
  const std::string pre1 = Add("db1", "PRE_CREATED", p_.ann_id(), kToken);
  const std::string pre2 = Add("db1", "PRE_CREATED", p_.ann_id(), kToken);
  const std::string failed = Add("db1", "RESOLUTION_ERROR", p_.ann_id(), kToken);
  const std::string elsewhere = Add("db1", "PRE_CREATED", p_.ann_id(), kToken, {}, "c2");
  const std::string other = Add("db1", "PRE_CREATED", p_.ann_id(), kToken, {}, "c1", other_org);
  const std::string named = Add("db2", "PRE_CREATED", p_.ann_id(), kToken);

  auto e = CreateOnceAndResolveDefinedEntity(ctx_, p_.entities(), kType, Scoped("db1", "1"), "", Key("db1"));
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->ID, pre1) << "the first leftover is taken up";
  EXPECT_FALSE(Present(pre2));
  EXPECT_FALSE(Present(failed));
  EXPECT_TRUE(Present(elsewhere)) << "another cluster's";
  EXPECT_TRUE(Present(other)) << "another organisation's";
  EXPECT_TRUE(Present(named)) << "another name";

  // A resolved one of the key is the earlier try's success: no new entity.
  auto again = CreateOnceAndResolveDefinedEntity(ctx_, p_.entities(), kType, Scoped("db1", "2"), "", Key("db1"));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->ID, pre1);
}

// A namesake that is no try of this create, in any state and whatever its
// content, is someone else's: the create answers AlreadyExists, so the
// caller's own handling applies, and the namesake stays as it was. Once the
// caller holds the name (its record, written before the create), the same
// namesake is a duplicate its lists mark: the create goes on beside it.
TEST_F(CreateOnceTest, AnotherWritersNamesakeIsLeftAloneAndTheCreateAlreadyExistsUnlessTheNameIsHeld) {
  struct Case {
    std::string what, state, owner, key;
    nlohmann::json spec;
  };
  const std::vector<Case> cases = {
      {"a tenant's resolved namesake", "RESOLVED", p_.bob_id(), "", {{"try", "0"}}},
      {"a resolved namesake of the session's that does not convert", "RESOLVED", p_.ann_id(), "",
       {{"solutionType", 5}}},
      {"another writer's namesake still being created", "PRE_CREATED", p_.bob_id(), "", {{"try", "0"}}},
      {"another writer's namesake its schema refused", "RESOLUTION_ERROR", p_.bob_id(), "", {{"try", "0"}}},
      {"another create's try of the session's", "PRE_CREATED", p_.ann_id(), "token-2", {{"try", "0"}}},
      {"a copied key, created by another user", "PRE_CREATED", p_.bob_id(), kToken, {{"try", "0"}}},
      {"a copied key on a resolved entity of another user", "RESOLVED", p_.bob_id(), kToken, {{"try", "0"}}},
  };
  for (const bool held : {false, true}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.what + (held ? ", the name held" : ""));
      const std::string name = "db9-" + std::to_string(i) + (held ? "-held" : "");
      const std::string id = Add(name, c.state, c.owner, c.key, c.spec);
      const size_t stored = States(p_).size();
      const nlohmann::json before = p_.Content(id);
      auto e = CreateOnceAndResolveDefinedEntity(ctx_, p_.entities(), kType, Scoped(name, "1"), "", Key(name), held);
      if (held) {
        ASSERT_TRUE(e.has_value()) << e.error().Message();
        EXPECT_NE(e->ID, id);
        EXPECT_EQ(p_.Content(e->ID)["spec"]["try"], "1");
        EXPECT_EQ(States(p_).size(), stored + 1) << "one created, nothing deleted";
      } else {
        ASSERT_FALSE(e.has_value()) << "took " << e->ID;
        EXPECT_TRUE(IsAlreadyExists(e.error())) << e.error().Message();
        EXPECT_EQ(States(p_).size(), stored) << "nothing created or deleted";
      }
      EXPECT_TRUE(Present(id));
      EXPECT_EQ(p_.Content(id), before) << "nothing overwritten or resolved";
    }
  }
}

// The token finds a create's own tries after a restart (a new session of the
// same user gives the same one) and never another create's: a create for
// another object, name, scope, organisation or user gets another.
TEST(CreateToken, IsTheSameForTheSameCreateOnlyAcrossSessions) {
  rdetest::Platform p;
  const CreateKey key{.list_type = "urn:pellix:type:zorvane:mvInstance:0.1",
                      .name = "db1",
                      .scope = {{"entity.metadata.annotations.tzl-mv-meta/cluster-id", "c1"}},
                      .made_for = "restore-1"};
  const std::string token = CreateTokenFor(p.entities(), key, "");
  // Another process's session of the same user (the fake gives it the same id).
  rdetest::Platform restarted;
  ASSERT_EQ(restarted.ann_id(), p.ann_id());
  EXPECT_EQ(CreateTokenFor(restarted.entities(), key, ""), token);
  CreateKey other_object = key, other_name = key, other_scope = key;
  other_object.made_for = "restore-2";
  other_name.name = "db2";
  other_scope.scope = {{"entity.metadata.annotations.tzl-mv-meta/cluster-id", "c2"}};
  for (const std::string& t : {CreateTokenFor(p.entities(), other_object, ""), CreateTokenFor(p.entities(), other_name, ""),
                               CreateTokenFor(p.entities(), other_scope, ""), CreateTokenFor(p.entities(), key, "org-2"),
                               CreateTokenFor(p.provider(), key, "")}) {
    EXPECT_NE(t, token);
  }
}

// Every poll meets a bad entity again: it is logged when first met, again
// only when its content changes, and once when it converts again.
TEST(BadEntities, EachBadEntityIsLoggedOncePerContent) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  BadEntities bad{log::Logger(capture)};
  auto entity = [](const std::string& id, int version) {
    DefinedEntity e;
    e.ID = id;
    e.Name = "db1";
    e.Entity = tzlclient::JSONObject(nlohmann::json{{"spec", {{"version", version}}}});
    return e;
  };
  const Error err = Error::New("cannot unmarshal number into string");
  const char* kLine = "Failed to convert entity to object";
  for (int poll = 0; poll < 3; ++poll) {
    bad.Bad(entity("e1", 1), err, kLine);
    bad.Bad(entity("e2", 1), err, kLine);
  }
  EXPECT_EQ(capture->Count(kLine), 2) << "one line per bad entity, however many polls";
  bad.Bad(entity("e1", 2), err, kLine);
  EXPECT_EQ(capture->Count(kLine), 3) << "changed content is logged again";
  bad.Good(entity("e1", 3));
  bad.Good(entity("e1", 3));
  bad.Good(entity("e3", 1));
  EXPECT_EQ(capture->Count("Entity converts again"), 1);
  bad.Bad(entity("e1", 2), err, kLine);
  EXPECT_EQ(capture->Count(kLine), 4) << "bad again after it was good";
  EXPECT_EQ(capture->Find(kLine)[0].Text("id"), "e1");

  // The condition the operator writes into it saying why is no new content;
  // the rest of its status is.
  DefinedEntity told = entity("e1", 2);
  told.Entity.value()["status"] = {{"conditions", nlohmann::json::array({{{"type", "ReconcileSucceeded"}}})}};
  bad.Bad(told, err, kLine);
  EXPECT_EQ(capture->Count(kLine), 4);
  told.Entity.value()["status"]["data"] = 7;
  bad.Bad(told, err, kLine);
  EXPECT_EQ(capture->Count(kLine), 5);
}

}  // namespace
}  // namespace mv::rde::client
