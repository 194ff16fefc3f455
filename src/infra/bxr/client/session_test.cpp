// The session against the fake gateway: construction and endpoints, the
// login and its failures (never with the password or the token in a log line
// or an error text), the grace period on an injected clock, tokens whose
// expiry cannot be read, recovery from a revoked token, one login for many
// callers, reply handling and paged lists.
#include "infra/bxr/client/session.h"

#include <thread>
#include <vector>

#include "com/base64.h"
#include "infra/bxr/client/test_support.h"

namespace mv::infra::bxr::client {
namespace {

using nlohmann::json;
using testing::bxr::Fault;
using testing::bxr::ErrorReply;
using testing::bxr::Reply;
using Clock = std::chrono::system_clock;

// Builds a token with any header and claims. The third segment is fixed text, not a signature,
// which is enough because getTokenExpiration only needs it to be there.
std::string Token(const json& header, const json& claims) {
  return com::Base64Encode(header.dump(), com::Base64::kRawURL) + "." +
         com::Base64Encode(claims.dump(), com::Base64::kRawURL) + ".c2ln";
}

// A login reply as the gateway's, with this Authorization header and status.
Fault LoginReply(std::string authorization, int status = 200) {
  // The body is an empty object because the login reads only the status and the Authorization
  // header.
  Reply r = Reply::JSON(status, json::object());
  r.headers.emplace_back("Authorization", std::move(authorization));
  Fault f;
  f.reply = r;
  return f.On("POST", "/provider/session");
}

// Each case changes one thing about an otherwise readable token, so the expected message shows
// which check of getTokenExpiration stopped it.
TEST(GetTokenExpiration, ReadsTheExpClaimWithoutTheSignature) {
  const json hs = {{"alg", "HS256"}, {"typ", "JWT"}};
  struct Case {
    std::string name;
    std::string token;
    std::optional<int64_t> want;  // nullopt: an error
    std::string error;
  };
  // The "header not base64" case cuts a good token after its first dot and puts "!!" in front.
  // Claims and third segment stay readable, so only the header can be at fault. 1e300 is finite
  // and still fails, because it exceeds the 9e18 bound.
  const std::vector<Case> cases = {
      {"whole seconds", Token(hs, {{"exp", 1700000000}}), 1700000000, ""},
      {"a fraction is cut off", Token(hs, {{"exp", 1000.9}}), 1000, ""},
      {"no exp", Token(hs, {{"sub", "x"}}), std::nullopt, "expiration claim (exp) not found in JWT"},
      {"exp as text", Token(hs, {{"exp", "soon"}}), std::nullopt, "expiration claim (exp) is not a number"},
      {"exp out of range", Token(hs, {{"exp", 1e300}}), std::nullopt, "expiration claim (exp) is out of range"},
      {"two segments", "a.b", std::nullopt,
       "unable to parse the raw jwt token string: token contains an invalid number of segments"},
      {"header not base64", "!!." + Token(hs, {{"exp", 1}}).substr(Token(hs, {}).find('.') + 1), std::nullopt,
       "unable to parse the raw jwt token string: could not decode the token header"},
      {"header without alg", Token({{"typ", "JWT"}}, {{"exp", 1}}), std::nullopt,
       "unable to parse the raw jwt token string: could not decode the token header"},
      {"claims not JSON", com::Base64Encode(hs.dump(), com::Base64::kRawURL) + ".bm90IGpzb24.c2ln", std::nullopt,
       "unable to get claim from jwt token: could not decode the token claims"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getTokenExpiration(c.token);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Unix(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The status is judged before the body, and the body is decoded only when there is somewhere to
// put the result.
TEST(HandleJSONResponse, StatusDecidesThenTheBodyDecodes) {
  std::vector<std::string> out;
  EXPECT_TRUE(handleJSONResponse(com::http::Response{.status = 204}, nullptr));
  // The nullptr overload goes straight to checkStatus, so a body that is not JSON does no harm.
  EXPECT_TRUE(handleJSONResponse(com::http::Response{.status = 200, .body = "not json"}, nullptr));
  EXPECT_FALSE(handleJSONResponse(com::http::Response{.status = 200}, &out)) << "an empty body expected a list";
  ASSERT_TRUE(handleJSONResponse(com::http::Response{.status = 200, .body = R"(["a"])"}, &out));
  EXPECT_EQ(out, std::vector<std::string>{"a"});

  auto missing = handleJSONResponse(com::http::Response{.status = 404, .body = "{}"}, &out);
  ASSERT_FALSE(missing);
  // ErrNotFound has to be recognisable after callers add their own context, hence the Wrap around
  // it.
  EXPECT_TRUE(Is(Wrap(missing.error(), "get policy"), ErrNotFound));
  auto failed =
      handleJSONResponse(com::http::Response{.status = 500, .reason = "Internal Server Error", .body = "oops"}, &out);
  ASSERT_FALSE(failed);
  // The code appears twice because checkStatus writes the number and then the status line, which
  // itself begins with the number.
  EXPECT_EQ(failed.error().Message(), "bad status 500 500 Internal Server Error, details oops");
  EXPECT_FALSE(Is(failed.error(), ErrNotFound));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SessionTest : public GatewayTest {};

TEST_F(SessionTest, NewSplitsTheEndpointAndLogsInOnce) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(gw_->Logins(), 1);
  auto [token, valid] = s->IsValidToken();
  EXPECT_TRUE(valid);
  // The token the session holds is the one the gateway issued last, so it was taken whole from the
  // "Bearer <token>" header.
  EXPECT_EQ(token, gw_->LastToken());
  EXPECT_EQ(s->Cfg(), Settings());

  // Split at "://", these give one part, three parts and one empty part; New accepts exactly two.
  for (const std::string& endpoint : std::vector<std::string>{"127.0.0.1:443", "https://a://b", ""}) {
    Config cfg = Settings();
    cfg.Endpoint = endpoint;
    auto bad = BXRSession::New(ctx_, cfg);
    ASSERT_FALSE(bad) << endpoint;
    EXPECT_EQ(bad.error().Message(), "bxr endpoint is invalid, " + endpoint);
  }
  // Still the one attempt made by Open: a bad endpoint is refused before a client is even built.
  EXPECT_EQ(gw_->LoginAttempts(), 1);
}

// Every way a login fails is an error of its own, and neither the password
// nor a token that the gateway handed out appears in the error or the logs.
TEST_F(SessionTest, LoginFailuresNameTheCauseAndNoSecret) {
  // A second gateway is started only for its CA certificate, a well-formed root that did not issue
  // the certificate of gw_.
  auto other_ca = testing::bxr::FakeGateway::Start();
  ASSERT_TRUE(other_ca);
  // Has a proper header but no "exp", so the login gets as far as reading the claims and fails
  // there. With status 201 the same token must not be looked at.
  const std::string secret_token = Token({{"alg", "HS256"}}, {{"sub", "x"}});
  struct Case {
    std::string name;
    std::optional<Fault> fault;
    std::function<void(Config&)> edit;
    std::string error;  // prefix
  };
  // The expected texts are prefixes, because the transport failures go on with details of the
  // connection. "Bearer" splits into one word and "B" is also under two characters, so both end at
  // the same check. The opaque token has no dots and therefore counts as one segment.
  const std::vector<Case> cases = {
      {"wrong password", std::nullopt, [](Config& c) { c.Password = "Wr0ng-but-secret"; },
       "unsuccessful attempt at refreshing token, response status: 401"},
      {"201 is no success", LoginReply("Bearer " + secret_token, 201), nullptr,
       "unsuccessful attempt at refreshing token, response status: 201"},
      {"no second word", LoginReply("Bearer"), nullptr, "authorization token is invalid"},
      {"too short", LoginReply("B"), nullptr, "authorization token is invalid"},
      {"not a JWS", LoginReply("Bearer opaque-secret-token"), nullptr,
       "failed to get the BXR token expiration: unable to parse the raw jwt token string: "},
      {"no exp", LoginReply("Bearer " + secret_token), nullptr,
       "failed to get the BXR token expiration: expiration claim (exp) not found in JWT"},
      {"another CA", std::nullopt, [&](Config& c) { c.RootCA = (*other_ca)->CACertificatePEM(); },
       "failed to refresh the BXR token: failed http request: Post \""},
      {"no certificate in RootCA", std::nullopt, [](Config& c) { c.RootCA = "not a certificate"; },
       "failed to refresh the BXR token: failed http request: Post \""},
      {"nobody listening", std::nullopt, [](Config& c) { c.Endpoint = "https://127.0.0.1:1"; },
       "failed to refresh the BXR token: failed http request: Post \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault left over from the previous case would otherwise answer this case's login.
    gw_->ClearFaults();
    if (c.fault) gw_->InjectFault(*c.fault);
    Config cfg = Settings();
    if (c.edit) c.edit(cfg);
    auto s = BXRSession::New(ctx_, cfg);
    ASSERT_FALSE(s);
    const std::string& msg = s.error().Message();
    EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    // Each message is searched for the secrets of all cases, not just its own.
    for (const std::string& secret : {std::string(kTestPassword), std::string("Wr0ng-but-secret"), secret_token,
                                      std::string("opaque-secret-token")}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    }
  }
  // And through a request, which logs the failure.
  auto s = Open();
  ASSERT_NE(s, nullptr);
  const std::string issued = gw_->LastToken();
  // The session opens with good credentials; only afterwards are the token made to fail and the
  // password changed. The request is thus refused with 401, renewRefusedToken tries the old
  // password, and that login is refused as well.
  gw_->InjectFault(Fault::ExpireTokens().On("HEAD", "/provider/smtp-settings"));
  gw_->SetAccount(kTestUser, "rotated");
  auto r = s->CheckSMTPSettings(ctx_);
  ASSERT_FALSE(r);
  // This 401 is the login's. Had the request's own 401 come through, the text would be "unknown
  // response status code 401".
  EXPECT_EQ(r.error().Message(), "unsuccessful attempt at refreshing token, response status: 401");
  const std::string logs = Logs();
  // Shows that log lines were captured at all; without it the search for secrets below would also
  // pass on an empty log.
  EXPECT_NE(logs.find("Failed to login BXR"), std::string::npos) << logs;
  for (const std::string& secret : {std::string(kTestPassword), issued, secret_token,
                                    std::string("opaque-secret-token")}) {
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}

// The gateway's certificate must chain to RootCA: a CA that the machine
// trusts (here the gateway's own, standing for the machine's roots) is not
// enough when RootCA does not hold it.
TEST_F(SessionTest, OnlyTheConfiguredRootCAIsTrusted) {
  auto other = testing::bxr::FakeGateway::Start();
  ASSERT_TRUE(other);
  // Restores the roots in a destructor because a failed ASSERT returns from the test at once, and
  // the setting would otherwise leak into later tests.
  struct Reset {
    ~Reset() { com::http::SetSystemRootsForTest(""); }
  } reset;
  com::http::SetSystemRootsForTest(gw_->CACertificatePEM());
  // One value is a valid but foreign root, the other holds no certificate. Neither may fall back
  // to the system roots set above.
  for (const std::string& root_ca : {(*other)->CACertificatePEM(), std::string("not a certificate")}) {
    Config cfg = Settings();
    cfg.RootCA = root_ca;
    auto s = BXRSession::New(ctx_, cfg);
    ASSERT_FALSE(s) << root_ca;
    EXPECT_TRUE(s.error().Message().starts_with("failed to refresh the BXR token: failed http request: Post \""))
        << s.error().Message();
  }
  // The TLS handshake fails before any HTTP is sent, so the gateway does not even count an
  // attempt.
  EXPECT_EQ(gw_->LoginAttempts(), 0) << "no request reached the gateway";
  // The counter-check: the same gateway is reachable once RootCA is right, so the failures above
  // come from the certificate.
  EXPECT_NE(Open(), nullptr) << "with the gateway's CA as RootCA";
}

TEST_F(SessionTest, TheGracePeriodDecidesWhenToLogInAgain) {
  // Whole seconds, as in the claim, so that the comparisons below can hit the boundary exactly.
  const int64_t exp = Clock::to_time_t(Clock::now()) + 7200;
  gw_->SetTokenOptions({.exp_claim = json(exp)});
  const Clock::time_point expiry = Clock::from_time_t(exp);
  Clock::time_point now = expiry - std::chrono::hours(1);
  // The clock captures now by reference, so each later assignment to it moves the session's time
  // without waiting.
  auto s = Open([&] { return now; });
  ASSERT_NE(s, nullptr);

  now = expiry - std::chrono::seconds(300);  // exactly the grace period left
  EXPECT_TRUE(s->IsValidToken().second);
  ASSERT_TRUE(s->GetToken(ctx_));
  EXPECT_EQ(gw_->Logins(), 1);

  // Leaves 299 seconds, one short of the grace period.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(s->IsValidToken().second);
  // The new token carries the same fixed "exp" and so is also short of the grace period. GetToken
  // returns it all the same, since it does not test validity again after a login; the request
  // therefore costs one login and not a loop of them.
  ASSERT_TRUE(s->CheckSMTPSettings(ctx_));
  EXPECT_EQ(gw_->Logins(), 2) << "the request logged in first";
  EXPECT_EQ(gw_->CountRequests("HEAD", "/provider/smtp-settings"), 1u);

  Config cfg = Settings();
  // With no grace period the remaining time is compared with 0: at the expiry instant 0 >= 0
  // holds, and one millisecond later the difference is negative.
  cfg.GracePeriod = Duration{};
  auto zero = BXRSession::New(ctx_, cfg, [&] { return now; });
  ASSERT_TRUE(zero);
  now = expiry;
  EXPECT_TRUE((*zero)->IsValidToken().second) << "used until its expiry instant";
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE((*zero)->IsValidToken().second);
}

// A new token whose expiry cannot be read is not taken as valid on the
// strength of the previous token's expiry: the next call logs in again.
TEST_F(SessionTest, ATokenWithoutReadableExpiryIsRenewedAtTheNextCall) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The first token is refused, which forces a login while its stored expiry still lies ahead.
  // That is the situation in which an old expiry could be mistaken for the new token's.
  gw_->InjectFault(Fault::ExpireTokens().On("HEAD", "/provider/smtp-settings"));
  gw_->SetTokenOptions({.exp_claim = json(json::value_t::discarded)});
  auto r = s->CheckSMTPSettings(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to get the BXR token expiration: expiration claim (exp) not found in JWT");
  // The gateway did accept the second login; the failure arose afterwards, when the session read
  // the token.
  EXPECT_EQ(gw_->Logins(), 2);
  // Depends on refreshToken resetting the expiry to zero when it cannot read one.
  EXPECT_FALSE(s->IsValidToken().second);

  gw_->SetTokenOptions({});
  ASSERT_TRUE(s->CheckSMTPSettings(ctx_));
  // This login comes from GetToken before the request is sent, not from a 401, because the kept
  // token does not count as valid.
  EXPECT_EQ(gw_->Logins(), 3);
}

TEST_F(SessionTest, ARevokedTokenIsRenewedOnceAndTheRequestRepeatedOnce) {
  gw_->SetSMTPConfigured(true);
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // Nothing changes on the session's side: by its clock the token is still good, so only the 401
  // can reveal the revocation.
  gw_->RevokeTokens();
  auto r = s->CheckSMTPSettings(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(gw_->Logins(), 2);
  // The refused request and its repeat.
  EXPECT_EQ(gw_->CountRequests("HEAD", "/provider/smtp-settings"), 2u);

  // Refused again after the new login: no third try.
  gw_->InjectFault(Fault{.reply = ErrorReply(401, "unauthorized")}.On("HEAD", "/provider/smtp").Times(2));
  auto again = s->CheckSMTPSettings(ctx_);
  ASSERT_FALSE(again);
  // The second 401 comes back from the session as an ordinary response, and CheckSMTPSettings
  // turns it into this error.
  EXPECT_EQ(again.error().Message(), "unknown response status code 401");
  EXPECT_EQ(gw_->Logins(), 3);
  EXPECT_EQ(gw_->CountRequests("HEAD", "/provider/smtp-settings"), 4u);
}

// Many callers meeting a revoked or an expiring token share one login.
TEST_F(SessionTest, ConcurrentCallersShareOneLogin) {
  gw_->SetSMTPConfigured(true);
  Clock::time_point now = Clock::now();
  // The session calls the clock from eight threads at once while the test moves it, so now needs a
  // lock of its own.
  std::mutex mu;
  auto s = Open([&] {
    std::lock_guard<std::mutex> l(mu);
    return now;
  });
  ASSERT_NE(s, nullptr);
  // Starts eight callers, waits for them all and returns how many succeeded, so a single failed
  // caller shows in the count.
  auto hammer = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (s->CheckSMTPSettings(ctx_).value_or(false)) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  };
  gw_->RevokeTokens();
  EXPECT_EQ(hammer(), 8);
  // One login from Open and one shared by the eight. Whoever takes the write lock first logs in;
  // the others find a token that differs from the refused one, or start with the new one.
  EXPECT_EQ(gw_->Logins(), 2);

  // The next token has to outlast the two-hour jump below. Otherwise it would be expired on
  // arrival and each caller would log in for itself.
  gw_->SetTokenOptions({.lifetime = std::chrono::hours(4)});
  {
    // The inner block releases mu before the threads start. Held any longer, it would block their
    // clock calls while hammer waits to join them.
    std::lock_guard<std::mutex> l(mu);
    now += std::chrono::hours(2);  // past the expiry of the token, not of the next
  }
  // Here the token expires by the clock, so the callers meet in GetToken, whose second validity
  // check under the write lock keeps it to one login.
  EXPECT_EQ(hammer(), 8);
  EXPECT_EQ(gw_->Logins(), 3);
}

TEST_F(SessionTest, PagedListsReadToTheEnd) {
  std::vector<testing::bxr::Alert> alerts;
  // 130 is no multiple of 64, so the last page is a short one.
  for (int i = 0; i < 130; ++i) alerts.push_back({.id = std::to_string(i), .level = "WARNING", .updated = i});
  gw_->AddCluster("ns", "MYSQL", "big");
  gw_->AddAlerts("ns", "MYSQL", "big", alerts);
  auto s = Open();
  ASSERT_NE(s, nullptr);
  const std::string path = "/provider/namespaces/ns/bexarhubs/MYSQL/clusters/big/alerts";
  const HeaderMap accept = {{"Accept", "application/vnd.zorvane.kvl-v1+json"}};

  struct Case {
    std::string name;
    Params params;
    size_t requests;
    std::string sent_size;
  };
  // Pages of 64, 64 and 2 alerts make 3 requests; with size 10 there are 13 full pages. The end is
  // taken from "totalPages", so no extra request for an empty page follows.
  for (const Case& c : std::vector<Case>{{"default size", {}, 3, "64"},
                                         {"size above the limit", {{"size", "100"}}, 3, "64"},
                                         {"small size", {{"size", "10"}}, 13, "10"}}) {
    SCOPED_TRACE(c.name);
    // Drops the login and the previous case's pages, so that the requests seen below are this
    // list's alone.
    gw_->ClearRequests();
    // A copy, because the case is const and ListAllPages writes "size" and "page" into the map it
    // is given.
    Params params = c.params;
    std::vector<Alert> got;
    ASSERT_TRUE(s->ListAllPages(ctx_, path, params, &accept, &got));
    EXPECT_EQ(got.size(), 130u);
    const auto requests = gw_->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Param("page"), std::to_string(i));
      EXPECT_EQ(requests[i].Param("size"), c.sent_size);
    }
    EXPECT_EQ(params.at("size"), c.sent_size) << "the caller's map is changed in place";
  }

  gw_->ClearRequests();
  // The size is parsed before the first page is requested, so the error is the parser's own and
  // the gateway sees nothing.
  Params bad = {{"size", "ten"}};
  std::vector<Alert> none;
  auto r = s->ListAllPages(ctx_, path, bad, &accept, &none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "strconv.Atoi: parsing \"ten\": invalid syntax");
  EXPECT_TRUE(gw_->Requests().empty());

  // A reply without "totalPages" ends the list; so does an empty first page.
  gw_->InjectFault(Fault{.reply = Reply::JSON(200, {{"content", {json::object()}}})}.On("GET", path));
  Params p1;
  // Without "page" the total reads as 0, and 0 + 1 >= 0 makes the first page the last.
  ASSERT_TRUE(s->ListAllPages(ctx_, path, p1, &accept, &none));
  EXPECT_EQ(none.size(), 1u);
  gw_->InjectFault(Fault{.reply = Reply::JSON(200, {{"content", json::array()}, {"page", {{"totalPages", 5}}}})}.On(
      "GET", path));
  Params p2;
  // Here the total promises five pages, so only the empty content can end the list. The vector
  // still holds the element read before, so finding it empty also shows that the result is
  // replaced and not appended to.
  ASSERT_TRUE(s->ListAllPages(ctx_, path, p2, &accept, &none));
  EXPECT_TRUE(none.empty());
  // One request for each of the two lists.
  EXPECT_EQ(gw_->Requests().size(), 2u);
}

TEST_F(SessionTest, EndingTheContextAbortsTheRequest) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // The 30-second delay is far below the session's 300-second limit, so an early end can only come
  // from the cancellation.
  gw_->InjectFault(Fault::Slow(std::chrono::seconds(30)).On("HEAD", "/provider/smtp-settings"));
  auto [ctx, cancel] = WithCancel(ctx_);
  // Waits until the gateway has counted the request, so that the cancellation meets an exchange
  // under way and not one that has yet to start.
  std::thread canceller([&] {
    while (gw_->CountRequests("HEAD", "/provider/smtp-settings") == 0) std::this_thread::yield();
    cancel();
  });
  auto r = s->CheckSMTPSettings(ctx);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Message();
}

}  // namespace
}  // namespace mv::infra::bxr::client
