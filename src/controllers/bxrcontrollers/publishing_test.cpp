// The two publishing controllers, each pass called directly over the
// in-memory API server with the BXR's kinds served (the double refuses to
// delete a binding that a database cluster of its namespace uses).
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "controllers/bxrcontrollers/test_support.h"
#include "controllers/bxrcontrollers/mvinfrastructurepolicy_controller.h"
#include "controllers/bxrcontrollers/mvstoragelocation_controller.h"
#include "controllertest/env.h"
#include "engines/catalog.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"

namespace mv::controllers::bxrcontrollers {
namespace {

using testsupport::Scheme;

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
using apiserver::GroupVersionResource;
using namespace std::chrono_literals;

const GroupVersionResource kPolicies{"pellix.zorvane.com", "v1alpha1", "mvinfrastructurepolicies"};
using testsupport::kLocations;
const GroupVersionResource kOrgConfigs{"pellix.zorvane.com", "v1alpha1", "mvorgconfigs"};
const GroupVersionResource kPolicyBindings{"infrastructure.bexarhubs.zorvane.com", "v1alpha1",
                                           "infrastructurepolicybindings"};
const GroupVersionResource kLocationBindings{"databases.bexarhubs.zorvane.com", "v1alpha1", "backuplocationbindings"};
const GroupVersionResource kBXRPolicies{"infrastructure.bexarhubs.zorvane.com", "v1alpha1", "infrastructurepolicies"};
using testsupport::kSystemNamespace;

// Two organisations whose ids share the first group share a namespace.
constexpr const char* kOrgA = "urn:pellix:org:aaaa0001-0000-0000-0000-000000000001";
constexpr const char* kOrgA2 = "urn:pellix:org:aaaa0001-0000-0000-0000-000000000002";
constexpr const char* kOrgB = "urn:pellix:org:bbbb0002-0000-0000-0000-000000000003";
constexpr const char* kNsA = "tzl-mv-org-aaaa0001";
constexpr const char* kNsB = "tzl-mv-org-bbbb0002";

std::string Joined(const std::vector<std::string>& orgs) {
  std::string out;
  for (const auto& o : orgs) out += (out.empty() ? "" : ",") + o;
  return out;
}

class PublishingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start({.scheme = &Scheme(), .crd_dir = MV_CRD_DIR, .namespaces = {kSystemNamespace}}));
    engines::EnginesOptions opts;
    opts.serve_platform_kinds = false;
    opts.serve_bxr_kinds = true;
    opts.run_bxr_clusters = false;
    engines_ = std::make_unique<engines::Engines>(env_.store(), opts);
    ASSERT_TRUE(engines_->Start(ctx_));
    policies_ = std::make_unique<MVInfrastructurePolicyReconciler>(env_.client(), kSystemNamespace);
    locations_ = std::make_unique<MVStorageLocationReconciler>(env_.client(), kSystemNamespace);
  }
  void TearDown() override {
    engines_->Stop();
    env_.Stop();
  }

  // Creates or replaces the cluster-wide object with these published
  // organisations and labels.
  void Mirror(const GroupVersionResource& gvr, const std::string& kind, const std::string& name,
              const std::vector<std::string>& orgs, json labels = json::object()) {
    json obj = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", kind},
                {"metadata", {{"name", name}, {"annotations", {{"tzl-mv-meta/published-orgs", Joined(orgs)}}}}},
                {"spec", json::object()}};
    if (!labels.empty()) obj["metadata"]["labels"] = labels;
    auto r = env_.store().Mutate(gvr, "", name, [&](const json*) -> Result<json> { return obj; }, {}, true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void Policy(const std::string& name, const std::vector<std::string>& orgs) {
    Mirror(kPolicies, "MVInfrastructurePolicy", name, orgs);
  }
  void Location(const std::string& name, const std::vector<std::string>& orgs, json labels = json::object()) {
    Mirror(kLocations, "MVStorageLocation", name, orgs, std::move(labels));
  }
  void Create(const GroupVersionResource& gvr, const std::string& ns, json obj) {
    auto r = env_.store().Create(gvr, ns, std::move(obj));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void Namespace(const std::string& name) { ASSERT_TRUE(env_.CreateNamespace(name)); }
  void Binding(const GroupVersionResource& gvr, const std::string& kind, const std::string& ns,
               const std::string& name) {
    Namespace(ns);
    Create(gvr, ns, {{"apiVersion", gvr.group + "/v1alpha1"},
                     {"kind", kind},
                     {"metadata", {{"name", name}, {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}}}}});
  }
  // A database cluster of `ns` that uses the policy and the location; the
  // double refuses to delete their bindings until it is gone.
  void UsingCluster(const std::string& ns, const std::string& policy, const std::string& location) {
    Namespace(ns);
    Create(engines::kMySQLClusters, ns,
           {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
            {"kind", "MySQLCluster"},
            {"metadata", {{"name", "db"}}},
            {"spec", {{"infrastructurePolicy", {{"name", policy}}}, {"backupLocation", {{"name", location}}}}}});
  }
  void RemoveCluster(const std::string& ns) {
    ASSERT_TRUE(env_.store().Delete(engines::kMySQLClusters, ns, "db"));
  }
  // Whether the double refuses to delete the binding (asked by a dry run).
  bool Refused(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return !env_.store().Delete(gvr, ns, name, {.dry_run = true}).has_value();
  }
  bool AwaitRefused(const GroupVersionResource& gvr, const std::string& ns, const std::string& name, bool refused) {
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
      if (Refused(gvr, ns, name) == refused) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool Exists(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return env_.store().Get(gvr, ns, name).has_value();
  }
  json Get(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto r = env_.store().Get(gvr, ns, name);
    return r ? *r : json();
  }
  // `databaseLogBundles` of a stored configuration; null when absent.
  json Bundles(const std::string& ns) {
    const json c = Get(kOrgConfigs, ns, "bxr-config");
    const json* b = engines::At(c, {"status", "databaseLogBundles"});
    return b ? *b : json();
  }
  Result<runtime::ReconcileResult> PassPolicy(const std::string& name) {
    return policies_->Reconcile(ctx_, {"", name});
  }
  Result<runtime::ReconcileResult> PassLocation(const std::string& name) {
    return locations_->Reconcile(ctx_, {"", name});
  }

  Context ctx_ = Context::Background();
  controllertest::Env env_;
  std::unique_ptr<engines::Engines> engines_;
  std::unique_ptr<MVInfrastructurePolicyReconciler> policies_;
  std::unique_ptr<MVStorageLocationReconciler> locations_;
};

const runtime::ReconcileResult kDone{};
const runtime::ReconcileResult kInUse{.requeue_after = std::chrono::seconds(600)};

// Publishing makes each organisation's namespace and one binding in it
// (organisations sharing a namespace share the binding) and shares the
// system configuration with each; withdrawing deletes the binding, but only
// in organisation namespaces.
TEST_F(PublishingTest, APolicyIsBoundInEachPublishedNamespaceAndUnboundWhenWithdrawn) {
  Policy("gold", {kOrgA, kOrgA2, kOrgB});
  auto r = PassPolicy("gold");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, kDone);
  for (const char* ns : {kNsA, kNsB}) {
    const json n = Get(engines::kNamespaces, "", ns);
    EXPECT_EQ(engines::Text(n, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv") << ns;
    EXPECT_TRUE(Exists(kPolicyBindings, ns, "gold")) << ns;
  }
  // The organisation handled last names the shared namespace.
  EXPECT_EQ(engines::Text(Get(engines::kNamespaces, "", kNsA), {"metadata", "annotations", "tzl-mv-meta/org-id"}),
            kOrgA2);
  const json system = Get(kOrgConfigs, kSystemNamespace, "bxr-config");
  EXPECT_EQ(engines::Text(system, {"spec", "solutionType"}), "Bexar Hub");
  EXPECT_EQ(Bundles(kSystemNamespace), json({{"globalLocationEnabled", false}}));
  // Not yet shared by the entity store: the last organisation asked for.
  EXPECT_EQ(engines::Text(system, {"metadata", "annotations", "tzl-mv-meta-internal/tenant-org-id"}), kOrgB);

  // A binding of the name outside the organisation namespaces is not the
  // prune's, and neither is another policy's.
  Binding(kPolicyBindings, "InfrastructurePolicyBinding", "elsewhere", "gold");
  Binding(kPolicyBindings, "InfrastructurePolicyBinding", kNsB, "silver");
  Policy("gold", {kOrgA});
  r = PassPolicy("gold");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, kDone);
  EXPECT_TRUE(Exists(kPolicyBindings, kNsA, "gold"));
  EXPECT_FALSE(Exists(kPolicyBindings, kNsB, "gold"));
  EXPECT_TRUE(Exists(kPolicyBindings, kNsB, "silver"));
  EXPECT_TRUE(Exists(kPolicyBindings, "elsewhere", "gold"));
  EXPECT_TRUE(Exists(engines::kNamespaces, "", kNsB)) << "namespaces are never deleted";
}

// A binding the BXR reports in use stays and the pass asks to come back
// after 600 s; the free ones go in the same pass; once free, it goes too.
TEST_F(PublishingTest, ABindingInUseIsDeletedOnceFree) {
  Policy("gold", {kOrgA, kOrgB, "urn:pellix:org:cccc0003-0000-0000-0000-000000000004"});
  ASSERT_TRUE(PassPolicy("gold").has_value());
  UsingCluster(kNsA, "gold", "none");
  UsingCluster(kNsB, "gold", "none");
  ASSERT_TRUE(AwaitRefused(kPolicyBindings, kNsA, "gold", true));
  ASSERT_TRUE(AwaitRefused(kPolicyBindings, kNsB, "gold", true));

  Policy("gold", {});
  auto r = PassPolicy("gold");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, kInUse);
  EXPECT_TRUE(Exists(kPolicyBindings, kNsA, "gold"));
  EXPECT_TRUE(Exists(kPolicyBindings, kNsB, "gold"));
  EXPECT_FALSE(Exists(kPolicyBindings, "tzl-mv-org-cccc0003", "gold"));
  EXPECT_EQ(env_.log().Count("Unable to delete binding"), 2);

  RemoveCluster(kNsA);
  RemoveCluster(kNsB);
  ASSERT_TRUE(AwaitRefused(kPolicyBindings, kNsA, "gold", false));
  ASSERT_TRUE(AwaitRefused(kPolicyBindings, kNsB, "gold", false));
  r = PassPolicy("gold");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, kDone);
  EXPECT_FALSE(Exists(kPolicyBindings, kNsA, "gold"));
  EXPECT_FALSE(Exists(kPolicyBindings, kNsB, "gold"));
}

// A mirror that goes takes its bindings (in any namespace) only once the
// BXR's own object is gone as well.
TEST_F(PublishingTest, BindingsOfAVanishedPolicyGoWithTheBXRsPolicy) {
  Create(kBXRPolicies, "", {{"apiVersion", "infrastructure.bexarhubs.zorvane.com/v1alpha1"},
                            {"kind", "InfrastructurePolicy"},
                            {"metadata", {{"name", "gold"}}},
                            {"spec", json::object()}});
  Policy("gold", {kOrgA});
  ASSERT_TRUE(PassPolicy("gold").has_value());
  Binding(kPolicyBindings, "InfrastructurePolicyBinding", "elsewhere", "gold");
  ASSERT_TRUE(env_.store().Delete(kPolicies, "", "gold"));

  auto r = PassPolicy("gold");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(Exists(kPolicyBindings, kNsA, "gold"));
  EXPECT_TRUE(Exists(kPolicyBindings, "elsewhere", "gold"));

  ASSERT_TRUE(env_.store().Delete(kBXRPolicies, "", "gold"));
  r = PassPolicy("gold");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(Exists(kPolicyBindings, kNsA, "gold"));
  EXPECT_FALSE(Exists(kPolicyBindings, "elsewhere", "gold"));
}

// The system configuration's globalLocationEnabled follows the provider's
// log location, "dblogs" exactly; the location controller writes it too,
// but only into an existing configuration.
TEST_F(PublishingTest, TheGlobalLogFlagFollowsTheProvidersLogLocation) {
  // Enabled with no system configuration yet: retried until there is one.
  Location("default-provider-log-repo", {}, {{"tzl-mv/location-usage", "dblogs"}, {"tzl-mv/provider-location", ""}});
  auto r = PassLocation("default-provider-log-repo");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();

  struct Case {
    const char* usage;
    bool enabled;
  };
  Policy("gold", {kOrgA});
  for (const Case& c : {Case{"dblogs", true}, Case{"DBLOGS", false}, Case{"dblogs2", false}, Case{"dblogs", true}}) {
    SCOPED_TRACE(c.usage);
    Location("default-provider-log-repo", {}, {{"tzl-mv/location-usage", c.usage}, {"tzl-mv/provider-location", ""}});
    ASSERT_TRUE(PassPolicy("gold").has_value());
    EXPECT_EQ(Bundles(kSystemNamespace), json({{"globalLocationEnabled", c.enabled}}));
  }
  Location("default-provider-log-repo", {}, {{"tzl-mv/location-usage", "other"}, {"tzl-mv/provider-location", ""}});
  r = PassLocation("default-provider-log-repo");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Bundles(kSystemNamespace), json({{"globalLocationEnabled", false}}));
  EXPECT_EQ(env_.log().Count("Updated MVOrgConfig for system"), 1);
}

// A tenant log location marks each organisation it is published to; one
// that is unpublished keeps the mark while another tenant log location is
// still published to it, and loses it with the last one.
TEST_F(PublishingTest, LocationAllocatedFollowsEveryLocationStillPublished) {
  const json logs = {{"tzl-mv/location-usage", "dblogs"}};
  Location("logs-1", {kOrgA, kOrgB}, logs);
  Location("logs-2", {kOrgA}, logs);
  for (const char* name : {"logs-1", "logs-2"}) {
    auto r = PassLocation(name);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  for (const char* ns : {kNsA, kNsB}) {
    EXPECT_EQ(Bundles(ns), json({{"locationAllocated", true}})) << ns;
    EXPECT_TRUE(Exists(kLocationBindings, ns, "logs-1")) << ns;
  }
  EXPECT_EQ(engines::Text(Get(kOrgConfigs, kNsB, "bxr-config"), {"metadata", "annotations", "tzl-mv-meta/org-id"}),
            kOrgB);
  EXPECT_EQ(engines::Text(Get(kOrgConfigs, kNsB, "bxr-config"), {"spec", "solutionType"}), "Bexar Hub");

  struct Step {
    const char* location;
    std::vector<std::string> orgs;
    json a;  // databaseLogBundles of organisation A afterwards
    json b;
  };
  const json yes = {{"locationAllocated", true}};
  const json no = {{"locationAllocated", false}};
  for (const Step& s : {Step{"logs-1", {kOrgB}, yes, yes},  // logs-2 is still A's
                        Step{"logs-2", {}, no, yes},
                        Step{"logs-1", {}, no, no}}) {
    SCOPED_TRACE(std::string(s.location) + " to " + Joined(s.orgs));
    Location(s.location, s.orgs, logs);
    auto r = PassLocation(s.location);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Bundles(kNsA), s.a);
    EXPECT_EQ(Bundles(kNsB), s.b);
  }
  EXPECT_FALSE(Exists(kLocationBindings, kNsA, "logs-1"));
  EXPECT_FALSE(Exists(kLocationBindings, kNsA, "logs-2"));
}

// Which locations touch the tenants' configurations at all, and what an
// unpublication releases.
TEST_F(PublishingTest, OnlyTenantLogLocationsTouchTenantConfigurations) {
  struct Case {
    const char* name;
    json labels;
    bool marks;
  };
  for (const Case& c : {Case{"plain", json::object(), false},
                        Case{"provider-logs", {{"tzl-mv/location-usage", "dblogs"}, {"tzl-mv/provider-location", ""}}, false},
                        Case{"other-usage", {{"tzl-mv/location-usage", "backups"}}, false},
                        Case{"tenant-logs", {{"tzl-mv/location-usage", "dblogs"}}, true}}) {
    SCOPED_TRACE(c.name);
    Location(c.name, {kOrgB}, c.labels);
    auto r = PassLocation(c.name);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(Exists(kLocationBindings, kNsB, c.name));
    EXPECT_EQ(Exists(kOrgConfigs, kNsB, "bxr-config"), c.marks);
  }
  // A binding whose namespace names no organisation releases nothing, and
  // releasing never creates a configuration.
  Binding(kLocationBindings, "BackupLocationBinding", "tzl-mv-org-dddd0004", "tenant-logs");
  Location("tenant-logs", {}, {{"tzl-mv/location-usage", "dblogs"}});
  ASSERT_TRUE(env_.store().Delete(kOrgConfigs, kNsB, "bxr-config"));
  auto r = PassLocation("tenant-logs");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(Exists(kLocationBindings, "tzl-mv-org-dddd0004", "tenant-logs"));
  EXPECT_FALSE(Exists(kLocationBindings, kNsB, "tenant-logs"));
  EXPECT_FALSE(Exists(kOrgConfigs, kNsB, "bxr-config"));
  EXPECT_FALSE(Exists(kOrgConfigs, "tzl-mv-org-dddd0004", "bxr-config"));
}

// A tenant log location that stops being one, or goes from the BXR, no
// longer holds its organisations' flags, unless another tenant log location
// is still published to them. Each case has an organisation of its own.
TEST_F(PublishingTest, TheFlagGoesWithALocationRelabelledOrGone) {
  const json logs = {{"tzl-mv/location-usage", "dblogs"}};
  struct Case {
    const char* name;
    std::function<void(const std::string& location, const std::string& org)> change;
    bool other_log_location;  // another tenant log location is published to the organisation
    bool allocated;           // the organisation's flag afterwards
  };
  const std::vector<Case> cases = {
      {"relabelled",
       [&](const std::string& l, const std::string& org) { Location(l, {org}, {{"tzl-mv/location-usage", "backups"}}); },
       false, false},
      {"relabelled-and-withdrawn", [&](const std::string& l, const std::string&) { Location(l, {}, json::object()); },
       false, false},
      {"made-a-provider-location",
       [&](const std::string& l, const std::string& org) {
         Location(l, {org}, {{"tzl-mv/location-usage", "dblogs"}, {"tzl-mv/provider-location", ""}});
       },
       false, false},
      {"gone", [&](const std::string& l, const std::string&) { ASSERT_TRUE(env_.store().Delete(kLocations, "", l)); },
       false, false},
      {"relabelled-beside-another",
       [&](const std::string& l, const std::string& org) { Location(l, {org}, {{"tzl-mv/location-usage", "backups"}}); },
       true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char id[64];
    std::snprintf(id, sizeof id, "urn:pellix:org:eeee%04d-0000-0000-0000-000000000000", ++n);
    const std::string org = id;
    const std::string ns = meta::OrgNamespace(org);
    const std::string location = std::string(c.name) + "-logs";
    Location(location, {org}, logs);
    ASSERT_TRUE(PassLocation(location).has_value());
    if (c.other_log_location) {
      Location(location + "-2", {org}, logs);
      ASSERT_TRUE(PassLocation(location + "-2").has_value());
    }
    ASSERT_EQ(Bundles(ns), json({{"locationAllocated", true}}));

    c.change(location, org);
    auto r = PassLocation(location);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Bundles(ns), json({{"locationAllocated", c.allocated}}));
  }
  EXPECT_FALSE(Exists(kLocationBindings, meta::OrgNamespace("urn:pellix:org:eeee0004-0"), "gone-logs"));
}

// The organisation's flag is released before the delete, also when the BXR
// refuses it as in use.
TEST_F(PublishingTest, AnUnpublishedLocationInUseReleasesTheFlagAndComesBack) {
  const json logs = {{"tzl-mv/location-usage", "dblogs"}};
  Location("logs-1", {kOrgB}, logs);
  ASSERT_TRUE(PassLocation("logs-1").has_value());
  UsingCluster(kNsB, "none", "logs-1");
  ASSERT_TRUE(AwaitRefused(kLocationBindings, kNsB, "logs-1", true));

  Location("logs-1", {}, logs);
  auto r = PassLocation("logs-1");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, kInUse);
  EXPECT_TRUE(Exists(kLocationBindings, kNsB, "logs-1"));
  EXPECT_EQ(Bundles(kNsB), json({{"locationAllocated", false}}));

  RemoveCluster(kNsB);
  ASSERT_TRUE(AwaitRefused(kLocationBindings, kNsB, "logs-1", false));
  r = PassLocation("logs-1");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, kDone);
  EXPECT_FALSE(Exists(kLocationBindings, kNsB, "logs-1"));
}

}  // namespace
}  // namespace mv::controllers::bxrcontrollers
