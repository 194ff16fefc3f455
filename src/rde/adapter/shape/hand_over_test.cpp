// The creates that hand their entity to another owner, through their kinds'
// adapters: a restore's instance, a schedule's backup and a deleted
// instance's archive. A hand-over can be cut short after the create (the
// owner change refused or lost); the retry takes up that try and finishes it,
// and only a try made for the same object.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "rde/adapter/mvarchivedcluster/mvarchivedcluster.h"
#include "rde/adapter/mvbackup/mvbackup.h"
#include "rde/adapter/mvinstance/mvinstance.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::shape {
namespace {

namespace v1alpha1 = pellix::v1alpha1;

constexpr const char* kNS = "tzl-mv-workloads";

// One kind whose create hands its entity over.
struct HandingKind {
  std::string name;
  std::function<std::shared_ptr<adapter::Client>(rdetest::Platform&)> make;
  // The object to create for the object `made_for`, to be owned by `owner`.
  std::function<std::unique_ptr<kube::Object>(rdetest::Platform&, const std::string& made_for,
                                               const std::string& owner)>
      object;
};

void PrintTo(const HandingKind& k, std::ostream* os) { *os << k.name; }

std::vector<HandingKind> Kinds() {
  return {
      {"restoredInstance",
       [](rdetest::Platform& p) { return mvinstance::New("c1", "cluster-one", p.entities(), Duration::Hours(1), kNS); },
       [](rdetest::Platform&, const std::string& made_for, const std::string& owner) {
         auto o = std::make_unique<v1alpha1::MVInstance>();
         o->metadata.name = "db1";
         o->metadata.namespace_ = kNS;
         o->metadata.annotations[std::string(v1alpha1::kAnnotationRestoreID)] = made_for;
         o->metadata.annotations[std::string(meta::kAnnotationEntityOwnerID)] = owner;
         o->spec.solution_type = "MySQL";
         return o;
       }},
      {"scheduledBackup",
       [](rdetest::Platform& p) { return mvbackup::New("c1", "cluster-one", kNS, Duration::Hours(1), p.entities()); },
       [](rdetest::Platform&, const std::string& made_for, const std::string& owner) {
         auto o = std::make_unique<v1alpha1::MVBackup>();
         o->metadata.name = "db1-daily-1";
         o->metadata.namespace_ = kNS;
         o->metadata.annotations[std::string(v1alpha1::kAnnotationEngineBackupUID)] = made_for;
         o->metadata.annotations[std::string(meta::kAnnotationEntityOwnerID)] = owner;
         o->spec.solution_type = "MySQL";
         return o;
       }},
      {"archive",
       [](rdetest::Platform& p) {
         return mvarchivedcluster::New(p.entities(), Duration::Hours(1), [] { return std::string("infra-1"); });
       },
       [](rdetest::Platform& p, const std::string& made_for, const std::string& owner) {
         auto o = std::make_unique<v1alpha1::MVArchivedCluster>();
         o->metadata.name = "db1";
         o->metadata.namespace_ = meta::OrgNamespace(p.org_id());
         o->metadata.annotations[std::string(v1alpha1::kAnnotationMVInstanceID)] = made_for;
         o->metadata.annotations[std::string(meta::kAnnotationEntityOwnerID)] = owner;
         o->metadata.annotations["tzl-mv-meta/org-id"] = p.org_id();
         o->spec.solution_type = "BXR MySQL";
         return o;
       }},
  };
}

class HandOverTest : public ::testing::TestWithParam<HandingKind> {
 protected:
  // Every entity's owner, by id.
  std::map<std::string, std::string> Owners() {
    return p_.fake().With([](testing::tzl::State& s) {
      std::map<std::string, std::string> out;
      for (const auto& [id, e] : s.entities) out[id] = e.owner_id;
      return out;
    });
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

// The owner change after the create is refused once: the entity stays the
// operator's. The retry used to meet it in the list and answer
// AlreadyExists, so it stayed the operator's for good (and the schedule's
// backup, the restore's instance never came to their owner). It is taken up
// and handed over; a create made for another object (another restore, engine
// backup, deleted instance of that name) takes nothing up and meets the name
// taken.
TEST_P(HandOverTest, ACutShortHandOverIsFinishedByTheRetryOfTheSameCreateOnly) {
  auto a = GetParam().make(p_);
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(503).On("PUT", "/cloudapi/1.0.0/entities/"));
  auto first = GetParam().object(p_, "uid-1", p_.bob_id());
  ASSERT_FALSE(a->Create(ctx_, *first).has_value()) << "the owner change was refused";
  const auto made = Owners();
  ASSERT_EQ(made.size(), 1u);
  const std::string id = made.begin()->first;
  EXPECT_EQ(made.begin()->second, p_.ann_id()) << "still the operator's";

  auto other = GetParam().object(p_, "uid-2", p_.bob_id());
  auto taken = a->Create(ctx_, *other);
  ASSERT_FALSE(taken.has_value()) << "took the entity made for another object";
  EXPECT_TRUE(IsAlreadyExists(taken.error())) << taken.error().Message();
  EXPECT_EQ(Owners(), made);

  auto retry = GetParam().object(p_, "uid-1", p_.bob_id());
  auto r = a->Create(ctx_, *retry);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(retry->GetMetadata().uid, id);
  EXPECT_EQ(Owners(), (std::map<std::string, std::string>{{id, p_.bob_id()}}));

  // Handed over, it is the owner's: the name is taken for every create.
  auto again = GetParam().object(p_, "uid-1", p_.bob_id());
  auto r2 = a->Create(ctx_, *again);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(IsAlreadyExists(r2.error())) << r2.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandOverTest, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mv::rde::adapter::shape
