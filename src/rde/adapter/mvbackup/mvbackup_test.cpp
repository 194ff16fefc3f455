/*
 * Runs the backup adapter against the fake platform, seeding entities directly and then comparing
 * what the adapter returns with what the platform stores. The cases cover listing with two
 * clusters and duplicate names, creation with its owner hand-over, a refused hand-over and its
 * retry, and stale updates followed by deletion. Each test builds its adapter from the fixture's
 * platform, so seeded entities, adapter writes and direct reads of content all meet in the same
 * state.
 */
#include "rde/adapter/mvbackup/mvbackup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"
#include "runtime/reconcile.h"

namespace mv::rde::adapter::mvbackup {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVBackup;
using namespace std::chrono_literals;

constexpr const char* kType = "urn:pellix:type:zorvane:mvBackup:0.1.0";
constexpr const char* kNS = "tzl-mv-workloads";

// The namespace is deliberately not the workloads one, so a listed backup in kNS shows that the
// adapter set it. The cluster defaults to the id the fixture's adapter uses; passing "c2" makes a
// foreign backup.
json Backup(const std::string& name, const std::string& cluster = "c1") {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVBackup"},
          {"metadata", {{"name", name}, {"namespace", "elsewhere"}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
          {"spec", {{"solutionType", "MySQL"}, {"instanceName", "db1"}}}};
}

class MVBackupAdapterTest : public ::testing::Test {
 protected:
  // With an interval of an hour the timer cannot produce an event while a test runs, so events
  // seen after a write come from the first listing or a nudge.
  std::shared_ptr<Client> Adapter() { return New("c1", "cluster-one", kNS, Duration::Hours(1), p_.entities()); }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

// Another cluster's backup of the same name is neither this cluster's
// duplicate nor a backup it may restore from.
TEST_F(MVBackupAdapterTest, ListsThisClustersBackupsInTheWorkloadsNamespace) {
  // The foreign b1 is added first on purpose: if clusters were not told apart, it would hold the
  // name and ours would be the one marked.
  const std::string theirs = p_.AddResolved(kType, Backup("b1", "c2"));
  const std::string ours = p_.AddResolved(kType, Backup("b1"));
  const std::string first = p_.AddResolved(kType, Backup("b2"));
  const std::string second = p_.AddResolved(kType, Backup("b2"));
  auto a = Adapter();
  auto items = rdetest::ListAs<MVBackup>(*a);
  // Four entities give two items: the c2 backup is left out and the second b2 loses its name to
  // the first.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].metadata.uid, ours);
  EXPECT_EQ(items[0].metadata.namespace_, kNS);
  EXPECT_EQ(items[1].metadata.uid, first) << "of two without creation times the first listed stays";
  EXPECT_FALSE(p_.Content(theirs)["metadata"]["annotations"].contains("tzl-mv-meta/conflict"));
  EXPECT_EQ(p_.Content(second)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true");
  EXPECT_FALSE(p_.Content(ours)["metadata"]["annotations"].contains("tzl-mv-meta/conflict"));
}

TEST_F(MVBackupAdapterTest, CreateStoresTheObjectAsGivenForItsOwnerAndNudges) {
  // One name is held in this cluster and one in another, so the first create below must fail and
  // the second must pass.
  p_.AddResolved(kType, Backup("b1"));
  p_.AddResolved(kType, Backup("taken-elsewhere", "c2"));
  auto a = Adapter();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());

  // Carries no cluster annotation, as Create stamps the cluster itself.
  MVBackup taken;
  taken.metadata.name = "b1";
  taken.metadata.namespace_ = kNS;
  auto r = a->Create(ctx_, taken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().Message();

  MVBackup b;
  b.metadata.name = "taken-elsewhere";
  b.metadata.namespace_ = kNS;
  b.metadata.annotations["tzl-mv-meta/entity-owner-id"] = p_.bob_id();
  b.spec.solution_type = "MySQL";
  ASSERT_TRUE(a->Create(ctx_, b).has_value()) << "the name is another cluster's";
  const std::string id = b.metadata.uid;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(b.metadata.namespace_, kNS);
  // The caller's object receives the hash of the content as stored, which lets a later
  // hash-checked update start from it without listing again.
  EXPECT_EQ(b.metadata.annotations.at("tzl-mv-meta/object-hash"), ComputeObjectHash(p_.Content(id)));
  const json stored = p_.Content(id);
  EXPECT_EQ(stored["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], "c1");
  EXPECT_EQ(stored["metadata"]["annotations"]["tzl-mv-meta/cluster-name"], "cluster-one");
  EXPECT_EQ(stored["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"], p_.bob_id()) << "stored as given";
  EXPECT_TRUE(stored["metadata"].value("creationTimestamp", json()).is_null()) << "no metadata of its own";
  // The owner in the entity's record is checked apart from the annotation, because storing the
  // annotation alone would not hand the entity over.
  EXPECT_EQ(p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(id).owner_id; }), p_.bob_id());

  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << "the watcher lists at once";
  EXPECT_EQ(ev->type, "ADDED");
  EXPECT_EQ(dynamic_cast<const MVBackup&>(*ev->object).metadata.uid, id);
}

// The platform refuses the owner change after the create of a backup for
// bob: the entity stays the session's, and the refusal is a wait, not a
// fault (the caller's cache may not show the try yet). The retry takes the
// try up and hands it over; no second entity is made.
TEST_F(MVBackupAdapterTest, ARefusedHandOverIsAWaitAndTheRetryFinishesIt) {
  // A count of one refuses the first owner change and lets the next one through, which is what the
  // retry needs.
  p_.fake().With([](testing::tzl::State& s) { s.refused_owner_changes["mvBackup"] = 1; });
  auto a = Adapter();
  // Builds a new object for each try, so the retry knows nothing of the first one's uid or
  // annotations and has to find the existing entity through the platform.
  auto make = [&] {
    MVBackup b;
    b.metadata.name = "b1";
    b.metadata.namespace_ = kNS;
    b.metadata.annotations["tzl-mv-meta/entity-owner-id"] = p_.bob_id();
    b.spec.solution_type = "MySQL";
    return b;
  };
  // Returns one owner per backup entity, so comparing with a one-element vector checks both the
  // owner and that no second entity exists.
  auto owners = [&] {
    return p_.fake().With([](testing::tzl::State& s) {
      std::vector<std::string> out;
      for (const auto& id : s.entity_order) {
        if (s.entities.at(id).entity_type == kType) out.push_back(s.entities.at(id).owner_id);
      }
      return out;
    });
  };
  MVBackup first = make();
  auto r = a->Create(ctx_, first);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(runtime::IsWaitError(r.error())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("cannot be changed"), std::string::npos) << r.error().Message();
  // Creation itself went through under the session's user, ann; just the change to bob was
  // refused.
  EXPECT_EQ(owners(), std::vector<std::string>{p_.ann_id()});

  MVBackup again = make();
  ASSERT_TRUE(a->Create(ctx_, again).has_value());
  EXPECT_EQ(owners(), std::vector<std::string>{p_.bob_id()});
}

TEST_F(MVBackupAdapterTest, UpdateRefusesAStaleObjectAndDeleteIgnoresFinalizers) {
  const std::string id = p_.AddResolved(kType, Backup("b1"));
  auto a = Adapter();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  // Taken from a listing so that it carries the uid and hash the update is checked against.
  MVBackup b = rdetest::ListAs<MVBackup>(*a).at(0);
  b.status.phase = "Running";
  ASSERT_TRUE(a->Update(ctx_, b).has_value());
  const json stored = p_.Content(id);
  EXPECT_EQ(stored["status"]["phase"], "Running");
  EXPECT_EQ(stored["metadata"]["annotations"]["tzl-mv-meta/org-id"], p_.org_id()) << "read-side annotations kept";
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "MODIFIED");

  // The first update changed the stored content and b was not listed again, so this second write
  // counts as stale. It must end in a conflict and leave "Running" in place.
  b.status.phase = "Stale";
  auto r = a->Update(ctx_, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
  EXPECT_EQ(p_.Content(id)["status"]["phase"], "Running");

  // Listed anew to get past the staleness shown above. The finalizer is on the object handed to
  // Delete, and the entity must go at once instead of being marked for deletion.
  MVBackup latest = rdetest::ListAs<MVBackup>(*a).at(0);
  latest.metadata.finalizers = {std::string(pellix::v1alpha1::kMVBackupFinalizer)};
  ASSERT_TRUE(a->Delete(ctx_, latest).has_value());
  EXPECT_TRUE(p_.Content(id).is_null());
}

}  // namespace
}  // namespace mv::rde::adapter::mvbackup
