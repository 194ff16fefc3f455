/*
 * Exercises the chart repository double over real HTTP on the loopback interface, with a fresh
 * repository started and stopped around each test. One test sets charts, fetches the index and
 * parses it back to check names, versions and order. The other switches a forced status, a broken
 * body and a long delay in turn, then stops the repository while a reply is still held. The
 * request count builds up over a test, so each expected number depends on the fetches made before
 * it.
 */
#include "engines/chart_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "com/yaml.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

class ChartRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repo_.Start()); }
  void TearDown() override { repo_.Stop(); }

  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", repo_.port());
    // Bounds the held request in Faults: even if its connection stayed open, the client gives up
    // and the thread can be joined.
    client.set_read_timeout(10, 0);
    return client.Get(path.c_str());
  }

  ChartRepository repo_;
};

TEST_F(ChartRepositoryTest, ServesTheIndexOfItsCharts) {
  EXPECT_EQ(repo_.url(), "http://127.0.0.1:" + std::to_string(repo_.port()) + "/charts");
  repo_.SetCharts({{"mysql-operator", "1.10.1"}, {"postgres-operator", "1.14.0"}});
  repo_.AddChart({"mysql-operator", "1.9.0"});
  auto res = Get("/charts/index.yaml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto index = com::ParseYaml(res->body);
  ASSERT_TRUE(index) << index.error().Message();
  const json& mysql = (*index)["entries"]["mysql-operator"];
  ASSERT_EQ(mysql.size(), 2u);
  EXPECT_EQ(mysql[0]["version"], "1.10.1") << "index order is the order set";
  EXPECT_EQ(mysql[1]["version"], "1.9.0");
  EXPECT_EQ(mysql[1]["name"], "mysql-operator");
  EXPECT_EQ((*index)["entries"]["postgres-operator"][0]["version"], "1.14.0");
  // Only fetches count, not SetCharts or AddChart.
  EXPECT_EQ(repo_.RequestsForTest(), 1);

  auto other = Get("/charts/other.yaml");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(ChartRepositoryTest, Faults) {
  repo_.SetStatusForTest(404);
  auto missing = Get("/charts/index.yaml");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Zero lifts the forced status, so the broken body below arrives with a 200.
  repo_.SetStatusForTest(0);
  repo_.SetBodyForTest("entries: [unclosed");
  auto bad = Get("/charts/index.yaml");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  EXPECT_FALSE(com::ParseYaml(bad->body));

  repo_.SetBodyForTest(std::nullopt);
  repo_.SetDelayForTest(std::chrono::minutes(10));
  // A reply held back by the delay ends with Stop instead of holding it up.
  std::thread slow([&] { (void)Get("/charts/index.yaml"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stop must come after the third request has arrived (404, broken body, held one), or no reply
  // would be held back.
  while (repo_.RequestsForTest() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(repo_.RequestsForTest(), 3);
  const auto stop_started = std::chrono::steady_clock::now();
  // TearDown calls Stop again after this, so a second call has to be harmless.
  repo_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::minutes(1));
  slow.join();
}

}  // namespace
}  // namespace mv::testing::engines
