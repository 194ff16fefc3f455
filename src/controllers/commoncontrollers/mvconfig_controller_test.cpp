// The configuration controller: against the in-memory API server with the
// package-installation double, through the manager (what lands in the
// cluster) and by direct passes (what a pass returns).
#include "controllers/commoncontrollers/mvconfig_controller.h"

#include <gtest/gtest.h>

#include "com/base64.h"
#include "controllers/commoncontrollers/envtest.h"
#include "engines/chart_repository.h"

namespace mv::controllers::commoncontrollers {
namespace {

using envtest::json;
using namespace envtest;
namespace v1alpha1 = pellix::v1alpha1;

constexpr const char* kEngineNamespace = "mysql-operator-system";

json Artifact(const std::string& name, const std::string& type, json extra = json::object()) {
  json a = {{"name", name}, {"version", ""}, {"defaultVersion", ""}, {"compatibleVersions", ""}, {"type", type}};
  a.update(extra);
  return a;
}

json Config(const std::string& name, const std::string& type, json artifacts, json docker = nullptr) {
  json c = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
            {"kind", "MVConfig"},
            {"metadata", {{"name", name}}},
            {"spec", {{"solutionType", type}, {"artifacts", std::move(artifacts)}}}};
  if (!docker.is_null()) c["spec"]["dockerConfig"] = std::move(docker);
  return c;
}

// The configuration an object records as its controller, as "kind/name/uid".
std::string RecordedController(const json& obj) {
  const json refs = json::parse(engines::Text(obj, {"metadata", "annotations", "tzl-mv-meta/owner-references"}), nullptr,
                                false);
  if (!refs.is_array()) return "";
  for (const json& r : refs) {
    if (r.value("controller", false)) return r.value("kind", "") + "/" + r.value("name", "") + "/" + r.value("uid", "");
  }
  return "";
}

std::string SecretText(const json& secret) {
  auto bytes = com::Base64Decode(engines::Text(secret, {"data", ".dockerconfigjson"}));
  return bytes ? *bytes : std::string();
}

class MVConfigControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    StartCluster();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(charts_.Start());
    driver_ =
        AddDriver({.type = "MySQL", .package_ref_name = engines::kMySQLPackage, .system_namespace = kEngineNamespace});
    Create(kSecrets, kSystemNamespace,
           {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", kRegistrySecret}, {"namespace", kSystemNamespace}}},
            {"type", "kubernetes.io/dockerconfigjson"},
            {"data", {{".dockerconfigjson", com::Base64Encode(std::string("{}"))}}}});
    Create(kSecretExports, kSystemNamespace,
           {{"apiVersion", "credmint.lunex.dev/v1alpha1"},
            {"kind", "SecretExport"},
            {"metadata", {{"name", kRegistrySecret}, {"namespace", kSystemNamespace}}},
            {"spec", {{"toNamespaces", {"tenant-a"}}}}});
  }
  void TearDown() override {
    direct_rec_.reset();
    charts_.Stop();
    ControllerTest::TearDown();
  }

  void RunController() {
    auto* r = Keep(std::make_unique<MVConfigReconciler>(mgr_->GetClient(), maravels::Default(), kSystemNamespace,
                                                        kRegistrySecret));
    ASSERT_TRUE(r->SetupWithManager(*mgr_));
    StartManager();
  }
  // A reconciler over the direct client, for passes run by hand.
  MVConfigReconciler& Direct() {
    if (!direct_rec_)
      direct_rec_ =
          std::make_unique<MVConfigReconciler>(*direct_, maravels::Default(), kSystemNamespace, kRegistrySecret);
    return *direct_rec_;
  }
  std::string ResourceVersion(const apiserver::GroupVersionResource& gvr, const std::string& name) {
    auto got = server_.store().Get(gvr, kSystemNamespace, name);
    return got ? engines::Text(*got, {"metadata", "resourceVersion"}) : std::string();
  }

  engines::ChartRepository charts_;
  FakeDriver* driver_ = nullptr;
  std::unique_ptr<MVConfigReconciler> direct_rec_;
};

// The whole path: registry secret, its export, a repository, and one package
// per chart version of the index.
TEST_F(MVConfigControllerTest, ConfigBecomesSecretExportRepositoryAndPackages) {
  charts_.SetCharts({{"mysql-operator", "1.10.1"},
                     {"other-chart", "0.1.0"},
                     {"mysql-operator", "1.9.0"},
                     {"mysql-operator", "1.8.0"}});
  RunController();
  const json cfg = Create(kMVConfigs, "",
         Config("mysql", "MySQL",
                {Artifact("MySQL Operator.Repo", "PackageRepository", {{"image", "registry.local/mysql-repo:1.10.1"}}),
                 Artifact("charts", "ChartRepository",
                          {{"chartRepository", charts_.url() + "/"}, {"packageName", "mysql-operator"}}),
                 Artifact("ignored", "Manifests")},
                {{"auths", {{"registry.local", {{"username", "u"}, {"password", "p"}, {"email", ""}}}}}}));

  auto secret =
      Await(kSecrets, kSystemNamespace, kRegistrySecret, [](const json* o) { return o && SecretText(*o) != "{}"; });
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(SecretText(*secret), R"({"auths":{"registry.local":{"username":"u","password":"p"}}})");

  auto exp = Await(kSecretExports, kSystemNamespace, kRegistrySecret, [](const json* o) {
    return o && engines::At(*o, {"spec", "toNamespaces"}) && (*o)["spec"]["toNamespaces"].size() == 2;
  });
  ASSERT_TRUE(exp) << exp.error().Message();
  EXPECT_EQ((*exp)["spec"]["toNamespaces"], json({"tenant-a", kEngineNamespace}));

  auto repo = Await(kRepositories, kSystemNamespace, "mysql-operator-repo", [](const json* o) { return o != nullptr; });
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(engines::Text(*repo, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
  EXPECT_EQ(engines::Text(*repo, {"metadata", "annotations", "tzl-mv-meta/mvconfig-ref"}), "mysql");
  const std::string controller = "MVConfig/mysql/" + engines::Text(cfg, {"metadata", "uid"});
  EXPECT_EQ(RecordedController(*repo), controller);
  EXPECT_EQ((*repo)["spec"]["fetch"], json({{"qimbundBundle", {{"image", "registry.local/mysql-repo:1.10.1"}}}}));

  for (const std::string version : {"1.10.1", "1.9.0", "1.8.0"}) {
    const std::string name = std::string(engines::kMySQLPackage) + "." + version;
    auto pkg = Await(kPackages, kSystemNamespace, name, [](const json* o) { return o != nullptr; });
    ASSERT_TRUE(pkg) << pkg.error().Message();
    EXPECT_EQ(engines::Text(*pkg, {"spec", "refName"}), engines::kMySQLPackage);
    EXPECT_EQ(engines::Text(*pkg, {"spec", "version"}), version);
    EXPECT_EQ((*pkg)["metadata"]["labels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
    EXPECT_EQ(engines::Text(*pkg, {"metadata", "annotations", "tzl-mv-meta/mvconfig-ref"}), "mysql");
    EXPECT_EQ(RecordedController(*pkg), controller);
    const json& app = (*pkg)["spec"]["template"]["spec"];
    EXPECT_EQ(app["fetch"], json::parse(R"([{"helmChart":{"name":"mysql-operator","version":")" + version +
                                        R"(","repository":{"url":")" + charts_.url() + R"(/"}}}])"));
    EXPECT_EQ(app["template"],
              json::parse(R"([{"helmTemplate":{}},{"qtl":{"ignoreUnknownComments":true,"paths":["-"]}}])"));
    EXPECT_EQ(app["deploy"], json::parse(R"([{"plim":{}}])"));
  }
  auto list = server_.store().List(kPackages, kSystemNamespace);
  ASSERT_TRUE(list);
  for (const auto& item : list->items) EXPECT_NE(engines::Text(*item, {"spec", "version"}), "0.1.0");
}

// Renaming an artifact replaces its repository in the same pass; a
// repository of another configuration, and one of an artifact skipped over
// its cap, stay.
TEST_F(MVConfigControllerTest, RenamedArtifactReplacesItsRepository) {
  auto repo = [](const std::string& name, const std::string& cfg) {
    return json{{"apiVersion", "packaging.lunex.dev/v1alpha1"},
                {"kind", "PackageRepository"},
                {"metadata",
                 {{"name", name},
                  {"namespace", kSystemNamespace},
                  {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}},
                  {"annotations", {{"tzl-mv-meta/mvconfig-ref", cfg}}}}},
                {"spec", {{"fetch", {{"qimbundBundle", {{"image", "registry.local/x:1.0.0"}}}}}}}};
  };
  Create(kRepositories, kSystemNamespace, repo("foreign", "other-config"));
  Create(kRepositories, kSystemNamespace, repo("capped", "mysql"));
  RunController();
  Create(kMVConfigs, "",
         Config("mysql", "MySQL",
                {Artifact("old-name", "PackageRepository", {{"image", "registry.local/mysql-repo:1.10.1"}}),
                 Artifact("capped", "PackageRepository", {{"image", "registry.local/mysql-repo:1.11.0"}})}));
  ASSERT_TRUE(Await(kRepositories, kSystemNamespace, "old-name", [](const json* o) { return o != nullptr; }));

  Edit(kMVConfigs, "", "mysql", [](json& c) { c["spec"]["artifacts"][0]["name"] = "new-name"; });
  ASSERT_TRUE(Await(kRepositories, kSystemNamespace, "new-name", [](const json* o) { return o != nullptr; }));
  ASSERT_TRUE(Await(kRepositories, kSystemNamespace, "old-name", [](const json* o) { return o == nullptr; }));
  EXPECT_TRUE(Exists(kRepositories, kSystemNamespace, "foreign"));
  auto capped = server_.store().Get(kRepositories, kSystemNamespace, "capped");
  ASSERT_TRUE(capped);
  EXPECT_EQ(engines::Text(*capped, {"spec", "fetch", "qimbundBundle", "image"}), "registry.local/x:1.0.0");
  EXPECT_GE(capture_->Count("Warning: The pkgr url version is not supported"), 1);
}

// What a pass returns when the chart index cannot be used.
TEST_F(MVConfigControllerTest, ChartRepositoryFailuresFailThePass) {
  struct Case {
    const char* name;
    int status;
    std::string chart;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent chart", 0, "no-such-chart", "no charts found in the repository " + charts_.url()},
      {"not found", 404, "mysql-operator", "get helm repo index: bad status 404 Not Found"},
      {"server error", 500, "mysql-operator", "get helm repo index: bad status 500 Internal Server Error"},
  };
  charts_.SetCharts({{"mysql-operator", "1.10.1"}});
  Create(kMVConfigs, "", Config("mysql", "MySQL", json::array()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    charts_.SetStatusForTest(c.status);
    Edit(kMVConfigs, "", "mysql", [&](json& cfg) {
      cfg["spec"]["artifacts"] = {
          Artifact("charts", "ChartRepository", {{"chartRepository", charts_.url()}, {"packageName", c.chart}})};
    });
    auto r = Direct().Reconcile(Context::Background(), {.namespace_ = "", .name = "mysql"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Unchanged credentials write nothing; empty ones never touch the Secret; a
// type without a driver (other than "Essentials") does nothing at all.
TEST_F(MVConfigControllerTest, WritesOnlyWhatChanged) {
  const json docker = {{"auths", {{"registry.local", {{"auth", "dTpw"}}}}}};
  Create(kMVConfigs, "", Config("mysql", "MySQL", json::array(), docker));
  Create(kMVConfigs, "", Config("empty", "MySQL", json::array(), {{"auths", json::object()}}));
  Create(kMVConfigs, "",
         Config("nodriver", "Unknown Type",
                {Artifact("repo", "PackageRepository", {{"image", "registry.local/x:1.0.0"}})}, docker));
  const Context ctx = Context::Background();

  ASSERT_TRUE(Direct().Reconcile(ctx, {.namespace_ = "", .name = "mysql"}));
  const std::string rv = ResourceVersion(kSecrets, kRegistrySecret);
  ASSERT_TRUE(Direct().Reconcile(ctx, {.namespace_ = "", .name = "mysql"}));
  EXPECT_EQ(ResourceVersion(kSecrets, kRegistrySecret), rv);
  const std::string export_rv = ResourceVersion(kSecretExports, kRegistrySecret);

  Edit(kSecrets, kSystemNamespace, kRegistrySecret,
       [](json& s) { s["data"][".dockerconfigjson"] = com::Base64Encode(std::string("{}")); });
  const std::string edited = ResourceVersion(kSecrets, kRegistrySecret);
  ASSERT_TRUE(Direct().Reconcile(ctx, {.namespace_ = "", .name = "empty"}));
  EXPECT_EQ(ResourceVersion(kSecrets, kRegistrySecret), edited);

  ASSERT_TRUE(Direct().Reconcile(ctx, {.namespace_ = "", .name = "nodriver"}));
  EXPECT_EQ(ResourceVersion(kSecrets, kRegistrySecret), edited);
  EXPECT_EQ(ResourceVersion(kSecretExports, kRegistrySecret), export_rv);
  EXPECT_FALSE(Exists(kRepositories, kSystemNamespace, "repo"));

  // A missing configuration is no error; a missing export is, once a driver
  // names a namespace to export to.
  EXPECT_TRUE(Direct().Reconcile(ctx, {.namespace_ = "", .name = "absent"}));
  ASSERT_TRUE(server_.store().Delete(kSecretExports, kSystemNamespace, kRegistrySecret));
  auto r = Direct().Reconcile(ctx, {.namespace_ = "", .name = "mysql"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to get mv registry secretexport: ")) << r.error().Message();
  EXPECT_TRUE(IsNotFound(r.error()));
}

// Objects an earlier version wrote carry only the configuration's name; the
// holder's next pass records it as their controller in place of any other
// (a configuration that held them before), keeps the name, and a pass
// after writes nothing.
TEST_F(MVConfigControllerTest, ThePassRecordsTheConfigurationOnWhatEarlierVersionsWrote) {
  charts_.SetCharts({{"mysql-operator", "1.10.1"}});
  auto earlier = [](const std::string& kind, const std::string& name, json refs) {
    json o = {{"apiVersion", kind == "Package" ? "data.packaging.lunex.dev/v1alpha1" : "packaging.lunex.dev/v1alpha1"},
              {"kind", kind},
              {"metadata",
               {{"name", name},
                {"namespace", kSystemNamespace},
                {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}},
                {"annotations", {{"tzl-mv-meta/mvconfig-ref", "mysql"}}}}},
              {"spec", json::object()}};
    if (!refs.is_null()) o["metadata"]["annotations"]["tzl-mv-meta/owner-references"] = refs.dump();
    return o;
  };
  const json before = json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                    {"kind", "MVConfig"},
                                    {"name", "mysql"},
                                    {"uid", "an-earlier-holder"},
                                    {"controller", true}}});
  Create(kRepositories, kSystemNamespace, earlier("PackageRepository", "repo", nullptr));
  Create(kPackages, kSystemNamespace, earlier("Package", std::string(engines::kMySQLPackage) + ".1.10.1", before));
  const json cfg = Create(
      kMVConfigs, "",
      Config("mysql", "MySQL",
             {Artifact("repo", "PackageRepository", {{"image", "registry.local/mysql-repo:1.10.1"}}),
              Artifact("charts", "ChartRepository",
                       {{"chartRepository", charts_.url() + "/"}, {"packageName", "mysql-operator"}})}));
  const Context ctx = Context::Background();
  // The package-installation double writes the repository's status
  // meanwhile: a pass that meets it is retried, as the controller's queue
  // would.
  auto first = Direct().Reconcile(ctx, {.namespace_ = "", .name = "mysql"});
  for (int retries = 0; !first && IsConflict(first.error()) && retries < 5; ++retries) {
    first = Direct().Reconcile(ctx, {.namespace_ = "", .name = "mysql"});
  }
  ASSERT_TRUE(first) << first.error().Message();

  const std::string controller = "MVConfig/mysql/" + engines::Text(cfg, {"metadata", "uid"});
  const std::string pkg = std::string(engines::kMySQLPackage) + ".1.10.1";
  for (const auto& [gvr, name] : {std::pair{kRepositories, std::string("repo")}, std::pair{kPackages, pkg}}) {
    auto got = server_.store().Get(gvr, kSystemNamespace, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(RecordedController(*got), controller) << name;
    EXPECT_EQ(engines::Text(*got, {"metadata", "annotations", "tzl-mv-meta/mvconfig-ref"}), "mysql") << name;
  }
  const std::string repo_rv = ResourceVersion(kRepositories, "repo"), pkg_rv = ResourceVersion(kPackages, pkg);
  ASSERT_TRUE(Direct().Reconcile(ctx, {.namespace_ = "", .name = "mysql"}));
  EXPECT_EQ(ResourceVersion(kRepositories, "repo"), repo_rv);
  EXPECT_EQ(ResourceVersion(kPackages, pkg), pkg_rv);
}

// The "Essentials" configuration has no driver: no export, and its chart
// artifacts are passed over rather than published under no package name.
TEST_F(MVConfigControllerTest, EssentialsHasNoDriver) {
  charts_.SetCharts({{"operator", "1.6.2"}});
  Create(
      kMVConfigs, "",
      Config("essentials", "Essentials",
             {Artifact("charts", "ChartRepository", {{"chartRepository", charts_.url()}, {"packageName", "operator"}}),
              Artifact("ops", "PackageRepository", {{"image", "registry.local/ops:2.0.0"}})}));
  const std::string export_rv = ResourceVersion(kSecretExports, kRegistrySecret);
  ASSERT_TRUE(Direct().Reconcile(Context::Background(), {.namespace_ = "", .name = "essentials"}));
  EXPECT_EQ(ResourceVersion(kSecretExports, kRegistrySecret), export_rv);
  EXPECT_EQ(charts_.RequestsForTest(), 0);
  EXPECT_TRUE(Exists(kRepositories, kSystemNamespace, "ops"));
}

TEST(VersionCap, ArtifactsAgainstTheCapOfTheirType) {
  struct Case {
    const char* type;
    const char* artifact_type;
    const char* image;
    std::optional<bool> want;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"MySQL", "PackageRepository", "registry.local/mysql:1.10.1", true},
      {"MySQL", "PackageRepository", "registry.local/mysql:v1.10", true},
      {"MySQL", "PackageRepository", "registry.local/mysql:1.10.1+build.7", true},
      {"MySQL", "PackageRepository", "registry.local/mysql:1.11.0", false},
      {"MySQL", "PackageRepository", "registry.local/mysql:latest", std::nullopt},
      {"MySQL", "PackageRepository", "registry.local/mysql", std::nullopt},
      {"MySQL", "PackageRepository", "registry.local:5000/mysql:1.10.1", std::nullopt},
      {"MySQL", "PackageRepository", "registry.local/mysql:1.10.1.4", std::nullopt},
      {"MySQL", "ChartRepository", "registry.local/mysql:9.0.0", true},
      {"Postgres", "PackageRepository", "registry.local/pg:1.14.0-rc.1", true},
      {"Postgres", "PackageRepository", "registry.local/pg:1.14.0", true},
      {"Postgres", "PackageRepository", "registry.local/pg:1.14.1-rc.1", false},
      {"MongoDB", "PackageRepository", "registry.local/mongo:99.0.0", true},
      {"MongoDB", "PackageRepository", "no-tag-at-all", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.image);
    v1alpha1::Artifact a;
    a.type = c.artifact_type;
    a.image = c.image;
    auto got = VerifyArtifactPkgrVersion(c.type, a);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
  auto port = PkgrVersionValid("registry.local:5000/mysql:1.10.1", "1.10.1");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().Message(), "failed to get the pkgr version from url registry.local:5000/mysql:1.10.1");
}

TEST(RedactMVConfig, BlanksCredentialsAndHeaders) {
  v1alpha1::MVConfig cfg;
  cfg.metadata.name = "mysql";
  cfg.spec.docker_config = v1alpha1::DockerConfigJSON{
      .auths = {{"registry.local", {.username = "u", .password = "secret", .auth = "dTpzZWNyZXQ="}}},
      .http_headers = {{"Authorization", "Bearer token"}}};
  cfg.spec.artifacts.push_back({.name = "charts",
                                .type = std::string(v1alpha1::kArtifactChartRepository),
                                .chart_repository = "https://u:chartpass@charts.example.com/stable"});
  const v1alpha1::MVConfig red = RedactMVConfig(cfg);
  auto text = ::mv::json::Marshal(red);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  EXPECT_EQ(text->find("dTpz"), std::string::npos) << *text;
  EXPECT_EQ(text->find("Bearer"), std::string::npos) << *text;
  EXPECT_EQ(text->find("chartpass"), std::string::npos) << *text;
  EXPECT_EQ(red.spec.artifacts.at(0).chart_repository, "https://charts.example.com/stable");
  ASSERT_TRUE(red.spec.docker_config);
  EXPECT_TRUE(red.spec.docker_config->auths.contains("registry.local"));
  EXPECT_EQ(cfg.spec.docker_config->auths.at("registry.local").password, "secret");  // the original is kept
}

}  // namespace
}  // namespace mv::controllers::commoncontrollers
