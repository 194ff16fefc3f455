// The provisioning controller against the in-memory API server: through the
// manager with the package-installation double (install, report, double
// check, deletion), and by passes run by hand where a pass's own outcome is
// the point.
#include "controllers/commoncontrollers/mvprovisioning_controller.h"

#include <gtest/gtest.h>

#include "controllers/commoncontrollers/envtest.h"
#include "controllers/commoncontrollers/mvconfig_controller.h"

namespace mv::controllers::commoncontrollers {
namespace {

using envtest::json;
using namespace envtest;
namespace v1alpha1 = pellix::v1alpha1;
namespace pkgv1 = packaging::packaging::v1alpha1;
using std::chrono::milliseconds;


json Provisioning(const std::string& name, const std::string& type, const std::string& version,
                  json extra_spec = json::object()) {
  json p = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
            {"kind", "MVProvisioning"},
            {"metadata", {{"name", name}, {"namespace", kSystemNamespace}}},
            {"spec", {{"solutionType", type}, {"version", version}}}};
  p["spec"].update(extra_spec);
  return p;
}

json RepoConfig(const std::string& name, const std::string& type, const std::string& image) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVConfig"},
          {"metadata", {{"name", name}}},
          {"spec",
           {{"solutionType", type},
            {"artifacts",
             {{{"name", Sanitize(type) + "-repo"},
               {"version", "1.10.1"},
               {"defaultVersion", ""},
               {"compatibleVersions", ""},
               {"type", "PackageRepository"},
               {"image", image}}}}}}};
}

FakeDriver::Spec MySQLSpec(const std::string& dashboards = "") {
  return {.type = "MySQL",
          .package_ref_name = engines::kMySQLPackage,
          .system_namespace = "mysql-operator-system",
          .dashboard_namespace = dashboards,
          .engine_versions = {{"8.0.36", "registry.local/mysql:8.0.36"}, {"8.4.3", ""}}};
}

bool HasFinalizer(const json* o) { return o && engines::HasFinalizer(*o, v1alpha1::kMVProvisioningFinalizer); }

class MVProvisioningControllerTest : public ControllerTest {
 protected:
  void SetUp() override { StartCluster(); }

  // The configuration and provisioning controllers in the manager.
  void RunControllers(v1alpha1::GrafanaConfig grafana = {}) {
    auto* cfg = Keep(std::make_unique<MVConfigReconciler>(mgr_->GetClient(), maravels::Default(), kSystemNamespace,
                                                          kRegistrySecret));
    ASSERT_TRUE(cfg->SetupWithManager(*mgr_));
    auto* prov = Keep(std::make_unique<MVProvisioningReconciler>(
        mgr_->GetClient(), maravels::Default(),
        resourcemanager::New(mgr_->GetClient(), std::string(resourcemanager::kFieldManager), milliseconds(200)),
        kSystemNamespace, std::move(grafana)));
    prov->SetDoubleCheckDelayForTest(milliseconds(500));
    ASSERT_TRUE(prov->SetupWithManager(*mgr_));
    StartManager();
  }

  FakeDriver* MySQL(const std::string& dashboards = "") { return AddDriver(MySQLSpec(dashboards)); }
};

// Install, report and record: the rendered objects are applied with the
// provisioning's label and reference (the cluster role too, with no
// dashboard namespace configured), the install's success becomes
// "InstallSucceeded", the package versions on offer and the engine versions
// are reported, and the installed version is recorded after the double check.
TEST_F(MVProvisioningControllerTest, InstallsReportsAndRecordsTheVersion) {
  FakeDriver* driver = MySQL();
  engines_->SetRepositoryPackages(
      "*", {{engines::kMySQLPackage, "1.9.0"}, {engines::kMySQLPackage, "1.10.1"}, {"other.example.com", "3.0.0"}});
  Create(kPackages, kSystemNamespace,
         {{"apiVersion", "data.packaging.lunex.dev/v1alpha1"},
          {"kind", "Package"},
          {"metadata", {{"name", "not-semver"}, {"namespace", kSystemNamespace}}},
          {"spec", {{"refName", engines::kMySQLPackage}, {"version", "latest"}}}});
  RunControllers();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  Create(kMVProvisionings, kSystemNamespace,
         Provisioning("tzl-mv-mysql", "MySQL", "1.10.1",
                      {{"values", {{"password", "plain"}, {"replicas", "1"}}},
                       {"privateSecureValues", {{"password", "secret"}}}}));

  auto prov = Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql", [](const json* o) {
    return HasFinalizer(o) && ConditionIs(o, "ReconcileSucceeded", "True", "UpToDate") &&
           ConditionIs(o, "InstallSucceeded", "True", "PkgiReconcileSucceeded") &&
           engines::Text(*o, {"status", "lastSuccessfullyInstalledVersion"}) == "1.10.1" &&
           engines::At(*o, {"status", "availableVersions"}) && (*o)["status"]["availableVersions"].size() == 2;
  });
  ASSERT_TRUE(prov) << prov.error().Message();
  EXPECT_EQ((*prov)["status"]["availableVersions"], json({"1.10.1", "1.9.0"}));
  EXPECT_EQ((*prov)["status"]["engineVersions"],
            json::parse(R"([{"version":"8.0.36","image":"registry.local/mysql:8.0.36"},{"version":"8.4.3"}])"));

  for (const auto& [gvr, ns, name] : {std::tuple{kClusterRoles, std::string(), driver->ClusterRoleName()},
                                      std::tuple{kSecrets, std::string(kSystemNamespace), driver->ValuesName()},
                                      std::tuple{kInstalls, std::string(kSystemNamespace), driver->InstallName()}}) {
    SCOPED_TRACE(name);
    auto got = server_.store().Get(gvr, ns, name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(engines::Text(*got, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
    EXPECT_EQ(engines::Text(*got, {"metadata", "annotations", "tzl-mv-meta/mvprovisioning-ref"}),
              std::string(kSystemNamespace) + "/tzl-mv-mysql");
  }
  auto pkgi = server_.store().Get(kInstalls, kSystemNamespace, driver->InstallName());
  ASSERT_TRUE(pkgi);
  EXPECT_EQ(engines::Text(*pkgi, {"metadata", "annotations", "tzl-mv-meta/last-successfully-installed-version"}),
            "1.10.1");

  // The template saw the secure value over the plain one, and the image of
  // the configuration's first artifact.
  auto call = driver->LastCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->values, (std::map<std::string, std::string>{{"password", "secret"}, {"replicas", "1"}}));
  EXPECT_EQ(call->image, "registry.local/mysql-repo:1.10.1");
  EXPECT_EQ(call->version, "1.10.1");
  EXPECT_EQ(call->name, "tzl-mv-mysql");
}

// A failing install turns "InstallSucceeded" False with the controller's text.
TEST_F(MVProvisioningControllerTest, FailedInstallIsReported) {
  MySQL();
  engines_->SetRepositoryPackages("*", {{engines::kMySQLPackage, "1.10.1"}});
  engines_->SetInstallError(engines::kMySQLPackage, "install failed for a test");
  RunControllers();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  auto prov = Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql", [](const json* o) {
    return ConditionIs(o, "InstallSucceeded", "False", "", "install failed for a test");
  });
  ASSERT_TRUE(prov) << prov.error().Message();
  EXPECT_TRUE(ConditionIs(&*prov, "ReconcileSucceeded", "True", "UpToDate"));
  EXPECT_EQ(engines::Text(*prov, {"status", "lastSuccessfullyInstalledVersion"}), "");
}

// Deleting removes the objects last to first, one at a time: while the
// package install lingers, the dashboard after it is gone and the secret and
// cluster role before it are still there.
TEST_F(MVProvisioningControllerTest, DeletionRemovesTheInstallationInReverseOrder) {
  CreateNamespace("grafana");
  FakeDriver* driver = MySQL("grafana");
  engines_->SetRepositoryPackages("*", {{engines::kMySQLPackage, "1.10.1"}});
  RunControllers({.namespace_ = "grafana", .folder_path = "maravels"});
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql",
                    [](const json* o) { return ConditionIs(o, "InstallSucceeded", "True"); }));
  ASSERT_TRUE(Exists(kConfigMaps, "grafana", driver->DashboardName()));

  auto d = engines_->delays();
  d.uninstall = std::chrono::seconds(2);
  engines_->SetDelays(d);
  ASSERT_TRUE(server_.store().Delete(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql"));
  auto lingering = Await(kInstalls, kSystemNamespace, driver->InstallName(),
                         [](const json* o) { return o && engines::Deleting(*o); });
  ASSERT_TRUE(lingering) << lingering.error().Message();
  EXPECT_FALSE(Exists(kConfigMaps, "grafana", driver->DashboardName()));
  EXPECT_TRUE(Exists(kSecrets, kSystemNamespace, driver->ValuesName()));
  EXPECT_TRUE(Exists(kClusterRoles, "", driver->ClusterRoleName()));

  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql", [](const json* o) { return o == nullptr; }));
  EXPECT_FALSE(Exists(kInstalls, kSystemNamespace, driver->InstallName()));
  EXPECT_FALSE(Exists(kSecrets, kSystemNamespace, driver->ValuesName()));
  EXPECT_FALSE(Exists(kClusterRoles, "", driver->ClusterRoleName()));
  // Waiting for the engine's objects to go is no error.
  EXPECT_GE(capture_->Count("Reconcile not done yet, retrying"), 1);  // "still exists when deleting, ..."
  EXPECT_EQ(capture_->Count("Reconciler error"), 0);
}

const apiserver::GroupVersionResource kMVInstances{"pellix.zorvane.com", "v1alpha1", "mvinstances"};

json Instance(const std::string& name, const std::string& type) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"namespace", "tenant"}}},
          {"spec", {{"solutionType", type}, {"resource", {{"apiVersion", "example.com/v1"}, {"kind", "DB"}}}}}};
}

// Deleting a provisioning must not take the engine operator from under the
// tenants' instances: the deletion waits, says why, and goes on when the
// last instance of its types (its own and those based on it) is gone.
TEST_F(MVProvisioningControllerTest, DeletionWaitsForTheLastInstanceOfItsTypes) {
  FakeDriver* driver = MySQL();
  AddDriver({.type = "Bexar Hub"});
  AddDriver({.type = "BXR MySQL", .base_type = "Bexar Hub"});
  engines_->SetRepositoryPackages("*", {{engines::kMySQLPackage, "1.10.1"}});
  RunControllers();
  CreateNamespace("tenant");
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  Create(kMVConfigs, "", RepoConfig("hub", "Bexar Hub", "registry.local/hub:1.0.0"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-bexar-hub", "Bexar Hub", "1.2.0"));
  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql",
                    [](const json* o) { return ConditionIs(o, "InstallSucceeded", "True"); }));
  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-mysql", [](const json* o) { return o; }));
  Create(kMVInstances, "tenant", Instance("db1", "MySQL"));
  Create(kMVInstances, "tenant", Instance("db2", "MySQL"));
  Create(kMVInstances, "tenant", Instance("bxr1", "BXR MySQL"));
  Create(kMVInstances, "tenant", Instance("pg1", "Postgres"));
  // The deletion counts the instances in the manager's cache, which may not
  // have seen them yet on a busy machine.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    v1alpha1::MVInstanceList cached;
    seen = mgr_->GetClient().List(Context::Background(), cached) && cached.items && cached.items->size() == 4;
    if (!seen) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(seen);

  struct Case {
    const char* provisioning;
    const char* type;
    std::vector<const char*> instances;  // deleted one by one; the last lets it go
  };
  for (const Case& c : {Case{"tzl-mv-mysql", "MySQL", {"db1", "db2"}}, Case{"tzl-mv-bexar-hub", "Bexar Hub", {"bxr1"}}}) {
    SCOPED_TRACE(c.provisioning);
    ASSERT_TRUE(server_.store().Delete(kMVProvisionings, kSystemNamespace, c.provisioning));
    for (size_t left = c.instances.size(); left > 0; --left) {
      const std::string want = "deletion waits for " + std::to_string(left) + " MVInstance(s) of type " + c.type +
                               " that still use it";
      auto waiting = Await(kMVProvisionings, kSystemNamespace, c.provisioning, [&](const json* o) {
        return ConditionIs(o, "ReconcileSucceeded", "False", "InstancesExist", want);
      });
      ASSERT_TRUE(waiting) << waiting.error().Message();
      EXPECT_TRUE(HasFinalizer(&*waiting));
      ASSERT_TRUE(server_.store().Delete(kMVInstances, "tenant", c.instances[c.instances.size() - left]));
    }
    // Woken by the last deletion, well before the 30 s look-again.
    EXPECT_TRUE(Await(kMVProvisionings, kSystemNamespace, c.provisioning, [](const json* o) { return o == nullptr; }));
  }
  EXPECT_FALSE(Exists(kInstalls, kSystemNamespace, driver->InstallName()));
  EXPECT_TRUE(Exists(kMVInstances, "tenant", "pg1"));
}

// A dashboard whose namespace does not exist is left out; everything else
// is applied.
TEST_F(MVProvisioningControllerTest, DashboardWaitsForItsNamespace) {
  FakeDriver* driver = MySQL("grafana");
  engines_->SetRepositoryPackages("*", {{engines::kMySQLPackage, "1.10.1"}});
  RunControllers({.namespace_ = "grafana"});
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql",
                    [](const json* o) { return ConditionIs(o, "ReconcileSucceeded", "True", "UpToDate"); }));
  EXPECT_TRUE(Exists(kClusterRoles, "", driver->ClusterRoleName()));
  EXPECT_TRUE(Exists(kInstalls, kSystemNamespace, driver->InstallName()));
  EXPECT_FALSE(Exists(kConfigMaps, "grafana", driver->DashboardName()));
}

// A base type brings its sub-types' provisionings with its version, once;
// deleting it deletes them.
TEST_F(MVProvisioningControllerTest, BaseTypeCreatesAndDeletesSubTypes) {
  AddDriver({.type = "Bexar Hub"});
  AddDriver({.type = "BXR MySQL", .base_type = "Bexar Hub"});
  AddDriver({.type = "BXR Postgres", .base_type = "Bexar Hub"});
  RunControllers();
  Create(kMVConfigs, "", RepoConfig("hub", "Bexar Hub", "registry.local/hub:1.0.0"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-bexar-hub", "Bexar Hub", "1.2.0"));
  for (const char* name : {"tzl-mv-bxr-mysql", "tzl-mv-bxr-postgres"}) {
    auto sub = Await(kMVProvisionings, kSystemNamespace, name, [](const json* o) { return o != nullptr; });
    ASSERT_TRUE(sub) << sub.error().Message();
    EXPECT_EQ(engines::Text(*sub, {"spec", "version"}), "1.2.0");
    EXPECT_FALSE(engines::At(*sub, {"metadata", "labels"}));
  }
  // A later change of the base version does not reach them.
  Edit(kMVProvisionings, kSystemNamespace, "tzl-mv-bexar-hub", [](json& p) { p["spec"]["version"] = "1.3.0"; });
  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-bexar-hub", [](const json* o) {
    return o && engines::Integer(*o, {"metadata", "generation"}, 0) == 2 &&
           ConditionIs(o, "ReconcileSucceeded", "True");
  }));
  EXPECT_EQ(
      engines::Text(*server_.store().Get(kMVProvisionings, kSystemNamespace, "tzl-mv-bxr-mysql"), {"spec", "version"}),
      "1.2.0");

  ASSERT_TRUE(server_.store().Delete(kMVProvisionings, kSystemNamespace, "tzl-mv-bexar-hub"));
  for (const char* name : {"tzl-mv-bexar-hub", "tzl-mv-bxr-mysql", "tzl-mv-bxr-postgres"}) {
    EXPECT_TRUE(Await(kMVProvisionings, kSystemNamespace, name, [](const json* o) { return o == nullptr; })) << name;
  }
}

// Passes run by hand: what each way out leaves in the provisioning.
class ProvisioningPassTest : public ControllerTest {
 protected:
  void SetUp() override { StartCluster({.with_engines = false}); }
  void TearDown() override {
    rec_.reset();  // joins its double checks while the client lives
    ControllerTest::TearDown();
  }

  MVProvisioningReconciler& Rec() {
    if (!rec_) {
      rec_ = std::make_unique<MVProvisioningReconciler>(
          *direct_, maravels::Default(),
          resourcemanager::New(*direct_, std::string(resourcemanager::kFieldManager), milliseconds(100)),
          kSystemNamespace, v1alpha1::GrafanaConfig{});
      rec_->SetDoubleCheckDelayForTest(milliseconds(300));
    }
    return *rec_;
  }
  Result<runtime::ReconcileResult> Pass(const std::string& name = "tzl-mv-mysql") {
    return Rec().Reconcile(Context::Background(), {.namespace_ = kSystemNamespace, .name = name});
  }
  json Get(const std::string& name = "tzl-mv-mysql") {
    auto got = server_.store().Get(kMVProvisionings, kSystemNamespace, name);
    return got ? *got : json();
  }
  // Passes until the provisioning is gone (bounded).
  void PassUntilGone(const std::string& name = "tzl-mv-mysql") {
    for (int i = 0; i < 50 && Exists(kMVProvisionings, kSystemNamespace, name); ++i) (void)Pass(name);
    EXPECT_FALSE(Exists(kMVProvisionings, kSystemNamespace, name));
  }
  // A package install as the template renders it, with the status the
  // package-installation controller would report.
  void CreateInstall(const std::string& version, const std::string& ref = "tzl-mv-system/tzl-mv-mysql") {
    Create(kInstalls, kSystemNamespace,
           {{"apiVersion", "packaging.lunex.dev/v1alpha1"},
            {"kind", "PackageInstall"},
            {"metadata",
             {{"name", "tzl-mv-mysql-install"},
              {"namespace", kSystemNamespace},
              {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}},
              {"annotations", {{"tzl-mv-meta/mvprovisioning-ref", ref}}}}},
            {"spec", {{"packageRef", {{"refName", engines::kMySQLPackage}}}}}});
    SetInstallVersion(version);
  }
  void SetInstallVersion(const std::string& version) {
    Edit(
        kInstalls, kSystemNamespace, "tzl-mv-mysql-install",
        [&](json& o) {
          o["status"] = {{"observedGeneration", 1},
                         {"conditions", {{{"type", "ReconcileSucceeded"}, {"status", "True"}}}},
                         {"friendlyDescription", "Reconcile succeeded"},
                         {"version", version}};
        },
        "status");
  }
  std::string InstallAnnotation() {
    auto got = server_.store().Get(kInstalls, kSystemNamespace, "tzl-mv-mysql-install");
    return got ? engines::Text(*got, {"metadata", "annotations", "tzl-mv-meta/last-successfully-installed-version"})
               : std::string("<gone>");
  }

  FakeDriver* MySQL() { return AddDriver(MySQLSpec()); }

  std::unique_ptr<MVProvisioningReconciler> rec_;
};

TEST_F(ProvisioningPassTest, UnsupportedTypeGetsNoFinalizer) {
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "No Such Type", "1.0.0"));
  ASSERT_TRUE(Pass());
  const json p = Get();
  EXPECT_TRUE(ConditionIs(&p, "ReconcileSucceeded", "False", "SolutionTypeNotSupported",
                          "solution type No Such Type is not supported"));
  EXPECT_FALSE(HasFinalizer(&p));
}

TEST_F(ProvisioningPassTest, FirstPassAddsTheFinalizerThenWaitsForItsConfig) {
  MySQL();
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  ASSERT_TRUE(Pass());
  json p = Get();
  EXPECT_TRUE(HasFinalizer(&p));
  EXPECT_FALSE(engines::At(p, {"status", "conditions"}));
  ASSERT_TRUE(Pass());
  p = Get();
  EXPECT_TRUE(ConditionIs(&p, "ReconcileSucceeded", "False", "MVConfigNotFound", "MVConfig not found"));
  EXPECT_FALSE(Exists(kInstalls, kSystemNamespace, "tzl-mv-mysql-install"));
}

// The provisioning arrives before its configuration: it waits with
// "MVConfigNotFound" and installs once the configuration is stored. The
// repository's name does not name the type, so no repository event brings
// the provisioning back.
TEST_F(MVProvisioningControllerTest, AConfigurationStoredLaterBringsTheWaitingProvisioningOn) {
  FakeDriver* driver = MySQL();
  RunControllers();
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  ASSERT_TRUE(Await(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql", [](const json* o) {
    return ConditionIs(o, "ReconcileSucceeded", "False", "MVConfigNotFound", "MVConfig not found");
  }));
  json config = RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1");
  config["spec"]["artifacts"][0]["name"] = "operator-repo";
  Create(kMVConfigs, "", config);
  auto install = Await(kInstalls, kSystemNamespace, driver->InstallName(), [](const json* o) { return o != nullptr; });
  EXPECT_TRUE(install) << install.error().Message();
}

// A template that does not render fails the pass into the status, without
// an error to retry; the next change that renders goes on.
TEST_F(ProvisioningPassTest, RenderFailureGoesToStatus) {
  FakeDriver* driver = MySQL();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  Create(kMVProvisionings, kSystemNamespace, Provisioning("tzl-mv-mysql", "MySQL", "1.10.1"));
  ASSERT_TRUE(Pass());  // the finalizer

  driver->SetRenderError("template: bad action");
  ASSERT_TRUE(Pass());
  json p = Get();
  EXPECT_TRUE(ConditionIs(&p, "ReconcileSucceeded", "False", "ResourceError",
                          "failed to render provisioning template: template: bad action"));
  EXPECT_FALSE(Exists(kInstalls, kSystemNamespace, driver->InstallName()));

  driver->SetRenderError(std::nullopt);
  ASSERT_TRUE(Pass());
  p = Get();
  EXPECT_TRUE(ConditionIs(&p, "ReconcileSucceeded", "True", "UpToDate"));
  EXPECT_TRUE(Exists(kInstalls, kSystemNamespace, driver->InstallName()));
}

// A document that does not decode, or an apply that fails, stops the pass
// in the status; only a failure worth retrying is returned as well.
TEST_F(ProvisioningPassTest, ManifestFailuresSplitIntoStatusAndRetry) {
  struct Case {
    const char* name;
    std::string doc;
    std::string reason;
    std::string message_prefix;
    bool returned;
  };
  const std::vector<Case> cases = {
      {"not YAML", "kind: [unclosed", "ResourceError", "failed to decode provisioning template: ", false},
      {"no kind", R"({"apiVersion": "v1", "metadata": {"name": "x"}})", "ResourceError",
       "failed to decode provisioning template: ", false},
      {"kind not served",
       R"({"apiVersion": "example.com/v1", "kind": "Gadget", "metadata": {"name": "x", "namespace": "tzl-mv-system"}})",
       "ApplyResource", "failed to apply resource: ", false},
      {"invalid object",
       R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "Not_A_Name", "namespace": "tzl-mv-system"}})",
       "ApplyResource", "failed to apply resource: ", false},
      {"namespace missing",
       R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "x", "namespace": "no-such-namespace"}})",
       "ApplyResource", "failed to apply resource: ", true},
  };
  FakeDriver* driver = MySQL();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver->SetExtraManifests({c.doc});
    auto r = Pass();
    EXPECT_EQ(!r.has_value(), c.returned) << (r ? std::string("no error") : r.error().Message());
    const json stored = Get();
    const json* conds = engines::At(stored, {"status", "conditions"});
    ASSERT_TRUE(conds && conds->is_array());
    bool seen = false;
    for (const auto& cond : *conds) {
      if (engines::Text(cond, {"type"}) != "ReconcileSucceeded") continue;
      seen = true;
      EXPECT_EQ(engines::Text(cond, {"status"}), "False");
      EXPECT_EQ(engines::Text(cond, {"reason"}), c.reason);
      EXPECT_TRUE(engines::Text(cond, {"message"}).starts_with(c.message_prefix)) << engines::Text(cond, {"message"});
    }
    EXPECT_TRUE(seen);
  }
  // The documents before the failing one were applied.
  EXPECT_TRUE(Exists(kInstalls, kSystemNamespace, driver->InstallName()));
}

// A provisioning marked secure waits for its values without a status write;
// deleted before they arrive, it still loses its finalizer.
TEST_F(ProvisioningPassTest, SecureProvisioningDeletedBeforeItsValuesIsReleased) {
  MySQL();
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["annotations"] = {{"tzl-mv-meta/secure", ""}};
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  const std::string rv = engines::Text(Get(), {"metadata", "resourceVersion"});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(engines::Text(Get(), {"metadata", "resourceVersion"}), rv);
  EXPECT_GE(capture_->Count("Skip reconcile that secure data not got decrypted yet"), 1);

  ASSERT_TRUE(server_.store().Delete(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql"));
  PassUntilGone();
}

// A pass that reads a deleting provisioning from a cache behind the API
// server repeats a deletion an earlier pass finished: the provisioning is
// gone, and the finalizer's removal meets NotFound. Nothing is left to do.
TEST_F(ProvisioningPassTest, ADeletionAnEarlierPassFinishedEndsQuietly) {
  MySQL();
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  ASSERT_TRUE(server_.store().Delete(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql"));
  // The API server's answer to a write of an object deleted since the read.
  server_.store().AddAdmissionHook([](const apiserver::AdmissionRequest& req) -> std::optional<KubeStatus> {
    if (req.resource != "mvprovisionings" || std::string(req.operation) != "UPDATE" || !req.subresource.empty()) {
      return std::nullopt;
    }
    return KubeStatus{.code = 404,
                      .reason = std::string(kReasonNotFound),
                      .message = "mvprovisionings.pellix.zorvane.com \"tzl-mv-mysql\" not found"};
  });
  Result<runtime::ReconcileResult> r;
  for (int i = 0; i < 50 && capture_->Count("Removing finalizer") == 0; ++i) r = Pass();
  ASSERT_EQ(capture_->Count("Removing finalizer"), 1);
  EXPECT_TRUE(r) << r.error().Message();
}

// A provisioning whose template no longer renders is still deleted, and
// with it the package installs that name it.
TEST_F(ProvisioningPassTest, UnrenderableProvisioningIsDeletedWithItsInstalls) {
  FakeDriver* driver = MySQL();
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  CreateInstall("1.10.1");
  driver->SetRenderError("template: bad action");
  ASSERT_TRUE(server_.store().Delete(kMVProvisionings, kSystemNamespace, "tzl-mv-mysql"));
  PassUntilGone();
  EXPECT_FALSE(Exists(kInstalls, kSystemNamespace, "tzl-mv-mysql-install"));
}

// The double check records the version only when it held for the whole
// delay, and runs once per install at a time.
TEST_F(ProvisioningPassTest, DoubleCheckRecordsOnlyAVersionThatHeld) {
  MySQL();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  CreateInstall("1.2.3");

  ASSERT_TRUE(Pass());  // applies the template over the install and starts the check
  ASSERT_TRUE(Pass());  // the check is still running
  EXPECT_TRUE(
      capture_->Await("Skip double checking of the last-successfully-installed-version, because it is still running"));
  SetInstallVersion("1.2.4");
  ASSERT_TRUE(capture_->Await("Version of PackageInstall changed"));
  EXPECT_EQ(InstallAnnotation(), "");

  ASSERT_TRUE(Pass());  // a new check, which the version survives
  ASSERT_TRUE(Await(kInstalls, kSystemNamespace, "tzl-mv-mysql-install", [](const json* o) {
    return o &&
           engines::Text(*o, {"metadata", "annotations", "tzl-mv-meta/last-successfully-installed-version"}) == "1.2.4";
  }));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(engines::Text(Get(), {"status", "lastSuccessfullyInstalledVersion"}), "1.2.4");
  // Recorded: no further check.
  const int checks =
      capture_->Count("Double check the last-successfully-installed-version of PackageInstall one minute later");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(capture_->Count("Double check the last-successfully-installed-version of PackageInstall one minute later"),
            checks);
}

// Engine versions that cannot be discovered once the engine operator is
// installed show in the status, and stay there while a new probe is pending,
// until they are read; before the install succeeded, and while only
// pending, nothing shows. Each way the pass looks again.
TEST_F(ProvisioningPassTest, AFailedVersionDiscoveryOfAnInstalledOperatorShows) {
  FakeDriver* driver = MySQL();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  // Whether the provisioning has the condition at all.
  auto listed = [&] {
    const json got = Get();
    const json* conds = engines::At(got, {"status", "conditions"});
    if (!conds || !conds->is_array()) return false;
    return std::any_of(conds->begin(), conds->end(),
                       [](const json& c) { return engines::Text(c, {"type"}) == "EngineVersionsDiscovered"; });
  };

  driver->SetEngineVersionsError(Error::New("unable to get deployment of the operator: not found"));
  auto r = Pass();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->requeue);
  EXPECT_FALSE(listed()) << "expected while the operator is not installed";

  SetInstallVersion("1.10.1");  // the package-installation controller reports the applied install
  driver->SetEngineVersionsError(Error::New("pod quolm-version-0123456 failed: DeadlineExceeded"));
  r = Pass();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->requeue);
  json got = Get();
  EXPECT_TRUE(ConditionIs(&got, "EngineVersionsDiscovered", "False", "DiscoveryFailed",
                          "failed to discover provisioned engine versions: pod quolm-version-0123456 failed: "
                          "DeadlineExceeded"))
      << got.dump();
  EXPECT_TRUE(ConditionIs(&got, "ReconcileSucceeded", "True", "UpToDate"));

  driver->SetEngineVersionsError(maravels::legacy::NewVersionPending("pod quolm-version is not completed yet"));
  r = Pass();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->requeue);
  EXPECT_TRUE(listed()) << "a pending probe keeps the failure shown";

  driver->SetEngineVersionsError(std::nullopt);
  r = Pass();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->requeue);
  EXPECT_FALSE(listed());
  EXPECT_EQ(Get()["status"]["engineVersions"].size(), 2u);
}

// An install that reports success without a version has nothing to record:
// an absent annotation already equals its empty version.
TEST_F(ProvisioningPassTest, NoDoubleCheckWithoutAVersion) {
  MySQL();
  Create(kMVConfigs, "", RepoConfig("mysql", "MySQL", "registry.local/mysql-repo:1.10.1"));
  json p = Provisioning("tzl-mv-mysql", "MySQL", "1.10.1");
  p["metadata"]["finalizers"] = {v1alpha1::kMVProvisioningFinalizer};
  Create(kMVProvisionings, kSystemNamespace, p);
  CreateInstall("");
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());  // a check started by the first would still be running
  const json got = Get();
  EXPECT_TRUE(ConditionIs(&got, "InstallSucceeded", "True"));
  EXPECT_EQ(
      capture_->Count("Skip double checking of the last-successfully-installed-version, because it is still running"),
      0);
  EXPECT_EQ(capture_->Count("Double check the last-successfully-installed-version of PackageInstall one minute later"),
            0);
}

TEST(InstallConditionFromPkgi, TrueConditionsInOrderThenTheUsefulMessage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> conditions;  // type, status
    std::string failed_message;
    std::string useful;
    std::string status, reason, message;
  };
  const std::vector<Case> cases = {
      {"none", {}, "", "", "Unknown", "Unknown", ""},
      {"reconciling", {{"Reconciling", "True"}}, "", "", "Unknown", "PkgiReconciling", ""},
      {"succeeded after reconciling",
       {{"Reconciling", "True"}, {"ReconcileSucceeded", "True"}},
       "",
       "",
       "True",
       "PkgiReconcileSucceeded",
       ""},
      {"false conditions say nothing",
       {{"ReconcileSucceeded", "False"}, {"Reconciling", "True"}},
       "",
       "",
       "Unknown",
       "PkgiReconciling",
       ""},
      {"failed", {{"ReconcileFailed", "True"}}, "fetch failed", "", "False", "PkgiReconcileFailed", "fetch failed"},
      {"useful message wins", {{"ReconcileSucceeded", "True"}}, "", "boom", "False", "PkgiReconcileSucceeded", "boom"},
      {"other types", {{"Paused", "True"}}, "", "", "Unknown", "Unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkgv1::PackageInstallStatus st;
    std::vector<packaging::plimctrl::v1alpha1::Condition> conds;
    for (const auto& [type, status] : c.conditions) {
      conds.push_back({.type = type, .status = status, .message = type == "ReconcileFailed" ? c.failed_message : ""});
    }
    st.generic_status.conditions = conds;
    st.generic_status.useful_error_message = c.useful;
    const meta::Condition got = InstallConditionFromPkgi(st);
    EXPECT_EQ(got.type, "InstallSucceeded");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(WatchMappings, InstallNamesItsProvisioning) {
  struct Case {
    std::optional<std::string> ref;
    std::vector<runtime::Request> want;
  };
  const std::vector<Case> cases = {
      {"tzl-mv-system/tzl-mv-mysql", {{"tzl-mv-system", "tzl-mv-mysql"}}},
      {"tzl-mv-mysql", {{"", "tzl-mv-mysql"}}},
      {"a/b/c", {{"a", "b"}}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    pkgv1::PackageInstall pkgi;
    if (c.ref) pkgi.metadata.annotations[std::string(kAnnotationMVProvisioningRef)] = *c.ref;
    EXPECT_EQ(ProvisioningForInstall(pkgi), c.want) << c.ref.value_or("<none>");
  }
}

TEST(WatchMappings, RepositoryBringsBackTheProvisioningOfItsType) {
  auto prov = [](const std::string& name, const std::string& type) {
    v1alpha1::MVProvisioning p;
    p.metadata.namespace_ = kSystemNamespace;
    p.metadata.name = name;
    p.spec.solution_type = type;
    return p;
  };
  const std::vector<v1alpha1::MVProvisioning> all = {
      prov("mongo", "MongoDB"), prov("mongo-community", "MongoDB Community"), prov("mysql", "MySQL"),
      prov("confluent", "Confluent Platform"), prov("mysql-again", "MySQL")};
  const std::vector<std::string> registered = {"MongoDB", "MongoDB Community", "MySQL", "Confluent Platform",
                                               "Postgres"};
  struct Case {
    const char* repo;
    std::vector<v1alpha1::MVProvisioning> provisionings;
    const char* want;  // nullptr: nothing
  };
  const std::vector<Case> cases = {
      {"mysql-operator-repo", all, "mysql"},
      {"tzl-mv-mysql", all, "mysql"},
      {"mongodb-community-operator", all, "mongo-community"},
      {"mongodb-enterprise-operator", all, "mongo"},
      {"confluent-platform-repo", all, "confluent"},
      // The type's name anywhere in the repository's, not only as a word.
      {"mysqlx-repo", all, "mysql"},
      {"postgresql-operator", {prov("pg", "Postgres"), prov("mysql", "MySQL")}, "pg"},
      {"mongodbcommunity-repo", all, "mongo"},
      {"redis-repo", all, nullptr},
      {"postgres-repo", all, nullptr},
      // The community repository is not the enterprise type's, even while
      // only the enterprise type is provisioned.
      {"mongodb-community-operator", {prov("mongo", "MongoDB")}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    auto got = ProvisioningForRepository(c.provisionings, registered, c.repo);
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, c.want);
  }
}

}  // namespace
}  // namespace mv::controllers::commoncontrollers
