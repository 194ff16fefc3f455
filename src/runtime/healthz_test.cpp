/*
 * Exercises the health endpoints from the check set alone up to real sockets on the loopback
 * address. The first tests call CheckSet::Serve and the cache checker directly; the later ones
 * bind an HTTPServer to a free port, run Serve in a task group and talk to it with an HTTP client
 * or a raw connection. Raw connections are used where the bytes matter: headers that arrive slowly
 * or not at all, and several requests in one write. A test that runs the server must cancel its
 * context before waiting for the group, because Serve returns only then or when the listener
 * fails.
 */
#include "runtime/healthz.h"


#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "apiserver/server.h"
#include "com/task_group.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "proc/process.h"
#include "runtime/api_server.h"
#include "proc/raw_connection.h"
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
  // The refused second Add must leave the failing checker in place; the cases below rely on db
  // still failing.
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
  // Lines come in name order, so db precedes ping although ping was added first. Excluding db is
  // what turns the 500 of the first case into a 200.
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
  // Asks for the verbose form, since the plain reply would be "ok" whichever checks had run.
  EXPECT_EQ(empty.Serve("", true, {}).body, "[+]ping ok\nhealthz check passed\n");
  CheckSet throwing("healthz");
  ASSERT_TRUE(throwing.Add("boom", []() -> Result<void> { throw std::runtime_error("bad"); }));
  EXPECT_EQ(throwing.Serve("", false, {}).status, 500);
}

TEST(CacheSynced, NotReadyWhileAStartedKindHasNotSynced) {
  testing::apiserver::Server server;
  ASSERT_TRUE(server.Start().has_value());
  kube::Scheme scheme;
  auto cache = NewCache({.host = server.url()}, {.scheme = &scheme});
  ASSERT_TRUE(cache) << cache.error().Message();
  const Checker ready = CacheSynced(**cache);
  EXPECT_TRUE(ready()) << "no kind yet";
  // Asking for an informer makes the cache track the kind, but nothing has started the cache yet,
  // so its first list cannot have been applied.
  ASSERT_TRUE((*cache)->GetInformer(Context::Background(), kube::Unstructured({"", "v1", "ConfigMap"})));
  EXPECT_FALSE(ready()) << "a kind whose first list is not applied";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { (void)(*cache)->Start(ctx); });
  EXPECT_TRUE(testing::proc::Eventually([&] { return ready().has_value(); }));
  // The runner sits in Start until its context ends, so joining it before this would hang.
  cancel();
  runner.join();
}

TEST(HTTPServer, ParsesBindAddresses) {
  struct Case {
    const char* in;
    bool ok;
    std::string host;
    int port;
  };
  // The split is at the last colon, which keeps "::1" whole in "[::1]:9" before the brackets are
  // removed. 70000 parses as a number but exceeds 65535, and "8x" leaves a character unread after
  // the 8.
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
    // Cutting the route off "/healthz/ping" leaves "/ping", and "/healthz" itself leaves "", which
    // selects the aggregate.
    return checks.Serve(std::string_view(r.path).substr(std::string_view("/healthz").size()), r.Has("verbose"), ex);
  });
  // address() holds the port actually bound, not the 0 asked for, so this second Listen competes
  // for the same port.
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
  // Shares the route's prefix, but the character after it is "z" and not "/", so no route matches.
  res = client.Get("/healthzzz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  cancel();
  EXPECT_TRUE(group.Wait().has_value());
}

using mv::testing::proc::RawConnection;

// A server with one "/healthz" route, running in the background for the length of a test. If
// Listen fails, `srv` stays null and nothing is started, so tests check `srv` first. The
// destructor cancels and then waits for the group, so that Serve has returned before the members
// it uses are destroyed.
struct Serving {
  std::unique_ptr<HTTPServer> srv;
  CancelFunc cancel;
  com::TaskGroup group{Context::Background()};
  explicit Serving(com::http::ServerLimits limits) {
    auto s = HTTPServer::Listen("127.0.0.1:0", std::move(limits));
    if (!s) return;
    srv = std::move(*s);
    srv->Handle("/healthz", [](const HTTPRequest&) { return HTTPReply{200, "ok"}; });
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    group.Go([this, ctx = ctx](const Context&) { return srv->Serve(ctx); });
  }
  ~Serving() {
    if (cancel) cancel();
    (void)group.Wait();
  }
};

// Clients that trickle their headers a byte at a time neither hold the
// probe up nor keep their connection past the header deadline.
TEST(HTTPServer, ProbesAnswerWhileClientsTrickleHeaders) {
  Serving s({.max_connections = 16,
             .header_timeout = std::chrono::milliseconds(500),
             .body_timeout = std::chrono::milliseconds(500),
             .busy_reply = {}});
  ASSERT_TRUE(s.srv);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Four slow clients stay well under the cap of 16, so a probe that fails was held up by them and
  // not refused for want of a connection.
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.srv->port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::atomic<int> cut_off{0};
  std::vector<std::thread> tricklers;
  for (auto& c : slow) {
    tricklers.emplace_back([&, conn = c.get()] {
      const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a');
      for (char ch : request) {
        if (stop) break;
        bool closed = !conn->Send(std::string_view(&ch, 1));
        // Also sets the pace: waiting up to 50 ms after each byte gives about 20 bytes a second,
        // so the request would take over 200 seconds against a header deadline of 500 ms.
        if (!closed) closed = conn->ClosedWithin(std::chrono::milliseconds(50));
        if (closed) {
          ++cut_off;
          return;
        }
      }
    });
  }
  // The probe is answered at once, several times over, while they trickle.
  for (int i = 0; i < 3; ++i) {
    httplib::Client probe("127.0.0.1", s.srv->port());
    probe.set_read_timeout(2, 0);
    auto res = probe.Get("/healthz");
    ASSERT_TRUE(res) << "probe " << i << " timed out behind the slow clients";
    EXPECT_EQ(res->status, 200);
  }
  // Each trickler is cut off near the header deadline, long before it
  // would finish (4 KiB at 20 bytes a second).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (cut_off < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Releases any trickler that was not cut off in time. It leaves without counting itself, so the
  // check below fails instead of the join lasting for minutes.
  stop = true;
  for (auto& t : tricklers) t.join();
  EXPECT_EQ(cut_off.load(), 4);
}

// One connection carries request after request, also those a client sends
// before it has read the last reply; a HEAD reply has its length and no
// body, and the connection stays open after it.
TEST(HTTPServer, ServesEveryRequestOfAKeptConnection) {
  Serving s({.max_connections = 16,
             .header_timeout = std::chrono::seconds(10),
             .body_timeout = std::chrono::seconds(10),
             .busy_reply = {}});
  ASSERT_TRUE(s.srv);
  RawConnection conn(s.srv->port());
  ASSERT_TRUE(conn.connected());
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head = "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(conn.Send(get + head + get));  // in one write

  // Splits the stream at each status line. This works because the only body here is "ok", which
  // cannot be mistaken for one.
  auto replies = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;) {
      const size_t next = text.find("HTTP/1.1 ", at + 1);
      out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    return out;
  };
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three status lines are not enough to stop at, as the last body may still be on its way; the
  // text must also end with a blank line and "ok".
  while (std::chrono::steady_clock::now() < until && !conn.closed() &&
         !(replies(got).size() == 3 && got.ends_with("\r\n\r\nok"))) {
    got += conn.ReadUntil("ok", std::chrono::milliseconds(100));
  }
  const auto r = replies(got);
  ASSERT_EQ(r.size(), 3u) << got;
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(r[i].starts_with("HTTP/1.1 200 OK\r\n")) << r[i];
    EXPECT_NE(r[i].find("\r\nContent-Length: 2\r\n"), std::string::npos) << r[i];
    // Index 1 is the HEAD reply: it announces a length of 2 like the others but ends at the blank
    // line. A body sent there would be taken for the start of the next reply.
    EXPECT_TRUE(r[i].ends_with(i == 1 ? "\r\n\r\n" : "\r\n\r\nok")) << r[i];
  }
  EXPECT_FALSE(conn.ClosedWithin(std::chrono::milliseconds(200)));
}

// Past the cap a connection is answered 503 and closed; those within it
// are served.
TEST(HTTPServer, ConnectionsPastTheCapAreRefused) {
  constexpr size_t kCap = 3;
  Serving s({.max_connections = kCap,
             .header_timeout = std::chrono::seconds(20),
             .body_timeout = std::chrono::seconds(20),
             .busy_reply = {}});
  ASSERT_TRUE(s.srv);
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (size_t i = 0; i < kCap + 2; ++i) {
    conns.push_back(std::make_unique<RawConnection>(s.srv->port()));
    ASSERT_TRUE(conns.back()->connected());
    // Without the closing blank line the request stays incomplete, so each accepted connection
    // keeps its place under the cap.
    ASSERT_TRUE(conns.back()->Send("GET /healthz HTTP/1.1\r\n"));  // and never the rest
  }
  size_t refused = 0;
  for (auto& c : conns) {
    // Five reads of at most 1.5 s take 7.5 s, well inside the 20 s header deadline, so a
    // connection within the cap is not cut off while the refused ones are counted.
    const std::string reply = c->ReadUntilClosed(std::chrono::milliseconds(1500));
    const bool closed = c->closed();
    if (reply.starts_with("HTTP/1.1 503")) {
      ++refused;
      EXPECT_TRUE(closed);
      EXPECT_NE(reply.find("too many open connections"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, "");  // still waiting for its headers
    }
  }
  EXPECT_EQ(refused, 2u);
  // Once the hung ones go, the server takes requests again.
  conns.clear();
  bool served = false;
  // The server needs a moment to notice the closed connections, and until then a probe may still
  // be refused; hence up to 100 tries, 50 ms apart.
  for (int i = 0; i < 100 && !served; ++i) {
    httplib::Client probe("127.0.0.1", s.srv->port());
    auto res = probe.Get("/healthz");
    served = res && res->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// Serve starts its listener even when the context has already ended, waits until it is running,
// and only then stops it, because an earlier stop would have no effect. An end by cancellation
// counts as success.
TEST(HTTPServer, StopsAtOnceWhenCancelledBeforeServing) {
  auto srv = HTTPServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(srv.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE((*srv)->Serve(ctx).has_value());
}

}  // namespace
}  // namespace mv::runtime
