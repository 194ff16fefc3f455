// The user cache against the fake TZL platform through a provider session:
// batching, the fall-back to the system organisation, change reports,
// ids that are no user ids, and the clean-up.
#include "notification/users_cache.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tzl/fake_server.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::notification {
namespace {

constexpr const char* kUsersPath = "/cloudapi/1.0.0/users";

class UsersCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string token;
    fake_.With([&](testing::tzl::State& s) {
      tenant_ = s.AddOrg("acme");
      other_ = s.AddOrg("globex");
      ann_ = s.AddUser("acme", "ann", "unused", "ann@acme.test");
      root_ = s.AddUser("System", "root", "unused", "root@provider.test");
      token = s.AddRefreshToken("System", "root");
    });
    auto c = tzlclient::New(tzlclient::Config{.URL = fake_.URL()});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    auto s = client_->LoginOAuth(ctx_, token, "system");
    ASSERT_TRUE(s) << s.error().Message();
    session_ = std::move(*s);
    InitGlobalUserCache(*session_);
    cache_ = GlobalUserCache();
    ASSERT_NE(cache_, nullptr);
    fake_.ClearRequests();
  }

  // The ids each users request asked for, in order.
  std::vector<size_t> BatchSizes() const {
    std::vector<size_t> out;
    for (const auto& r : fake_.Requests()) {
      if (r.method != "GET" || r.path != kUsersPath) continue;
      const std::string f = r.Param("filter").value_or("");
      size_t n = 0;
      for (size_t at = f.find("id=="); at != std::string::npos; at = f.find("id==", at + 1)) ++n;
      out.push_back(n);
    }
    return out;
  }
  static std::string MadeUpID(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "urn:pellix:user:00000000-0000-4000-8000-%012d", i);
    return buf;
  }

  testing::tzl::FakeServer fake_;
  std::unique_ptr<tzlclient::Client> client_;
  std::unique_ptr<tzlclient::Session> session_;
  UsersCache* cache_ = nullptr;
  std::string tenant_, other_, ann_, root_;
  Context ctx_;
};

// 130 missing ids: three batches of 64, 64 and 2 in the tenant's
// organisation, then the rest in the system organisation; a user there is
// kept under the system organisation and found from any tenant.
TEST_F(UsersCacheTest, MissingUsersAreFetchedInBatchesThenInTheSystemOrganisation) {
  std::vector<std::string> ids = {ann_, root_};
  for (int i = 0; i < 128; ++i) ids.push_back(MadeUpID(i));
  auto got = cache_->GetUsersInfo(ctx_, tenant_, ids);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{64, 64, 2, 64, 64, 1}));
  ASSERT_EQ(got->size(), 130u);
  EXPECT_EQ(got->at(ann_), (UserInfo{.enabled = true, .non_existent = false, .email = "ann@acme.test"}));
  EXPECT_EQ(got->at(root_), (UserInfo{.enabled = true, .non_existent = false, .email = "root@provider.test"}));
  EXPECT_EQ(got->at(MadeUpID(7)), (UserInfo{.enabled = false, .non_existent = true, .email = ""}));
  EXPECT_TRUE(cache_->loadUserInfo(cache_->SystemOrgID(), root_));
  EXPECT_FALSE(cache_->loadUserInfo(tenant_, root_));
  EXPECT_TRUE(cache_->loadUserInfo(tenant_, MadeUpID(7)));

  // Cached now: another tenant finds the system user without a request.
  fake_.ClearRequests();
  auto again = cache_->GetUsersInfo(ctx_, other_, {root_});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->at(root_).email, "root@provider.test");
  EXPECT_TRUE(BatchSizes().empty());
}

// A refresh reports what changed and only that.
TEST_F(UsersCacheTest, RefreshReportsOnlyChangedRecords) {
  const std::string later = MadeUpID(1);
  ASSERT_TRUE(cache_->GetUsersInfo(ctx_, tenant_, {ann_, later}));

  auto same = cache_->RefreshUsersInfo(ctx_, tenant_, {ann_});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->empty());

  fake_.With([&](testing::tzl::State& s) {
    for (auto& u : s.users) {
      if (u.id == ann_) u.email = "ann@new.test";
    }
  });
  auto mail = cache_->RefreshUsersInfo(ctx_, tenant_, {ann_, ann_});
  ASSERT_TRUE(mail) << mail.error().Message();
  EXPECT_EQ(*mail, (std::map<std::string, UserInfo>{{ann_, {.enabled = true, .email = "ann@new.test"}}}));

  fake_.With([&](testing::tzl::State& s) {
    for (auto& u : s.users) {
      if (u.id == ann_) u.enabled = false;
    }
  });
  auto disabled = cache_->RefreshUsersInfo(ctx_, tenant_, {ann_});
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->at(ann_).enabled, false);

  // A user that did not exist and now does replaces its record.
  fake_.With([&](testing::tzl::State& s) {
    s.AddUser("acme", "late", "unused", "late@acme.test");
    s.users.back().id = later;
  });
  auto appeared = cache_->RefreshUsersInfo(ctx_, tenant_, {later});
  ASSERT_TRUE(appeared) << appeared.error().Message();
  EXPECT_EQ(*appeared, (std::map<std::string, UserInfo>{{later, {.enabled = true, .email = "late@acme.test"}}}));

  fake_.ClearRequests();
  auto none = cache_->RefreshUsersInfo(ctx_, tenant_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(BatchSizes().empty());
}

// An id that is no user id never reaches a filter: it reads as a user that
// does not exist.
TEST_F(UsersCacheTest, IdsOfAnotherFormNeverReachTheFilter) {
  const std::vector<std::string> odd = {"id==*", "urn:pellix:user:*", ann_ + ",id==*", "", "urn:pellix:user:zzzz"};
  for (const auto& id : odd) EXPECT_FALSE(IsUserID(id)) << id;
  EXPECT_TRUE(IsUserID(ann_));
  auto got = cache_->GetUsersInfo(ctx_, tenant_, odd);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(BatchSizes().empty());
  for (const auto& id : odd) EXPECT_TRUE(got->at(id).non_existent) << id;
}

// A failed list returns its error and stores nothing.
TEST(UsersCacheFailure, AFailedListStoresNothing) {
  int calls = 0;
  UsersCache cache(
      [&](const Context&, const std::string&, const std::string&) -> Result<std::vector<tzlclient::User>> {
        if (++calls == 2) return Err("platform unavailable");
        return std::vector<tzlclient::User>{};
      },
      "urn:pellix:org:system");
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "urn:pellix:user:00000000-0000-4000-8000-%012d", i);
    ids.push_back(buf);
  }
  auto got = cache.GetUsersInfo(Context::Background(), "urn:pellix:org:acme", ids);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "platform unavailable");
  EXPECT_FALSE(cache.loadUserInfo("urn:pellix:org:acme", ids[0]));
}

// The clean-up keeps the system organisation and what instances still watch.
TEST_F(UsersCacheTest, CleanupDropsWhatNobodyWatches) {
  ASSERT_TRUE(cache_->GetUsersInfo(ctx_, tenant_, {ann_, root_}));
  ASSERT_TRUE(cache_->GetUsersInfo(ctx_, other_, {MadeUpID(3)}));

  pellix::v1alpha1::MVInstance inst;
  inst.metadata.annotations["tzl-mv-meta/org-id"] = tenant_;
  cache_->CleanupUsersInfo(ctx_, {{ann_, {{"uid-1", &inst}}}});
  EXPECT_EQ(cache_->Snapshot(), (std::map<std::string, std::vector<std::string>>{
                                    {cache_->SystemOrgID(), {}}, {tenant_, {ann_}}}));

  cache_->CleanupUsersInfo(ctx_, {});
  EXPECT_EQ(cache_->Snapshot(), (std::map<std::string, std::vector<std::string>>{{cache_->SystemOrgID(), {}}}));
}

}  // namespace
}  // namespace mv::notification
