// The holder records as the operator's processes share them through the
// cluster: of two writers of a key one wins and both learn it, a restart
// reads what was written, a release removes only the named holder's, a
// claim writes one small object whatever else is held, and the earlier
// form is moved to records of their own across an upgrade.
#include "rde/adapter/shape/holder_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/errors.h"
#include "com/strconv.h"
#include "kube/builtin/core.h"
#include "rdetest/holder_cluster.h"

namespace mv::rde::adapter::shape {
namespace {

const Context kCtx = Context::Background();

TEST(HolderRecords, OfTwoWritersOneWinsEachKeyAndARestartReadsIt) {
  rdetest::HolderCluster cluster;
  auto first = cluster.Start();
  auto second = cluster.Start();
  // Side by side, as two processes would after a restart race: each wants
  // every key for itself.
  Holders mine, theirs;
  for (int i = 0; i < 40; ++i) {
    mine[{"", "db" + std::to_string(i)}] = "ann-" + std::to_string(i);
    theirs[{"", "db" + std::to_string(i)}] = "bob-" + std::to_string(i);
  }
  HolderStore::Claimed a, b;
  std::thread t([&] { a = first->Claim(kCtx, "mvinstance", mine); });
  b = second->Claim(kCtx, "mvinstance", theirs);
  t.join();
  EXPECT_TRUE(a.failed.empty()) << a.failed.front().second.Message();
  EXPECT_TRUE(b.failed.empty()) << b.failed.front().second.Message();
  EXPECT_EQ(a.holders, b.holders) << "both writers learn the one holder of each key";
  ASSERT_EQ(a.holders.size(), mine.size());

  auto restarted = cluster.Start();
  auto read = restarted->Read(kCtx, "mvinstance");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, a.holders);
  auto other = restarted->Read(kCtx, "mvbackup");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty()) << "tables are apart";

  // A later claim of a recorded key keeps its holder.
  HolderStore::Claimed again = restarted->Claim(kCtx, "mvinstance", {{{"", "db0"}, "mallory"}});
  EXPECT_EQ(again.holders.at({"", "db0"}), a.holders.at({"", "db0"}));
}

TEST(HolderRecords, ARecordGoesOnlyForItsOwnHolder) {
  rdetest::HolderCluster cluster;
  auto records = cluster.Start();
  const HolderKey db{"", "db"}, repo{"repository", "r1"}, charts{"charts", "MySQL"};
  ASSERT_TRUE(records->Claim(kCtx, "t", {{db, "ann"}, {repo, "ann"}, {charts, "bob"}}).failed.empty());

  ASSERT_TRUE(records->Release(kCtx, "t", "mallory").has_value());
  ASSERT_TRUE(records->Release(kCtx, "t", "bob", &repo).has_value()) << "not bob's";
  auto read = cluster.Start()->Read(kCtx, "t");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 3u);

  ASSERT_TRUE(records->Release(kCtx, "t", "ann", &repo).has_value());
  ASSERT_TRUE(records->Release(kCtx, "t", "bob").has_value());
  read = cluster.Start()->Read(kCtx, "t");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Holders{{db, "ann"}})) << "one key of ann's, and all of bob's";
}

// A store that cannot be read is no empty store: an empty answer would give
// every recorded name away.
TEST(HolderRecords, RecordsThatCannotBeReadFailInsteadOfReadingEmpty) {
  HolderRecords unbound("tzl-mv-system");
  EXPECT_FALSE(unbound.Read(kCtx, "mvinstance").has_value());
  HolderStore::Claimed c = unbound.Claim(kCtx, "mvinstance", {{{"", "db"}, "ann"}});
  EXPECT_EQ(c.failed.size(), 1u);
  EXPECT_TRUE(c.holders.empty());

}

// A claim writes one small object of its own, whatever else is held: no
// tenant's names, however many or long, fill what another's new name
// needs. The earlier form (a table over 16 ConfigMaps) refused every new
// key of a shard once about 2,800 names of 253 characters hashed into it;
// and records are read back through the cache for nothing.
TEST(HolderRecords, AClaimWritesOneSmallObjectWhateverIsHeld) {
  rdetest::HolderCluster cluster;
  auto records = cluster.Start();
  ASSERT_TRUE(records->Read(kCtx, "mvinstance").has_value());
  // Bob's names, all of the earlier form's shard of the owner's next one.
  const HolderKey victim{"", "t-victim-db"};
  auto shard = [](const HolderKey& k) { return com::Fnv1a64(k.space + "\n" + k.name) % 16; };
  Holders bobs;
  for (int i = 0; bobs.size() < 3000; ++i) {
    std::string name = std::to_string(i) + "-";
    name += std::string(253 - name.size(), 'b');
    if (HolderKey k{"", name}; shard(k) == shard(victim)) bobs[k] = "bob-" + std::to_string(i);
  }
  HolderStore::Claimed c = records->Claim(kCtx, "mvinstance", bobs);
  ASSERT_TRUE(c.failed.empty()) << c.failed.front().second.Message();
  const int requests = cluster.requests();
  const int64_t bytes = cluster.bytes_written();
  c = records->Claim(kCtx, "mvinstance", {{victim, "ann"}});
  ASSERT_TRUE(c.failed.empty()) << c.failed.front().second.Message();
  EXPECT_EQ(c.holders.at(victim), "ann");
  EXPECT_EQ(cluster.requests() - requests, 1) << "one create";
  EXPECT_LT(cluster.bytes_written() - bytes, 1024) << "a small object";

  // A key too large for any object fails alone.
  const HolderKey huge{"repository", std::string(1100 * 1024, 'h')};
  c = records->Claim(kCtx, "mvconfig-artifacts", {{huge, "bob"}, {{"repository", "r1"}, "ann"}});
  ASSERT_EQ(c.failed.size(), 1u);
  EXPECT_EQ(c.failed.front().first, huge);
  EXPECT_TRUE(IsInvalid(c.failed.front().second)) << c.failed.front().second.Message();
  EXPECT_EQ(c.holders, (Holders{{{"repository", "r1"}, "ann"}}));

  // The cache follows the writes a moment later.
  for (int i = 0; i < 500; ++i) {
    auto read = records->Read(kCtx, "mvinstance");
    if (read && read->size() == bobs.size() + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int written = cluster.requests();
  for (int i = 0; i < 3; ++i) {
    auto read = records->Read(kCtx, "mvinstance");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), bobs.size() + 1);
  }
  EXPECT_EQ(cluster.requests(), written) << "reads come from the cache";
}

// An upgrade from the earlier form: its entries are moved to records of
// their own with their holders and its ConfigMaps deleted, and a kill in
// the middle of the move loses nothing (what is left is read as records,
// and the next process moves it); afterwards a claim keeps each holder and
// a release frees the key. Before, the earlier ConfigMaps were read as
// records for good, and one emptied by releases stayed.
TEST(HolderRecords, TheEarlierFormIsMovedOnceAndNothingChangesHands) {
  rdetest::HolderCluster cluster;
  Holders earlier;
  for (int i = 0; i < 40; ++i) earlier[{"", "db" + std::to_string(i)}] = "holder-" + std::to_string(i);
  earlier[{"repository", "r1"}] = "cfg";
  cluster.PutEarlierForm("mvinstance", earlier);
  cluster.PutEarlierForm("mvbackup", {{{"", "b1"}, "backup-1"}});
  const size_t shards = cluster.EarlierForm().size();
  ASSERT_GT(shards, 2u);

  // Killed after a few writes: some entries moved, the rest not yet.
  auto killed = cluster.Start(/*writes=*/5);
  ASSERT_FALSE(killed->MoveEarlierForm(kCtx, "mvinstance").has_value());
  EXPECT_GT(cluster.EarlierForm().size(), 1u);
  auto read = cluster.Start()->Read(kCtx, "mvinstance");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, earlier) << "read alike in the middle of the move";

  auto records = cluster.Start();
  HolderStore::Claimed c = records->Claim(kCtx, "mvinstance", {{{"", "db0"}, "bob"}, {{"", "new"}, "ann"}});
  ASSERT_TRUE(c.failed.empty()) << c.failed.front().second.Message();
  EXPECT_EQ(c.holders, (Holders{{{"", "db0"}, "holder-0"}, {{"", "new"}, "ann"}})) << "the earlier record decides";
  const std::vector<std::string> left = cluster.EarlierForm();
  ASSERT_EQ(left.size(), 1u) << "the table's earlier ConfigMaps remain";
  EXPECT_TRUE(left.front().starts_with("tzl-mv-holders-mvbackup-")) << "another table's went";
  auto moved = records->MoveEarlierForm(kCtx, "mvinstance");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, 0u) << "moved once";

  Holders now = earlier;
  now[{"", "new"}] = "ann";
  read = cluster.Start()->Read(kCtx, "mvinstance");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, now);
  kube::builtin::ConfigMapList list;
  ASSERT_TRUE(cluster.client().List(kCtx, list, {.namespace_ = cluster.ns(), .labels = {{"tzl-mv/holder-table", "mvinstance"}}})
                  .has_value());
  EXPECT_EQ(list.items.value_or(std::vector<kube::builtin::ConfigMap>{}).size(), now.size()) << "one record per key";

  ASSERT_TRUE(records->Release(kCtx, "mvinstance", "holder-0").has_value());
  ASSERT_TRUE(records->Release(kCtx, "mvinstance", "cfg").has_value());
  c = cluster.Start()->Claim(kCtx, "mvinstance", {{{"", "db0"}, "bob"}, {{"", "db1"}, "bob"}});
  EXPECT_EQ(c.holders, (Holders{{{"", "db0"}, "bob"}, {{"", "db1"}, "holder-1"}}));
  read = cluster.Start()->Read(kCtx, "mvinstance");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->contains({"repository", "r1"}));
}

// An earlier ConfigMap whose deletion an administrator's finalizer holds
// up stays Terminating after the move; its entries hold no key once moved,
// in the process that moved them or after a restart, so a holder's release
// frees its name for a namesake. Before, it was read as records for good.
TEST(HolderRecords, AnEarlierConfigMapLeftTerminatingHoldsNoKeyOnceMoved) {
  rdetest::HolderCluster cluster;
  const HolderKey db{"", "db"};
  cluster.PutEarlierForm("mvinstance", {{db, "gone"}});
  const std::vector<std::string> earlier = cluster.EarlierForm();
  ASSERT_EQ(earlier.size(), 1u);
  kube::builtin::ConfigMap cm;
  ASSERT_TRUE(cluster.client().Get(kCtx, {cluster.ns(), earlier.front()}, cm).has_value());
  cm.metadata.finalizers = {"example.com/keep"};
  ASSERT_TRUE(cluster.client().Update(kCtx, cm).has_value());

  auto records = cluster.Start();
  auto moved = records->MoveEarlierForm(kCtx, "mvinstance");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, 1u);
  ASSERT_EQ(cluster.EarlierForm(), earlier) << "left Terminating";
  ASSERT_TRUE(records->Release(kCtx, "mvinstance", "gone").has_value());

  auto freed = [&](HolderRecords& r) {
    for (int i = 0; i < 200; ++i) {
      auto read = r.Read(kCtx, "mvinstance");
      if (read && !read->contains(db)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(freed(*records)) << "the process that moved it";
  auto restarted = cluster.Start();
  EXPECT_TRUE(freed(*restarted)) << "a restart";
  ASSERT_TRUE(restarted->MoveEarlierForm(kCtx, "mvinstance").has_value());
  HolderStore::Claimed c = restarted->Claim(kCtx, "mvinstance", {{db, "bob"}});
  ASSERT_TRUE(c.failed.empty()) << c.failed.front().second.Message();
  EXPECT_EQ(c.holders, (Holders{{db, "bob"}})) << "the namesake takes the name";
}

// A long move of one table's earlier form holds up no other table: while
// the move of mvbackup's stalls on the server, mvinstance's is moved and
// claimed in. Before, one lock held every table's moves and writes through
// any table's move.
TEST(HolderRecords, AMoveOfOneTableHoldsUpNoOtherTable) {
  rdetest::HolderCluster cluster;
  cluster.PutEarlierForm("mvbackup", {{{"", "b1"}, "backup-1"}});
  cluster.PutEarlierForm("mvinstance", {{{"", "db"}, "ann"}});
  std::promise<void> stalled_at;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<bool> stalled{false};
  auto records = cluster.Start(-1, [&](const kube::Object& o) {
    const auto& labels = o.GetMetadata().labels;
    const bool backups = std::ranges::any_of(labels, [](const auto& l) {
      return (l.first == "tzl-mv/holder-table" || l.first == "tzl-mv/holders") && l.second == "mvbackup";
    });
    if (!backups || stalled.exchange(true)) return;
    stalled_at.set_value();
    go.wait();
  });
  Result<size_t> backups_moved = 0;
  std::thread mover([&] { backups_moved = records->MoveEarlierForm(kCtx, "mvbackup"); });
  stalled_at.get_future().wait();
  auto instances = std::async(std::launch::async, [&] {
    auto moved = records->MoveEarlierForm(kCtx, "mvinstance");
    return std::make_pair(moved, records->Claim(kCtx, "mvinstance", {{{"", "db"}, "bob"}, {{"", "new"}, "bob"}}));
  });
  const bool done = instances.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  go_on.set_value();
  mover.join();
  EXPECT_TRUE(done) << "mvinstance waited on the move of mvbackup";
  auto [moved, claimed] = instances.get();
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, 1u);
  ASSERT_TRUE(claimed.failed.empty()) << claimed.failed.front().second.Message();
  EXPECT_EQ(claimed.holders, (Holders{{{"", "db"}, "ann"}, {{"", "new"}, "bob"}}));
  ASSERT_TRUE(backups_moved.has_value()) << backups_moved.error().Message();
  EXPECT_EQ(*backups_moved, 1u);
  EXPECT_TRUE(cluster.EarlierForm().empty());
}

// A create's claim is handed to the entity it made in one write, and only
// from the holder it names.
TEST(HolderRecords, ARecordIsHandedOnOnlyFromItsHolder) {
  rdetest::HolderCluster cluster;
  auto records = cluster.Start();
  const HolderKey db{"", "db"};
  ASSERT_TRUE(records->Claim(kCtx, "t", {{db, "create:k1"}}).failed.empty());
  auto handed = records->Hand(kCtx, "t", db, "create:k2", "mallory");
  ASSERT_TRUE(handed.has_value()) << handed.error().Message();
  EXPECT_EQ(*handed, "create:k1");
  handed = records->Hand(kCtx, "t", db, "create:k1", "ann");
  ASSERT_TRUE(handed.has_value()) << handed.error().Message();
  EXPECT_EQ(*handed, "ann");
  handed = records->Hand(kCtx, "t", {"", "free"}, "create:k3", "carol");
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, "carol") << "a key without a record is claimed";
  auto read = cluster.Start()->Read(kCtx, "t");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Holders{{db, "ann"}, {{"", "free"}, "carol"}}));
}

}  // namespace
}  // namespace mv::rde::adapter::shape
