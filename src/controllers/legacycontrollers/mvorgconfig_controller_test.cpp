// The organisation-configuration controller's passes, against the API server
// with the operator's kinds, a recording driver and the real drivers of a
// few types (in-cluster ones with and without organisation data, and a BXR
// one).
#include "controllers/legacycontrollers/mvorgconfig_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/base64.h"
#include "controllers/legacycontrollers/instance_env_test.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/core/config.h"
#include "maravels/legacy/confluentplatform/confluentplatform.h"
#include "maravels/legacy/mongodb/mongodb.h"
#include "maravels/legacy/mysql/mysql.h"
#include "maravels/legacy/quolm/quolm.h"

namespace mv::controllers::legacycontrollers {
namespace {

using nlohmann::json;
using testenv::GroupVersionResource;

const GroupVersionResource kOrgConfigs{"pellix.zorvane.com", "v1alpha1", "mvorgconfigs"};
// The drivers' workloads namespace.
constexpr const char* kOrgConfigWorkloads = "other";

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
    drivers_.Add(std::move(driver));
    maravels::core::Config config;
    config.workloads_namespace = kOrgConfigWorkloads;
    runtime::Client& client = *cluster_.client;
    drivers_.Add(maravels::legacy::mysql::New(client, config));
    drivers_.Add(maravels::legacy::quolm::New(client, config));
    drivers_.Add(maravels::legacy::mongodb::New(client, config));
    drivers_.Add(maravels::legacy::confluentplatform::New(client, config));
    drivers_.Add(maravels::bxr::mysql::New(client));
    reconciler_ = std::make_unique<MVOrgConfigReconciler>(client, drivers_, cluster_.scheme);
  }
  void TearDown() override {
    reconciler_.reset();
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
  // Replaces the spec of `name` (its type stays).
  void SetSpec(const std::string& name, json spec) {
    auto r = cluster_.store().Mutate(kOrgConfigs, "tenant", name, [&](const json* cur) -> Result<json> {
      json next = *cur;
      spec["solutionType"] = next["spec"]["solutionType"];
      next["spec"] = spec;
      return next;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }
  Result<runtime::ReconcileResult> Pass(const std::string& name) {
    return reconciler_->Reconcile(ctx_, {.namespace_ = "tenant", .name = name});
  }
  // The names of the Secrets and ConfigMaps of the workloads namespace.
  std::vector<std::string> WorkloadObjects() {
    std::vector<std::string> names;
    for (const auto& [gvr, kind] : {std::pair{testenv::kSecrets, "Secret/"}, std::pair{testenv::kConfigMaps, "ConfigMap/"}}) {
      auto list = cluster_.store().List(gvr, kOrgConfigWorkloads);
      EXPECT_TRUE(list) << list.error().Message();
      if (!list) continue;
      for (const auto& item : list->items) names.push_back(kind + (*item)["metadata"]["name"].get<std::string>());
    }
    return names;
  }

  testenv::Cluster cluster_;
  maravels::core::Registry drivers_;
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

// A type that no in-cluster driver serves fails every pass: one without any
// driver, and one whose driver is of the BXR family; the driver's own
// failure is returned unchanged.
TEST_F(MVOrgConfigTest, FailuresOfAPass) {
  // Gone: nothing to do.
  auto gone = Pass("missing");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(calls_->empty());

  ASSERT_NE(drivers_.Get("BXR MySQL"), nullptr) << "registered, but of the other family";
  int n = 0;
  for (const char* type : {"BXR MySQL", "Essentials"}) {
    const std::string name = "org-" + std::to_string(n++);
    Create(name, type, {{"data", {{"k", "v"}}}});
    auto unsupported = Pass(name);
    ASSERT_FALSE(unsupported) << type;
    EXPECT_EQ(unsupported.error().Message(), "solution type " + std::string(type) + " is not supported");
  }

  driver_->fail = "failed to CreateOrUpdate: conflict";
  Create("org", "Recorder", {{"data", {{"k", "v"}}}});
  auto failed = Pass("org");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to CreateOrUpdate: conflict");
}

// A configuration read before its secret settings are decrypted changes
// nothing: the driver would otherwise overwrite the real values. No secret
// settings at all, marked or not, is what the organisation holds.
TEST_F(MVOrgConfigTest, OnlyMaskedSecretSettingsAreSkipped) {
  const json secure = {{"tzl-mv-meta/secure", ""}};
  struct Case {
    const char* name;
    json spec;
    json annotations;
    bool skipped;
  };
  const Case cases[] = {
      {"an entry still masked", {{"privateSecureData", {{"OpsManager_PrivateKey", "******"}}}}, json::object(), true},
      {"marked, an entry still masked",
       {{"privateSecureData", {{"OpsManager_PublicKey", "p"}, {"OpsManager_PrivateKey", "******"}}}},
       secure,
       true},
      {"marked, decrypted", {{"privateSecureData", {{"OpsManager_PrivateKey", "k"}}}}, secure, false},
      {"marked, none", {{"data", {{"k", "v"}}}}, secure, false},
      {"marked, the mask of an empty set", {{"data", {{"k", "v"}}}, {"privateSecureData", "******"}}, secure, false},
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

// An organisation that clears its secret settings gets its pass, and the
// Secret they made goes.
TEST_F(MVOrgConfigTest, ClearedSecretSettingsRemoveTheirSecret) {
  const json secure = {{"tzl-mv-meta/secure", ""}};
  Create("licence", "Confluent Platform", {{"privateSecureData", {{"LicenseKey", "k-123"}}}}, secure);
  ASSERT_TRUE(Pass("licence"));
  EXPECT_EQ(WorkloadObjects(), std::vector<std::string>{"Secret/tzl-mv-confluent-license"});

  SetSpec("licence", json::object());
  auto r = Pass("licence");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->requeue);
  EXPECT_TRUE(WorkloadObjects().empty());
}

// A type without organisation data takes the configuration and changes
// nothing.
TEST_F(MVOrgConfigTest, ATypeWithoutOrganisationDataChangesNothing) {
  int n = 0;
  for (const char* type : {"MySQL", "Quolm"}) {
    const std::string name = "org-" + std::to_string(n++);
    Create(name, type,
           {{"data", {{"OpsManager_BaseUrl", "https://om.example.com"}, {"LicenseKey", "k"}}},
            {"privateSecureData", {{"OpsManager_PrivateKey", "secret"}}}});
    auto r = Pass(name);
    ASSERT_TRUE(r) << type << ": " << r.error().Message();
    EXPECT_TRUE(r->IsZero()) << type;
    EXPECT_TRUE(WorkloadObjects().empty()) << type;
  }
}

// Deleting a configuration leaves what its passes made: the pass that finds
// it gone does nothing.
TEST_F(MVOrgConfigTest, DeletionLeavesSecretsAndConfigMaps) {
  Create("om", "MongoDB",
         {{"data", {{"OpsManager_BaseUrl", "https://om.example.com"}, {"OpsManager_OrgId", "o-1"}}},
          {"privateSecureData", {{"OpsManager_PublicKey", "pub"}, {"OpsManager_PrivateKey", "priv"}}}});
  ASSERT_TRUE(Pass("om"));
  const std::vector<std::string> made = {"Secret/tzl-mv-mongodb-om-secret", "ConfigMap/tzl-mv-mongodb-om-project"};
  ASSERT_EQ(WorkloadObjects(), made);

  ASSERT_TRUE(cluster_.store().Delete(kOrgConfigs, "tenant", "om"));
  auto r = Pass("om");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->IsZero());
  EXPECT_EQ(WorkloadObjects(), made);
}

// The objects a pass wrote record the configuration that steers them as
// their controller, the operator's record the entity store seeds who holds
// the organisation's settings of the type from; the configuration given out
// next for the type takes the record over, the objects' other references
// stay.
TEST_F(MVOrgConfigTest, TheWrittenObjectsRecordTheirConfiguration) {
  auto controller = [&](const GroupVersionResource& gvr, const std::string& name) {
    auto got = cluster_.store().Get(gvr, kOrgConfigWorkloads, name);
    if (!got) return json();
    const json& ann = (*got)["metadata"].value("annotations", json::object());
    if (!ann.contains("tzl-mv-meta/owner-references")) return json();
    for (const json& ref : json::parse(ann["tzl-mv-meta/owner-references"].get<std::string>())) {
      if (ref.value("controller", false)) return json{{"kind", ref["kind"]}, {"name", ref["name"]}, {"uid", ref["uid"]}};
    }
    return json();
  };
  auto uid = [&](const std::string& name) {
    auto got = cluster_.store().Get(kOrgConfigs, "tenant", name);
    return got ? (*got)["metadata"]["uid"].get<std::string>() : std::string();
  };
  const json spec = {{"data", {{"OpsManager_BaseUrl", "https://om.example.com"}, {"OpsManager_OrgId", "o-1"}}},
                     {"privateSecureData", {{"OpsManager_PublicKey", "pub"}, {"OpsManager_PrivateKey", "priv"}}}};
  for (const std::string name : {"om", "om-2"}) {
    SCOPED_TRACE(name);
    Create(name, "MongoDB", spec);
    auto r = Pass(name);
    ASSERT_TRUE(r) << r.error().Message();
    const json want = {{"kind", "MVOrgConfig"}, {"name", name}, {"uid", uid(name)}};
    EXPECT_EQ(controller(testenv::kSecrets, "tzl-mv-mongodb-om-secret"), want);
    EXPECT_EQ(controller(testenv::kConfigMaps, "tzl-mv-mongodb-om-project"), want);
  }
  const auto version = [&] {
    return (*cluster_.store().Get(testenv::kSecrets, kOrgConfigWorkloads, "tzl-mv-mongodb-om-secret"))["metadata"]
        ["resourceVersion"];
  };
  const json before = version();
  ASSERT_TRUE(Pass("om-2"));
  EXPECT_EQ(version(), before) << "a record in place is not written again";
}

// The CA the tenant gives becomes the text of a ConfigMap as it is: bytes
// that are no UTF-8 are refused, never written with U+FFFD in their place.
// The refusal is the status's, without an error or a retry; the content put
// right is taken and the condition goes.
TEST_F(MVOrgConfigTest, ACertificateThatIsNoTextIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {"a lone continuation byte", "a\x80" "b", false},
      {"an overlong form", "a\xC0\x80" "b", false},
      {"a surrogate", "a\xED\xA0\x80" "b", false},
      {"above U+10FFFF", "a\xF4\x90\x80\x80" "b", false},
      {"cut short", "a\xE2\x82", false},
      {"two- and three-byte forms", "-----BEGIN CERTIFICATE-----\n\xC3\xA9\xE2\x82\xAC\n", true},
  };
  const std::string ca_map = "tzl-mv-mongodb-om-ca";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "om-" + std::to_string(n++);
    Create(name, "MongoDB",
           {{"data", {{"OpsManager_BaseUrl", "https://om.example.com"}, {"OpsManager_SslMMSCA", com::Base64Encode(c.bytes)}}}});
    for (int pass = 0; pass < 2; ++pass) {
      auto r = Pass(name);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->IsZero()) << "no error and no retry: none mends the content";
    }
    auto got = cluster_.store().Get(kOrgConfigs, "tenant", name);
    ASSERT_TRUE(got);
    const json conditions = got->value("status", json::object()).value("conditions", json::array());
    auto ca = cluster_.store().Get(testenv::kConfigMaps, kOrgConfigWorkloads, ca_map);
    if (c.text) {
      EXPECT_EQ(conditions, json::array());
      ASSERT_TRUE(ca);
      EXPECT_EQ((*ca)["data"]["mms-ca.crt"], c.bytes);
      continue;
    }
    ASSERT_EQ(conditions.size(), 1u);
    EXPECT_EQ(conditions[0]["type"], "ReconcileSucceeded");
    EXPECT_EQ(conditions[0]["status"], "False");
    EXPECT_EQ(conditions[0]["reason"], "InvalidContent");
    EXPECT_EQ(conditions[0]["message"], "invalid certificate format: OpsManager_SslMMSCA is not UTF-8 text");
    EXPECT_FALSE(ca) << "nothing is written for a refused content";
    EXPECT_TRUE(WorkloadObjects().empty());

    // Put right, it is taken, and the status no longer says it is refused.
    SetSpec(name, {{"data", {{"OpsManager_BaseUrl", "https://om.example.com"}, {"OpsManager_SslMMSCA", com::Base64Encode("ab")}}}});
    ASSERT_TRUE(Pass(name));
    got = cluster_.store().Get(kOrgConfigs, "tenant", name);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->value("status", json::object()).contains("conditions"));
    ca = cluster_.store().Get(testenv::kConfigMaps, kOrgConfigWorkloads, ca_map);
    ASSERT_TRUE(ca);
    EXPECT_EQ((*ca)["data"]["mms-ca.crt"], "ab");
    ASSERT_TRUE(cluster_.store().Delete(testenv::kConfigMaps, kOrgConfigWorkloads, ca_map));
    ASSERT_TRUE(cluster_.store().Delete(testenv::kConfigMaps, kOrgConfigWorkloads, "tzl-mv-mongodb-om-project"));
    ASSERT_TRUE(cluster_.store().Delete(testenv::kSecrets, kOrgConfigWorkloads, "tzl-mv-mongodb-om-secret"));
  }
}

}  // namespace
}  // namespace mv::controllers::legacycontrollers
