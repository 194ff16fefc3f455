// The request pipeline: headers, reply handling, error records, token and
// version renewal, and the trace.
#include <gtest/gtest.h>

#include <thread>

#include "com/base64.h"
#include "com/clock.h"
#include "tzlclient/session.h"
#include "tzlclient/test_support.h"
#include "tzlclient/trace.h"

namespace mv::tzlclient {
namespace {

using namespace std::chrono_literals;
using testing::tzl::Call;
using testing::tzl::Fault;
using testing::tzl::InvalidAPIVersion;
using testing::tzl::ErrorReply;
using testing::tzl::Reply;
using testing::tzl::State;

// Runs client sessions against a fake platform and checks both what the caller gets back and what
// the fake or the log capture recorded. Several renewal tests share one shape: log in, arm a fault
// on a route, call ListOrgs to be refused, then call it again to see the session repair itself.
// Login comes before the fault and the count baselines, so that its own traffic does not disturb
// them. The tests rely on an injected fault serving one matching request, after which the route
// answers normally again.
class PipelineTest : public TZLTest {};

}  // namespace

// Stands outside the unnamed namespaces on purpose: a friend declaration in a header can name this
// type, while one declared inside an unnamed namespace would be a different type local to this
// source.
struct SessionPeerForTest {
  static Result<com::http::Response> doRequest(Session& s, const Context& ctx, std::string_view method,
                                               std::string_view path, std::initializer_list<HeaderOption> opts) {
    // The two arguments between path and options stay null, so requests sent this way differ from
    // each other only in their header options.
    return s.doRequest(ctx, method, path, nullptr, nullptr, opts);
  }
};

namespace {

TEST_F(PipelineTest, RequestHeaders) {
  auto c = NewClient();
  auto s = Provider(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  auto req = Last("GET", "/cloudapi/1.0.0/orgs");
  // Both media types carry the negotiated version, each with its own parameter, so a version
  // change has to show up twice in this header.
  EXPECT_EQ(req.Header("Accept"), "application/*+json;version=37.2,application/json;version=37.2");
  EXPECT_EQ(req.Header("User-Agent"), "tzl-go-client");
  // The header equals AuthToken() as a whole, so the session stores the token with its scheme word
  // and nothing is added when sending.
  EXPECT_EQ(req.Header("Authorization"), s->AuthToken());
  EXPECT_EQ(req.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), "");
  EXPECT_EQ(req.Header("Content-Type"), "");

  // A tenant context given as a URN is sent as its last part.
  s->UseTenantContext(acme_id_);
  // The session keeps the full URN. The cut to the last part happens only when the header is
  // written, which the next request shows.
  EXPECT_EQ(s->TenantContext(), acme_id_);
  ASSERT_TRUE(s->ListVDCs(ctx_, {}));
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/vdcs").Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), URNToUUID(acme_id_));

  // A body brings Content-Type.
  const std::string id = fake_.With([&](State& st) { return st.AddEntity("urn:pellix:type:v:n:1.0.0", "x", {}, acme_id_); });
  // This call is used because it sends a body, unlike the list calls above.
  ASSERT_TRUE(s->CreateEntityAccessControlGrant(ctx_, id, "MembershipAccessControlGrant",
                                                "urn:pellix:accessLevel:ReadOnly", acme_id_));
  // Only a prefix of the path is given here, since the rest holds the id that the fake made up for
  // the entity.
  EXPECT_EQ(Last("POST", "/cloudapi/1.0.0/entities/").Header("Content-Type"), "application/json");
}

// Both helpers keep the text after the last separator, a colon for URNs and a slash for URLs.
// Input without a separator comes back whole, so a bare id can be passed through either one.
TEST_F(PipelineTest, URNAndURLCuts) {
  EXPECT_EQ(URNToUUID("urn:pellix:org:1234"), "1234");
  EXPECT_EQ(URNToUUID("1234"), "1234");
  EXPECT_EQ(URLToUUID("https://h/api/task/abc"), "abc");
  EXPECT_EQ(URLToUUID("abc"), "abc");
}

// The reply handling, checked on a request to a route the test scripts.
TEST_F(PipelineTest, ErrorReplies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
    int major;  // 0: not a platform record
  };
  // The code in the body wins over the HTTP status: 500 with majorErrorCode 409 gives 409. Without
  // a code the status fills in, so 400 gives "[400 ] no code". An empty body still yields a
  // record, and the space after the bracket stays although the message is empty. HTML yields no
  // record, only a text made of status and body.
  const std::vector<Case> cases = {
      {"record", ErrorReply(404, "NOT_FOUND", "not there"), "[404 NOT_FOUND] not there", 404},
      {"empty body", Reply{403, "", "application/json", {}}, "[403 ] ", 403},
      {"html", Reply{502, "<html>bad</html>", "text/html", {}}, "bad status 502 Bad Gateway, details <html>bad</html>",
       0},
      {"own major code", Reply::JSON(500, {{"majorErrorCode", 409}, {"minorErrorCode", "BUSY"}, {"message", "m"}}),
       "[409 BUSY] m", 409},
      {"record without code", Reply::JSON(400, {{"message", "no code"}}), "[400 ] no code", 400},
  };
  auto c = NewClient();
  auto s = Provider(*c);
  ASSERT_TRUE(s);
  for (const auto& tc : cases) {
    // Armed anew in each round, because the previous fault was used up by the previous ListOrgs
    // call.
    fake_.InjectFault(Fault{.method = "GET", .path_prefix = "/cloudapi/1.0.0/orgs", .reply = tc.reply});
    auto r = s->ListOrgs(ctx_, {});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.text) << tc.name;
    const Error* rec = AsPlatformError(r.error());
    // A missing record counts as 0, which is how the html case states that no platform record is
    // attached.
    EXPECT_EQ(rec ? rec->MajorErrorCode : 0, tc.major) << tc.name;
  }
  // A 2xx reply whose body does not decode is the decoder's error.
  fake_.InjectFault(Fault{.path_prefix = "/cloudapi/1.0.0/orgs", .reply = Reply{200, "not json", "text/plain", {}}});
  auto bad = s->ListOrgs(ctx_, {});
  ASSERT_FALSE(bad);
  // The status was 200, so the error holds no platform record. Callers must expect nullptr from
  // AsPlatformError even when a request did reach the platform.
  EXPECT_EQ(AsPlatformError(bad.error()), nullptr);
}

// Renewal is lazy: the 401 only drops the token, and the next request fetches a new one before it
// is sent.
TEST_F(PipelineTest, TokenRenewedAfter401) {
  auto c = NewClient();
  auto s = Tenant(*c);
  ASSERT_TRUE(s);
  const std::string first = s->AuthToken();
  EXPECT_TRUE(first.starts_with("Bearer ")) << "the first token comes from Current";

  fake_.InjectFault(Fault::ExpireTokens().On("GET", "/cloudapi/1.0.0/orgs"));
  auto refused = s->ListOrgs(ctx_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsPlatformError(refused.error())->MajorErrorCode, 401);
  EXPECT_EQ(s->AuthToken(), "") << "a 401 removes the token of a renewable session";
  EXPECT_EQ(fake_.CountRequests("GET", "/cloudapi/1.0.0/orgs"), 1u) << "the refused request is not repeated";

  // Counted after the refused call, so the one extra grant below belongs to the second ListOrgs
  // and not to the 401 handling.
  const size_t grants = fake_.CountRequests("POST", "/oauth/tenant/acme/token");
  auto again = s->ListOrgs(ctx_, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fake_.CountRequests("POST", "/oauth/tenant/acme/token"), grants + 1);
  EXPECT_NE(s->AuthToken(), first);
  // The retry must carry the new token, not merely store it.
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/orgs").Header("Authorization"), s->AuthToken());
}

TEST_F(PipelineTest, FailedRenewalSendsNoAuthorization) {
  auto c = NewClient();
  ScopedCapture logs;
  auto s = Tenant(*c);
  ASSERT_TRUE(s);
  fake_.InjectFault(Fault::ExpireTokens().On("GET", "/cloudapi/1.0.0/orgs"));
  ASSERT_FALSE(s->ListOrgs(ctx_, {}));
  // The 401 left the session without a token, so the next ListOrgs asks for a grant first and
  // meets this 503.
  fake_.InjectFault(Fault::ServerError(503).On("POST", "/oauth/"));
  auto r = s->ListOrgs(ctx_, {});
  ASSERT_FALSE(r);
  // The request still goes out after the failed renewal, with no credentials rather than the old
  // token.
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/orgs").Header("Authorization"), "");
  EXPECT_EQ(logs.sink().Find("Failed to refresh token").size(), 1u);
  // The next request tries again and succeeds.
  EXPECT_TRUE(s->ListOrgs(ctx_, {}));
}

TEST_F(PipelineTest, BasicLoginRenewsWithTheSameCredentials) {
  auto c = NewClient();
  auto s = c->Login(ctx_, "ann", "ann-pass", "acme");
  ASSERT_TRUE(s);
  fake_.InjectFault(Fault::ExpireTokens().On("GET", "/cloudapi/1.0.0/orgs"));
  ASSERT_FALSE((*s)->ListOrgs(ctx_, {}));
  ASSERT_TRUE((*s)->ListOrgs(ctx_, {}));
  // One POST is the login itself and the other is the renewal, which logs in again instead of
  // using an OAuth grant.
  EXPECT_EQ(fake_.CountRequests("POST", "/cloudapi/1.0.0/sessions"), 2u);
}

TEST_F(PipelineTest, TokenAgesOut) {
  auto clock = std::make_shared<com::FakeClock>();
  Config cfg = BaseConfig();
  cfg.TokenExpiration = Duration::Minutes(30);
  auto c = NewClient(cfg);
  // The clock has to be replaced before Tenant logs in, so that the token's age is measured from
  // fake time.
  c->SetClockForTest(clock);
  auto s = Tenant(*c);
  ASSERT_TRUE(s);
  const size_t grants = fake_.CountRequests("POST", "/oauth/");
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  // At 29 of 30 minutes the token is still used as it is.
  clock->AdvanceForTest(29min);
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(fake_.CountRequests("POST", "/oauth/"), grants) << "still young";
  // The age is now 29 + 1 = 30 minutes, exactly TokenExpiration, and that already triggers a
  // renewal: the limit itself counts as expired.
  clock->AdvanceForTest(1min);
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(fake_.CountRequests("POST", "/oauth/"), grants + 1);
}

TEST_F(PipelineTest, RequestsOnAnExpiredTokenShareOneRenewal) {
  auto c = NewClient();
  auto s = Tenant(*c);
  ASSERT_TRUE(s);
  s->ExpireToken();
  // Hold the renewal long enough that the other requests queue behind it.
  fake_.InjectFault(Fault::Slow(200ms).On("POST", "/oauth/"));
  // Read before the threads start, otherwise the shared renewal could already be part of the
  // baseline.
  const size_t grants = fake_.CountRequests("POST", "/oauth/");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // Each thread adds 1 for a successful call, and the counter is atomic because the threads add
    // at the same time.
    threads.emplace_back([&] { ok += s->ListOrgs(ctx_, {}).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Four requests found the token expired but only one grant was made, so those that waited used
  // its result instead of renewing again.
  EXPECT_EQ(fake_.CountRequests("POST", "/oauth/"), grants + 1);
}

TEST_F(PipelineTest, VersionRenegotiatedAfter406) {
  auto c = NewClient();
  auto s = Provider(*c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->APIVersion(), "37.2");
  // The platform stops offering 37.2: requests naming it get 406.
  fake_.With([](State& st) { st.versions = {"37.0", "38.0"}; });
  ScopedCapture logs;
  auto refused = s->ListOrgs(ctx_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsPlatformError(refused.error())->MajorErrorCode, 406);
  // The 406 clears the version, and the empty string is what makes the next request negotiate.
  EXPECT_EQ(s->APIVersion(), "");

  // Drops the requests made so far, so the counts below start at zero and leave out earlier
  // negotiation.
  fake_.ClearRequests();
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(fake_.CountRequests("GET", "/api/versions"), 1u);
  // Of the offered 37.0 and 38.0 the session takes 38.0, so renegotiation may move past the
  // version it had before.
  EXPECT_EQ(s->APIVersion(), "38.0");
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/orgs").Header("Accept"),
            "application/*+json;version=38.0,application/json;version=38.0");
  auto refreshed = logs.sink().Find("API version refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].Text("version"), "38.0");
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(fake_.CountRequests("GET", "/api/versions"), 1u) << "the version is kept once negotiated";
}

TEST_F(PipelineTest, FailedRenegotiationIsRetriedLater) {
  auto c = NewClient();
  auto s = Provider(*c);
  ASSERT_TRUE(s);
  // The fake still offers 37.2. Only this one reply claims otherwise, which lets the session
  // recover at the end of the test.
  fake_.InjectFault(InvalidAPIVersion().On("GET", "/cloudapi/1.0.0/orgs"));
  ASSERT_FALSE(s->ListOrgs(ctx_, {}));
  ScopedCapture logs;
  // Breaks the version query that the next ListOrgs makes before its own request.
  fake_.InjectFault(Fault::NonJSON(502).On("GET", "/api/versions"));
  ASSERT_FALSE(s->ListOrgs(ctx_, {})) << "an empty version is refused";
  EXPECT_EQ(logs.sink().Find("Failed to refresh API version").size(), 1u);
  // The request was sent even though negotiation failed, with the version left blank, and the
  // platform refused it.
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/orgs").Header("Accept"),
            "application/*+json;version=,application/json;version=");
  // With both faults used up, the still empty version leads to another negotiation, and this one
  // succeeds.
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(s->APIVersion(), "37.2");
}

// A version set in the configuration is binding: a 406 fails the call but neither clears the
// version nor starts a negotiation.
TEST_F(PipelineTest, FixedVersionIgnores406) {
  Config cfg = BaseConfig();
  cfg.APIVersion = "37.0";
  auto c = NewClient(cfg);
  auto s = Provider(*c);
  ASSERT_TRUE(s);
  fake_.InjectFault(InvalidAPIVersion().On("GET", "/cloudapi/1.0.0/orgs"));
  ASSERT_FALSE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(s->APIVersion(), "37.0");
  fake_.ClearRequests();
  ASSERT_TRUE(s->ListOrgs(ctx_, {}));
  EXPECT_EQ(fake_.CountRequests("GET", "/api/versions"), 0u);
}

// The header name keeps its spelling and the whole value up to the line end is replaced, including
// cookie attributes such as Path. An empty value stays empty, and the token type header passes
// because it names only a scheme. Request lines and other headers come out unchanged.
TEST(MaskDumpTest, CredentialHeadersInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abc\r\n", "Authorization: ******\r\n"},
      {"authorization: Basic YTpi\r\n", "authorization: ******\r\n"},
      {"X-ZORVANE-PELLIX-ACCESS-TOKEN: tok\r\n", "X-ZORVANE-PELLIX-ACCESS-TOKEN: ******\r\n"},
      {"X-Pellix-Authorization: x\r\n", "X-Pellix-Authorization: ******\r\n"},
      {"Proxy-Authorization: Basic q\r\n", "Proxy-Authorization: ******\r\n"},
      {"Set-Cookie: s=1; Path=/\r\n", "Set-Cookie: ******\r\n"},
      {"cookie: a=b\r\n", "cookie: ******\r\n"},
      {"Authorization:\r\n", "Authorization:\r\n"},
      {"X-ZORVANE-PELLIX-TOKEN-TYPE: Bearer\r\n", "X-ZORVANE-PELLIX-TOKEN-TYPE: Bearer\r\n"},
      {"GET /cloudapi/1.0.0/orgs HTTP/1.1\r\nAccept: x\r\n\r\n", "GET /cloudapi/1.0.0/orgs HTTP/1.1\r\nAccept: x\r\n\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskDump(in), want) << in;
}

TEST_F(PipelineTest, TraceAtVerbosityTwo) {
  auto c = NewClient();
  {
    // The inner block ends this capture before the one at verbosity 2 begins, so the first login
    // cannot add entries to the counts below.
    ScopedCapture quiet(1);
    auto s = c->Login(ctx_, "ann", "ann-pass", "acme");
    ASSERT_TRUE(s);
    EXPECT_TRUE(quiet.sink().Find("==> HTTP").empty());
  }
  ScopedCapture logs(2);
  auto s = c->Login(ctx_, "ann", "ann-pass", "acme");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->ListOrgs(ctx_, {}));
  auto out = logs.sink().Find("==> HTTP");
  auto in = logs.sink().Find("<== HTTP");
  // The two entries in each direction are the second login and ListOrgs, in that order.
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(in.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // A UUID in text form has 36 characters. The same id on request and reply is what lets a
    // reader pair them in the log.
    EXPECT_EQ(out[i].Text("traceID").size(), 36u);
    EXPECT_EQ(out[i].Text("traceID"), in[i].Text("traceID"));
  }
  EXPECT_NE(out[0].Text("traceID"), out[1].Text("traceID"));
  // Login: the basic credentials and the access-token reply header are masked.
  EXPECT_NE(out[0].Text("request").find("Authorization: ******\r\n"), std::string::npos) << out[0].Text("request");
  EXPECT_EQ(out[0].Text("request").find("ann-pass"), std::string::npos);
  // Basic credentials travel in base64, so searching for the plain password alone would miss them.
  EXPECT_EQ(out[0].Text("request").find(com::Base64Encode("ann@acme:ann-pass")), std::string::npos);
  EXPECT_NE(in[0].Text("response").find("X-ZORVANE-PELLIX-ACCESS-TOKEN: ******"), std::string::npos)
      << in[0].Text("response");
  // The bearer token never appears.
  const std::string token = (*s)->AuthToken().substr(7);
  // The first 7 characters, "Bearer ", were cut off above, so the search also finds the token
  // where it stands without its scheme, as in a reply header.
  for (const auto& line : logs.sink().Lines()) {
    for (const auto& [k, raw] : line.pairs) {
      const std::string v = logcapture::LogLine::TextOf(raw);
      EXPECT_EQ(v.find(token), std::string::npos) << k << ": " << v;
    }
  }
  EXPECT_TRUE(out[1].Text("request").starts_with("GET /cloudapi/1.0.0/orgs?"));
}

TEST_F(PipelineTest, RefreshGrantBodyIsNeverTraced) {
  auto c = NewClient();
  // Capture starts before Tenant, because the login itself sends the refresh token.
  ScopedCapture logs(2);
  auto s = Tenant(*c);
  ASSERT_TRUE(s);
  for (const auto& line : logs.sink().Lines()) {
    for (const auto& [k, raw] : line.pairs) {
      const std::string v = logcapture::LogLine::TextOf(raw);
      EXPECT_EQ(v.find(acme_token_), std::string::npos) << k << ": " << v;
    }
  }
}

TEST_F(PipelineTest, HeaderOptions) {
  auto c = NewClient();
  auto s = Provider(*c);
  ASSERT_TRUE(s);
  s->UseTenantContext(acme_id_);
  // Sends one GET with the given options and returns it as the fake recorded it. The check inside
  // is EXPECT because the fatal ASSERT macros need a function that returns void.
  auto send = [&](std::initializer_list<HeaderOption> opts) {
    auto r = SessionPeerForTest::doRequest(*s, ctx_, "GET", "/cloudapi/1.0.0/orgs", opts);
    EXPECT_TRUE(r) << r.error().Message();
    return Last("GET", "/cloudapi/1.0.0/orgs");
  };
  auto plain = send({withAccept(""), withTenantContext("")});
  EXPECT_EQ(plain.Header("Accept"), "application/*+json;version=37.2,application/json;version=37.2");
  EXPECT_EQ(plain.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), URNToUUID(acme_id_))
      << "an empty option leaves the header as it was";
  auto custom = send({withAccept("application/octet-stream"), withTenantContext(URNToUUID(acme_id_))});
  // A custom type replaces both default types but still gets the version parameter, so callers
  // pass the type without it.
  EXPECT_EQ(custom.Header("Accept"), "application/octet-stream;version=37.2");
  auto later = send({withAccept("a/b"), withAccept("c/d")});
  EXPECT_EQ(later.Header("Accept"), "c/d;version=37.2") << "the later option wins";
}

}  // namespace
}  // namespace mv::tzlclient
