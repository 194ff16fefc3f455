// A process that does not lead may list all the same (a leader that lost
// its lease polls on while it stops; a standby's caches run) but writes
// nothing its lists decide: no holder record, no duplicate mark, no note.
// It hands out only what the records say; a name without a record is held
// back, not given out on its own reading. Once it leads, its next list
// decides and writes what it held back.
#include "rde/adapter/shape/leadership.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rde/adapter/mvinstance/mvinstance.h"
#include "rde/adapter/shape/shape.h"
#include "rde/adapter/shape/tables.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/holder_cluster.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";

json Instance(const std::string& name, const std::string& created) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata",
           {{"name", name}, {"creationTimestamp", created}, {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}},
          {"spec", {{"solutionType", "MySQL"}}}};
}

class StandbyTest : public ::testing::Test {
 protected:
  std::shared_ptr<Base> Process(std::shared_ptr<const Leadership> leadership) {
    std::shared_ptr<Base> a = mvinstance::New("c1", "", p_.entities(), Duration::Hours(1), "w");
    a->SetLeadership(leadership);
    a->SetHolders(std::make_shared<LeaderOnlyStore>(holders_.Start(), leadership));
    return a;
  }
  std::string Add(const std::string& name, const std::string& created, const std::string& owner) {
    const std::string id = p_.AddResolved(kType, Instance(name, created));
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).owner_id = owner; });
    return id;
  }
  std::vector<std::string> Listed(Base& a) {
    const std::set<std::string> uids = rdetest::ListedUids(a);
    return {uids.begin(), uids.end()};
  }
  // The platform writes and the records' writes so far.
  size_t Writes() {
    size_t n = holders_.requests();
    for (const char* m : {"PUT", "POST", "DELETE"}) n += p_.fake().CountRequests(m, "/cloudapi/1.0.0/entities/");
    return n;
  }
  bool Marked(const std::string& id) {
    return p_.Content(id)["metadata"]["annotations"].value("tzl-mv-meta/conflict", "") == "true";
  }

  Context ctx_ = Context::Background();
  rdetest::HolderCluster holders_;
  rdetest::Platform p_;
};

TEST_F(StandbyTest, AStandbyWritesNothingAndHandsOutOnlyWhatTheRecordsSay) {
  // "held" and "gone" were given out by the leader, which recorded them.
  const std::string held = Add("held", "2026-05-01T00:00:00Z", p_.ann_id());
  const std::string gone = Add("gone", "2026-05-01T00:00:00Z", p_.ann_id());
  auto leader = Process(std::make_shared<Leadership>());
  ASSERT_EQ(Listed(*leader), (std::vector<std::string>{std::min(held, gone), std::max(held, gone)}));
  // Since: "gone" marked deleted without a finalizer, which the leader
  // deletes;
  p_.Edit(gone, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-05-02T00:00:00Z"; });
  // bob's namesake of "held", claiming an earlier creation; a new name
  // of two namesakes; a new name of one; content that does not convert.
  const std::string held_dup = Add("held", "2020-01-01T00:00:00Z", p_.bob_id());
  const std::string fresh = Add("fresh", "2026-05-02T00:00:00Z", p_.ann_id());
  const std::string fresh_early = Add("fresh", "2020-01-01T00:00:00Z", p_.bob_id());
  const std::string solo = Add("solo", "2026-05-02T00:00:00Z", p_.ann_id());
  json undecodable = Instance("bad", "2026-05-02T00:00:00Z");
  undecodable["spec"] = "not an object";
  const std::string bad = p_.AddResolved(kType, undecodable);

  std::atomic<bool> elected{false};
  auto election = std::make_shared<Leadership>();
  election->Follow([&] { return elected.load(); });
  auto standby = Process(election);
  const size_t before = Writes();
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(Listed(*standby), std::vector<std::string>{held}) << "only what the records say";
  }
  EXPECT_EQ(Writes(), before) << "the standby wrote";
  EXPECT_FALSE(Marked(held_dup));
  EXPECT_FALSE(p_.Content(bad).contains("status"));
  EXPECT_TRUE(p_.Content(gone).is_object()) << "the standby deleted the marked entity";

  // Elected: the next list decides what it held back, and writes.
  elected = true;
  std::vector<std::string> want{held, fresh_early, solo};
  std::ranges::sort(want);
  EXPECT_EQ(Listed(*standby), want);
  EXPECT_GT(Writes(), before);
  std::vector<std::string> again;
  for (int poll = 0; poll < 4 && !(Marked(held_dup) && Marked(fresh)); ++poll) again = Listed(*standby);
  standby->Sweep(ctx_);  // tells what the lists' content faults are
  EXPECT_TRUE(Marked(held_dup));
  EXPECT_TRUE(Marked(fresh));
  EXPECT_TRUE(p_.Content(bad).contains("status")) << "the bad content is told";
  EXPECT_FALSE(p_.Content(gone).is_object()) << "the leader deletes the marked entity";
  EXPECT_EQ(Listed(*Process(std::make_shared<Leadership>())), want) << "recorded";

  // Its lease lost, it polls on while it stops: nothing new is given out
  // or written.
  elected = false;
  Add("later", "2026-05-03T00:00:00Z", p_.ann_id());
  const std::string later_dup = Add("later", "2020-01-01T00:00:00Z", p_.bob_id());
  const size_t lost = Writes();
  EXPECT_EQ(Listed(*standby), want);
  EXPECT_EQ(Listed(*standby), want);
  EXPECT_EQ(Writes(), lost);
  EXPECT_FALSE(Marked(later_dup));
}

// After an upgrade the earlier form's records are read alike by every
// process, and moved by the leader only, in its upkeep: a standby hands out
// what they say and writes nothing; once elected, its sweep moves them, the
// earlier ConfigMaps go, and the holder keeps its name.
TEST_F(StandbyTest, OnlyTheLeaderMovesTheEarlierForm) {
  const std::string held = Add("held", "2026-05-01T00:00:00Z", p_.ann_id());
  const std::string dup = Add("held", "2020-01-01T00:00:00Z", p_.bob_id());
  holders_.PutEarlierForm(tables::kMVInstance, {{{"", "held"}, held}});
  std::atomic<bool> elected{false};
  auto election = std::make_shared<Leadership>();
  election->Follow([&] { return elected.load(); });
  auto a = Process(election);
  const size_t before = Writes();
  EXPECT_EQ(Listed(*a), std::vector<std::string>{held});
  a->Sweep(ctx_);
  EXPECT_EQ(Writes(), before) << "the standby wrote";
  EXPECT_EQ(holders_.EarlierForm().size(), 1u);

  elected = true;
  EXPECT_EQ(Listed(*a), std::vector<std::string>{held});
  a->Sweep(ctx_);
  EXPECT_TRUE(holders_.EarlierForm().empty()) << "not moved in the leader's upkeep";
  auto read = holders_.Start()->Read(ctx_, tables::kMVInstance);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, (Holders{{{"", "held"}, held}}));
  for (int poll = 0; poll < 4 && !Marked(dup); ++poll) EXPECT_EQ(Listed(*a), std::vector<std::string>{held});
  EXPECT_TRUE(Marked(dup));
}

}  // namespace
}  // namespace mv::rde::adapter::shape
