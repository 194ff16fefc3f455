/*
 * Checks the version order, New and the three logins, the latter two against the fake platform of
 * the TZLTest fixture. A test scripts the fake through With or InjectFault, runs the client, then
 * looks at the result and at the requests the fake recorded. Script and log capture have to be in
 * place before New, because New itself sends the version request and takes its copy of the package
 * logger.
 */
#include "tzlclient/client.h"

#include <gtest/gtest.h>

#include "com/base64.h"
#include "tzlclient/test_support.h"
#include "tzlclient/version.h"

namespace mv::tzlclient {
namespace {

using namespace std::chrono_literals;
using testing::tzl::Fault;
using testing::tzl::State;

// In each pair the first version is the lower one. The pairs cover a leading "v", missing parts,
// pre-releases below their release, numeric identifiers compared as numbers (rc.2 before rc.10)
// and unparsable text below a valid version.
TEST(VersionTest, LenientOrder) {
  const std::vector<std::pair<std::string, std::string>> less = {
      {"37.0", "v37.1"}, {"v37.1", "37.2"}, {"36.9.9", "37"}, {"37.2.0-rc1", "37.2.0"},
      {"37.2.0-alpha", "37.2.0-beta"}, {"37.2.0-rc.2", "37.2.0-rc.10"}, {"garbage", "0.0.1"},
      {"1.0.0-1", "1.0.0-a"},
  };
  for (const auto& [a, b] : less) {
    // Both directions are checked, so an order that answered true for everything would fail.
    EXPECT_TRUE(LessVersion(a, b)) << a << " < " << b;
    EXPECT_FALSE(LessVersion(b, a)) << b << " !< " << a;
  }
  // Neither side being less means equal rank: missing parts count as zero, build metadata is
  // ignored, and two unparsable texts tie.
  EXPECT_FALSE(LessVersion("37", "37.0.0"));
  EXPECT_FALSE(LessVersion("37.0.0", "37"));
  EXPECT_FALSE(LessVersion("37.0+build", "37.0"));
  EXPECT_FALSE(LessVersion("x", "y"));
  EXPECT_FALSE(LessVersion("y", "x"));

  // String() cuts what follows "-alpha"; this shorter form is what New compares with a fixed
  // version and what requests name.
  EXPECT_EQ((VersionInfo{"40.0.0-alpha-3"}).String(), "40.0.0-alpha");
  EXPECT_EQ((VersionInfo{"37.2"}).String(), "37.2");
}

class ClientTest : public TZLTest {};

TEST_F(ClientTest, ChoosesTheAPIVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;
    std::string alpha;
    std::string fixed;
    bool exclude_alpha;
    std::string want;  // "" : New fails
    std::string error;
  };
  // The first case lists its versions out of order, so taking the first or last entry would not
  // give 37.2. The sixth shows that a fixed alpha is accepted even when the automatic choice
  // excludes it.
  const std::vector<Case> cases = {
      {"newest listed", {"37.2", "36.3", "37.0"}, "", "", false, "37.2", ""},
      {"alpha offered", {"36.3", "37.0", "37.2"}, "38.0.0-alpha-5", "", false, "38.0.0-alpha", ""},
      {"alpha excluded", {"36.3", "37.0", "37.2"}, "38.0.0-alpha-5", "", true, "37.2", ""},
      {"fixed listed", {"36.3", "37.0", "37.2"}, "", "37.0", false, "37.0", ""},
      {"fixed unlisted", {"36.3", "37.0", "37.2"}, "", "35.0", false, "", "not supported API version 35.0"},
      {"fixed alpha though excluded", {"37.0"}, "38.0.0-alpha-5", "38.0.0-alpha", true, "38.0.0-alpha", ""},
      {"nothing offered", {}, "", "", false, "", "the TZL platform lists no API version"},
  };
  for (const auto& tc : cases) {
    fake_.With([&](State& s) {
      s.versions = tc.versions;
      s.alpha_version = tc.alpha;
    });
    // A fresh capture for each case lets the test expect exactly one "use API version" record
    // below.
    ScopedCapture logs;
    Config cfg = BaseConfig();
    cfg.APIVersion = tc.fixed;
    cfg.ExcludeAlphaVersion = tc.exclude_alpha;
    auto c = New(cfg);
    if (tc.want.empty()) {
      ASSERT_FALSE(c) << tc.name;
      EXPECT_EQ(c.error().Message(), tc.error) << tc.name;
      // Leaves before the success checks, which dereference the client.
      continue;
    }
    ASSERT_TRUE(c) << tc.name << ": " << c.error().Message();
    EXPECT_EQ((*c)->apiVersion(), tc.want) << tc.name;
    auto used = logs.sink().Find("use API version");
    ASSERT_EQ(used.size(), 1u) << tc.name;
    EXPECT_EQ(used[0].Text("version"), tc.want);
    EXPECT_EQ(used[0].Text("fixed"), tc.fixed.empty() ? "false" : "true");
  }
}

TEST_F(ClientTest, VersionRequestAndURL) {
  auto c = NewClient(Config{.URL = fake_.URL() + "/some/path?x=1"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host(), fake_.URL().substr(7));
  auto req = Last("GET", "/api/versions");
  EXPECT_EQ(req.Header("Accept"), "application/*+json");
  EXPECT_EQ(req.Header("Authorization"), "");
  // The configured path "/some/path" must not turn up in a request, since New keeps just scheme
  // and host.
  for (const auto& r : fake_.Requests()) EXPECT_FALSE(r.path.starts_with("/some")) << r.path;
}

// Only the start of each message is compared, because the rest of the last two comes from the URL
// parser and the network.
TEST_F(ClientTest, NewFailures) {
  struct Case {
    const char* name;
    Config cfg;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"bundle without certificate", {.URL = fake_.URL(), .CABundle = "no pem here"},
       "invalid certificate in tzl cert chain"},
      {"unparsable url", {.URL = "::not a url"}, "parse \"::not a url\": "},
      {"nobody listening", {.URL = "http://127.0.0.1:1"}, "Get \"http://127.0.0.1:1/api/versions\": "},
  };
  for (const auto& tc : cases) {
    auto c = New(tc.cfg);
    ASSERT_FALSE(c) << tc.name;
    EXPECT_TRUE(c.error().Message().starts_with(tc.error_prefix)) << tc.name << ": " << c.error().Message();
  }
  // A refused version list is the platform's error record.
  fake_.InjectFault(Fault::ServerError(503).On("GET", "/api/versions"));
  auto c = New(BaseConfig());
  ASSERT_FALSE(c);
  // An ASSERT, since the next check dereferences the pointer. A non-null result also tells the
  // platform's own error from a transport failure.
  ASSERT_NE(AsPlatformError(c.error()), nullptr);
  EXPECT_EQ(AsPlatformError(c.error())->MajorErrorCode, 503);
}

// The same bundle text makes New fail in NewFailures; here it succeeds because Insecure skips the
// bundle.
TEST_F(ClientTest, InsecureIgnoresTheBundleAndSaysSo) {
  ScopedCapture logs;
  auto c = New(Config{.URL = fake_.URL(), .Insecure = true, .CABundle = "no pem here"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(logs.sink().Find("Insecure connection to the TZL platform: its TLS certificate is not verified").size(),
            1u);
}

// The fake delays its answer by 3 s while the limit is 200 ms, so finishing in under 3 s shows
// that the client gave up instead of waiting. The default limit is checked as a constant, which
// spares the test a 60 s wait.
TEST_F(ClientTest, EveryExchangeHasATimeLimit) {
  fake_.InjectFault(Fault::Slow(3s).On("GET", "/api/versions"));
  const auto start = std::chrono::steady_clock::now();
  auto c = New(Config{.URL = fake_.URL(), .Timeout = Duration::Milliseconds(200)});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(com::http::kTimeout)) << c.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_GT(kDefaultTimeout.ns, 0) << "a zero Timeout must still bound every exchange";
}

TEST_F(ClientTest, BasicLogin) {
  auto c = NewClient();
  struct Case {
    std::string user, pass, org, path;
  };
  // "System" in mixed case must still select the provider path, while the Authorization header
  // keeps that spelling.
  const std::vector<Case> cases = {
      {"ann", "ann-pass", "acme", "/cloudapi/1.0.0/sessions"},
      {"admin", "admin-pass", "System", "/cloudapi/1.0.0/sessions/provider"},
  };
  for (const auto& tc : cases) {
    auto s = c->Login(ctx_, tc.user, tc.pass, tc.org);
    ASSERT_TRUE(s) << tc.org << ": " << s.error().Message();
    // The shorter path also finds the provider login, so the exact path is compared on the next
    // line.
    auto req = Last("POST", "/cloudapi/1.0.0/sessions");
    EXPECT_EQ(req.path, tc.path);
    EXPECT_EQ(req.Header("Authorization"), "Basic " + com::Base64Encode(tc.user + "@" + tc.org + ":" + tc.pass));
    EXPECT_EQ(req.Header("Accept"), "application/json;version=37.2");
    // A login goes out before a session exists and so names no tenant.
    EXPECT_EQ(req.Header("X-ZORVANE-PELLIX-TENANT-CONTEXT"), "");
    EXPECT_EQ((*s)->User().Name, tc.user);
    EXPECT_EQ((*s)->Org().Name, tc.org);
    EXPECT_TRUE((*s)->AuthToken().starts_with("Bearer access-")) << (*s)->AuthToken();
    // The token from the reply headers works.
    auto orgs = (*s)->ListOrgs(ctx_, {});
    EXPECT_TRUE(orgs) << orgs.error().Message();
  }
  // A wrong password must come back as the platform's 401 record, not as a session.
  auto bad = c->Login(ctx_, "ann", "wrong", "acme");
  ASSERT_FALSE(bad);
  ASSERT_NE(AsPlatformError(bad.error()), nullptr);
  EXPECT_EQ(AsPlatformError(bad.error())->MajorErrorCode, 401);
}

// Follows both requests of the login: the grant at the path chosen by the organisation, then the
// lookup of the current session with the access token just granted.
TEST_F(ClientTest, RefreshTokenLogin) {
  auto c = NewClient();
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {acme_token_, "acme", "/oauth/tenant/acme/token"},
      {system_token_, "SYSTEM", "/oauth/provider/token"},
  };
  for (const auto& [token, org, path] : cases) {
    auto s = c->LoginOAuth(ctx_, token, org);
    ASSERT_TRUE(s) << org << ": " << s.error().Message();
    auto req = Last("POST", "/oauth/");
    EXPECT_EQ(req.path, path);
    // The token is compared unescaped, so the fixture's tokens must hold no characters that form
    // encoding changes.
    EXPECT_EQ(req.body, "grant_type=refresh_token&refresh_token=" + token);
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.Header("Accept"), "application/json;version=37.2");
    auto cur = Last("GET", "/cloudapi/1.0.0/sessions/current");
    EXPECT_TRUE(cur.Header("Authorization").starts_with("Bearer access-"));
  }
  // An unknown refresh token is refused at the grant, before Current is reached.
  auto bad = c->LoginOAuth(ctx_, "nope", "acme");
  ASSERT_FALSE(bad);
  EXPECT_NE(AsPlatformError(bad.error()), nullptr);
}

TEST_F(ClientTest, CurrentNeverRenews) {
  // Issued straight in the fake's state, so the client holds an access token without having logged
  // in.
  const std::string token = fake_.With([](State& s) { return s.IssueAccessToken("acme", "ann"); });
  auto c = NewClient();
  auto s = c->Current(ctx_, token);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->AuthToken(), "Bearer " + token);
  EXPECT_EQ((*s)->Org().ID, acme_id_);
  // A 401 leaves the token in place: there is nothing to renew it with.
  fake_.InjectFault(Fault::ExpireTokens().On("GET", "/cloudapi/1.0.0/orgs"));
  EXPECT_FALSE((*s)->ListOrgs(ctx_, {}));
  EXPECT_EQ((*s)->AuthToken(), "Bearer " + token);
}

}  // namespace
}  // namespace mv::tzlclient
