/*
 * Runs one scenario against the fake platform: three restores named r1, two in cluster c1 under
 * different owners and one in c2, are listed through the adapter, and the one listed is then
 * deleted. The steps share state, so their order matters.
 */
#include "rde/adapter/mvrestore/mvrestore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/restore.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvrestore {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVRestore;

constexpr const char* kType = "urn:pellix:type:zorvane:mvRestore:0.1.0";
constexpr const char* kNS = "tzl-mv-workloads";

// The namespace differs from kNS and a finalizer is set, so the test can see the first replaced on
// listing and the second not hold up deletion.
json Restore(const std::string& name, const std::string& cluster = "c1") {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVRestore"},
          {"metadata",
           {{"name", name}, {"namespace", "elsewhere"}, {"finalizers", {"f"}},
            {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
          {"spec", {{"solutionType", "MySQL"}}}};
}

TEST(MVRestoreAdapterTest, ListsThisClustersRestoresOnePerNameAndDeletesWhateverTheirFinalizers) {
  rdetest::Platform p;
  const Context ctx = Context::Background();
  const std::string id = p.AddResolved(kType, Restore("r1"));
  // Another owner's namesake: listed beside, one key would show either
  // owner's restore and its status to both.
  const std::string bobs = p.AddResolved(kType, Restore("r1"));
  // Must come before the list, which has to find two owners for the name.
  p.fake().With([&](testing::tzl::State& s) { s.entities.at(bobs).owner_id = p.bob_id(); });
  p.AddResolved(kType, Restore("r1", "c2"));
  auto a = New("c1", kNS, Duration::Hours(1), p.entities());
  auto l = a->List(ctx, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ((*l)->Items.size(), 1u) << "one per name of this cluster, none of another";
  const auto& r = dynamic_cast<const MVRestore&>(*(*l)->Items[0]);
  EXPECT_EQ(r.metadata.uid, id);
  // Read from the stored content, since the list leaves this entity out.
  EXPECT_EQ(p.Content(bobs)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true");
  EXPECT_EQ(r.metadata.namespace_, kNS);
  ASSERT_TRUE(a->Delete(ctx, r).has_value());
  // Null content means the entity is gone, although "f" was still among its finalizers.
  EXPECT_TRUE(p.Content(id).is_null());
  MVRestore fresh;
  EXPECT_EQ(a->Create(ctx, fresh).error().Message(), "not supported");
}

}  // namespace
}  // namespace mv::rde::adapter::mvrestore
