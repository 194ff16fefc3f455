// The organisation-configuration controller's passes, against the API server
// with the operator's kinds and a recording driver.
#include "controllers/legacycontrollers/mvorgconfig_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controllers/legacycontrollers/instance_env_test.h"

namespace mv::controllers::legacycontrollers {
namespace {

using nlohmann::json;
using testenv::GroupVersionResource;

const GroupVersionResource kOrgConfigs{"pellix.zorvane.com", "v1alpha1", "mvorgconfigs"};

// A driver of type "Recorder" that keeps what DataConfig is handed.
class Recorder final : public maravels::legacy::EmptySolution {
 public:
  std::string Type() const override { return "Recorder"; }
  Result<void> DataConfig(const Context&, const std::map<std::string, std::string>& data) const override {
    calls->push_back(data);
    if (!fail.empty()) return Err(fail);
    return {};
  }
  std::shared_ptr<std::vector<std::map<std::string, std::string>>> calls =
      std::make_shared<std::vector<std::map<std::string, std::string>>>();
  std::string fail;
};

class MVOrgConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    auto driver = std::make_unique<Recorder>();
    calls_ = driver->calls;
    driver_ = driver.get();
    guard_.emplace(maravels::Default().ReplaceForTest(std::move(driver)));
    reconciler_ = std::make_unique<MVOrgConfigReconciler>(*cluster_.client, maravels::Default(), cluster_.scheme);
  }
  void TearDown() override {
    reconciler_.reset();
    guard_.reset();
    cluster_.Stop();
  }

  void Create(const std::string& name, const std::string& type, json spec, json annotations = json::object()) {
    spec["solutionType"] = type;
    auto r = cluster_.store().Create(kOrgConfigs, "tenant",
                                     {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                      {"kind", "MVOrgConfig"},
                                      {"metadata", {{"name", name}, {"annotations", annotations}}},
                                      {"spec", spec}});
    ASSERT_TRUE(r) << r.error().Message();
  }
  Result<runtime::ReconcileResult> Pass(const std::string& name) {
    return reconciler_->Reconcile(ctx_, {.namespace_ = "tenant", .name = name});
  }

  testenv::Cluster cluster_;
  std::optional<maravels::core::Registry::ReplaceGuard> guard_;
  Recorder* driver_ = nullptr;
  std::shared_ptr<std::vector<std::map<std::string, std::string>>> calls_;
  std::unique_ptr<MVOrgConfigReconciler> reconciler_;
  Context ctx_;
};

// Secret settings win over plain ones, plain ones over private ones.
TEST_F(MVOrgConfigTest, MergesTheThreeMapsInOrder) {
  Create("org", "Recorder",
         {{"privateData", {{"a", "private"}, {"b", "private"}, {"p", "1"}}},
          {"data", {{"a", "data"}, {"b", "data"}, {"d", "2"}}},
          {"privateSecureData", {{"a", "secure"}, {"s", "3"}}}});
  auto r = Pass("org");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->IsZero());
  ASSERT_EQ(calls_->size(), 1u);
  EXPECT_EQ(calls_->front(), (std::map<std::string, std::string>{
                                 {"a", "secure"}, {"b", "data"}, {"p", "1"}, {"d", "2"}, {"s", "3"}}));
}

TEST_F(MVOrgConfigTest, FailuresOfAPass) {
  // Gone: nothing to do.
  auto gone = Pass("missing");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(calls_->empty());

  Create("bxr", "BXR MySQL", {{"data", {{"k", "v"}}}});
  auto unsupported = Pass("bxr");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "solution type BXR MySQL is not supported");

  driver_->fail = "failed to CreateOrUpdate: conflict";
  Create("org", "Recorder", {{"data", {{"k", "v"}}}});
  auto failed = Pass("org");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to CreateOrUpdate: conflict");
}

// A configuration read before its secret settings are decrypted changes
// nothing: the driver would otherwise overwrite or delete the real values.
TEST_F(MVOrgConfigTest, SecretSettingsNotDecryptedYetAreSkipped) {
  const json secure = {{"tzl-mv-meta/secure", ""}};
  struct Case {
    const char* name;
    json spec;
    json annotations;
    bool skipped;
  };
  const Case cases[] = {
      {"marked, masked", {{"data", {{"k", "v"}}}, {"privateSecureData", "******"}}, secure, true},
      {"marked, none yet", {{"data", {{"k", "v"}}}}, secure, true},
      {"an entry still masked", {{"privateSecureData", {{"OpsManager_PrivateKey", "******"}}}}, json::object(), true},
      {"marked, decrypted", {{"privateSecureData", {{"OpsManager_PrivateKey", "k"}}}}, secure, false},
      {"not marked, none", {{"data", {{"k", "v"}}}}, json::object(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "org-" + std::to_string(n++);
    Create(name, "Recorder", c.spec, c.annotations);
    const size_t before = calls_->size();
    auto r = Pass(name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(calls_->size() == before, c.skipped) << c.name;
    EXPECT_EQ(r->requeue, c.skipped) << c.name;
  }
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
