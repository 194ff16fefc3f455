/*
 * Tests the mapper against discovery tables held in memory, counting requests to tell a remembered
 * answer from one that was read. Each test builds a mapper over d_, and some edit the tables to
 * play kinds that appear at run time. The mapper gets its time from clock_, which the tests move
 * by hand, so refresh tokens come back and remembered misses age only when a test advances it.
 */
#include "kube/client/rest_mapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "client/errors.h"

namespace mv::kube::client {
namespace {

using namespace std::chrono_literals;
using runtime::IsNoMatchError;
using runtime::RESTScope;

// Discovery from tables the test edits, counting the requests.
class FakeDiscovery final : public DiscoveryInterface {
 public:
  Result<std::vector<APIGroup>> ServerGroups(const Context&) override {
    std::lock_guard l(mu_);
    // Counted before the failure check, so failed requests show up in group_calls too.
    ++group_calls;
    if (fail) return Err(NewServiceUnavailable("down"));
    return groups;
  }
  Result<std::vector<APIResource>> ServerResourcesForGroupVersion(const Context&,
                                                                  const meta::GroupVersion& gv) override {
    std::lock_guard l(mu_);
    ++resource_calls[gv.String()];
    auto it = resources.find(gv.String());
    // The mapper takes not-found as a version that serves nothing, so a listed version without a
    // table reads as empty instead of failing the lookup.
    if (it == resources.end()) return Err(NewNotFound("", gv.String()));
    return it->second;
  }

  std::mutex mu_;
  std::vector<APIGroup> groups;
  std::map<std::string, std::vector<APIResource>> resources;
  int group_calls = 0;
  std::map<std::string, int> resource_calls;
  bool fail = false;
};

class RESTMapperTest : public ::testing::Test {
 protected:
  // Also called by hand to start a case afresh. It replaces the group list but only sets these
  // four resource tables; a leftover table is not reached, since the mapper asks only for versions
  // that the group list names.
  void SetUp() override {
    d_.groups = {{"", {"v1"}}, {"apps", {"v1"}}, {"pellix.zorvane.com", {"v1alpha1", "v1beta1"}}};
    d_.resources["v1"] = {{"configmaps", "configmap", "ConfigMap", true, {}, {"cm"}},
                          {"namespaces", "namespace", "Namespace", false, {}, {}},
                          {"pods/status", "", "Pod", true, {}, {}}};
    d_.resources["apps/v1"] = {{"deployments", "deployment", "Deployment", true, {}, {}}};
    d_.resources["pellix.zorvane.com/v1alpha1"] = {{"mvinstances", "mvinstance", "MVInstance", true, {}, {}}};
    d_.resources["pellix.zorvane.com/v1beta1"] = {{"mvinstances", "mvinstance", "MVInstance", true, {}, {}},
                                                 {"mvclusters", "mvcluster", "MVCluster", false, {}, {}}};
  }

  // Without remembered misses unless asked: every miss refreshes.
  DiscoveryRESTMapper NewMapper(double qps = 5, int burst = 5, std::chrono::nanoseconds miss_retry = 0s) {
    // The mapper holds a mutex and can be neither copied nor moved. Returning the temporary
    // directly builds it in the caller's variable, which a named local would not allow.
    return DiscoveryRESTMapper(
        d_, {.refresh_qps = qps, .refresh_burst = burst, .miss_retry = miss_retry, .clock = clock_});
  }

  // Serves the group "engine.example.com" with the kind Engine (resource "engines").
  void ServeEngine() {
    std::lock_guard l(d_.mu_);
    d_.groups.push_back({"engine.example.com", {"v1"}});
    d_.resources["engine.example.com/v1"] = {{"engines", "engine", "Engine", true, {}, {}}};
  }
  int GroupCalls() {
    std::lock_guard l(d_.mu_);
    return d_.group_calls;
  }

  FakeDiscovery d_;
  std::shared_ptr<com::FakeClock> clock_ = std::make_shared<com::FakeClock>();
  Context ctx_;
};

TEST_F(RESTMapperTest, MapsKindsWithScopeAndVersionChoice) {
  auto m = NewMapper();
  auto cm = m.RESTMapping(ctx_, {"", "ConfigMap"});
  ASSERT_TRUE(cm) << cm.error().Message();
  EXPECT_EQ(cm->resource, (meta::GroupVersionResource{"", "v1", "configmaps"}));
  EXPECT_TRUE(cm->Namespaced());
  EXPECT_FALSE(m.RESTMapping(ctx_, {"", "Namespace"})->Namespaced());

  // The preferred version first; a kind only in another version is found there.
  EXPECT_EQ(m.RESTMapping(ctx_, {"pellix.zorvane.com", "MVInstance"})->gvk.version, "v1alpha1");
  // v1alpha1 comes first but has no MVCluster, so the walk goes on to v1beta1.
  EXPECT_EQ(m.RESTMapping(ctx_, {"pellix.zorvane.com", "MVCluster"})->gvk.version, "v1beta1");
  EXPECT_EQ(m.RESTMapping(ctx_, {"pellix.zorvane.com", "MVInstance"}, {"v1beta1"})->gvk.version, "v1beta1");

  // Subresources never map a kind.
  auto pod = m.RESTMapping(ctx_, {"", "Pod"});
  ASSERT_FALSE(pod);
  EXPECT_TRUE(IsNoMatchError(pod.error()));
  // The group serves only v1, so no resources are requested for v2. The message names the version
  // asked for, not the one that exists.
  auto wrong_version = m.RESTMapping(ctx_, {"apps", "Deployment"}, {"v2"});
  ASSERT_FALSE(wrong_version);
  EXPECT_EQ(wrong_version.error().Message(), "no matches for kind \"Deployment\" in version \"apps/v2\"");
}

TEST_F(RESTMapperTest, ReadsLazilyAndCaches) {
  auto m = NewMapper();
  ASSERT_TRUE(m.RESTMapping(ctx_, {"apps", "Deployment"}));
  ASSERT_TRUE(m.RESTMapping(ctx_, {"apps", "Deployment"}));
  EXPECT_EQ(d_.group_calls, 1);
  EXPECT_EQ(d_.resource_calls["apps/v1"], 1);
  // The core group is listed first, yet its resources are not read, because the lookups name the
  // group they want.
  EXPECT_EQ(d_.resource_calls.count("v1"), 0u);  // never needed
}

TEST_F(RESTMapperTest, AMissRefreshesSoNewKindsAreFound) {
  auto m = NewMapper();
  ASSERT_TRUE(m.RESTMapping(ctx_, {"apps", "Deployment"}));
  auto missing = m.RESTMapping(ctx_, {"engine.example.com", "Engine"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoMatchError(missing.error()));

  // A definition appears at run time, in a new group and in a known one.
  d_.groups.push_back({"engine.example.com", {"v1"}});
  d_.resources["engine.example.com/v1"] = {{"engines", "engine", "Engine", true, {}, {}}};
  d_.resources["apps/v1"].push_back({"widgets", "widget", "Widget", false, {}, {}});
  auto found = m.RESTMapping(ctx_, {"engine.example.com", "Engine"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->resource.resource, "engines");
  // The group list is unchanged this time, but a refresh also drops the resources read of the
  // missed group, and reading apps/v1 again shows the new kind.
  auto widget = m.RESTMapping(ctx_, {"apps", "Widget"});
  ASSERT_TRUE(widget) << widget.error().Message();
  EXPECT_FALSE(widget->Namespaced());
}

TEST_F(RESTMapperTest, RefreshesAreRateBounded) {
  auto m = NewMapper(/*qps=*/1, /*burst=*/2);
  ASSERT_TRUE(m.RESTMapping(ctx_, {"apps", "Deployment"}));
  // The first read of the group list is not a refresh and takes no token, so it is left out of the
  // count.
  const int before = d_.group_calls;
  // The bucket of 2 pays for two refreshes, and the other eight lookups return the miss without a
  // request. At 1 token per second, advancing the clock by 1 s buys one more.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.RESTMapping(ctx_, {"x.example.com", "Gone"}));
  EXPECT_EQ(d_.group_calls - before, 2);  // the burst, then misses answer at once
  clock_->AdvanceForTest(1s);
  EXPECT_FALSE(m.RESTMapping(ctx_, {"x.example.com", "Gone"}));
  EXPECT_EQ(d_.group_calls - before, 3);
}

TEST_F(RESTMapperTest, DiscoveryFailuresAreNotNoMatch) {
  d_.fail = true;
  auto m = NewMapper();
  auto r = m.RESTMapping(ctx_, {"", "ConfigMap"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNoMatchError(r.error()));
  EXPECT_TRUE(IsServiceUnavailable(r.error()));
  // A failed read leaves the group list marked as unread, so the next lookup asks again and no
  // Reset is needed.
  d_.fail = false;
  EXPECT_TRUE(m.RESTMapping(ctx_, {"", "ConfigMap"}));
}

TEST_F(RESTMapperTest, ResourcesMapToKinds) {
  auto m = NewMapper();
  struct Case {
    meta::GroupVersionResource partial;
    meta::GroupVersionKind want;
  };
  // The rows cover plural and singular names, a name with a capital letter, the preferred version
  // and a version asked for. "Deployments" names no group, so the core group is walked first, has
  // no match, and apps answers.
  const Case cases[] = {
      {{"", "", "configmaps"}, {"", "v1", "ConfigMap"}},
      {{"", "", "configmap"}, {"", "v1", "ConfigMap"}},
      {{"", "", "Deployments"}, {"apps", "v1", "Deployment"}},
      {{"pellix.zorvane.com", "", "mvinstances"}, {"pellix.zorvane.com", "v1alpha1", "MVInstance"}},
      {{"pellix.zorvane.com", "v1beta1", "mvinstances"}, {"pellix.zorvane.com", "v1beta1", "MVInstance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partial.String());
    auto kind = m.KindFor(ctx_, c.partial);
    ASSERT_TRUE(kind) << kind.error().Message();
    EXPECT_EQ(*kind, c.want);
  }
  auto full = m.ResourceFor(ctx_, {"", "", "deployment"});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (meta::GroupVersionResource{"apps", "v1", "deployments"}));
  auto none = m.KindFor(ctx_, {"", "", "nothings"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoMatchError(none.error()));
}

// A reader that asks for an unserved kind on every pass costs no discovery
// request while the miss is remembered; the kind, once served, is found
// after the bound, by kind and by resource alike.
TEST_F(RESTMapperTest, RemembersAMissUntilTheBound) {
  struct Case {
    const char* name;
    std::function<bool(DiscoveryRESTMapper&)> found;
  };
  const Case cases[] = {
      {"kind", [&](DiscoveryRESTMapper& m) { return m.RESTMapping(ctx_, {"engine.example.com", "Engine"}).has_value(); }},
      {"resource", [&](DiscoveryRESTMapper& m) { return m.KindFor(ctx_, {"engine.example.com", "", "engines"}).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the ServeEngine of the case before, so the second case also starts with the kind
    // unserved; its new mapper remembers no misses.
    SetUp();
    d_.group_calls = 0;
    auto m = NewMapper(5, 5, 30s);
    ASSERT_TRUE(m.RESTMapping(ctx_, {"apps", "Deployment"}));
    EXPECT_FALSE(c.found(m));
    const int confirmed = GroupCalls();
    EXPECT_EQ(confirmed, 2);  // the first read and the refresh that confirmed the miss
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(c.found(m));
    EXPECT_EQ(GroupCalls(), confirmed);

    ServeEngine();
    // At 29 s the miss is under its 30 s bound. One more second makes its age exactly 30 s, which
    // no longer counts as remembered, so a single refresh finds the kind and the last lookup is
    // answered from memory.
    clock_->AdvanceForTest(29s);
    EXPECT_FALSE(c.found(m));  // still remembered
    EXPECT_EQ(GroupCalls(), confirmed);
    clock_->AdvanceForTest(1s);
    EXPECT_TRUE(c.found(m));
    EXPECT_EQ(GroupCalls(), confirmed + 1);
    EXPECT_TRUE(c.found(m));
    EXPECT_EQ(GroupCalls(), confirmed + 1);
  }
}

// Discovery read again for another reason shows the new group at once; a
// remembered miss never hides what a refresh has read.
TEST_F(RESTMapperTest, ARefreshForAnotherMissFindsNewKinds) {
  auto m = NewMapper(5, 5, 30s);
  EXPECT_FALSE(m.RESTMapping(ctx_, {"engine.example.com", "Engine"}));
  ServeEngine();
  // The refresh made here sees a longer group list, which clears the remembered misses, that of
  // Engine included.
  EXPECT_FALSE(m.RESTMapping(ctx_, {"other.example.com", "Other"}));  // not remembered: refreshes
  const int calls = GroupCalls();
  // The new group is already listed, so only its resources are still to be read and the group
  // count stays the same.
  auto found = m.RESTMapping(ctx_, {"engine.example.com", "Engine"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->resource.resource, "engines");
  EXPECT_EQ(GroupCalls(), calls);

  // Told that discovery changed, or Reset, the mapper forgets the misses.
  for (const char* how : {"changed", "reset"}) {
    SCOPED_TRACE(how);
    const std::string group = std::string(how) + ".example.com";
    // This miss is confirmed and remembered, which is why the same lookup still fails after the
    // group has been added.
    EXPECT_FALSE(m.RESTMapping(ctx_, {group, "Other"}));
    {
      std::lock_guard l(d_.mu_);
      d_.groups.push_back({group, {"v1"}});
      d_.resources[group + "/v1"] = {{"others", "other", "Other", false, {}, {}}};
    }
    EXPECT_FALSE(m.RESTMapping(ctx_, {group, "Other"}));
    // The refreshes of this test use up the burst of 5: one each for Engine and Other, two in the
    // "changed" round and one in the "reset" round. The lookup after Reset succeeds all the same,
    // because reading the group list afresh takes no token. An extra miss added earlier would
    // leave a later refresh without one.
    if (std::string(how) == "changed") m.DiscoveryChanged();
    else m.Reset();
    EXPECT_TRUE(m.RESTMapping(ctx_, {group, "Other"}));
  }
}

}  // namespace
}  // namespace mv::kube::client
