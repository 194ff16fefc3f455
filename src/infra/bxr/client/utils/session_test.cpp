// The process-wide session from the install-values Secret of the in-memory
// API server, against the fake gateway: one session and one login while the
// values stay, exactly one new login when they change, the failures, and the
// gateway namespace prefix.
#include "infra/bxr/client/utils/session.h"

#include <thread>

#include "apiserver/server.h"
#include "infra/bxr/client/test_support.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"

namespace mv::infra::bxr::client::utils {
namespace {

constexpr const char* kSystemNamespace = "tzl-mv-system";

// Joins the fake gateway of the base with an API server and a client, so that a test drives
// GetBXRSessionByCOInfo end to end: the Secret is read from one server, the login goes to the
// other. The session under test is a process-wide global, so it is reset on both sides of each
// test; otherwise a session kept from one test could skew the login counts of the next.
class InstallValuesTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ResetBXRSessionForTest();
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    auto c = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    // One namespace holds the install-values Secret, the other the cluster-info config map.
    for (const char* ns : {kSystemNamespace, "bexar-hub-system"}) {
      kube::builtin::Namespace n;
      n.metadata.name = ns;
      ASSERT_TRUE(client_->Create(ctx_, n));
    }
  }
  // The base comes last because it swaps the logger: until then, whatever the shutdown logs still
  // lands in logs_.
  void TearDown() override {
    ResetBXRSessionForTest();
    client_.reset();
    server_.Stop();
    GatewayTest::TearDown();
  }

  // Writes the install-values Secret with `values` under "values.yml" (no key
  // at all for nullopt).
  void WriteValues(std::optional<std::string> values) {
    kube::builtin::Secret s;
    const runtime::ObjectKey key{.namespace_ = kSystemNamespace, .name = std::string(kInstallValuesSecret)};
    // When the Secret exists this read also fills `s`, so the Update below carries the metadata
    // just read. A read that fails for whatever reason counts as absent and leads to Create.
    const bool exists = client_->Get(ctx_, key, s).has_value();
    s.metadata.namespace_ = kSystemNamespace;
    s.metadata.name = std::string(kInstallValuesSecret);
    // Drops what the read brought in, so that nullopt really leaves the Secret without the key.
    s.data.clear();
    if (values) s.data[std::string(kInstallValuesKey)] = std::vector<uint8_t>(values->begin(), values->end());
    auto r = exists ? client_->Update(ctx_, s) : client_->Create(ctx_, s);
    ASSERT_TRUE(r) << r.error().Message();
  }
  Result<std::shared_ptr<BXRSession>> Get() { return GetBXRSessionByCOInfo(ctx_, *client_, kSystemNamespace); }

  // The client keeps a pointer to the scheme; declared first, the scheme is destroyed after it.
  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
};

TEST_F(InstallValuesTest, OneSessionAndOneLoginWhileTheValuesStay) {
  WriteValues(gw_->InstallValuesYAML());
  auto first = Get();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Cfg().GracePeriod, Duration::Seconds(300));

  std::vector<std::thread> users;
  // One slot per thread, sized beforehand, so the threads write without a lock. A failed call
  // leaves its slot null, which the comparison after the joins reports.
  std::vector<std::shared_ptr<BXRSession>> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([&, i] {
      auto s = Get();
      if (s) seen[i] = *s;
    });
  }
  for (auto& t : users) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, *first);
  // Nine calls, one login: the eight threads find equal settings and a valid token under the lock
  // and get the stored pointer.
  EXPECT_EQ(gw_->Logins(), 1);

  // The password rotates: the next call logs in once with the new one.
  gw_->SetAccount(kTestUser, "rotated-password");
  WriteValues(gw_->InstallValuesYAML());
  auto second = Get();
  ASSERT_TRUE(second) << second.error().Message();
  // `first` still holds the old session, so its address cannot have been reused and the inequality
  // proves a new object.
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->Cfg().Password, "rotated-password");
  auto third = Get();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(gw_->Logins(), 2);
  EXPECT_TRUE((*first)->IsValidToken().second) << "a holder of the old session keeps it";
}

TEST_F(InstallValuesTest, AFailedNewSessionLeavesTheOldOneAndIsTriedAgain) {
  WriteValues(gw_->InstallValuesYAML());
  auto first = Get();
  ASSERT_TRUE(first);

  // Taken while the account still has its first password, to be written back at the end.
  const std::string old_values = gw_->InstallValuesYAML();
  gw_->SetAccount(kTestUser, "not-yet-active");
  WriteValues(gw_->InstallValuesYAML());
  gw_->SetAccount(kTestUser, kTestPassword);  // the gateway has not taken the new password yet
  auto failed = Get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unsuccessful attempt at refreshing token, response status: 401");
  auto again = Get();
  ASSERT_FALSE(again);
  // One accepted login plus two refused ones: a failure is not remembered, so each call with the
  // new values tries again.
  EXPECT_EQ(gw_->LoginAttempts(), 3);

  WriteValues(old_values);
  auto back = Get();
  ASSERT_TRUE(back);
  // The refused logins returned before the global was assigned, so these settings match it once
  // more and its token needs no renewal.
  EXPECT_EQ(*back, *first) << "the old values find the old session";
  EXPECT_EQ(gw_->Logins(), 1);
}

TEST_F(InstallValuesTest, AReusedSessionRenewsAnExpiringToken) {
  // With 200 s left against a grace period of 300 s, a token counts as invalid from the start, so
  // every call that reuses the session has to renew it.
  gw_->SetTokenOptions({.lifetime = std::chrono::seconds(200)});  // inside the 300 s grace period at once
  WriteValues(gw_->InstallValuesYAML());
  ASSERT_TRUE(Get());
  EXPECT_EQ(gw_->Logins(), 1);
  ASSERT_TRUE(Get());
  EXPECT_EQ(gw_->Logins(), 2);

  // The settings still match, so this call only renews the token; the gateway's 503 comes back as
  // the error instead of the session with its old token.
  gw_->InjectFault(testing::bxr::Fault::ServerError(503).On("POST", "/provider/session"));
  auto r = Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsuccessful attempt at refreshing token, response status: 503");
}

TEST_F(InstallValuesTest, MissingAndMalformedValues) {
  auto absent = Get();
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(Wrap(absent.error(), "sync"), ErrBXRCONotInstalled));

  // A Secret without the key reads as an empty document, which decodes without error to settings
  // with no endpoint; it is the building of the session that fails.
  WriteValues(std::nullopt);
  auto empty = Get();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "bxr endpoint is invalid, ");

  // A value that is no text fails the document, and neither the error nor
  // the log quotes it: an unquoted password is a number to the decoder.
  for (const char* member : {"user", "password"}) {
    WriteValues(std::string("bxr:\n  authSecretGeneration:\n    create:\n      endpoint: https://bxr:443\n      ") +
                member + ": 73915028\n");
    auto number = Get();
    ASSERT_FALSE(number) << member;
    EXPECT_EQ(number.error().Message(), "the install values do not decode: bxr.authSecretGeneration.create." +
                                            std::string(member) + " is a number, not a text");
    EXPECT_EQ(Logs().find("73915028"), std::string::npos) << Logs();
  }
  EXPECT_NE(Logs().find("Failed to unmarshal the bxr co install values"), std::string::npos);

  // The bracket is never closed, so the parser itself fails, before any member is looked at.
  // Searching for four of the digits also catches a shortened quote.
  WriteValues("bxr: [\n  password: 99999999999999999999999999\n");
  auto broken = Get();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().find("9999"), std::string::npos) << broken.error().Message();
  EXPECT_EQ(Logs().find("9999"), std::string::npos);
  EXPECT_NE(Logs().find("Failed to unmarshal the bxr co install values"), std::string::npos);
}

// Needs neither gateway nor API server, as decoding is a pure function. Of the two password keys
// the exact spelling wins and "Password" is ignored; the unrelated key "other" does no harm.
TEST(ConfigFromInstallValues, KeysMatchInAnyLetterCaseExactFirst) {
  auto cfg = ConfigFromInstallValues(
      "other: 1\nBXR:\n  AuthSecretGeneration:\n    CREATE:\n      USER: u\n      Password: p\n      password: exact\n"
      "      Endpoint: https://bxr:443\n      rootca: pem\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*cfg, (Config{.User = "u",
                          .Password = "exact",
                          .Endpoint = "https://bxr:443",
                          .RootCA = "pem",
                          .GracePeriod = Duration::Seconds(300)}));
  // A text where a map is expected fails the document; only an absent or null level yields blank
  // settings.
  EXPECT_FALSE(ConfigFromInstallValues("bxr: text\n"));
}

TEST_F(InstallValuesTest, PrefixFromTheConsumptionClusterUID) {
  auto missing = CalculateBXRGatewayNamespacePrefix(ctx_, *client_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_NE(Logs().find("Failed to get bxr cluster id"), std::string::npos);

  kube::builtin::ConfigMap cm;
  cm.metadata.namespace_ = std::string(kClusterInfoNamespace);
  cm.metadata.name = std::string(kClusterInfoConfigMap);
  ASSERT_TRUE(client_->Create(ctx_, cm));
  // A config map without "uid" is hashed as an empty text, whose SHA-256 starts with e3b0c4;
  // value_or turns a failed call into a plain mismatch.
  EXPECT_EQ(CalculateBXRGatewayNamespacePrefix(ctx_, *client_).value_or("?"), "e3b0c4-");
  cm.data["uid"] = "abc";
  ASSERT_TRUE(client_->Update(ctx_, cm));
  auto prefix = CalculateBXRGatewayNamespacePrefix(ctx_, *client_);
  ASSERT_TRUE(prefix);
  // SHA-256 of "abc" starts with ba7816. The new value shows at once because no prefix is cached.
  EXPECT_EQ(*prefix, "ba7816-");

  // The callers join the prefix and the instance's namespace: the gateway
  // path names the cluster's namespace there.
  WriteValues(gw_->InstallValuesYAML());
  gw_->AddCluster(*prefix + "tenant-a", "POSTGRES", "orders");
  auto session = Get();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->GetDBClusterAdditionalEmailRecipients(ctx_, *prefix + "tenant-a", "POSTGRES", "orders"));
  // The login came earlier, so the last request recorded is the recipients call, with "ba7816-" +
  // "tenant-a" as its namespace.
  EXPECT_EQ(gw_->Requests().back().path,
            "/provider/namespaces/ba7816-tenant-a/bexarhubs/POSTGRES/clusters/orders/additional-email-recipients");
}

}  // namespace
}  // namespace mv::infra::bxr::client::utils
