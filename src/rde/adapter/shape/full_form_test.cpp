// The kinds whose platform lists mask secure fields, through their adapters:
// what the informer is handed (Base::List) and what the watch reports next,
// with the full-form fetch working, refused, and refused after a start.
#include <functional>
#include <memory>
#include <string>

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
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"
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
       }},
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
       }},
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
// masked; the watch reports it once a fetch works.
TEST_P(FullFormTest, AnObjectWhoseFetchFailsIsHeldBackUntilItWorks) {
  Add(GetParam().content);
  RefuseFetches(true);
  auto a = GetParam().make(p_);
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_TRUE(InformerList(*a).empty());
  AwaitPolls(2);
  EXPECT_FALSE((*w)->ResultChan().TryRecv().has_value()) << "reported while its full form is refused";
  RefuseFetches(false);
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->type, "ADDED");
  EXPECT_EQ(Secret(*ev), "s3cret");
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

}  // namespace
}  // namespace mv::rde::adapter::shape
