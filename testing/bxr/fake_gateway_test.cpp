// The fake gateway as a client sees it: TLS from its own CA (1.2 or newer),
// logins and tokens, the cluster, policy and mail-server routes with their
// status codes and media types, and the injected faults.
#include "bxr/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "com/base64.h"
#include "com/http/client.h"
#include "com/yaml.h"

namespace mv::testing::bxr {
namespace {

using nlohmann::json;
namespace http = com::http;

// The media type of alert lists and of the answer to a recipients PUT. Those requests send it as
// Accept, since "application/json" gets 406 there; a recipients GET takes "application/json".
constexpr std::string_view kKVL = "application/vnd.zorvane.kvl-v1+json";
// The namespace, type and name in this path must equal the arguments given to AddCluster,
// SetRecipients and AddAlerts. Appending "x" turns the name into "shopx", a cluster no test
// registers.
const std::string kCluster = "/provider/namespaces/ab12cd-tenant-a/bexarhubs/MYSQL/clusters/shop";
// POST goes to this collection path, GET and PUT to it plus "/<name>". A policy sent here must
// carry the same namespace, "bxr-system", in its metadata.
const std::string kPolicies =
    "/apis/infrastructure.bexarhubs.zorvane.com/v1alpha1/namespaces/bxr-system/bexarhubpolicies";

// Reads the claims without checking the signature. The payload lies between the first two dots: in
// "aa.bbb.cc" a is 2 and b is 6, so substr(3, 3) gives "bbb". A payload that is not base64 gives a
// null value.
json Claims(const std::string& token) {
  const size_t a = token.find('.');
  const size_t b = token.find('.', a + 1);
  auto payload = com::Base64Decode(token.substr(a + 1, b - a - 1), com::Base64::kRawURL);
  return payload ? json::parse(*payload) : json();
}

// Gives each test a gateway of its own with no clusters, policies or mail-server settings, and a
// client that trusts it. A test calls LogIn before it uses routes that need a token.
class FakeGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = FakeGateway::Start({.user = "ops@bxr.local", .password = "pw-1"});
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    // With the system roots off, a request succeeds only if the gateway's certificate chains to
    // its own CA.
    auto c = http::Client::New({.tls = {.ca_bundle_pem = gw_->CACertificatePEM(), .trust_system_roots = false}});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }

  // Sends one request and returns the answer whatever its status, so tests can check refusals too.
  // Only a failed exchange counts as an error: it fails the test and gives a default Response, and
  // the caller carries on.
  http::Response Send(std::string method, const std::string& path, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true) {
    http::Request req{.method = std::move(method), .url = gw_->URL() + path, .body = std::move(body)};
    // Before LogIn the token is empty, so the header is sent without a credential and the gateway
    // answers 401.
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    auto resp = client_->Do(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp.value_or(http::Response{});
  }
  // Only asks for a token and leaves token_ alone, so a test can try wrong passwords or inspect a
  // token without changing what Send uses.
  http::Response Login(const std::string& password = "pw-1") {
    return Send("POST", "/provider/session", json{{"email", "ops@bxr.local"}, {"password", password}}.dump(), {},
                false);
  }
  // Logs in and keeps the token for later Send calls. A failed ASSERT leaves only this helper, not
  // the test, which then goes on with the token it had.
  void LogIn() {
    http::Response r = Login();
    ASSERT_EQ(r.status, 200);
    // Drops the seven characters of "Bearer ", which Send puts back in front.
    token_ = r.headers.Value("Authorization").substr(7);
  }

  // Members are destroyed in reverse order, so the client goes before the gateway it talks to.
  std::unique_ptr<FakeGateway> gw_;
  std::unique_ptr<http::Client> client_;
  std::string token_;
};

TEST_F(FakeGatewayTest, LoginIssuesABearerTokenWithItsExpiry) {
  EXPECT_EQ(Login("wrong").status, 401);
  // A body without the credentials is a malformed request, 400, and not a failed login, 401.
  EXPECT_EQ(Send("POST", "/provider/session", "{}", {}, false).status, 400);
  EXPECT_EQ(gw_->Logins(), 0);

  // Taken before the login, so "exp" must lie between this time and the time after it, each plus
  // the default 3600 seconds. An exact comparison would fail when the clock ticks in between.
  const int64_t before = std::time(nullptr);
  http::Response r = Login();
  ASSERT_EQ(r.status, 200);
  const std::string auth = r.headers.Value("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  const json claims = Claims(auth.substr(7));
  EXPECT_EQ(claims["sub"], "ops@bxr.local");
  EXPECT_GE(claims["exp"].get<int64_t>(), before + 3600);
  EXPECT_LE(claims["exp"].get<int64_t>(), std::time(nullptr) + 3600);

  // An explicit claim overrides the lifetime and keeps its fraction.
  gw_->SetTokenOptions({.exp_claim = json(1000.9)});
  EXPECT_EQ(Claims(Login().headers.Value("Authorization").substr(7))["exp"], 1000.9);
  gw_->SetTokenOptions({.exp_claim = json(json::value_t::discarded)});
  EXPECT_FALSE(Claims(Login().headers.Value("Authorization").substr(7)).contains("exp"));
  // Three logins succeeded: the default one, the one with 1000.9 and the one without "exp". The
  // wrong password and the empty object bring the attempts to five.
  EXPECT_EQ(gw_->Logins(), 3);
  EXPECT_EQ(gw_->LoginAttempts(), 5);

  gw_->SetAccount("ops@bxr.local", "pw-2");
  EXPECT_EQ(Login("pw-1").status, 401);
  EXPECT_EQ(Login("pw-2").status, 200);
}

TEST_F(FakeGatewayTest, OnlyLiveTokensPass) {
  gw_->AddCluster("ab12cd-tenant-a", "MYSQL", "shop");
  const std::string path = kCluster + "/additional-email-recipients";
  // The cluster exists already, so this 401 can come only from the absent token.
  EXPECT_EQ(Send("GET", path).status, 401);
  LogIn();
  EXPECT_EQ(Send("GET", path).status, 200);

  // The fault is limited to GET, so the POST of the next LogIn passes. It revokes the token rather
  // than just failing one request: the second GET is refused too, and the 200 after a new login
  // shows that the fault is spent.
  gw_->InjectFault(Fault::ExpireTokens().On("GET", "/provider/"));
  EXPECT_EQ(Send("GET", path).status, 401);
  EXPECT_EQ(Send("GET", path).status, 401) << "the revoked token stays refused";
  LogIn();
  EXPECT_EQ(Send("GET", path).status, 200);

  // "exp" is then the issue time itself. The request may arrive within the same second, so a token
  // must count as expired once the clock reaches "exp", not only after it.
  gw_->SetTokenOptions({.lifetime = std::chrono::seconds(0)});
  LogIn();
  EXPECT_EQ(Send("GET", path).status, 401) << "an expired token";
}

TEST_F(FakeGatewayTest, RecipientsByClusterWithTheirMediaTypes) {
  LogIn();
  const std::string path = kCluster + "/additional-email-recipients";
  EXPECT_EQ(Send("GET", path, "", {{"Accept", "application/json, text/plain, */*"}}).status, 404);
  // Setting recipients also registers the cluster: the same GET gave 404 just before.
  gw_->SetRecipients("ab12cd-tenant-a", "MYSQL", "shop", {"a@example.com"});

  http::Response got = Send("GET", path, "", {{"Accept", "application/json, text/plain, */*"}});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body), json({"a@example.com"}));
  EXPECT_EQ(Send("GET", path, "", {{"Accept", "text/html"}}).status, 406);

  EXPECT_EQ(Send("PUT", path, R"(["b@example.com","c@example.com"])", {{"Accept", std::string(kKVL)}}).status, 200);
  EXPECT_EQ(gw_->Recipients("ab12cd-tenant-a", "MYSQL", "shop"), json({"b@example.com", "c@example.com"}));
  EXPECT_EQ(Send("PUT", path, "null", {{"Accept", std::string(kKVL)}}).status, 200);
  // A stored null differs from an unknown cluster: nullopt would not equal json(nullptr).
  EXPECT_EQ(gw_->Recipients("ab12cd-tenant-a", "MYSQL", "shop"), json(nullptr));
  // The elements must be strings; an array holding a number is refused.
  EXPECT_EQ(Send("PUT", path, R"([1])", {{"Accept", std::string(kKVL)}}).status, 400);
  EXPECT_EQ(Send("PUT", path, "[]", {{"Accept", "application/json"}}).status, 406);
  EXPECT_EQ(Send("PUT", kCluster + "x/additional-email-recipients", "[]", {{"Accept", std::string(kKVL)}}).status,
            404);
}

// A gateway in a process of its own learns of clusters and shows their
// recipients through its own routes, without a token; they touch nothing else.
TEST_F(FakeGatewayTest, ItsOwnRoutesRegisterClustersAndShowRecipients) {
  // This test never logs in, and its requests pass auth as false, so no Authorization header is
  // sent at all.
  const std::string own = "/fake/clusters/ab12cd-tenant-a/POSTGRES/pg";
  EXPECT_EQ(Send("GET", own + "/additional-email-recipients", "", {}, false).status, 404);
  EXPECT_EQ(Send("PUT", own, "", {}, false).status, 204);
  // A newly registered cluster starts with an empty array, not null.
  EXPECT_EQ(gw_->Recipients("ab12cd-tenant-a", "POSTGRES", "pg"), json::array());
  gw_->SetRecipients("ab12cd-tenant-a", "POSTGRES", "pg", {"a@example.com"});
  EXPECT_EQ(Send("PUT", own, "", {}, false).status, 204) << "registering again keeps the recipients";
  http::Response got = Send("GET", own + "/additional-email-recipients", "", {}, false);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body), json({"a@example.com"}));
  EXPECT_EQ(Send("DELETE", own, "", {}, false).status, 404);
  EXPECT_EQ(Send("GET", "/provider/namespaces/ab12cd-tenant-a/bexarhubs/POSTGRES/clusters/pg/additional-email-recipients",
                 "", {}, false).status,
            401)
      << "the gateway's own routes still need a token";
  // SHA-256("abc") begins ba7816.
  EXPECT_EQ(GatewayNamespace("abc", "tenant-a"), "ba7816-tenant-a");
}

TEST_F(FakeGatewayTest, AlertsArePagedFromZeroByLevelNewestFirst) {
  LogIn();
  std::vector<Alert> alerts;
  for (int i = 0; i < 5; ++i) {
    // Gives a0 and a4 WARNING, a1 and a3 CRITICAL and a2 INFO, each one second newer than the one
    // before.
    alerts.push_back({.id = "a" + std::to_string(i), .level = i == 2 ? "INFO" : (i % 2 ? "CRITICAL" : "WARNING"),
                      .updated = 1'700'000'000 + i});
  }
  gw_->AddAlerts("ab12cd-tenant-a", "MYSQL", "shop", alerts);
  const std::vector<std::pair<std::string, std::string>> kvl = {{"Accept", std::string(kKVL)}};

  std::vector<std::string> ids;
  // Goes one page past the end. The filter drops a2 and leaves four alerts: page 0 holds a4, a3
  // and a1, page 1 holds a0, and page 2 is empty but still answers 200.
  for (int page = 0; page < 3; ++page) {
    http::Response r = Send("GET",
                            kCluster + "/alerts?alert-levels=WARNING%2CCRITICAL&page=" + std::to_string(page) +
                                "&size=3&sort=updatedTimestamp%2CDESC",
                            "", kvl);
    ASSERT_EQ(r.status, 200);
    const json body = json::parse(r.body);
    // The totals count alerts after the level filter: four alerts in pages of three make two
    // pages. They stay the same on the page past the end.
    EXPECT_EQ(body["page"], json({{"number", page}, {"size", 3}, {"totalElements", 4}, {"totalPages", 2}}));
    for (const json& a : body["content"]) ids.push_back(a["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a4", "a3", "a1", "a0"}));
  EXPECT_EQ(Send("GET", kCluster + "/alerts", "", {{"Accept", "application/json"}}).status, 406);
  EXPECT_EQ(Send("GET", kCluster + "/alerts?size=x", "", kvl).status, 400);
}

// Each alert carries the members it has, an alert without a time sorts
// last when newest come first, and resolving them empties the list.
TEST_F(FakeGatewayTest, AlertsCarryTheirMembersAndResolve) {
  LogIn();
  // The untimed alert is added first, so its place at the end of the answer comes from the sort
  // and not from the order of insertion.
  gw_->AddAlerts("ab12cd-tenant-a", "MYSQL", "shop",
                 {{.id = "untimed", .level = "WARNING"},
                  {.id = "disk",
                   .level = "CRITICAL",
                   .updated = 1'700'000'000,
                   .message = "disk full",
                   .target_id = "t-1",
                   .target_name = "shop-0",
                   .target_type = "NODE",
                   .suggestion = "grow the volume",
                   .alert_type_display_text = "Disk usage",
                   .alert_description = "the data volume is full",
                   .alert_type_enum = "DISK_USAGE"}});
  const std::vector<std::pair<std::string, std::string>> kvl = {{"Accept", std::string(kKVL)}};
  const std::string path = kCluster + "/alerts?alert-levels=WARNING%2CCRITICAL&sort=updatedTimestamp%2CDESC";
  http::Response r = Send("GET", path, "", kvl);
  ASSERT_EQ(r.status, 200);
  const json content = json::parse(r.body)["content"];
  ASSERT_EQ(content.size(), 2u) << content;
  // Compares the whole object, so an extra or misnamed member fails too. 1'700'000'000 is written
  // as the UTC time 2023-11-14T22:13:20Z.
  EXPECT_EQ(content[0], json::parse(R"({"id":"disk","targetId":"t-1","targetName":"shop-0","targetType":"NODE",
    "message":"disk full","suggestion":"grow the volume","alertTypeDisplayText":"Disk usage",
    "alertDescription":"the data volume is full","alertTypeEnum":"DISK_USAGE","alertLevel":"CRITICAL",
    "updatedTimestamp":"2023-11-14T22:13:20Z"})"));
  // Empty texts and the absent time are left out altogether, not written as "" or null.
  EXPECT_EQ(content[1], json::parse(R"({"id":"untimed","alertLevel":"WARNING"})"));

  // Clearing the alerts keeps the cluster known: the list answers 200 with an empty array, while
  // "shopx" below gets 404.
  gw_->SetAlerts("ab12cd-tenant-a", "MYSQL", "shop", {});
  r = Send("GET", path, "", kvl);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["content"], json::array());
  EXPECT_EQ(Send("GET", kCluster + "x/alerts", "", kvl).status, 404);
}

TEST_F(FakeGatewayTest, PoliciesAsTheAPIServerKeepsThem) {
  LogIn();
  json policy = {{"apiVersion", "infrastructure.bexarhubs.zorvane.com/v1alpha1"},
                 {"kind", "BexarHubPolicy"},
                 {"metadata", {{"name", "tzl-mv-mysql-all"}, {"namespace", "bxr-system"}}},
                 {"spec", {{"serviceType", "zorvane-sql-mysql"}}}};
  EXPECT_EQ(Send("GET", kPolicies + "/tzl-mv-mysql-all").status, 404);
  // PUT only replaces a stored policy; it does not create one.
  EXPECT_EQ(Send("PUT", kPolicies + "/tzl-mv-mysql-all", policy.dump()).status, 404);

  http::Response created = Send("POST", kPolicies, policy.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // The version is a string, as in the Kubernetes API, and the gateway's first write gets "1".
  EXPECT_EQ(json::parse(created.body)["metadata"]["resourceVersion"], "1");
  EXPECT_EQ(Send("POST", kPolicies, policy.dump()).status, 409);

  policy["spec"]["description"] = "all";
  // Names the version just created, so the first PUT matches and moves the stored version on. The
  // second sends the same body, still with "1", and conflicts.
  policy["metadata"]["resourceVersion"] = "1";
  EXPECT_EQ(Send("PUT", kPolicies + "/tzl-mv-mysql-all", policy.dump()).status, 200);
  EXPECT_EQ(Send("PUT", kPolicies + "/tzl-mv-mysql-all", policy.dump()).status, 409) << "stale resourceVersion";
  http::Response got = Send("GET", kPolicies + "/tzl-mv-mysql-all");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body)["spec"]["description"], "all");

  struct Case {
    const char* name;
    std::string method, path;
    json body;
  };
  // Each case changes one thing in a policy whose name is taken and whose version is stale.
  // Getting 400 and not 409 shows that the body is checked before any conflict.
  json untyped = policy;
  untyped.erase("kind");
  json elsewhere = policy;
  elsewhere["metadata"]["namespace"] = "other";
  json renamed = policy;
  renamed["metadata"]["name"] = "x";
  for (const Case& c : std::vector<Case>{{"no kind", "POST", kPolicies, untyped},
                                         {"other namespace", "POST", kPolicies, elsewhere},
                                         {"other name", "PUT", kPolicies + "/tzl-mv-mysql-all", renamed}}) {
    EXPECT_EQ(Send(c.method, c.path, c.body.dump()).status, 400) << c.name;
  }
}

TEST_F(FakeGatewayTest, MailServerSettingsAnswerWithTheStatusAlone) {
  LogIn();
  const std::vector<std::pair<std::string, std::string>> accept = {{"Accept", "text/plain, */*"}};
  // Nothing is configured at the start. The wildcard in Accept rules out a 406, so the status
  // tells only whether settings exist.
  EXPECT_EQ(Send("HEAD", "/provider/smtp-settings", "", accept).status, 404);
  gw_->SetSMTPConfigured(true);
  EXPECT_EQ(Send("HEAD", "/provider/smtp-settings", "", accept).status, 204);
}

TEST_F(FakeGatewayTest, FaultsHitTheirRequestsThenStop) {
  LogIn();
  gw_->SetSMTPConfigured(true);
  // The path is a prefix, so it matches "/provider/smtp-settings". Two requests use up the fault,
  // and the third gets the 204 of the configured settings.
  gw_->InjectFault(Fault::ServerError(502).On("HEAD", "/provider/smtp").Times(2));
  EXPECT_EQ(Send("HEAD", "/provider/smtp-settings").status, 502);
  EXPECT_EQ(Send("HEAD", "/provider/smtp-settings").status, 502);
  EXPECT_EQ(Send("HEAD", "/provider/smtp-settings").status, 204);
  // Requests answered by a fault are recorded as well, so all three count.
  EXPECT_EQ(gw_->CountRequests("HEAD", "/provider/smtp-settings"), 3u);
}

TEST_F(FakeGatewayTest, InstallValuesNameTheGatewayAndItsAccount) {
  auto values = com::ParseYaml(gw_->InstallValuesYAML());
  ASSERT_TRUE(values) << values.error().Message();
  const json& create = (*values)["bxr"]["authSecretGeneration"]["create"];
  EXPECT_EQ(create["user"], "ops@bxr.local");
  EXPECT_EQ(create["password"], "pw-1");
  EXPECT_EQ(create["endpoint"], gw_->URL());
  // The PEM text spans several lines and must come through the YAML unchanged, line breaks
  // included.
  EXPECT_EQ(create["rootCA"], gw_->CACertificatePEM());
}

// A client limited to TLS 1.1 gets no handshake; the certificate verifies
// against the gateway's CA alone.
TEST_F(FakeGatewayTest, ServesTLS12OrNewerWithItsOwnCA) {
  // This client knows only the system roots, so Do must fail in the handshake. Any HTTP answer,
  // even a 401 for the absent token, would mean that the certificate was accepted.
  auto other = http::Client::New({.tls = {.trust_system_roots = true}});
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Do(Context::Background(), {.url = gw_->URL() + "/provider/smtp-settings"}));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // Recent OpenSSL versions rule out TLS 1.1 at higher security levels. Without level 0 the client
  // itself could refuse, and the failure would say nothing about the gateway.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(gw_->port()));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The TCP connection must succeed, so that the failure below is one of TLS and not of an
  // unreachable port.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  // SSL_connect returns 1 only for a completed handshake; 0 and negative values are failures. A
  // context made this way does not verify certificates by default, so the unknown CA is not the
  // cause.
  EXPECT_NE(SSL_connect(ssl), 1);
  // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it.
  SSL_free(ssl);
  close(fd);
}

}  // namespace
}  // namespace mv::testing::bxr
