// The PostgreSQL driver against the engine doubles: its rendered template
// installs the PostgreSQL operator through the package-installation double,
// and what the PostgreSQL operator double then writes is what the driver reads.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maravels/legacy/driver_test_env.h"
#include "maravels/legacy/postgres/postgres.h"

namespace mv::maravels::legacy::postgres {
namespace {

using nlohmann::json;
using engines::Text;

// The driver, the tests and the engine doubles meet in one API server: the driver goes through
// client_, the tests create and fetch objects straight in server_.store(), and the doubles react
// to what they find there. Their writes come at their own pace, which is why the tests wait with
// AwaitObject before reading.
class PostgresEngineTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    DriverTestEnv::SetUp();
    StartEngines();
    // postgres-system is left out on purpose of this list: the first test expects to find it after
    // Install, so creating it here would make that check pass without an installation.
    CreateNamespaces({kSystem, "team", "grafana"});
    driver_ = New(*client_, TestDriverConfig());
  }

  // The driver only borrows *client_, an inherited member. As a member of the derived class it is
  // destroyed before the client it refers to.
  std::unique_ptr<legacy::Solution> driver_;
};

TEST_F(PostgresEngineTest, InstalledOperatorIsReadByTheDriver) {
  OfferOperator(engines::kPostgresPackage, "2.2.0");
  // The offered 2.2.0 satisfies >=1.7.0, so the constraint leaves a version to install.
  Install(*driver_, "tzl-mv-postgres", ">=1.7.0");
  EXPECT_TRUE(server_.store().Get(engines::kNamespaces, "", "postgres-system"));

  // The operator announces its versions once its kinds are served.
  ASSERT_TRUE(engines::AwaitObject(server_.store(), engines::kPostgresVersions, "", "15.2",
                                   [](const json* o) { return o != nullptr; }));
  auto versions = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(versions) << versions.error().Message();
  // The list is ordered from the highest version down, and the second field, the image, stays
  // empty for this engine.
  EXPECT_EQ(*versions, (std::vector<core::EngineVersion>{{"15.2", ""}, {"14.5", ""}, {"13.9", ""}}));

  // A new instance runs, reports its version, and gets a Service serving
  // the driver's protocol whose labels the driver matches.
  ASSERT_TRUE(server_.store().Create(engines::kPostgreses, "team",
                                     {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                                      {"kind", "Postgres"},
                                      {"metadata", {{"name", "db"}}},
                                      {"spec", {{"version", "14.5"}}}}));
  // This wait accepts any non-empty state, so it also passes if the instance has already reached
  // Running; only the next wait insists on that state.
  auto pending = engines::AwaitObject(server_.store(), engines::kPostgreses, "team", "db",
                                      [](const json* o) { return o && !Text(*o, {"status", "currentState"}).empty(); });
  ASSERT_TRUE(pending) << pending.error().Message();
  auto running = engines::AwaitObject(server_.store(), engines::kPostgreses, "team", "db", [](const json* o) {
    return o && Text(*o, {"status", "currentState"}) == "Running";
  });
  ASSERT_TRUE(running) << running.error().Message();
  auto current = TestObject(*running);
  auto conditions = driver_->Conditions(current);
  ASSERT_TRUE(conditions && conditions->size() == 1);
  EXPECT_EQ((*conditions)[0].reason, "PostgresAvailable");
  auto version = driver_->EngineVersion(ctx_, current);
  ASSERT_TRUE(version && *version);
  EXPECT_EQ((*version)->version, "14.5");

  // There is no wait here: the test relies on the Service and its Endpoints being in the store by
  // the time the instance reports Running.
  auto svc = server_.store().Get(engines::kServices, "team", "db");
  ASSERT_TRUE(svc);
  EXPECT_TRUE(engines::OwnedBy(*svc, Text(*running, {"metadata", "uid"})));
  const auto [protocol, port] = driver_->AppProtocol();
  EXPECT_EQ((*svc)["spec"]["ports"][0]["appProtocol"], protocol);
  EXPECT_EQ((*svc)["spec"]["ports"][0]["port"], port);
  // IsPodMatched takes a plain label map, so the Service's labels can stand in for a pod's. It
  // answers with the match and the instance name found in the labels.
  auto labels = (*svc)["metadata"]["labels"].get<std::map<std::string, std::string>>();
  EXPECT_EQ(driver_->IsPodMatched(labels), (std::pair<bool, std::string>{true, "db"}));
  EXPECT_TRUE(server_.store().Get(engines::kEndpoints, "team", "db"));
}

// A version the operator does not offer never runs.
TEST_F(PostgresEngineTest, UnofferedVersionFails) {
  OfferOperator(engines::kPostgresPackage, "2.2.0");
  Install(*driver_, "tzl-mv-postgres", ">=1.7.0");
  ASSERT_TRUE(engines::AwaitObject(server_.store(), engines::kPostgresVersions, "", "15.2",
                                   [](const json* o) { return o != nullptr; }));
  // 9.6 is not among the versions the double announces (15.2, 14.5 and 13.9). The wait above
  // matters, since a version object in the store shows that the engine's kinds are served.
  ASSERT_TRUE(server_.store().Create(engines::kPostgreses, "team",
                                     {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                                      {"kind", "Postgres"},
                                      {"metadata", {{"name", "db"}}},
                                      {"spec", {{"version", "9.6"}}}}));
  auto failed = engines::AwaitObject(server_.store(), engines::kPostgreses, "team", "db", [](const json* o) {
    return o && Text(*o, {"status", "currentState"}) == "Failed";
  });
  ASSERT_TRUE(failed) << failed.error().Message();
  auto conditions = driver_->Conditions(TestObject(*failed));
  // A failed instance is an ordinary reading for the driver: the call succeeds and gives one
  // condition, with the failure in its status and reason.
  ASSERT_TRUE(conditions && conditions->size() == 1);
  EXPECT_EQ((*conditions)[0].status, "False");
  EXPECT_EQ((*conditions)[0].reason, "PostgresUnavailable");
}

}  // namespace
}  // namespace mv::maravels::legacy::postgres
