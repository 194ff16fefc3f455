#include "controllers/commoncontrollers/chart_index.h"

#include <gtest/gtest.h>

#include "engines/chart_repository.h"

namespace mv::controllers::commoncontrollers {
namespace {

TEST(ChartIndex, ParsesEntriesInOrder) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ChartIndex> want;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"entries by chart", R"(apiVersion: v1
entries:
  mysql-operator:
  - name: mysql-operator
    version: 1.10.1
    digest: abc
  - name: mysql-operator
    version: 1.9.0
  other:
  - name: other
    version: "0.1"
generated: "2024-01-01T00:00:00Z"
)",
       ChartIndex{{"mysql-operator", {{"mysql-operator", "1.10.1"}, {"mysql-operator", "1.9.0"}}},
                  {"other", {{"other", "0.1"}}}}},
      {"keys in any case", "Entries:\n  c:\n  - NAME: c\n    Version: 2.0.0\n", ChartIndex{{"c", {{"c", "2.0.0"}}}}},
      {"no entries", "apiVersion: v1\n", ChartIndex{}},
      {"empty document", "", ChartIndex{}},
      {"a number for a version", "entries:\n  c:\n  - name: c\n    version: 1.5\n", std::nullopt},
      {"entries not a map", "entries: [1, 2]\n", std::nullopt},
      {"chart entries not a list", "entries:\n  c: 5\n", std::nullopt},
      {"not YAML", "entries: [unclosed\n", std::nullopt},
      {"not a map", "- a\n- b\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseChartIndex(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ChartIndex, IndexURL) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/charts", "http://127.0.0.1:8080/charts/index.yaml"},
      {"http://127.0.0.1:8080/charts/", "http://127.0.0.1:8080/charts/index.yaml"},
      {"https://charts.example.com", "https://charts.example.com/index.yaml"},
      {"https://charts.example.com/a/b?token=x", "https://charts.example.com/a/b/index.yaml?token=x"},
      {"charts.example.com/stable", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ChartIndexURL(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

class ChartFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repo_.Start()); }
  void TearDown() override { repo_.Stop(); }
  testing::engines::ChartRepository repo_;
};

TEST_F(ChartFetchTest, ReadsTheChartOfTheIndex) {
  repo_.SetCharts({{"a", "1.0.0"}, {"b", "3.0.0"}, {"a", "2.0.0"}});
  auto client = NewChartIndexClient();
  ASSERT_TRUE(client);
  auto got = GetHelmCharts(Context::Background(), **client, repo_.url(), "a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<ChartEntry>{{"a", "1.0.0"}, {"a", "2.0.0"}}));
  auto none = GetHelmCharts(Context::Background(), **client, repo_.url(), "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A repository that stalls or answers without end cannot hold the worker
// or its memory.
TEST_F(ChartFetchTest, FetchIsBounded) {
  repo_.SetCharts({{"a", "1.0.0"}});
  auto client = NewChartIndexClient({.timeout = std::chrono::milliseconds(300), .max_body_bytes = 4096});
  ASSERT_TRUE(client);

  repo_.SetDelayForTest(std::chrono::milliseconds(3000));
  auto slow = GetHelmCharts(Context::Background(), **client, repo_.url(), "a");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), com::http::kTimeout)) << slow.error().Message();

  repo_.SetDelayForTest(std::chrono::milliseconds(0));
  repo_.SetBodyForTest("entries:\n  a:\n" + std::string(8192, '#') + "\n");
  auto big = GetHelmCharts(Context::Background(), **client, repo_.url(), "a");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), com::http::kBodyTooLarge)) << big.error().Message();

  // The defaults are the ones the controller uses.
  EXPECT_EQ(ChartIndexLimits{}.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(ChartIndexLimits{}.max_body_bytes, size_t{16} * 1024 * 1024);
}

}  // namespace
}  // namespace mv::controllers::commoncontrollers
