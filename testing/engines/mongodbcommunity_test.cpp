/*
 * Drives one three-member MongoDBCommunity resource through its life against the store and a clock
 * the test moves itself. The fixture first creates the definitions of the community package, so
 * that the store serves the kind. The test then alternates between changing the store and waiting
 * for the status that answers the change. Each wait matters for the next step, since the engine
 * works through its passes on its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

constexpr const char* kMongodbCommunityNs = "team";

class CommunityTest : public EnginesTest {
 protected:
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kMongodbCommunityNs);
    for (const auto& p : DefaultPackages()) {
      if (p.ref_name != kCommunityPackage) continue;
      // ASSERT_TRUE leaves SetUp at the first definition that cannot be created, and GoogleTest
      // then skips the test body.
      for (const auto& k : p.contents.kinds)
        ASSERT_TRUE(store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k)));
    }
  }
  Result<json> Await(const ObjectTest& test) { return AwaitObject(store_, kCommunities, kMongodbCommunityNs, "rs0", test); }
  // Captures the phase by value, because the returned function is called after the argument may be
  // gone.
  static ObjectTest Phase(const std::string& phase) {
    return [phase](const json* o) { return o && Text(*o, {"status", "phase"}) == phase; };
  }
};

// The members' headless Service first, Pending until the metrics password
// Secret is there, then Running after the delay with the requested version.
TEST_F(CommunityTest, ServiceThenWaitsForItsPasswordThenRuns) {
  ASSERT_TRUE(store_.Create(kCommunities, kMongodbCommunityNs,
                            {{"apiVersion", "mongodbcommunity.mongodb.com/v1"},
                             {"kind", "MongoDBCommunity"},
                             {"metadata", {{"name", "rs0"}}},
                             {"spec",
                              {{"members", 3},
                               {"version", "6.0.5"},
                               {"prometheus", {{"username", "metrics"}, {"passwordSecretRef", {{"name", "pw"}}}}}}}}));
  auto waiting = Await([](const json* o) {
    return o && Text(*o, {"status", "message"}).find("team/pw") != std::string::npos;
  });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ((*waiting)["status"]["phase"], "Pending");
  EXPECT_FALSE((*waiting)["status"].contains("version"));
  // Read without waiting: the engine ensures the Service before it writes the status seen above.
  auto svc = store_.Get(kServices, kMongodbCommunityNs, "rs0-svc");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)["spec"]["clusterIP"], "None");
  EXPECT_EQ((*svc)["spec"]["ports"][0]["name"], "mongodb");
  EXPECT_EQ((*svc)["spec"]["ports"][0]["port"], 27017);
  EXPECT_TRUE(OwnedBy(*svc, Text(*waiting, {"metadata", "uid"})));
  auto endpoints = store_.Get(kEndpoints, kMongodbCommunityNs, "rs0-svc");
  ASSERT_TRUE(endpoints);
  EXPECT_EQ((*endpoints)["subsets"][0]["addresses"].size(), 3u);

  // A Secret without data is enough, as the engine only checks that it exists.
  ASSERT_TRUE(store_.Create(kSecrets, kMongodbCommunityNs, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "pw"}}}}));
  // The clock may move only after this status is seen, which shows that the engine has found the
  // Secret and is waiting out the delay.
  auto pending = Await([](const json* o) {
    return o && Text(*o, {"status", "phase"}) == "Pending" &&
           Text(*o, {"status", "message"}).find("not yet ready") != std::string::npos;
  });
  ASSERT_TRUE(pending) << pending.error().Message();
  Advance(TestDelays().community_ready);
  auto running = Await(Phase("Running"));
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ((*running)["status"]["version"], "6.0.5");
  EXPECT_FALSE((*running)["status"].contains("message"));
}

}  // namespace
}  // namespace mv::testing::engines
