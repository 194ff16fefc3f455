// The kinds whose platform lists mask secure fields, through their adapters:
// what the informer is handed (Base::List) and what the watch reports next,
// with the full-form fetch working, refused, and refused after a start.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup_location.h"
#include "apis/pellix/v1alpha1/metrics_target.h"
#include "apis/pellix/v1alpha1/org_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"
#include "rde/adapter/mvmetricstarget/mvmetricstarget.h"
#include "rde/adapter/mvorgconfig/mvorgconfig.h"
#include "rde/adapter/mvprovisioning/mvprovisioning.h"
#include "com/clock.h"
#include "com/log/log.h"
#include "logcapture/log_capture.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"
#include "runtime/reconcile.h"
#include "runtime/test_support.h"

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace v1alpha1 = pellix::v1alpha1;

constexpr Duration kPoll = Duration::Milliseconds(50);

// One kind with a full form.
struct SecureKind {
  std::string name;            // the type's name part, "mvOrgConfig"
  std::string type;            // the full entity type
  std::string secure_path;     // what the platform's lists mask
  std::string secret_at;       // the secret itself
  json content;                // one object, its secret "s3cret" at secure_path
  // Its adapter, the watch polling every `interval`.
  std::function<std::shared_ptr<adapter::Client>(rdetest::Platform&, Duration interval)> make;
  std::function<std::string(const kube::Object&)> secret;  // "" when absent
  // Its controllers delete without the secrets: a deletion whose full form
  // was never read is handed over in its listed form.
  bool listed_deletions = false;
  // The operator writes it in its full form.
  bool writable = true;
  // How often its full form's task is read.
  Duration reads_every = kFullFormInterval;
};

void PrintTo(const SecureKind& k, std::ostream* os) { *os << k.name; }

json Content(const std::string& kind, json metadata, json spec) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"}, {"kind", kind}, {"metadata", metadata}, {"spec", spec}};
}

std::vector<SecureKind> Kinds() {
  const json secure = {{"tzl-mv-meta/secure", "true"}};
  return {
      {"mvOrgConfig", "urn:pellix:type:zorvane:mvOrgConfig:0.1.3", "/spec/privateSecureData",
       "/spec/privateSecureData/key",
       Content("MVOrgConfig", {{"name", "mongo"}, {"namespace", "ns-a"}, {"annotations", secure}},
               {{"solutionType", "MongoDB"}, {"privateSecureData", {{"key", "s3cret"}}}}),
       [](rdetest::Platform& p, Duration interval) { return mvorgconfig::New(p.entities(), interval, {}, "tzl-mv-system"); },
       [](const kube::Object& o) {
         const auto& d = dynamic_cast<const v1alpha1::MVOrgConfig&>(o).spec.private_secure_data;
         return d.contains("key") ? d.at("key") : std::string();
       },
       // The tenant role only reads configurations (their full form holds
       // the stored metadata, without the entity's id).
       false, false},
      {"mvProvisioning", "urn:pellix:type:zorvane:mvProvisioning:0.1.2", "/spec/privateSecureValues",
       "/spec/privateSecureValues/key",
       Content("MVProvisioning",
               {{"name", "mysql"}, {"annotations", {{"tzl-mv-meta/secure", "true"}, {"tzl-mv-meta/cluster-id", "c1"}}}},
               {{"solutionType", "MySQL"}, {"privateSecureValues", {{"key", "s3cret"}}}}),
       [](rdetest::Platform& p, Duration interval) {
         return mvprovisioning::New("c1", "", p.entities(), interval, "tzl-mv-system");
       },
       [](const kube::Object& o) {
         const auto& v = dynamic_cast<const v1alpha1::MVProvisioning&>(o).spec.private_secure_values;
         return v.contains("key") ? v.at("key") : std::string();
       },
       true, true, admission::invokeBehaviorInterval},
      // Every location has its full form, marked secure or not.
      {"mvBackupLocation", "urn:pellix:type:zorvane:mvBackupLocation:0.1.0", "/spec/storage/s3/secretAccessKey",
       "/spec/storage/s3/secretAccessKey",
       Content("MVBackupLocation", {{"name", "s3"}, {"namespace", "ns-a"}},
               {{"storage", {{"s3", {{"bucket", "b"}, {"accessKeyID", "AK"}, {"secretAccessKey", "s3cret"}}}}}}),
       [](rdetest::Platform& p, Duration interval) { return mvbackuplocation::New(p.entities(), interval); },
       [](const kube::Object& o) {
         return dynamic_cast<const v1alpha1::MVBackupLocation&>(o).spec.storage.s3.secret_access_key;
       },
       false, false},
      {"mvMetricsTarget", "urn:pellix:type:zorvane:mvMetricsTarget:0.1.0", "/spec/credentials/password",
       "/spec/credentials/password",
       Content("MVMetricsTarget",
               {{"name", "metrics"}, {"annotations", {{"tzl-mv-meta/secure", "true"}, {"tzl-mv-meta/infra-id", "i1"}}}},
               {{"endpoint", "https://m.local"}, {"credentials", {{"username", "u"}, {"password", "s3cret"}}}}),
       [](rdetest::Platform& p, Duration interval) {
         return mvmetricstarget::New([] { return std::string("i1"); }, interval, p.entities());
       },
       [](const kube::Object& o) {
         const auto& c = dynamic_cast<const v1alpha1::MVMetricsTarget&>(o).spec.credentials;
         return c ? c->password : std::string();
       },
       true, true, admission::invokeBehaviorInterval},
  };
}

class FullFormTest : public ::testing::TestWithParam<SecureKind> {
 protected:
  void SetUp() override {
    p_.fake().With([&](testing::tzl::State& s) { s.secure_fields[GetParam().name] = {GetParam().secure_path}; });
  }
  std::string Add(json content) { return p_.AddResolved(GetParam().type, std::move(content)); }
  std::shared_ptr<adapter::Client> Make(Duration interval = kPoll) { return GetParam().make(p_, interval); }
  // Full-form fetches answered with a refusal, or again as the platform does.
  void RefuseFetches(bool refuse) {
    p_.fake().With([&](testing::tzl::State& s) {
      if (refuse) {
        behavior_ = s.behaviors.at(testing::tzl::kFullEntityBehavior);
        s.behaviors.erase(testing::tzl::kFullEntityBehavior);
      } else {
        s.behaviors[testing::tzl::kFullEntityBehavior] = behavior_;
      }
    });
  }
  size_t Fetches() { return p_.fake().CountRequests("POST", "/cloudapi/1.0.0/entities/urn"); }
  // Lets the watch poll a few times.
  void AwaitPolls(int n) {
    const size_t lists = p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/types/");
    ASSERT_TRUE(runtime::Eventually(
        [&] { return p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/types/") >= lists + n; }, 10s));
  }
  // The secrets the informer is handed by its list, one per object.
  std::vector<std::string> InformerList(adapter::Client& a) {
    std::vector<std::string> out;
    auto l = a.List(ctx_, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    if (l) {
      for (const auto& o : (*l)->Items) out.push_back(GetParam().secret(*o));
    }
    return out;
  }

  std::string Secret(const informer::cache::WatchEvent& ev) {
    return GetParam().secret(dynamic_cast<const kube::Object&>(*ev.object));
  }

  // On a fake clock, the log captured at debug level: the object added
  // (id_), its adapter (a_) watching (w_) with a poll every 30 s, and the
  // informer's first list taken.
  void WatchOnFakeClock() {
    capture_ = std::make_shared<logcapture::LogCapture>(log::kDebugLevel);
    log::SetLogger(log::Logger(capture_));
    id_ = Add(GetParam().content);
    clock_ = std::make_shared<com::FakeClock>();
    ctx_ = WithClockForTest(Context::Background(), clock_);
    a_ = Make(kFullFormInterval);
    auto w = a_->Watch(ctx_, {});
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    w_ = std::move(*w);
    ASSERT_EQ(InformerList(*a_), std::vector<std::string>{"s3cret"});
  }
  // The watch's next poll. Between polls its tick is the one call the clock
  // holds: none is armed while a poll runs. Each advance ends on the tick,
  // so the poll runs at that time (a shorter tick would fire inside the
  // advance, and its poll could see any time the clock passes through).
  void NextPoll() {
    ASSERT_TRUE(clock_->WaitForPendingForTest(1));
    clock_->AdvanceForTest(std::chrono::nanoseconds(kFullFormInterval.ns));
  }
  void TearDown() override {
    if (capture_) log::SetLogger(log::Logger());
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
  testing::tzl::BehaviorFunc behavior_;
  std::shared_ptr<logcapture::LogCapture> capture_;
  std::shared_ptr<com::FakeClock> clock_;
  std::string id_;
  std::shared_ptr<adapter::Client> a_;
  std::unique_ptr<informer::cache::WatchInterface> w_;
};

// The first list after a start is what the controllers see first: full
// forms only. It is also what the watch compares with, so the next polls
// neither fetch again nor report the object once more.
TEST_P(FullFormTest, TheInformersFirstListHoldsFullFormsAndThePollsCompareWithIt) {
  Add(GetParam().content);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(InformerList(*a), std::vector<std::string>{"s3cret"});
  const size_t fetched = Fetches();
  AwaitPolls(3);
  EXPECT_FALSE((*w)->ResultChan().TryRecv().has_value()) << "the watch reported what the informer holds";
  EXPECT_EQ(Fetches(), fetched) << "an unchanged object is fetched again";
}

// An object whose full form cannot be read is left out, never handed over
// masked; the watch reports it once a fetch works. The refusal is one error
// line without a stack trace, however many polls meet it (there used to be
// two error lines with stack traces on every poll), and one line when a
// fetch works again.
TEST_P(FullFormTest, AnObjectWhoseFetchFailsIsHeldBackUntilItWorks) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  Add(GetParam().content);
  RefuseFetches(true);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_TRUE(InformerList(*a).empty());
  AwaitPolls(3);
  EXPECT_FALSE((*w)->ResultChan().TryRecv().has_value()) << "reported while its full form is refused";
  RefuseFetches(false);
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->type, "ADDED");
  EXPECT_EQ(Secret(*ev), "s3cret");

  std::vector<std::string> errors;
  for (const auto& l : capture->Lines()) {
    if (l.level >= log::kErrorLevel) errors.push_back(l.message + (l.stack_trace ? " (with stack)" : ""));
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Failed to invoke behavior"});
  EXPECT_EQ(capture->Count("Holding the object back until its full form is read"), 1);
  EXPECT_EQ(capture->Count("Read the full form again"), 1);
  log::SetLogger(log::Logger());
}

// A deletion the tenant sets while the full form cannot be read reaches the
// informer all the same, in the last full form of the same entity with the
// deletion added (its secret neither masked nor lost): the watch reports it
// and a relist shows it. It used to wait for a fetch that worked: no event,
// and a relist without the deletion timestamp.
TEST_P(FullFormTest, ADeletionReachesTheInformerInTheLastFullFormWhileFetchesFail) {
  const std::string id = Add(GetParam().content);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_EQ(InformerList(*a), std::vector<std::string>{"s3cret"});
  RefuseFetches(true);
  p_.Edit(id, [](json& c) {
    c["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
    c["metadata"]["finalizers"] = {"f"};
  });
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << "the deletion never reached the watch";
  EXPECT_EQ(ev->type, "MODIFIED");
  const auto& got = dynamic_cast<const kube::Object&>(*ev->object);
  EXPECT_TRUE(got.GetMetadata().deletion_timestamp.has_value());
  EXPECT_EQ(got.GetMetadata().finalizers, std::vector<std::string>{"f"});
  EXPECT_EQ(Secret(*ev), "s3cret");
  EXPECT_FALSE(got.GetMetadata().annotations.contains("tzl-mv-meta-internal/listed-form"));

  w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  auto relisted = a->List(ctx_, {});
  ASSERT_TRUE(relisted.has_value()) << relisted.error().Message();
  ASSERT_EQ((*relisted)->Items.size(), 1u);
  EXPECT_TRUE((*relisted)->Items[0]->GetMetadata().deletion_timestamp.has_value()) << "a relist without the deletion";
  EXPECT_EQ(GetParam().secret(*(*relisted)->Items[0]), "s3cret");
}

// After a restart nothing was read in full. A kind whose controllers delete
// without the secrets is handed the deletion in its listed form, marked, and
// of that object no write is stored but its entity's deletion (its masks
// would replace the stored secrets); any other kind holds it back, as
// before. The entity used to be left out of every list, so its deletion
// never began.
TEST_P(FullFormTest, AfterARestartADeletionWithoutAFullFormIsHandedOverMarked) {
  json content = GetParam().content;
  content["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
  content["metadata"]["finalizers"] = {"f"};
  const std::string id = Add(content);
  RefuseFetches(true);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  if (!GetParam().listed_deletions) {
    EXPECT_TRUE((*l)->Items.empty()) << "handed over masked";
    return;
  }
  ASSERT_EQ((*l)->Items.size(), 1u) << "the deletion never reached the informer";
  std::unique_ptr<kube::Object> obj = (*l)->Items[0]->Clone();
  EXPECT_EQ(obj->GetMetadata().annotations["tzl-mv-meta-internal/listed-form"], "true");
  EXPECT_NE(GetParam().secret(*obj), "s3cret");

  const json stored = p_.Content(id);
  auto refused = a->Update(ctx_, *obj);
  ASSERT_FALSE(refused.has_value()) << "a write of the masks was stored";
  EXPECT_TRUE(runtime::IsWaitError(refused.error())) << refused.error().Message();
  EXPECT_EQ(p_.Content(id), stored);

  obj->GetMetadata().finalizers.clear();
  auto deleted = a->Update(ctx_, *obj);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_TRUE(p_.Content(id).is_null()) << "the entity stays";
}

// A relist (a new watch, the informer's list again) while fetches are
// refused keeps the last full form of the same entity; a namesake that
// replaced it gets none of its secrets and waits for its own.
TEST_P(FullFormTest, ARelistWhileFetchesFailKeepsTheLastFullFormOfTheSameEntityOnly) {
  const std::string id = Add(GetParam().content);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(InformerList(*a), std::vector<std::string>{"s3cret"});

  RefuseFetches(true);
  w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(InformerList(*a), std::vector<std::string>{"s3cret"}) << "neither masked nor deleted";

  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.erase(id);
    std::erase(s.entity_order, id);
  });
  json namesake = GetParam().content;
  namesake[json::json_pointer(GetParam().secret_at)] = "other";
  Add(namesake);
  w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(InformerList(*a).empty()) << "the namesake was handed the other entity's secrets";
  RefuseFetches(false);
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->type, "ADDED");
  EXPECT_EQ(Secret(*ev), "other");
}

// A deletion the tenant sets together with a new secret while full forms
// cannot be read reaches the informer in the last full form read, which
// holds the old secret: of that object no write is stored but its entity's
// deletion, once no finalizer is left. A controller dropping its finalizer
// beside the tenant's own used to store the old secret over the new one: the
// deletion form carried the hash of the content now, so the write passed
// the hash check.
TEST_P(FullFormTest, ADeletionInTheLastFullFormWritesNothingButTheDeletion) {
  if (!GetParam().writable) GTEST_SKIP() << "the operator never writes it";
  const std::string id = Add(GetParam().content);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_EQ(InformerList(*a), std::vector<std::string>{"s3cret"});
  RefuseFetches(true);
  const json::json_pointer secret(GetParam().secret_at);
  p_.Edit(id, [&](json& c) {
    c[secret] = "n3w-secret";
    c["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
    c["metadata"]["finalizers"] = {"ours", "theirs"};
  });
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << "the deletion never reached the watch";
  std::unique_ptr<kube::Object> obj = dynamic_cast<const kube::Object&>(*ev->object).Clone();
  ASSERT_TRUE(obj->GetMetadata().deletion_timestamp.has_value());
  ASSERT_EQ(GetParam().secret(*obj), "s3cret") << "not the last full form";

  obj->GetMetadata().finalizers = {"theirs"};
  auto refused = a->Update(ctx_, *obj);
  ASSERT_FALSE(refused.has_value()) << "the older body was written";
  EXPECT_TRUE(runtime::IsWaitError(refused.error())) << refused.error().Message();
  EXPECT_EQ(p_.Content(id)[secret], "n3w-secret");
  EXPECT_EQ(p_.Content(id)["metadata"]["finalizers"], json({"ours", "theirs"}));

  obj->GetMetadata().finalizers.clear();
  auto deleted = a->Update(ctx_, *obj);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_TRUE(p_.Content(id).is_null()) << "the entity stays";
}

// Once the deletion form is handed over, the tenant adds a finalizer of its
// own: the controller's drop of its finalizer deletes nothing, and the
// deletion is decided again on what the next poll hands over. The entity
// used to be deleted all the same, the tenant's finalizer with it.
TEST_P(FullFormTest, ATenantsFinalizerAfterTheDeletionFormKeepsTheEntity) {
  if (!GetParam().writable) GTEST_SKIP() << "the operator never writes it";
  const std::string id = Add(GetParam().content);
  auto a = Make();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_EQ(InformerList(*a), std::vector<std::string>{"s3cret"});
  RefuseFetches(true);
  p_.Edit(id, [&](json& c) {
    c["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
    c["metadata"]["finalizers"] = {"ours"};
  });
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << "the deletion never reached the watch";
  std::unique_ptr<kube::Object> obj = dynamic_cast<const kube::Object&>(*ev->object).Clone();
  ASSERT_EQ(obj->GetMetadata().finalizers, std::vector<std::string>{"ours"});
  p_.Edit(id, [&](json& c) { c["metadata"]["finalizers"] = {"ours", "tenants-hold"}; });

  obj->GetMetadata().finalizers.clear();
  auto refused = a->Update(ctx_, *obj);
  ASSERT_FALSE(refused.has_value()) << "deleted over the tenant's later edit";
  EXPECT_TRUE(IsConflict(refused.error())) << refused.error().Message();
  ASSERT_TRUE(p_.Content(id).is_object()) << "the entity is gone";

  ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << "the later edit never reached the watch";
  obj = dynamic_cast<const kube::Object&>(*ev->object).Clone();
  ASSERT_EQ(obj->GetMetadata().finalizers, (std::vector<std::string>{"ours", "tenants-hold"}));
  obj->GetMetadata().finalizers = {"tenants-hold"};
  auto kept = a->Update(ctx_, *obj);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(runtime::IsWaitError(kept.error())) << kept.error().Message();
  ASSERT_TRUE(p_.Content(id).is_object()) << "the entity is gone";
  EXPECT_EQ(p_.Content(id)[json::json_pointer(GetParam().secret_at)], "s3cret");
}

// A full form whose platform task is done only at its third read, one read
// interval after another (30 s for the stored full forms, 3 s for the
// others), is fetched: the task started by the poll that saw the change is
// carried across the polls until it ends, and the object is handed over at
// the poll that reads its end. Each poll cut the fetch short and started a
// new task, so it was never fetched. A poll ends with its pending fetch
// noted at debug level, its deadline gone.
TEST_P(FullFormTest, AFullFormDoneAtItsThirdReadIsHandedOverWhenItEnds) {
  ASSERT_NO_FATAL_FAILURE(WatchOnFakeClock());
  p_.fake().With([&](testing::tzl::State& s) { s.full_entity_reads[GetParam().name] = 3; });
  const json::json_pointer secret(GetParam().secret_at);
  p_.Edit(id_, [&](json& c) {
    c[secret] = "n3w-secret";
    c["metadata"]["labels"]["edited"] = "yes";
  });
  const size_t fetches = Fetches();
  for (int n = 1; n <= 2; ++n) {
    ASSERT_NO_FATAL_FAILURE(NextPoll());
    ASSERT_TRUE(capture_->Await("Decrypt object when update", n)) << "poll " << n << " never ended";
  }
  ASSERT_NO_FATAL_FAILURE(NextPoll());
  auto ev = rdetest::NextEvent(*w_);
  ASSERT_TRUE(ev.has_value()) << "the slow full form never came";
  EXPECT_EQ(ev->type, "MODIFIED");
  EXPECT_EQ(Secret(*ev), "n3w-secret");
  EXPECT_EQ(Fetches(), fetches + 1) << "the task was started anew";
  EXPECT_EQ(capture_->Count("Decrypt object when update"), 2);
}

// A secret edited alone changes no listed form, so no poll fetches it: it
// arrives at the next resync (the informer's list after a new watch), whose
// full form is read afresh. A task a poll started before the edit, for a
// listed change, holds the content as of its start: the resync drops it and
// it is never handed over, by the resync nor by a later poll. It used to be
// carried into the resync, which handed over its older content, and no
// later poll fetched again.
TEST_P(FullFormTest, AResyncHandsOverTheLastSecretEditNotATaskStartedBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(WatchOnFakeClock());
  // A listed change whose full form's task ends only at its third read: the
  // poll starts it and carries it.
  p_.fake().With([&](testing::tzl::State& s) { s.full_entity_reads_of[id_] = 3; });
  p_.Edit(id_, [](json& c) { c["metadata"]["labels"]["edited"] = "yes"; });
  const size_t fetches = Fetches();
  ASSERT_NO_FATAL_FAILURE(NextPoll());
  ASSERT_TRUE(capture_->Await("Decrypt object when update", 1)) << "the poll never ended";
  EXPECT_EQ(Fetches(), fetches + 1);

  // Then the secret alone, with tasks quick again, and the resync.
  p_.fake().With([&](testing::tzl::State& s) { s.full_entity_reads_of.erase(id_); });
  const json::json_pointer secret(GetParam().secret_at);
  p_.Edit(id_, [&](json& c) { c[secret] = "n3w-secret"; });
  auto w = a_->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  std::atomic<bool> done = false;
  std::vector<std::string> resynced;
  std::thread lister([&] {
    resynced = InformerList(*a_);
    done = true;
  });
  // A list that waits for the carried task is let go past its deadline.
  if (!runtime::Eventually([&] { return done.load(); }, 5s)) clock_->AdvanceForTest(90s);
  lister.join();
  EXPECT_EQ(resynced, std::vector<std::string>{"n3w-secret"});
  EXPECT_EQ(Fetches(), fetches + 2) << "the resync started no task of its own";

  // The next poll sees nothing new to fetch, and the dropped task is never read.
  const size_t polls = p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/types/");
  ASSERT_NO_FATAL_FAILURE(NextPoll());
  ASSERT_TRUE(runtime::Eventually(
      [&] { return p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/types/") > polls; }, 10s));
  std::this_thread::sleep_for(200ms);
  if (auto ev = (*w)->ResultChan().TryRecv()) {
    EXPECT_EQ(GetParam().secret(dynamic_cast<const kube::Object&>(*ev->object)), "n3w-secret") << "an older form came";
  }
}

// A secret edited alone, and the resync's own task for it still running
// when its list ends (the list reads it at once and when due, and ends once
// its next read would pass its deadline; the task is done at the read after
// those): the list hands over the last full form it has, and the polls read
// the task on, the first one after it is due handing over the new secret,
// with no task started anew. The polls used to compare the unchanged listed form,
// never read the task, and the new secret waited for another resync.
TEST_P(FullFormTest, AResyncsTaskThatOutlastsItsListIsHandedOverByALaterPoll) {
  ASSERT_NO_FATAL_FAILURE(WatchOnFakeClock());
  // The list's reads, one each `every` from its start until its deadline.
  const Duration every = GetParam().reads_every;
  const int64_t list_reads = (watcher::DecryptLimits{}.deadline.ns + every.ns - 1) / every.ns;
  p_.fake().With([&](testing::tzl::State& s) { s.full_entity_reads_of[id_] = static_cast<int>(list_reads) + 1; });
  p_.Edit(id_, [&](json& c) { c[json::json_pointer(GetParam().secret_at)] = "n3w-secret"; });
  const size_t fetches = Fetches();
  w_.reset();
  auto w = a_->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  std::vector<std::string> resynced;
  std::thread lister([&] { resynced = InformerList(*a_); });
  // Before each read the clock holds the list's deadline, its wait for the
  // read and the new watch's tick.
  for (int64_t n = 1; n < list_reads; ++n) {
    ASSERT_TRUE(clock_->WaitForPendingForTest(3));
    clock_->AdvanceForTest(std::chrono::nanoseconds(every.ns));
  }
  lister.join();
  EXPECT_EQ(resynced, std::vector<std::string>{"s3cret"}) << "not the last full form";
  EXPECT_EQ(Fetches(), fetches + 1);

  // The poll the list asked for finds the task not due yet.
  EXPECT_TRUE(capture_->Await("Decrypt object when update", 1)) << "no poll read the resync's task";
  ASSERT_NO_FATAL_FAILURE(NextPoll());
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << "the new secret never came: " << ev.error().Message();
  EXPECT_EQ(ev->type, "MODIFIED");
  EXPECT_EQ(Secret(*ev), "n3w-secret");
  EXPECT_EQ(Fetches(), fetches + 1) << "the task was started anew";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullFormTest, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

// The entity-store platform of the slow tests: backup locations whose
// full-form tasks run until their read number `reads` of the name's prefix.
// On one fake clock, with the log captured.
struct SlowPlatform {
  explicit SlowPlatform(std::map<std::string, std::vector<std::string>> statuses) {
    log::SetLogger(log::Logger(capture));
    p.fake().With([&](testing::tzl::State& s) {
      s.secure_fields["mvBackupLocation"] = {"/spec/storage/s3/secretAccessKey"};
      testing::tzl::BehaviorFunc fast = s.behaviors.at(testing::tzl::kFullEntityBehavior);
      s.behaviors[testing::tzl::kFullEntityBehavior] = [fast, statuses](const testing::tzl::EntityRecord& e) {
        testing::tzl::TaskRecord t = fast(e);
        for (const auto& [prefix, st] : statuses) {
          if (e.name.starts_with(prefix)) t.statuses = st;
        }
        return t;
      };
    });
  }
  std::string Add(const std::string& name, const std::string& key = "AK") {
    return p.AddResolved("urn:pellix:type:zorvane:mvBackupLocation:0.1.0",
                         Content("MVBackupLocation", {{"name", name}, {"namespace", "ns-a"}},
                                 {{"storage", {{"s3", {{"bucket", "b"}, {"accessKeyID", key}, {"secretAccessKey", "s3cret"}}}}}}));
  }
  size_t Invocations() { return p.fake().CountRequests("POST", "/cloudapi/1.0.0/entities/urn"); }
  size_t TaskReads() { return p.fake().CountRequests("GET", "/api/task/"); }
  ~SlowPlatform() { log::SetLogger(log::Logger()); }
  std::shared_ptr<logcapture::LogCapture> capture = std::make_shared<logcapture::LogCapture>(log::kDebugLevel);
  std::shared_ptr<com::FakeClock> clock = std::make_shared<com::FakeClock>();
  const Context ctx = WithClockForTest(Context::Background(), clock);
  const com::Clock::TimePoint start = clock->Now();
  rdetest::Platform p;
};

// After a restart: thirty locations (another tenant's, say) whose full-form
// tasks end only at their third read, 30 s after another, and one whose
// task is quick. The informer's first list starts every fetch before any
// waits, hands over the quick one, reads the slow ones again when due (+30 s)
// and ends then, since their next read would pass its deadline (45 s); each
// held back is logged once. The quick one's key changes: the next poll
// reports it at once, with no request for the thirty, whose tasks are not
// due. At +60 s their tasks end and the watch reports them, each task
// started once. Their fetches used to hold every worker of each list and
// poll until its deadline, every poll starting them anew: the quick one's
// change waited minutes, and the slow ones were never fetched. On one fake
// clock, the watch polling every 15 s, so that each advance ends on its tick
// and the poll runs then; a poll ends with the slow ones' fetches noted at
// debug level, and the watch's next tick is then the one call the clock
// holds.
TEST(FullFormSlow, SlowFullFormsAreFetchedAcrossPollsAndHoldNoOtherChange) {
  SlowPlatform slow({{"slow-", std::vector<std::string>{"running", "running", "success"}}});
  for (int i = 0; i < 30; ++i) slow.Add("slow-" + std::to_string(i));
  const std::string own = slow.Add("own");
  constexpr auto kTick = 15s;
  auto a = mvbackuplocation::New(slow.p.entities(), Duration::Seconds(kTick.count()));
  auto w = a->Watch(slow.ctx, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The slow ones' fetches noted by the polls so far, 30 a poll.
  auto polled = [&](int polls) { return slow.capture->Await("Decrypt object when add", 30 * polls); };
  Result<std::unique_ptr<informer::cache::List>> listed = Err("not listed");
  std::thread lister([&] { listed = a->List(slow.ctx, {}); });
  // Every fetch started and read once, none waited for.
  ASSERT_TRUE(runtime::Eventually([&] { return slow.TaskReads() >= 31; }, 10s)) << slow.TaskReads() << " reads";
  EXPECT_EQ(slow.Invocations(), 31u);
  // All eight of the list's workers wait for the slow ones' next read (and
  // the watch's tick and the list's deadline are due).
  ASSERT_TRUE(slow.clock->WaitForPendingForTest(2 + 8));
  slow.clock->AdvanceForTest(30s);
  lister.join();
  EXPECT_EQ(slow.clock->Now(), slow.start + 30s);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ((*listed)->Items.size(), 1u);
  EXPECT_EQ((*listed)->Items[0]->GetName(), "own");
  EXPECT_EQ(slow.TaskReads(), 61u) << "the slow ones read once more when due";
  EXPECT_EQ(slow.capture->Count("Holding the object back until its full form is read"), 30);
  EXPECT_EQ(slow.capture->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0)
      << "a fetch under way is a wait, not a failure";
  // The poll the list asked for, at +30 s.
  ASSERT_TRUE(polled(1));

  // The quick one's key changes; the next poll (+45 s) reports it.
  slow.p.Edit(own, [](json& c) {
    c["spec"]["storage"]["s3"]["accessKeyID"] = "AK2";
    c["spec"]["storage"]["s3"]["secretAccessKey"] = "n3w-secret";
  });
  ASSERT_TRUE(slow.clock->WaitForPendingForTest(1));
  slow.clock->AdvanceForTest(kTick);
  auto changed = rdetest::NextEvent(**w);
  ASSERT_TRUE(changed.has_value()) << "the change waited behind the slow fetches: " << changed.error().Message();
  EXPECT_EQ(changed->type, "MODIFIED");
  const auto& loc = dynamic_cast<const v1alpha1::MVBackupLocation&>(*changed->object);
  EXPECT_EQ(loc.metadata.name, "own");
  EXPECT_EQ(loc.spec.storage.s3.secret_access_key, "n3w-secret");
  ASSERT_TRUE(polled(2));
  EXPECT_EQ(slow.clock->Now(), slow.start + 45s);
  EXPECT_EQ(slow.Invocations(), 32u) << "the slow ones' fetches were started anew";
  EXPECT_EQ(slow.TaskReads(), 62u) << "the slow ones' tasks were read before they were due";

  // At +60 s their third reads end their tasks.
  ASSERT_TRUE(slow.clock->WaitForPendingForTest(1));
  slow.clock->AdvanceForTest(kTick);
  std::set<std::string> added;
  for (int i = 0; i < 30; ++i) {
    auto ev = rdetest::NextEvent(**w);
    ASSERT_TRUE(ev.has_value()) << ev.error().Message();
    EXPECT_EQ(ev->type, "ADDED");
    const auto& l = dynamic_cast<const v1alpha1::MVBackupLocation&>(*ev->object);
    EXPECT_EQ(l.spec.storage.s3.secret_access_key, "s3cret");
    added.insert(l.metadata.name);
  }
  EXPECT_EQ(added.size(), 30u);
  EXPECT_EQ(slow.Invocations(), 32u);
  EXPECT_EQ(slow.capture->Count("Read the full form again"), 30);
}

// A task that never ends is given up 300 s after it began: one error line
// (the limit passed), and the next poll starts a new task, given up in turn
// without a second line. Until then each poll reads it when due, and no
// other task is started for it. On one fake clock, the watch polling every
// 30 s, so that each advance ends on its tick and the poll runs then.
TEST(FullFormSlow, AFetchPastItsLimitIsOneErrorLineAndTheNextStartsAnew) {
  SlowPlatform slow({{"stuck", std::vector<std::string>{"running"}}});
  slow.Add("stuck");
  auto a = mvbackuplocation::New(slow.p.entities(), kFullFormInterval);
  auto w = a->Watch(slow.ctx, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // The list reads it at once and at +30 s, and ends: the next read would
  // pass its deadline. The clock holds the list's deadline, its wait for
  // the second read and the watch's first tick.
  Result<std::unique_ptr<informer::cache::List>> listed = Err("not listed");
  std::thread lister([&] { listed = a->List(slow.ctx, {}); });
  ASSERT_TRUE(slow.clock->WaitForPendingForTest(3));
  slow.clock->AdvanceForTest(30s);
  lister.join();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE((*listed)->Items.empty());
  EXPECT_EQ(slow.TaskReads(), 2u);
  // The poll after the list, then one every 30 s, each reading the task
  // once, up to the limit and on to the second task's. A poll ends with the
  // fetch's outcome noted at debug level, its deadline gone: the watch's
  // next tick is the one call the clock holds.
  const char* const polled = "Decrypt object when add";
  ASSERT_TRUE(slow.capture->Await(polled, 1));
  const char* const failed = "Failed to invoke behavior";
  int polls = 1;
  for (auto t = 60s; t <= 630s; t += 30s) {
    ASSERT_TRUE(slow.clock->WaitForPendingForTest(1));
    slow.clock->AdvanceForTest(slow.start + t - slow.clock->Now());
    ASSERT_TRUE(slow.capture->Await(polled, ++polls)) << "no poll at +" << t.count() << " s";
    EXPECT_EQ(slow.TaskReads(), static_cast<size_t>(t / 30s) + 1) << "+" << t.count() << " s";
    if (t == 270s) {
      EXPECT_EQ(slow.capture->Count(failed), 0) << "given up before its limit";
    } else if (t == 300s) {
      EXPECT_EQ(slow.capture->Count(failed), 1) << "not given up at its limit";
    }
  }
  EXPECT_EQ(slow.Invocations(), 2u) << "one task each 300 s";
  EXPECT_EQ(slow.capture->Count(failed), 1);
  const auto lines = slow.capture->Find(failed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::kErrorLevel);
  EXPECT_FALSE(lines[0].stack_trace);
  EXPECT_NE(lines[0].error.find("does not succeed in 5m0s"), std::string::npos) << lines[0].error;
}

}  // namespace
}  // namespace mv::rde::adapter::shape
