#include "rde/adapter/mvbackupschedule/mvbackupschedule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup_schedule.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvbackupschedule {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVBackupSchedule;

constexpr const char* kType = "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0";
constexpr const char* kNS = "tzl-mv-workloads";

json Schedule(const std::string& name, const std::string& cluster = "c1") {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVBackupSchedule"},
          {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
          {"spec", {{"solutionType", "MySQL"}}}};
}

class MVBackupScheduleAdapterTest : public ::testing::Test {
 protected:

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

// Namesakes of two owners are split as every kind's are: listed side by
// side, one key would hold either owner's schedule as the informer saw it
// last, and each owner's controller would act on the other's.
TEST_F(MVBackupScheduleAdapterTest, ListsThisClustersSchedulesOnePerNameAndRefusesCreate) {
  const std::string one = p_.AddResolved(kType, Schedule("daily"));
  const std::string bobs = p_.AddResolved(kType, Schedule("daily"));
  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bobs).owner_id = p_.bob_id(); });
  p_.AddResolved(kType, Schedule("daily", "c2"));
  auto a = New("c1", kNS, Duration::Hours(1), p_.entities());
  auto items = rdetest::ListAs<MVBackupSchedule>(*a);
  ASSERT_EQ(items.size(), 1u) << "one per name of this cluster, none of another";
  EXPECT_EQ(items[0].metadata.uid, one);
  EXPECT_EQ(items[0].metadata.namespace_, kNS);
  EXPECT_FALSE(p_.Content(one)["metadata"]["annotations"].contains("tzl-mv-meta/conflict"));
  EXPECT_EQ(p_.Content(bobs)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true");
  MVBackupSchedule fresh;
  EXPECT_EQ(a->Create(ctx_, fresh).error().Message(), "not supported");
}

// The schedule's controller removes its finalizer only after a delete: the
// first delete marks the object, the one after the clean-up removes it.
TEST_F(MVBackupScheduleAdapterTest, DeleteMarksWhileFinalizersRemainThenRemoves) {
  const std::string id = p_.AddResolved(kType, Schedule("daily"));
  auto a = New("c1", kNS, Duration::Hours(1), p_.entities());
  MVBackupSchedule s = rdetest::ListAs<MVBackupSchedule>(*a).at(0);
  s.metadata.finalizers = {"finalizers.mvbackupschedules.pellix.zorvane.com/deletion"};
  ASSERT_TRUE(a->Update(ctx_, s).has_value());
  s = rdetest::ListAs<MVBackupSchedule>(*a).at(0);
  ASSERT_TRUE(a->Delete(ctx_, s).has_value());
  ASSERT_TRUE(p_.Content(id).is_object());
  EXPECT_TRUE(p_.Content(id)["metadata"].contains("deletionTimestamp"));

  s = rdetest::ListAs<MVBackupSchedule>(*a).at(0);
  ASSERT_TRUE(s.metadata.deletion_timestamp.has_value());
  s.metadata.finalizers.clear();
  ASSERT_TRUE(a->Update(ctx_, s).has_value());
  EXPECT_TRUE(p_.Content(id).is_object()) << "an update never deletes";
  ASSERT_TRUE(a->Delete(ctx_, s).has_value());
  EXPECT_TRUE(p_.Content(id).is_null());
}

}  // namespace
}  // namespace mv::rde::adapter::mvbackupschedule
