#include "main/entity_store.h"

#include <gtest/gtest.h>

#include <map>

#include "com/base64.h"
#include "runtime/api_server.h"
#include "tzl/fake_server.h"
#include "tzlclient/session.h"

namespace mv::main {
namespace {

namespace v1alpha1 = pellix::v1alpha1;

// The session's logins against the fake platform: a tenant "acme" with user
// ann, the system organisation with admin, an API token for each.
class TZLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.With([&](testing::tzl::State& s) {
      acme_id_ = s.AddOrg("acme");
      s.AddUser("acme", "ann", "p:a@ss:word");
      s.AddUser("System", "admin", "admin-pass");
      acme_token_ = s.AddRefreshToken("acme", "ann");
      system_token_ = s.AddRefreshToken("System", "admin");
    });
  }
  v1alpha1::TZLConfig Section(std::string org, bool provider = false) const {
    v1alpha1::TZLConfig tzl;
    tzl.client.url = fake_.URL();
    tzl.org = std::move(org);
    tzl.provider = provider;
    return tzl;
  }
  static Getenv Env(std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }

  Context ctx_ = Context::Background();
  testing::tzl::FakeServer fake_;
  std::string acme_id_, acme_token_, system_token_;
};

TEST_F(TZLSessionTest, CredentialsAndRolesDecideTheLoginAndTheTenant) {
  struct Case {
    std::string name;
    v1alpha1::TZLConfig section;
    std::map<std::string, std::string> env;
    std::string error;        // "" : opens
    std::string tenant;       // expected tenant organisation id ("acme": acme's)
    std::string session_org;  // the session's organisation name
  };
  v1alpha1::TZLConfig with_file_token = Section("acme");
  with_file_token.api_token = "not-a-token";
  const std::vector<Case> cases = {
      {"no_credentials", Section("acme"), {}, "env TZL_API_TOKEN or TZL_BASIC_AUTH is required (or tzl.apiToken in the config file)", "", ""},
      {"token_to_tenant", Section("acme"), {{"TZL_API_TOKEN", acme_token_}}, "", "acme", "acme"},
      {"variable_wins_over_file", with_file_token, {{"TZL_API_TOKEN", acme_token_}}, "", "acme", "acme"},
      // The system token cannot log in to acme: the fallback to "system"
      // then makes acme the tenant context.
      {"refused_tenant_login_falls_back_to_system", Section("acme"), {{"TZL_API_TOKEN", system_token_}}, "", "acme",
       "System"},
      {"system_org_in_tenant_role", Section("SyStEm"), {{"TZL_API_TOKEN", system_token_}},
       "not support login with system org", "", ""},
      {"unknown_tenant_org", Section("nowhere"), {{"TZL_API_TOKEN", system_token_}}, "failed to find org nowhere", "",
       ""},
      {"provider_with_tenant_session", Section("acme", true), {{"TZL_BASIC_AUTH", com::Base64Encode("ann@acme:p:a@ss:word")}},
       "not allowed to run in provider mode", "", ""},
      {"provider", Section("", true), {{"TZL_API_TOKEN", system_token_}}, "", "", "System"},
      // Only the first ":" splits, and "@" in the password does not matter.
      {"basic_password_with_colons", Section("acme"), {{"TZL_BASIC_AUTH", com::Base64Encode("ann@acme:p:a@ss:word")}},
       "", "acme", "acme"},
      {"basic_without_org", Section("acme"), {{"TZL_BASIC_AUTH", com::Base64Encode("ann:pw")}}, "user without org name",
       "", ""},
      {"basic_without_colon", Section("acme"), {{"TZL_BASIC_AUTH", com::Base64Encode("ann@acme")}},
       "invalid basic auth string", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CreateTZLSession(ctx_, c.section, Env(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->tenant_org_id, c.tenant.empty() ? "" : acme_id_);
    EXPECT_EQ(s->session->Org().Name, c.session_org);
    // A system session serving a tenant acts in its context.
    EXPECT_EQ(s->session->TenantContext(), c.session_org == "System" && !c.tenant.empty() ? acme_id_ : "");
    ASSERT_NE(s->entities, nullptr);
  }
}

// The routing cache's factory names the default cache when that cannot be
// built (here: no scheme), the inner error after a colon and kept as cause.
TEST(NewCacheAndClientFunc, DefaultCacheFailureIsWrapped) {
  const kube::client::RESTConfig rest{.host = "http://127.0.0.1:1"};
  auto inner = runtime::NewCache(rest, {});
  ASSERT_FALSE(inner.has_value());

  auto factories = NewCacheAndClientFunc(v1alpha1::OperatorConfig{}, "c", "", nullptr, nullptr);
  auto cache = factories.new_cache(rest, {});
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().Message(), "failed to create default cache: " + inner.error().Message());
  EXPECT_TRUE(cache.error().Unwrap().has_value());
}

}  // namespace
}  // namespace mv::main
