#include "maravels/legacy/solution.h"

#include <gtest/gtest.h>

namespace mv::maravels::legacy {
namespace {

// A driver that defines nothing of the backup set answers "not supported"
// everywhere, and deletes its main resource in the foreground.
TEST(EmptySolution, AnswersNotSupported) {
  EmptySolution s;
  NamespacedName nn{.namespace_ = "ns", .name = "n"};
  EXPECT_FALSE(s.BuildBackup(nn, {}).has_value());
  EXPECT_FALSE(s.BuildBackupLocation(nn, {}, "1.0.0").has_value());
  EXPECT_FALSE(s.BuildBackupSchedule(nn, {}).has_value());
  EXPECT_FALSE(s.BuildRestore(nn, {}).has_value());
  EXPECT_FALSE(s.IsRestoreCompleted("Succeeded"));
  EXPECT_FALSE(s.CanRestoreMainResource());
  kube::Unstructured backup;
  auto expire = s.ExpireBackup(backup);
  ASSERT_TRUE(expire.has_value());
  EXPECT_FALSE(*expire);
  EXPECT_EQ(s.DeletionPropagation(), "Foreground");
  EXPECT_TRUE(s.ClusterRole().rules.empty());
  auto matched = s.IsPodMatched({{"app", "x"}});
  EXPECT_FALSE(matched.first);
  EXPECT_TRUE(matched.second.empty());
  auto status = s.RestoreStatus(nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
}

}  // namespace
}  // namespace mv::maravels::legacy
