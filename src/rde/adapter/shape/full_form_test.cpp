// The kinds whose platform lists mask secure fields, through their adapters:
// what the informer is handed (Base::List) and what the watch reports next,
// with the full-form fetch working, refused, and refused after a start.
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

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
  std::function<std::shared_ptr<adapter::Client>(rdetest::Platform&)> make;
  std::function<std::string(const kube::Object&)> secret;  // "" when absent
  // Its controllers delete without the secrets: a deletion whose full form
  // was never read is handed over in its listed form.
  bool listed_deletions = false;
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
       [](rdetest::Platform& p) { return mvorgconfig::New(p.entities(), kPoll, {}, "tzl-mv-system"); },
       [](const kube::Object& o) {
         const auto& d = dynamic_cast<const v1alpha1::MVOrgConfig&>(o).spec.private_secure_data;
         return d.contains("key") ? d.at("key") : std::string();
       }},
      {"mvProvisioning", "urn:pellix:type:zorvane:mvProvisioning:0.1.2", "/spec/privateSecureValues",
       "/spec/privateSecureValues/key",
       Content("MVProvisioning",
               {{"name", "mysql"}, {"annotations", {{"tzl-mv-meta/secure", "true"}, {"tzl-mv-meta/cluster-id", "c1"}}}},
               {{"solutionType", "MySQL"}, {"privateSecureValues", {{"key", "s3cret"}}}}),
       [](rdetest::Platform& p) { return mvprovisioning::New("c1", "", p.entities(), kPoll, "tzl-mv-system"); },
       [](const kube::Object& o) {
         const auto& v = dynamic_cast<const v1alpha1::MVProvisioning&>(o).spec.private_secure_values;
         return v.contains("key") ? v.at("key") : std::string();
       },
       true},
      // Every location has its full form, marked secure or not.
      {"mvBackupLocation", "urn:pellix:type:zorvane:mvBackupLocation:0.1.0", "/spec/storage/s3/secretAccessKey",
       "/spec/storage/s3/secretAccessKey",
       Content("MVBackupLocation", {{"name", "s3"}, {"namespace", "ns-a"}},
               {{"storage", {{"s3", {{"bucket", "b"}, {"accessKeyID", "AK"}, {"secretAccessKey", "s3cret"}}}}}}),
       [](rdetest::Platform& p) { return mvbackuplocation::New(p.entities(), kPoll); },
       [](const kube::Object& o) {
         return dynamic_cast<const v1alpha1::MVBackupLocation&>(o).spec.storage.s3.secret_access_key;
       }},
      {"mvMetricsTarget", "urn:pellix:type:zorvane:mvMetricsTarget:0.1.0", "/spec/credentials/password",
       "/spec/credentials/password",
       Content("MVMetricsTarget",
               {{"name", "metrics"}, {"annotations", {{"tzl-mv-meta/secure", "true"}, {"tzl-mv-meta/infra-id", "i1"}}}},
               {{"endpoint", "https://m.local"}, {"credentials", {{"username", "u"}, {"password", "s3cret"}}}}),
       [](rdetest::Platform& p) { return mvmetricstarget::New([] { return std::string("i1"); }, kPoll, p.entities()); },
       [](const kube::Object& o) {
         const auto& c = dynamic_cast<const v1alpha1::MVMetricsTarget&>(o).spec.credentials;
         return c ? c->password : std::string();
       },
       true},
  };
}

class FullFormTest : public ::testing::TestWithParam<SecureKind> {
 protected:
  void SetUp() override {
    p_.fake().With([&](testing::tzl::State& s) { s.secure_fields[GetParam().name] = {GetParam().secure_path}; });
  }
  std::string Add(json content) { return p_.AddResolved(GetParam().type, std::move(content)); }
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

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
  testing::tzl::BehaviorFunc behavior_;
};

// The first list after a start is what the controllers see first: full
// forms only. It is also what the watch compares with, so the next polls
// neither fetch again nor report the object once more.
TEST_P(FullFormTest, TheInformersFirstListHoldsFullFormsAndThePollsCompareWithIt) {
  Add(GetParam().content);
  auto a = GetParam().make(p_);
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
  auto a = GetParam().make(p_);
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
  auto a = GetParam().make(p_);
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
  auto a = GetParam().make(p_);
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
  auto a = GetParam().make(p_);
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

INSTANTIATE_TEST_SUITE_P(Kinds, FullFormTest, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

// Twenty backup locations whose full-form tasks still run at their first
// read and are done at the second, 30 s later. The informer's list fetches
// eight at once and ends by its deadline (45 s) with those done by then in
// full and the others held back, each logged once; the watch reports those
// once their fetches work. One after another, the list took 30 s a
// location: 600 s here, far past the caches' 120 s sync limit, which stops
// the manager. On fake clocks, one for the list and one for the watch.
TEST(FullFormDeadline, ManySlowFetchesEndWithinTheListsDeadline) {
  auto capture = std::make_shared<logcapture::LogCapture>(log::kDebugLevel);
  log::SetLogger(log::Logger(capture));
  rdetest::Platform p;
  testing::tzl::BehaviorFunc fast;
  p.fake().With([&](testing::tzl::State& s) {
    s.secure_fields["mvBackupLocation"] = {"/spec/storage/s3/secretAccessKey"};
    fast = s.behaviors.at(testing::tzl::kFullEntityBehavior);
    s.behaviors[testing::tzl::kFullEntityBehavior] = [fast](const testing::tzl::EntityRecord& e) {
      testing::tzl::TaskRecord t = fast(e);
      t.statuses = {"running", "success"};
      return t;
    };
  });
  for (int i = 0; i < 20; ++i) {
    p.AddResolved("urn:pellix:type:zorvane:mvBackupLocation:0.1.0",
                  Content("MVBackupLocation", {{"name", "s3-" + std::to_string(i)}, {"namespace", "ns-a"}},
                          {{"storage", {{"s3", {{"bucket", "b"}, {"secretAccessKey", "s3cret"}}}}}}));
  }
  auto a = mvbackuplocation::New(p.entities(), kPoll);
  auto list_clock = std::make_shared<com::FakeClock>();
  auto watch_clock = std::make_shared<com::FakeClock>();
  auto w = a->Watch(WithClockForTest(Context::Background(), watch_clock), {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto [list_ctx, cancel_list] = WithCancel(WithClockForTest(Context::Background(), list_clock));
  Result<std::unique_ptr<informer::cache::List>> listed = Err("not listed");
  std::atomic<bool> done{false};
  std::thread lister([&, c = list_ctx] {
    listed = a->List(c, {});
    done = true;
  });
  auto task_reads = [&] { return p.fake().CountRequests("GET", "/api/task/"); };
  // Each fetch in flight waits on its 30 s ticker, beside the list's
  // deadline (which comes before the fetch's own limit).
  auto await_round = [&](size_t reads) {
    return runtime::Eventually([&] { return task_reads() >= reads; }, 10s) &&
           list_clock->WaitForPendingForTest(1 + 8);
  };
  if (await_round(8)) {
    EXPECT_EQ(task_reads(), 8u) << "not eight at once";
    list_clock->AdvanceForTest(30s);
    // Done at their second read, read once more for the result; the next
    // eight start, and the deadline comes first.
    if (await_round(8 * 3 + 8)) list_clock->AdvanceForTest(15s);
  } else {
    ADD_FAILURE() << task_reads() << " fetches at once";
  }
  EXPECT_TRUE(runtime::Eventually([&] { return done.load(); }, 10s)) << "the list outlasts its deadline";
  cancel_list();
  lister.join();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ((*listed)->Items.size(), 8u);
  for (const auto& o : (*listed)->Items) {
    EXPECT_EQ(dynamic_cast<const v1alpha1::MVBackupLocation&>(*o).spec.storage.s3.secret_access_key, "s3cret");
  }
  EXPECT_EQ(capture->Count("Holding the object back until its full form is read"), 12);
  EXPECT_EQ(capture->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0)
      << "a fetch cut off by the deadline is a wait, not a failure";

  // The watch reports the twelve once their fetches work.
  p.fake().With([&](testing::tzl::State& s) { s.behaviors[testing::tzl::kFullEntityBehavior] = fast; });
  ASSERT_TRUE(capture->Await("Comparing with the consumer's list")) << "the watch never took the list";
  watch_clock->AdvanceForTest(std::chrono::nanoseconds(kPoll.ns));
  std::set<std::string> added;
  for (int i = 0; i < 12; ++i) {
    auto ev = rdetest::NextEvent(**w);
    ASSERT_TRUE(ev.has_value()) << ev.error().Message();
    EXPECT_EQ(ev->type, "ADDED");
    const auto& loc = dynamic_cast<const v1alpha1::MVBackupLocation&>(*ev->object);
    EXPECT_EQ(loc.spec.storage.s3.secret_access_key, "s3cret");
    added.insert(loc.metadata.name);
  }
  EXPECT_EQ(added.size(), 12u);
  EXPECT_EQ(capture->Count("Read the full form again"), 12);
  log::SetLogger(log::Logger());
}

}  // namespace
}  // namespace mv::rde::adapter::shape
