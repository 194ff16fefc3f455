// The MySQL driver against the engine doubles: its rendered template installs
// the MySQL operator through the package-installation double, and what the
// MySQL operator double then writes is what the driver reads.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maravels/legacy/driver_test_env.h"
#include "maravels/legacy/mysql/mysql.h"

namespace mv::maravels::legacy::mysql {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTeam = "team";

// The tree names no namespace; the tests pass it to the store separately. The name "db" must agree
// with the one AwaitMySQL looks up.
json MySQL(const std::string& version) {
  return {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
          {"kind", "MySQL"},
          {"metadata", {{"name", "db"}}},
          {"spec", {{"version", version}, {"members", 1}}}};
}

kube::Unstructured Unstructured(json tree) { return TestObject(std::move(tree)); }

// Each test gets its own server, engine doubles and driver. A test first offers an operator
// package, then installs it through the driver's template, and only then creates MySQL objects,
// since their kinds come with the operator.
class MySQLEngineTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    DriverTestEnv::SetUp();
    StartEngines();
    // The rendered documents go into the system and grafana namespaces and the instance into the
    // team's, so all three must exist before Install.
    CreateNamespaces({kSystem, kTeam, "grafana"});
    driver_ = New(*client_, TestDriverConfig());
  }

  void OfferOperator(const std::string& version) { DriverTestEnv::OfferOperator(engines::kMySQLPackage, version); }
  void Install(const std::string& constraints) { DriverTestEnv::Install(*driver_, "tzl-mv-mysql", constraints); }

  // Waits until the test accepts the stored object and returns that snapshot. The test may be
  // handed null while the object does not exist, so each one checks for it first.
  Result<json> AwaitMySQL(const engines::ObjectTest& test) {
    return engines::AwaitObject(server_.store(), engines::kMySQLs, kTeam, "db", test);
  }

  // The driver borrows the base class's client. Members of a derived class are destroyed before
  // those of its base, so the client outlives it.
  std::unique_ptr<legacy::Solution> driver_;
};

TEST_F(MySQLEngineTest, InstalledOperatorIsReadByTheDriver) {
  OfferOperator("1.10.1");
  Install(">=1.10.0");
  // Waiting for ReconcileSucceeded matters because the doubles work on their own time; reading the
  // status straight after Install could find it still empty.
  auto pkgi = engines::AwaitObject(server_.store(), engines::kInstalls, kSystem, "tzl-mv-mysql-install",
                                   [](const json* o) { return o && engines::HasCondition(*o, "ReconcileSucceeded"); });
  ASSERT_TRUE(pkgi) << pkgi.error().Message();
  EXPECT_EQ((*pkgi)["status"]["version"], "1.10.1");
  EXPECT_TRUE(server_.store().Get(engines::kNamespaces, "", "mysql-system"));

  // The operator announces its versions once its kinds are served.
  ASSERT_TRUE(engines::AwaitObject(server_.store(), engines::kMySQLVersions, "", "8.4.3",
                                   [](const json* o) { return o != nullptr; }));
  auto versions = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(versions) << versions.error().Message();
  // The size is asserted before indexing. The three versions must come newest first, so 8.4.3
  // leads although 8.0.40 has the larger last part.
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].version, "8.4.3");
  EXPECT_EQ((*versions)[1].version, "8.0.40");
  EXPECT_EQ((*versions)[2], (core::EngineVersion{"8.0.36", "registry.local/engines/mysql-server:8.0.36"}));

  // A new instance runs and reports its version.
  ASSERT_TRUE(server_.store().Create(engines::kMySQLs, kTeam, MySQL("8.0.36")));
  // The reported version in the status, not the requested one in the spec, shows that the operator
  // has handled the object.
  auto running = AwaitMySQL([](const json* o) { return o && engines::Text(*o, {"status", "dbVersion"}) == "8.0.36"; });
  ASSERT_TRUE(running) << running.error().Message();
  auto current = Unstructured(*running);
  auto conditions = driver_->Conditions(current);
  ASSERT_TRUE(conditions);
  ASSERT_EQ(conditions->size(), 2u);
  EXPECT_EQ((*conditions)[0].status, "True") << (*conditions)[0].message;
  EXPECT_EQ((*conditions)[0].reason, "MySQLAvailable");
  EXPECT_EQ((*conditions)[1].status, "True");
  EXPECT_EQ((*conditions)[1].reason, "MySQLUpToDate");
  auto version = driver_->EngineVersion(ctx_, current);
  // There are two layers to check: the Result may be an error, and the optional inside it may be
  // empty. Hence the double dereference below.
  ASSERT_TRUE(version && *version);
  EXPECT_EQ(**version, (core::EngineVersion{"8.0.36", "registry.local/engines/mysql-server:8.0.36"}));

  // Its Services carry the engine's protocol and port, and the instance's
  // pods' labels are the ones the driver matches.
  const auto [protocol, port] = driver_->AppProtocol();
  auto services = server_.store().List(engines::kServices, kTeam);
  ASSERT_TRUE(services);
  bool found = false;
  for (const auto& svc : services->items) {
    // The namespace may hold Services of other owners, so only those owned by this instance's uid
    // are examined.
    if (!engines::OwnedBy(*svc, engines::Text(*running, {"metadata", "uid"}))) continue;
    for (const auto& p : (*svc)["spec"]["ports"]) {
      // One matching port on one owned Service is enough. The check after the loop also fails when
      // no owned Service was listed, which would otherwise pass unnoticed.
      found = found || (p.value("appProtocol", "") == protocol && p.value("port", 0) == port);
    }
    auto labels = (*svc)["metadata"]["labels"].get<std::map<std::string, std::string>>();
    // The pair says that the labels match the engine and that they lead back to the instance named
    // "db".
    EXPECT_EQ(driver_->IsPodMatched(labels), (std::pair<bool, std::string>{true, "db"}));
  }
  EXPECT_TRUE(found);
}

// A version change waits for the update annotation: the driver shows the
// engine as out of date and keeps the annotation only while it waits.
TEST_F(MySQLEngineTest, UpdateWaitsForTheAnnotation) {
  OfferOperator("1.10.1");
  Install(">=1.10.0");
  ASSERT_TRUE(engines::AwaitObject(server_.store(), engines::kMySQLVersions, "", "8.4.3",
                                   [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(server_.store().Create(engines::kMySQLs, kTeam, MySQL("8.0.36")));
  ASSERT_TRUE(AwaitMySQL([](const json* o) { return o && engines::Text(*o, {"status", "dbVersion"}) == "8.0.36"; }));

  // The stored object is read back and only its version changed, so the update keeps what the
  // server and the operator have written since creation.
  auto stored = server_.store().Get(engines::kMySQLs, kTeam, "db");
  ASSERT_TRUE(stored);
  (*stored)["spec"]["version"] = "8.4.3";
  ASSERT_TRUE(server_.store().Update(engines::kMySQLs, kTeam, "db", *stored));
  auto waiting = AwaitMySQL([&](const json* o) {
    // An object that is gone counts as not yet waiting, so the wait goes on.
    if (o == nullptr) return false;
    auto c = driver_->Conditions(Unstructured(*o));
    // Two conditions appear only once a phase is reported; checking the size first keeps the index
    // valid.
    return c && c->size() == 2 && (*c)[1].reason == "MySQLOutOfDate";
  });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  auto conditions = driver_->Conditions(Unstructured(*waiting));
  EXPECT_EQ((*conditions)[1].status, "False");
  // Only the prefix is fixed, which is the engine's reason; the message after it is the operator's
  // own wording.
  EXPECT_TRUE((*conditions)[1].message.starts_with("UpdateRequired: ")) << (*conditions)[1].message;

  // The tenant asks for the update: the annotation stays while the engine waits.
  json desired = MySQL("8.4.3");
  // The double braces make a map with one entry and not a list of two texts.
  desired["metadata"]["annotations"] = {{std::string(kUpdateAnnotation), "true"}};
  auto spec = Unstructured(desired);
  ASSERT_TRUE(driver_->Redact(spec, Unstructured(*waiting)));
  EXPECT_TRUE(spec.Content()["metadata"]["annotations"].contains(std::string(kUpdateAnnotation)));

  (*waiting)["metadata"]["annotations"] = desired["metadata"]["annotations"];
  // This goes to the engine's live object, playing the part of the controller that would apply the
  // redacted spec.
  ASSERT_TRUE(server_.store().Update(engines::kMySQLs, kTeam, "db", *waiting));
  auto updated = AwaitMySQL([](const json* o) { return o && engines::Text(*o, {"status", "dbVersion"}) == "8.4.3"; });
  ASSERT_TRUE(updated) << updated.error().Message();
  conditions = driver_->Conditions(Unstructured(*updated));
  EXPECT_EQ((*conditions)[1].reason, "MySQLUpToDate");
  // The same desired object as before loses its annotation now, which shows that the live state
  // alone decides: the engine runs 8.4.3 and no longer waits. Otherwise the next version change
  // would go through without being asked for.
  ASSERT_TRUE(driver_->Redact(spec, Unstructured(*updated)));
  EXPECT_FALSE(spec.Content()["metadata"]["annotations"].contains(std::string(kUpdateAnnotation)));
}

}  // namespace
}  // namespace mv::maravels::legacy::mysql
