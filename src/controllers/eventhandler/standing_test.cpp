#include "controllers/eventhandler/standing.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "apis/pellix/v1alpha1/instance.h"
#include "controllers/eventhandler/owner_references.h"
#include "kube/unstructured.h"

namespace mv::controllers::eventhandler {
namespace {

constexpr const char* kMine = "uid-mine";

// A reader that holds at most one object, or answers with an error.
class OneObjectReader final : public runtime::Reader {
 public:
  std::optional<kube::Unstructured> held;
  std::optional<Error> failure;
  int gets = 0;

  Result<void> Get(const Context&, const runtime::ObjectKey&, kube::Object& obj, const runtime::GetOptions&) override {
    ++gets;
    if (failure) return Err(*failure);
    if (!held) return Err(NewNotFound("mysqls.with.sql.morvik.zorvane.com", "db1"));
    dynamic_cast<kube::Unstructured&>(obj) = *held;
    return {};
  }
  Result<void> List(const Context&, kube::ObjectList&, const runtime::ListOptions&) override { return Err("not used"); }
};

// The engine resource db1, controlled by `uid` ("" no record at all).
kube::Unstructured Engine(const std::string& uid) {
  kube::Unstructured u({"with.sql.morvik.zorvane.com", "v1", "MySQL"});
  u.GetMetadata().namespace_ = "tenant";
  u.GetMetadata().name = "db1";
  if (!uid.empty()) {
    u.GetMetadata().annotations[std::string(kOwnerReferencesAnnotation)] =
        R"([{"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"MVInstance","name":"db1","uid":")" + uid +
        R"(","controller":true}])";
  }
  return u;
}

pellix::v1alpha1::MVInstance Mine() {
  pellix::v1alpha1::MVInstance inst;
  inst.metadata.namespace_ = "tenant";
  inst.metadata.name = "db1";
  inst.metadata.uid = kMine;
  return inst;
}

// The cache's answer decides when it names the instance; any other answer
// is the live reader's to give, when there is one: a record or an object
// just written may not be in the cache yet, and a namesake's record that
// the cache still shows may be gone.
TEST(Standing, TheCacheDecidesOnlyWhenItShowsTheOwnRecord) {
  const std::optional<kube::Unstructured> none;
  struct Case {
    const char* name;
    std::optional<kube::Unstructured> cached, live;
    bool with_live;
    Standing want;
    int live_gets;
  };
  const std::vector<Case> cases = {
      {"own", Engine(kMine), none, true, Standing::kOwn, 0},
      {"other, confirmed", Engine("uid-other"), Engine("uid-other"), true, Standing::kOther, 1},
      {"other in the cache, own live", Engine("uid-other"), Engine(kMine), true, Standing::kOwn, 1},
      {"unclaimed in the cache, own live", Engine(""), Engine(kMine), true, Standing::kOwn, 1},
      {"absent in the cache, own live", none, Engine(kMine), true, Standing::kOwn, 1},
      {"other in the cache, gone live", Engine("uid-other"), none, true, Standing::kAbsent, 1},
      {"unclaimed without a live reader", Engine(""), none, false, Standing::kUnclaimed, 0},
      {"absent without a live reader", none, none, false, Standing::kAbsent, 0},
  };
  for (const Case& c : cases) {
    OneObjectReader cache, live;
    cache.held = c.cached;
    live.held = c.live;
    kube::Unstructured got({"with.sql.morvik.zorvane.com", "v1", "MySQL"});
    auto standing =
        ReadStanding(Context::Background(), cache, c.with_live ? &live : nullptr, {"tenant", "db1"}, got, Mine());
    ASSERT_TRUE(standing.has_value()) << c.name << ": " << standing.error().Message();
    EXPECT_EQ(*standing, c.want) << c.name;
    EXPECT_EQ(live.gets, c.live_gets) << c.name;
  }
}

// A read that fails otherwise than by not-found is no standing: refused or
// lost, it says nothing of whose the object is.
TEST(Standing, AFailedReadIsReturned) {
  OneObjectReader cache, live;
  cache.held = Engine("uid-other");
  live.failure = NewForbidden("mysqls.with.sql.morvik.zorvane.com", "db1", "denied");
  kube::Unstructured got({"with.sql.morvik.zorvane.com", "v1", "MySQL"});
  auto standing = ReadStanding(Context::Background(), cache, &live, {"tenant", "db1"}, got, Mine());
  ASSERT_FALSE(standing.has_value());
  EXPECT_TRUE(IsForbidden(standing.error())) << standing.error().Message();
}

}  // namespace
}  // namespace mv::controllers::eventhandler
