/*
 * Runs the client against a local httplib server over real sockets. The fixture registers its
 * routes and then starts the server; a test builds its own client, calls Do or Stream, and checks
 * the returned Response or the kind of error. Two routes, /slow and /stream-silent, park their
 * handler on a gate shared with the test, which makes "the server has the request and says
 * nothing" a state that a test can wait for. TearDown opens the gate so that parked handlers end
 * before the server goes away.
 */
#include "com/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "com/http/test_server.h"

namespace mv::com::http {
namespace {

using namespace std::chrono_literals;

// Gate lets a handler report that it runs and then hold until released (or
// a bound passes, so a failing test cannot hang the server's shutdown).
class Gate {
 public:
  // Both flags are latches that stay set, so either side may come first: a Release before Hold
  // lets Hold return at once. One condition variable serves both waits, hence notify_all and a
  // predicate in each wait.
  void Arrive() {
    std::lock_guard<std::mutex> l(mu_);
    arrived_ = true;
    cv_.notify_all();
  }
  bool WaitArrived() {
    std::unique_lock<std::mutex> l(mu_);
    // False when no handler arrived within 10 seconds; the cancelling threads then skip their
    // cancel.
    return cv_.wait_for(l, 10s, [&] { return arrived_; });
  }
  void Hold() {
    std::unique_lock<std::mutex> l(mu_);
    // The result is dropped on purpose: released or timed out, the handler goes on and finishes
    // its reply.
    cv_.wait_for(l, 10s, [&] { return released_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Trace", "abc");
      res.set_content("hello", "text/plain");
    });
    // Echoes what arrived: method, body, and selected request headers.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      // An absent header reads as an empty string, so "len=" (no Content-Length sent) differs from
      // "len=0". The client's port names the connection, and it stands last so that a test can cut
      // it off.
      std::string out = req.method + "|" + req.body + "|ct=" + req.get_header_value("Content-Type") +
                        "|x=" + req.get_header_value("X-Custom") + "|len=" + req.get_header_value("Content-Length") +
                        "|port=" + std::to_string(req.remote_port);
      res.set_content(out, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/bad", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html>bad gateway</html>", "text/html");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, 'x'), "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Arrive();
      gate_.Hold();
      res.set_content("late", "text/plain");
    });
    s.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // The provider runs after this handler has returned, so the counter lives on the heap,
      // shared with the lambda. Each request gets its own, starting at 0.
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
        // Calls one to three send chunk0 to chunk2; the fourth finds 3 and ends the body.
        if (*sent == 3) {
          sink.done();
          return true;
        }
        const std::string chunk = "chunk" + std::to_string((*sent)++) + "\n";
        sink.write(chunk.data(), chunk.size());
        return true;
      });
    });
    s.Get("/stream-silent", [this](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<bool>(false);
      res.set_chunked_content_provider("text/plain", [this, sent](size_t, httplib::DataSink& sink) {
        if (!*sent) {
          *sent = true;
          sink.write("first\n", 6);
          return true;
        }
        // Reached on the second call, with "first\n" already written: the reply is open but silent
        // until the gate is released.
        gate_.Arrive();
        gate_.Hold();
        sink.done();
        return true;
      });
    });
    s.Get("/stream-error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 410;
      res.set_content(R"({"kind":"Status","code":410})", "application/json");
    });
    server_.Start();
  }
  // Without this a handler still in Hold would keep the server's shutdown waiting for up to 10
  // seconds.
  void TearDown() override { gate_.Release(); }

  std::unique_ptr<Client> NewClient(ClientOptions opts = {}) {
    auto c = Client::New(std::move(opts));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  std::string URL(const std::string& path) { return server_.URL() + path; }

  // Declared before server_ and so destroyed after it: handlers that use the gate must not outlive
  // it.
  Gate gate_;
  TestServer server_;
};

TEST_F(ClientTest, ReturnsStatusHeadersAndBody) {
  auto c = NewClient();
  auto r = c->Do(Context::Background(), {.url = URL("/hello")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Status(), "200 OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers.Value("x-trace"), "abc");
  EXPECT_EQ(r->headers.Value("CONTENT-TYPE"), "text/plain");
}

TEST_F(ClientTest, SendsMethodBodyAndHeaders) {
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
    std::string want;
  };
  // An empty POST still announces a length of 0, while GET and DELETE without a body announce
  // none. The empty "ct=" of the first POST shows that no content type is added on the caller's
  // behalf.
  const std::vector<Case> cases = {
      {"GET", "", "", "GET||ct=|x=v|len="},
      {"POST", "", "", "POST||ct=|x=v|len=0"},
      {"POST", "a=b", "application/x-www-form-urlencoded", "POST|a=b|ct=application/x-www-form-urlencoded|x=v|len=3"},
      {"PUT", R"({"a":1})", "application/json", R"(PUT|{"a":1}|ct=application/json|x=v|len=7)"},
      {"PATCH", "[]", "application/json-patch+json", "PATCH|[]|ct=application/json-patch+json|x=v|len=2"},
      {"DELETE", "", "", "DELETE||ct=|x=v|len="},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    Request req{.method = tc.method, .url = URL("/echo"), .body = tc.body};
    req.headers.Set("X-Custom", "v");
    if (!tc.content_type.empty()) req.headers.Set("Content-Type", tc.content_type);
    auto r = c->Do(Context::Background(), req);
    ASSERT_TRUE(r) << tc.method << ": " << r.error().Message();
    // The port differs from run to run, so the comparison stops before it.
    EXPECT_EQ(r->body.substr(0, r->body.find("|port=")), tc.want) << tc.method;
  }
}

TEST_F(ClientTest, ErrorStatusIsAResponse) {
  auto c = NewClient();
  auto r = c->Do(Context::Background(), {.url = URL("/bad")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status(), "502 Bad Gateway");
  EXPECT_EQ(r->body, "<html>bad gateway</html>");
}

TEST_F(ClientTest, ReusesConnections) {
  auto c = NewClient();
  std::set<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    auto r = c->Do(Context::Background(), {.url = URL("/echo")});
    ASSERT_TRUE(r) << r.error().Message();
    // The requests run one after another, so a reused connection shows the same port each time and
    // the set keeps one element.
    ports.insert(r->body.substr(r->body.find("|port=")));
  }
  EXPECT_EQ(ports.size(), 1u) << "every request came on its own connection";
}

TEST_F(ClientTest, ConcurrentUse) {
  auto c = NewClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = c->Do(Context::Background(), {.url = URL("/hello")});
        // Threads just count successes; the check follows the joins: 6 threads times 20 requests
        // make 120.
        if (r && r->body == "hello") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 120);
}

TEST_F(ClientTest, BodyOverTheBoundFails) {
  auto c = NewClient({.max_body_bytes = 1024});
  auto r = c->Do(Context::Background(), {.url = URL("/big")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kBodyTooLarge)) << r.error().Message();
  // The aborted transfer must leave the client usable: the next reply, 5 bytes, fits the bound.
  EXPECT_TRUE(c->Do(Context::Background(), {.url = URL("/hello")}).has_value());
}

TEST_F(ClientTest, TotalTimeLimit) {
  // Far below the 10 seconds for which /slow may hold, so the limit ends the exchange before any
  // reply.
  auto c = NewClient({.timeout = 200ms});
  auto r = c->Do(Context::Background(), {.url = URL("/slow")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(kUnreachable)) << "the server took the request";
  EXPECT_TRUE(r.error().Message().starts_with("Get \"" + URL("/slow") + "\": ")) << r.error().Message();
}

TEST_F(ClientTest, CancelEndsTheExchangeAtOnce) {
  auto c = NewClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the handler puts the cancel in the middle of the exchange, after the request has
    // reached the server.
    if (gate_.WaitArrived()) cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c->Do(ctx, {.url = URL("/slow")});
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  // Half of the gate's 10 seconds, so waiting for the server to answer by itself would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ClientTest, ContextDeadline) {
  auto c = NewClient();
  // The client has no total limit of its own here, so the error must be the context's
  // kDeadlineExceeded, not kTimeout.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto r = c->Do(ctx, {.url = URL("/slow")});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Message();
}

TEST_F(ClientTest, EndedContextSendsNothing) {
  auto c = NewClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // /hello answers at once, so a context that was ignored would show up as a success.
  auto r = c->Do(ctx, {.url = URL("/hello")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
}

TEST_F(ClientTest, ConnectionRefusedIsUnreachable) {
  auto c = NewClient();
  // Relies on nothing listening on port 1 of the loopback address.
  auto r = c->Do(Context::Background(), {.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kUnreachable)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("Post \"http://127.0.0.1:1/x\": ")) << r.error().Message();
}

TEST_F(ClientTest, StreamDeliversChunks) {
  auto c = NewClient();
  std::string got;
  auto r = c->Stream(Context::Background(), {.url = URL("/stream")}, [&](std::string_view chunk) {
    // Pieces are joined before comparing, so the test does not depend on how the transport splits
    // them.
    got.append(chunk);
    return true;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, "chunk0\nchunk1\nchunk2\n");
  EXPECT_TRUE(r->body.empty());
}

TEST_F(ClientTest, StreamStopsWhenTheConsumerSaysSo) {
  auto c = NewClient();
  int calls = 0;
  auto r = c->Stream(Context::Background(), {.url = URL("/stream-silent")}, [&](std::string_view) {
    ++calls;
    // The server falls silent after this chunk, so the call returns promptly only if false stops
    // the transfer without waiting for more data.
    return false;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(calls, 1);
}

TEST_F(ClientTest, StreamEndsWhenTheContextEnds) {
  auto c = NewClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string got;
  // Cancel once the first chunk is in and the server has fallen silent.
  std::promise<void> first;
  std::thread canceller([&, cancel = cancel] {
    // Both waits are bounded by 10 seconds, so the join below returns even if the chunk never
    // comes.
    if (first.get_future().wait_for(10s) == std::future_status::ready && gate_.WaitArrived()) cancel();
  });
  auto r = c->Stream(ctx, {.url = URL("/stream-silent")}, [&](std::string_view chunk) {
    got.append(chunk);
    // Compares the collected text, not the chunk, so a split "first\n" still counts. The promise
    // may be set just once, which holds as nothing follows before the cancel.
    if (got == "first\n") first.set_value();
    return true;
  });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  EXPECT_EQ(got, "first\n");
}

TEST_F(ClientTest, StreamBuffersAnErrorReply) {
  auto c = NewClient();
  int calls = 0;
  auto r = c->Stream(Context::Background(), {.url = URL("/stream-error")}, [&](std::string_view) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(r->body, R"({"kind":"Status","code":410})");
  // The 410 body must land in the Response and bypass the callback.
  EXPECT_EQ(calls, 0);
}

TEST(ClientOptionsTest, RefusesBadTLSMaterial) {
  EXPECT_FALSE(Client::New({.tls = {.ca_bundle_pem = "not a certificate"}}));
  // A certificate without its key is refused when the client is built, before any connection.
  EXPECT_FALSE(Client::New({.tls = {.client_cert_pem = "-----BEGIN CERTIFICATE-----"}}));
}

}  // namespace
}  // namespace mv::com::http
