#include "runtime/healthz.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "com/task_group.h"
#include "runtime/http_server.h"

namespace mv::runtime {
namespace {

Checker Failing() {
  return []() -> Result<void> { return Err("database unreachable"); };
}

TEST(CheckSet, AggregateSingleVerboseAndExclude) {
  CheckSet set("readyz");
  ASSERT_TRUE(set.Add("ping", Ping()));
  ASSERT_TRUE(set.Add("db", Failing()));
  EXPECT_FALSE(set.Add("db", Ping())) << "a name is taken once";
  EXPECT_FALSE(set.Add("", Ping()));
  EXPECT_FALSE(set.Add("a/b", Ping()));

  struct Case {
    const char* name;
    std::string subpath;
    bool verbose;
    std::set<std::string> exclude;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"failure is verbose, reason withheld", "", false, {}, 500,
       "[-]db failed: reason withheld\n[+]ping ok\nreadyz check failed\n"},
      {"excluded failure passes", "/", false, {"db"}, 200, "ok"},
      {"verbose success", "", true, {"db"}, 200, "[+]db excluded: ok\n[+]ping ok\nreadyz check passed\n"},
      {"unknown exclusion warns", "", true, {"db", "nope"}, 200,
       "[+]db excluded: ok\n[+]ping ok\nwarn: some health checks cannot be excluded: no matches for \"nope\"\n"
       "readyz check passed\n"},
      {"one check", "/ping", false, {}, 200, "ok"},
      {"one failing check shows its error", "/db", false, {}, 500, "internal server error: database unreachable\n"},
      {"unknown check", "/other", false, {}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = set.Serve(c.subpath, c.verbose, c.exclude);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(CheckSet, NoChecksMeansPingAndThrowingCheckerFails) {
  CheckSet empty("healthz");
  EXPECT_EQ(empty.Serve("", true, {}).body, "[+]ping ok\nhealthz check passed\n");
  CheckSet throwing("healthz");
  ASSERT_TRUE(throwing.Add("boom", []() -> Result<void> { throw std::runtime_error("bad"); }));
  EXPECT_EQ(throwing.Serve("", false, {}).status, 500);
}

TEST(HTTPServer, ParsesBindAddresses) {
  struct Case {
    const char* in;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {{":8080", true, "0.0.0.0", 8080}, {"127.0.0.1:0", true, "127.0.0.1", 0},
                        {"[::1]:9", true, "::1", 9},     {"8080", false, "", 0},
                        {"host:", false, "", 0},         {"host:70000", false, "", 0},
                        {"host:8x", false, "", 0}};
  for (const auto& c : cases) {
    auto hp = ParseBindAddress(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(HTTPServer, RoutesByPrefixAndStopsWithItsContext) {
  auto srv = HTTPServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  CheckSet checks("healthz");
  ASSERT_TRUE(checks.Add("ping", Ping()));
  (*srv)->Handle("/healthz", [&](const HTTPRequest& r) {
    std::set<std::string> ex;
    for (auto& v : r.Values("exclude")) ex.insert(v);
    return checks.Serve(std::string_view(r.path).substr(std::string_view("/healthz").size()), r.Has("verbose"), ex);
  });
  EXPECT_FALSE(HTTPServer::Listen((*srv)->address()).has_value()) << "the address is taken";

  auto [ctx, cancel] = WithCancel(Context::Background());
  com::TaskGroup group(Context::Background());
  group.Go([&, ctx = ctx](const Context&) { return (*srv)->Serve(ctx); });

  httplib::Client client("127.0.0.1", (*srv)->port());
  auto res = client.Get("/healthz?verbose");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "[+]ping ok\nhealthz check passed\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  res = client.Get("/healthz/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  res = client.Get("/healthzzz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  cancel();
  EXPECT_TRUE(group.Wait().has_value());
}

TEST(HTTPServer, StopsAtOnceWhenCancelledBeforeServing) {
  auto srv = HTTPServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(srv.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE((*srv)->Serve(ctx).has_value());
}

}  // namespace
}  // namespace mv::runtime
