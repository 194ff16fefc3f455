#include "controllers/commoncontrollers/chart_index.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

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
      {"https://u:p%40ss@charts.example.com/a/", "https://u:p%40ss@charts.example.com/a/index.yaml"},
      {"https://charts.example.com/a?next=x@y", "https://charts.example.com/a/index.yaml?next=x@y"},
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
  // The repository's own address keeps its credentials, path and query too.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://u:p@charts.example.com:8443/stable/?x=1", "https://u:p@charts.example.com:8443/stable/?x=1"},
           {"http://127.0.0.1:8080/charts", "http://127.0.0.1:8080/charts"}}) {
    auto got = RepositoryURL(in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(RepositoryURL("charts.example.com/stable").has_value());
}

// A repository that asks for basic authentication gets the credentials of
// its URL.
TEST(ChartIndex, FetchSendsTheCredentialsOfTheURL) {
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // lets stop() return at once
  server.Get("/private/index.yaml", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Basic dXNlcjpwYUBzcw==") {  // user:pa@ss
      res.status = 401;
      return;
    }
    res.set_content("entries:\n  a:\n  - name: a\n    version: 1.0.0\n", "application/x-yaml");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  auto client = NewChartIndexClient();
  ASSERT_TRUE(client);
  const std::string base = "http://user:pa%40ss@127.0.0.1:" + std::to_string(port);
  auto got = GetHelmCharts(Context::Background(), **client, base + "/private", "a");
  server.stop();
  serving.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<ChartEntry>{{"a", "1.0.0"}}));

  // Nobody listens any more: the transport error names the address without
  // the password.
  auto refused = GetHelmCharts(Context::Background(), **client, base + "/private", "a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().find("pa%40ss"), std::string::npos) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("127.0.0.1"), std::string::npos) << refused.error().Message();
}

TEST(ChartIndex, RedactedURLDropsTheCredentials) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://u:secret@charts.example.com/a", "https://charts.example.com/a"},
           {"https://u:s@cr@t@charts.example.com/a?x=@", "https://charts.example.com/a?x=@"},
           {"https://token@charts.example.com/a", "https://charts.example.com/a"},
           {"https://charts.example.com/a?next=u:p@h", "https://charts.example.com/a?next=u:p@h"},
           {"not a url", "not a url"}}) {
    EXPECT_EQ(RedactedURL(in), want) << in;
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
