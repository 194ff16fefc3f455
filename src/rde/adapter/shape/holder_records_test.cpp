// The holder records as the operator's processes share them through the
// cluster: of two writers of a key one wins and both learn it, a restart
// reads what was written, a release removes only the named holder's, and
// one list's records cost a request per shard they fall in.
#include "rde/adapter/shape/holder_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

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

// The records of one list are written in a request per ConfigMap they fall
// in (and at most kShards), and read back through the cache for nothing.
TEST(HolderRecords, OneListsRecordsCostARequestPerShard) {
  rdetest::HolderCluster cluster;
  auto records = cluster.Start();
  ASSERT_TRUE(records->Read(kCtx, "mvinstance").has_value());
  const int before = cluster.requests();
  Holders wanted;
  std::set<std::string> objects;
  for (int i = 0; i < 500; ++i) {
    HolderKey k{"", "db" + std::to_string(i)};
    objects.insert(HolderRecords::ObjectName("mvinstance", k));
    wanted[k] = "id-" + std::to_string(i);
  }
  HolderStore::Claimed c = records->Claim(kCtx, "mvinstance", wanted);
  ASSERT_TRUE(c.failed.empty());
  EXPECT_EQ(objects.size(), HolderRecords::kShards);
  EXPECT_EQ(cluster.requests() - before, static_cast<int>(objects.size())) << "one create per shard";

  // The cache follows the writes a moment later.
  for (int i = 0; i < 500; ++i) {
    auto read = records->Read(kCtx, "mvinstance");
    if (read && read->size() == 500u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int written = cluster.requests();
  for (int i = 0; i < 3; ++i) {
    auto read = records->Read(kCtx, "mvinstance");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), 500u);
  }
  EXPECT_EQ(cluster.requests(), written) << "reads come from the cache";
  kube::builtin::ConfigMapList list;
  ASSERT_TRUE(cluster.client().List(kCtx, list, {.namespace_ = cluster.ns()}).has_value());
  for (const auto& cm : list.items.value_or(std::vector<kube::builtin::ConfigMap>{})) {
    EXPECT_EQ(cm.metadata.labels.at("app.kubernetes.io/created-by"), "tzl-mv");
  }
}

}  // namespace
}  // namespace mv::rde::adapter::shape
