#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup_location.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvbackuplocation {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVBackupLocation;
using namespace std::chrono_literals;

constexpr const char* kType = "urn:pellix:type:zorvane:mvBackupLocation:0.1.0";

json Location(const std::string& name, const std::string& ns) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVBackupLocation"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"storage",
             {{"s3",
               {{"bucket", "backups"}, {"endpoint", "https://s3.local"}, {"accessKeyID", "AK"},
                {"secretAccessKey", "SK"}}}}}}}};
}

class MVBackupLocationAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.fake().With([](testing::tzl::State& s) {
      s.secure_fields["mvBackupLocation"] = {"/spec/storage/s3/secretAccessKey"};
    });
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(MVBackupLocationAdapterTest, ListsLocationsInFullAndSplitsNamesakesAcrossNamespaces) {
  // The stored content names another owner: the platform's record holds.
  json forged = Location("s3", "a");
  forged["metadata"]["annotations"] = {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:mallory"}};
  const std::string id = p_.AddResolved(kType, forged);
  const std::string dup = p_.AddResolved(kType, Location("s3", "b"));
  auto a = New(p_.entities(), Duration::Hours(1));
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ((*l)->Items.size(), 1u);
  const auto& loc = dynamic_cast<const MVBackupLocation&>(*(*l)->Items[0]);
  EXPECT_EQ(loc.metadata.uid, id);
  EXPECT_EQ(loc.metadata.namespace_, "a");
  EXPECT_EQ(loc.spec.storage.s3.secret_access_key, "SK") << "the informer's list holds full forms only";
  EXPECT_EQ(loc.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id()) << "the platform's owner";
  EXPECT_EQ(loc.metadata.annotations.at("tzl-mv-meta/org-id"), p_.org_id());
  EXPECT_EQ(p_.Content(dup)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true");

  MVBackupLocation write = loc;
  EXPECT_EQ(a->Update(ctx_, write).error().Message(), "not supported");
  EXPECT_EQ(a->Create(ctx_, write).error().Message(), "not supported");
  EXPECT_EQ(a->Delete(ctx_, write).error().Message(), "not supported");

  p_.fake().InjectFault(testing::tzl::Fault::ServerError(500).On("GET", "/cloudapi/1.0.0/entities/types/"));
  auto failed = a->List(ctx_, {});
  ASSERT_FALSE(failed.has_value());
  const KubeStatus* st = AsStatus(failed.error());
  ASSERT_NE(st, nullptr) << failed.error().Message();
  ASSERT_TRUE(st->details.has_value());
  EXPECT_EQ(st->details->kind, "MVBackupLocation");
}

// Every location reaches the cache in full, whatever its annotations; one
// whose fetch failed in the informer's list (which follows the watch) is
// tried again by the watch.
TEST_F(MVBackupLocationAdapterTest, TheWatchReportsEveryLocationInFull) {
  const std::string id = p_.AddResolved(kType, Location("s3", "a"));
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(500).On("POST", "/cloudapi/1.0.0/entities/" + id + "/behaviors/"));
  auto a = New(p_.entities(), Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  auto listed = a->List(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE((*listed)->Items.empty()) << "held back until its full form is read";
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "ADDED");
  const auto& full = dynamic_cast<const MVBackupLocation&>(*ev->object);
  EXPECT_EQ(full.spec.storage.s3.secret_access_key, "SK");
  EXPECT_EQ(full.metadata.uid, id);
  EXPECT_EQ(full.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id()) << "the platform's owner";
  EXPECT_EQ(p_.fake().CountRequests("POST", "/cloudapi/1.0.0/entities/" + id + "/behaviors/"), 2u)
      << "the list's failed fetch, then the watch's";
}

TEST_F(MVBackupLocationAdapterTest, AResultWithoutTheEntityLeavesTheListedObject) {
  p_.AddResolved(kType, Location("s3", "a"));
  p_.fake().With([](testing::tzl::State& s) {
    s.behaviors["urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1"] = [](const auto&) {
      testing::tzl::TaskRecord t;
      t.result_content = R"({"other": 1})";
      return t;
    };
  });
  auto a = New(p_.entities(), Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  auto listed = a->List(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->Items.size(), 1u);
  EXPECT_EQ(dynamic_cast<const MVBackupLocation&>(*(*listed)->Items[0]).spec.storage.s3.secret_access_key, "******");
}

}  // namespace
}  // namespace mv::rde::adapter::mvbackuplocation
