/*
 * Checks the MySQL driver piece by piece against hand-written JSON, with no engine running.
 * Helpers build engine objects with a chosen status; most tests then run a table of cases through
 * one driver method and compare the result with the expected text or tree. The template tests
 * render the installation documents and parse them again, so that quoting mistakes show up as
 * changed structure. The fixture supplies a fresh server, client and driver for each test, while
 * tests of free functions and of the raw template do without it.
 */
#include "maravels/legacy/mysql/mysql.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/yaml.h"
#include "maravels/legacy/driver_test_env.h"

namespace mv::maravels::legacy::mysql {
namespace {

using nlohmann::json;

kube::Unstructured Object(json tree) { return TestObject(std::move(tree)); }

// One ReconcilePaused entry as it stands in status.conditions. The message is written even when
// empty.
json Paused(const std::string& status, const std::string& reason, const std::string& message = "") {
  return {{"type", "ReconcilePaused"}, {"status", status}, {"reason", reason}, {"message", message}};
}

// The status is the only part that varies, and it is moved into the tree as given, so a case can
// pass malformed values.
kube::Unstructured MySQLWithStatus(json status) {
  return Object({{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                 {"kind", "MySQL"},
                 {"metadata", {{"name", "db"}, {"namespace", "team"}}},
                 {"status", std::move(status)}});
}

// The driver over a client of an in-memory API server; only EngineVersions
// reaches the server.
class MySQLDriverTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    DriverTestEnv::SetUp();
    driver_ = New(*client_, TestDriverConfig());
  }

  // Makes the server know the kinds of the MySQL package without installing an operator. Tests
  // that add versions must call it first.
  void ServeMySQLVersions() { ServeKindsOf(testing::engines::kMySQLPackage); }
  // The empty namespace marks MySQLVersion as cluster-scoped. The spec is passed through unchecked
  // so that cases can store odd values.
  void AddVersion(const std::string& name, json spec) {
    auto r = server_.store().Create(testing::engines::kMySQLVersions, "",
                                    {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                                     {"kind", "MySQLVersion"},
                                     {"metadata", {{"name", name}}},
                                     {"spec", std::move(spec)}});
    // A fatal assertion returns only from this helper, which must therefore return void; the
    // calling test carries on but is marked as failed.
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::unique_ptr<legacy::Solution> driver_;
};

// What the instance controller admits comes from these five rules; the
// role's name keeps its placeholder, and rendering leaves the role alone.
TEST_F(MySQLDriverTest, ClusterRoleFromRawTemplate) {
  // The role is kept as a value here so that it can be compared with the one read after rendering.
  const auto before = driver_->ClusterRole();
  EXPECT_EQ(before.metadata.name, "{{.Name}}-role");
  // This must be fatal, because the loop below indexes the rules by the expected table.
  ASSERT_EQ(before.rules.size(), 5u);
  struct Rule {
    std::vector<std::string> groups, resources;
  };
  const std::vector<Rule> want = {{{""}, {"configmaps", "secrets", "services"}},
                                  {{"networking.k8s.io"}, {"networkpolicies", "ingresses"}},
                                  {{"with.sql.morvik.zorvane.com"}, {"*"}},
                                  {{"cert-manager.io"}, {"certificates"}},
                                  {{"projectcontour.io"}, {"httpproxies"}}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(before.rules[i].api_groups, want[i].groups) << i;
    EXPECT_EQ(before.rules[i].resources, want[i].resources) << i;
    EXPECT_EQ(before.rules[i].verbs, std::vector<std::string>{"*"}) << i;
  }
  // Rendering fills in the name "tzl-mv-mysql". Were it to write into the shared parsed template,
  // the role's placeholder would be gone and the comparison after it would fail.
  ASSERT_TRUE(driver_->Manifests(ctx_, "mv-system", "tzl-mv-mysql", "1.10.1", {}, ""));
  EXPECT_EQ(driver_->ClusterRole(), before);
}

// Every placeholder is quoted, so each raw document is YAML already and the
// dashboard's raw JSON is JSON.
TEST(MySQLTemplate, RawDocumentsAreYaml) {
  // The raw text is split before any placeholder is filled, so it has to be valid YAML with the
  // placeholders still in it.
  auto pieces = com::SplitYamlDocuments(provisioningTemplateRaw);
  ASSERT_EQ(pieces.size(), 5u);
  for (const auto& p : pieces) {
    auto doc = com::ParseYaml(p);
    ASSERT_TRUE(doc) << doc.error().Message() << "\n" << p;
    EXPECT_TRUE(doc->is_object() && doc->contains("kind")) << p;
  }
  // The dashboard ConfigMap is the fifth document, hence index 4; the count above makes that index
  // valid.
  auto cm = com::ParseYaml(pieces[4]);
  // With exceptions turned off the parser returns a discarded value for bad JSON, which the next
  // line turns into an ordinary test failure.
  auto dashboard = json::parse((*cm)["data"]["mysql-overview.json"].get<std::string>(), nullptr, false);
  EXPECT_FALSE(dashboard.is_discarded());
}

TEST_F(MySQLDriverTest, DashboardsWhateverTheResource) {
  // An empty object will do, because the dashboards come from the template and not from the
  // resource's state.
  auto got = driver_->GrafanaDashboards(kube::Unstructured());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& d = got->front();
  EXPECT_EQ(d.name, "grafana-dashboard-mysql-overview");
  EXPECT_EQ(d.uid, "MQWgroiiz");
  EXPECT_EQ(d.title, "MySQL Overview");
  EXPECT_EQ(d.version, 1);
  EXPECT_FALSE(d.description.empty());
  EXPECT_EQ(d.instance_label_name, "instance");
}

// The five documents in template order, each one YAML object whose
// placeholders are filled.
TEST_F(MySQLDriverTest, ManifestsRenderFiveDocuments) {
  // The extra map entry and the last argument have no place in this template; the exact comparison
  // of values.yml further down would fail if either were added to the values.
  auto docs = driver_->Manifests(ctx_, "mv-system", "tzl-mv-mysql", ">=1.10.0", {{"ignored", "x"}}, "img");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 5u);
  std::vector<json> objs;
  // A fatal failure inside a helper ends only the helper. This wrapper ends the test as well,
  // before objs is indexed while incomplete.
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  using testing::engines::Text;
  struct Want {
    const char* kind;
    const char* name;
    const char* ns;
  };
  // The order is part of the check, since the lines below pick documents by index. The ClusterRole
  // expects an empty namespace because it is cluster-scoped and Text gives an empty text for a
  // missing field.
  const Want want[] = {{"Secret", "tzl-mv-mysql-install-overlay", "mv-system"},
                       {"Secret", "tzl-mv-mysql-install-values", "mv-system"},
                       {"PackageInstall", "tzl-mv-mysql-install", "mv-system"},
                       {"ClusterRole", "tzl-mv-mysql-role", ""},
                       {"ConfigMap", "grafana-dashboard-mysql-overview", "grafana"}};
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(Text(objs[i], {"kind"}), want[i].kind) << i;
    EXPECT_EQ(Text(objs[i], {"metadata", "name"}), want[i].name) << i;
    EXPECT_EQ(Text(objs[i], {"metadata", "namespace"}), want[i].ns) << i;
  }
  const json& pkgi = objs[2];
  EXPECT_EQ(Text(pkgi, {"spec", "serviceAccountName"}), "tzl-mv-package-install");
  EXPECT_EQ(Text(pkgi, {"spec", "packageRef", "refName"}), "mysql-operator.with.sql.morvik.zorvane.com");
  // The version argument of Manifests reaches the package constraint unchanged, so a range is as
  // good as a single version.
  EXPECT_EQ(Text(pkgi, {"spec", "packageRef", "versionSelection", "constraints"}), ">=1.10.0");
  // The values reference must name the Secret rendered as the second document; if the two names
  // drift apart, the install would not find its values.
  EXPECT_EQ(pkgi["spec"]["values"], json::parse(R"([{"secretRef":{"name":"tzl-mv-mysql-install-values"}}])"));
  EXPECT_EQ(pkgi["metadata"]["annotations"], json::parse(R"({
    "packaging.lunex.dev/downgradable": "",
    "ext.packaging.lunex.dev/qtl-paths-from-secret-name.0": "tzl-mv-mysql-install-overlay",
    "ext.packaging.lunex.dev/helm-template-namespace": "mysql-system"})"));

  // The values are a YAML document held as text inside a YAML field, so they need a second parse
  // before they can be compared.
  auto values = com::ParseYaml(Text(objs[1], {"stringData", "values.yml"}));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, json::parse(R"({"imagePullSecretName": "tzl-mv-image-creds",
    "resources": {"limits": {"cpu": "2", "memory": "1Gi"}, "requests": {"cpu": "500m", "memory": "300Mi"}}})"));

  const std::string overlay = Text(objs[0], {"stringData", "namespace.yaml"});
  // The overlay is searched as text and not parsed; the pull secret's name must appear in quotes.
  EXPECT_NE(overlay.find("name: \"tzl-mv-image-creds\""), std::string::npos) << overlay;
  EXPECT_NE(overlay.find(".dockerconfigjson: e30K"), std::string::npos) << overlay;

  EXPECT_EQ(Text(objs[4], {"metadata", "annotations", "k8s-sidecar-target-directory"}), "/tmp/dashboards/Maravels");
  EXPECT_EQ(Text(objs[4], {"metadata", "labels", "grafana-dashboard"}), "1");
  // The legend formats come out with their double braces.
  auto dashboard = json::parse(Text(objs[4], {"data", "mysql-overview.json"}), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  EXPECT_EQ(dashboard["uid"], "MQWgroiiz");
  const std::string text = dashboard.dump();
  // Grafana uses the same double braces for its legend labels as the template does for its
  // placeholders, so this shows that rendering left them as literal text.
  EXPECT_NE(text.find("\"legendFormat\":\"{{pod}}"), std::string::npos);
  EXPECT_EQ(text.find('`'), std::string::npos);
}

// Values that look like YAML (quotes, new lines, a document separator) stay
// text inside the one field they were put in.
TEST_F(MySQLDriverTest, ManifestsKeepHostileValuesInTheirField) {
  core::Config cfg = TestDriverConfig();
  // Each part would break an unescaped double-quoted field in its own way: the quote closes it,
  // the separator starts a new document, and the backslash at the end would escape the closing
  // quote.
  cfg.image_pull_secret = "creds\"\nkind: ConfigMap\n---\napiVersion: v1\\";
  // Unquoted, the colon and space would make this a map, and the open bracket would start a list
  // that never ends.
  cfg.grafana_folder_path = "a: b\n  c: [d";
  // A separate driver is built because the settings are handed over at construction; changing cfg
  // afterwards is not how they get in.
  auto driver = New(*client_, cfg);
  auto docs = driver->Manifests(ctx_, "mv-system", "tzl-mv-mysql", "1.0.0\"\n---", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  // A separator that escaped from its field would raise this count.
  ASSERT_EQ(docs->size(), 5u);
  std::vector<json> objs;
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  using testing::engines::Text;
  EXPECT_EQ(Text(objs[1], {"kind"}), "Secret");
  // The secret's name sits two levels deep, in YAML inside a YAML text, so it must survive both
  // parses to compare equal below.
  auto values = com::ParseYaml(Text(objs[1], {"stringData", "values.yml"}));
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(Text(*values, {"imagePullSecretName"}), cfg.image_pull_secret);
  // The constraint comes from the caller and not from the settings, and it needs the same quoting.
  EXPECT_EQ(Text(objs[2], {"spec", "packageRef", "versionSelection", "constraints"}), "1.0.0\"\n---");
  EXPECT_EQ(Text(objs[4], {"metadata", "annotations", "k8s-sidecar-target-directory"}), cfg.grafana_folder_path);
}

TEST_F(MySQLDriverTest, EngineVersionsNewestFirstFirstImageWins) {
  ServeMySQLVersions();
  // "a" and "c" share the version 8.0.36 with different images, and only the first image may
  // appear in the result.
  AddVersion("a", {{"dbVersion", "8.0.36"}, {"image", "first:8.0.36"}});
  AddVersion("b", {{"dbVersion", "8.4.3"}, {"image", "img:8.4.3"}});
  AddVersion("c", {{"dbVersion", "8.0.36"}, {"image", "second:8.0.36"}});
  // Two parts are not a full semantic version, so this object is left out.
  AddVersion("d", {{"dbVersion", "8.0"}, {"image", "two-parts"}});
  // The number 9 is not a text and reads as empty, which does not parse; the object is skipped and
  // the listing still succeeds.
  AddVersion("e", {{"dbVersion", 9}, {"image", "not-text"}});
  // A version without an image is kept, with an empty image.
  AddVersion("f", {{"dbVersion", "8.0.40"}});
  auto got = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  // Six objects leave three: "c" is a duplicate, and "d" and "e" have no usable version. The rest
  // are sorted newest first, not in the order they were added.
  EXPECT_EQ(*got, (std::vector<core::EngineVersion>{
                      {"8.4.3", "img:8.4.3"}, {"8.0.40", ""}, {"8.0.36", "first:8.0.36"}}));
}

TEST_F(MySQLDriverTest, EngineVersionsListFailure) {
  // The kind is not served before the engine operator is installed.
  auto got = driver_->EngineVersions(ctx_);
  // Not having the kind is an error and not an empty list, so callers can tell "no versions" from
  // "not installed yet".
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to list provisioned versions of MySQL: "))
      << got.error().Message();
}

TEST_F(MySQLDriverTest, EngineVersionFromStatus) {
  struct Case {
    const char* name;
    json status;
    std::optional<core::EngineVersion> want;
  };
  // An empty, missing or non-text version gives no version, even with an image beside it, and none
  // of these cases is an error.
  const Case cases[] = {
      {"version and image", {{"dbVersion", "8.0.36"}, {"image", "img"}}, core::EngineVersion{"8.0.36", "img"}},
      {"no image", {{"dbVersion", "8.0.36"}}, core::EngineVersion{"8.0.36", ""}},
      {"empty version", {{"dbVersion", ""}, {"image", "img"}}, std::nullopt},
      {"no version", {{"phase", "Running"}}, std::nullopt},
      {"version not a text", {{"dbVersion", 8}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = driver_->EngineVersion(ctx_, MySQLWithStatus(c.status));
    ASSERT_TRUE(got) << c.name;
    // The first dereference opens the Result; what is compared is the optional, so an expected
    // nullopt matches only a missing version.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// This calls the free function directly, so it needs neither a server nor a driver.
TEST(MySQLConditions, FromPhaseAndPausedCondition) {
  struct Case {
    const char* name;
    json status;
    // Ready status, reason, message; ReconcileSucceeded status, reason, message.
    std::vector<std::string> want;  // empty: no conditions
  };
  // The first three cases show that no usable phase means no conditions, whatever the paused
  // condition says. The phase must be exactly "Running" to be ready, so "running" is not. With two
  // paused conditions the later one decides both the status and the text, and a conditions member
  // that is not a list counts as none.
  const Case cases[] = {
      {"no phase", {{"conditions", json::array({Paused("True", "UpdateRequired")})}}, {}},
      {"empty phase", {{"phase", ""}}, {}},
      {"phase not a text", {{"phase", 3}}, {}},
      {"running, never paused",
       {{"phase", "Running"}},
       {"True", "MySQLAvailable", "Current phase: Running", "True", "MySQLUpToDate", ""}},
      {"pending", {{"phase", "Pending"}}, {"False", "MySQLUnavailable", "Current phase: Pending", "True", "MySQLUpToDate", ""}},
      {"lower-case running", {{"phase", "running"}}, {"False", "MySQLUnavailable", "Current phase: running", "True", "MySQLUpToDate", ""}},
      {"last paused condition counts",
       {{"phase", "Running"},
        {"conditions", json::array({Paused("True", "UpdateRequired", "old"), Paused("False", "ReconcileActive", "")})}},
       {"True", "MySQLAvailable", "Current phase: Running", "True", "MySQLUpToDate", "ReconcileActive"}},
      {"last one with a message",
       {{"phase", "Running"},
        {"conditions", json::array({Paused("True", "UpdateRequired"), Paused("False", "VersionNotFound", "no 9.0")})}},
       {"True", "MySQLAvailable", "Current phase: Running", "True", "MySQLUpToDate", "VersionNotFound: no 9.0"}},
      {"waiting for update",
       {{"phase", "Running"}, {"conditions", json::array({Paused("True", "UpdateRequired", "from 8.0.36 to 8.4.3")})}},
       {"True", "MySQLAvailable", "Current phase: Running", "False", "MySQLOutOfDate",
        "UpdateRequired: from 8.0.36 to 8.4.3"}},
      {"unreadable conditions",
       {{"phase", "Running"}, {"conditions", "broken"}},
       {"True", "MySQLAvailable", "Current phase: Running", "True", "MySQLUpToDate", ""}},
  };
  for (const auto& c : cases) {
    auto got = mysqlConditions(MySQLWithStatus(c.status));
    // An empty expectation stands for no conditions at all, and must be handled before the two
    // entries are indexed.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Fatal, since both entries are read by index below.
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].type, "Ready");
    // The six texts are compared as one list, so a failure prints both conditions together.
    EXPECT_EQ((std::vector<std::string>{got[0].status, got[0].reason, got[0].message, got[1].status, got[1].reason,
                                        got[1].message}),
              c.want)
        << c.name;
    EXPECT_EQ(got[1].type, "ReconcileSucceeded");
    // The driver leaves the generation and the transition time at their defaults.
    EXPECT_EQ(got[0].observed_generation, 0);
    EXPECT_EQ(got[0].last_transition_time, meta::Time());
  }
}

TEST_F(MySQLDriverTest, RedactKeepsUpdateOnlyWhileTheEngineWaits) {
  auto desired = [](json annotations) {
    return Object({{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
                   {"kind", "MySQL"},
                   {"metadata", {{"annotations", std::move(annotations)}}},
                   {"spec", {{"version", "8.4.3"}}}});
  };
  // The second annotation is there to show that only the update annotation is removed.
  const json update = {{"mysql.with.sql.morvik.zorvane.com/update", "true"}, {"team", "a"}};
  struct Case {
    const char* name;
    json desired_annotations;
    json current_status;
    json want_annotations;
  };
  // Only a pause with status "True" and reason "UpdateRequired" keeps the annotation; changing
  // either one alone removes it. An empty status stands for an engine that has reported nothing
  // yet. In the last case the map is emptied but stays as {}.
  const Case cases[] = {
      {"engine waits", update, {{"conditions", json::array({Paused("True", "UpdateRequired", "m")})}}, update},
      {"paused for another reason", update, {{"conditions", json::array({Paused("True", "Other")})}}, {{"team", "a"}}},
      {"not paused", update, {{"conditions", json::array({Paused("False", "UpdateRequired")})}}, {{"team", "a"}}},
      {"no main resource yet", update, json::object(), {{"team", "a"}}},
      {"the only annotation", {{"mysql.with.sql.morvik.zorvane.com/update", "true"}}, json::object(), json::object()},
  };
  for (const auto& c : cases) {
    auto d = desired(c.desired_annotations);
    ASSERT_TRUE(driver_->Redact(d, MySQLWithStatus(c.current_status))) << c.name;
    EXPECT_EQ(d.Content()["metadata"]["annotations"], c.want_annotations) << c.name;
    // The requested version must survive redaction, or the engine would not learn which version to
    // wait for.
    EXPECT_EQ(d.Content()["spec"]["version"], "8.4.3") << c.name;
  }
  // Without annotations nothing is added.
  auto bare = Object({{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQL"}, {"metadata", json::object()}});
  // This takes the removal path with nothing to remove, and must not leave an empty annotations
  // map behind.
  ASSERT_TRUE(driver_->Redact(bare, MySQLWithStatus(json::object())));
  EXPECT_FALSE(bare.Content()["metadata"].contains("annotations"));
}

TEST_F(MySQLDriverTest, MutateStripsLabelsOfCredentialsSecrets) {
  struct Case {
    const char* api_version;
    const char* kind;
    const char* name;
    bool stripped;
  };
  // The name must end in "credentials", so one letter less or a suffix after it is not enough. The
  // last two rows have a fitting name but the wrong kind or the wrong group.
  const Case cases[] = {
      {"v1", "Secret", "credentials", true},
      {"v1", "Secret", "db-root-credentials", true},
      {"v1", "Secret", "credential", false},
      {"v1", "Secret", "credentials-db", false},
      {"v1", "ConfigMap", "db-credentials", false},
      {"example.com/v1", "Secret", "db-credentials", false},
  };
  for (const auto& c : cases) {
    auto obj = Object({{"apiVersion", c.api_version},
                       {"kind", c.kind},
                       {"metadata", {{"name", c.name}, {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}}}}}});
    ASSERT_TRUE(driver_->Mutate({"team", "db"}, obj)) << c.name;
    // The labels member itself must be gone, not merely empty, for a case to count as stripped.
    EXPECT_EQ(!obj.Content()["metadata"].contains("labels"), c.stripped) << c.kind << " " << c.name;
  }
  // The metadata is a plain text here, so no name can be read from it; Mutate must succeed and
  // leave it as it was.
  auto odd = Object({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", "credentials"}});
  EXPECT_TRUE(driver_->Mutate({"team", "db"}, odd));
  EXPECT_EQ(odd.Content()["metadata"], "credentials");
}

TEST_F(MySQLDriverTest, BackupLocationByOperatorVersion) {
  // A CA bundle and a positive retention are both set, so in the table below the operator's
  // version alone decides which of them is written.
  BackupLocationConfig cfg{.bucket = "b",
                           .region = "r",
                           .endpoint = "https://s3.local",
                           .ca_bundle = "-----BEGIN CERTIFICATE-----\n",
                           .force_path_style = true,
                           .retention_days = 7,
                           .secret_ref = "loc-creds"};
  struct Case {
    const char* version;
    bool ca_bundle;
    bool retention;
  };
  // caBundle from 1.6.0 on (so 1.9.0 has it), a retention policy from 1.10.0 on.
  const Case cases[] = {{"1.5.9", false, false}, {"1.6.0", true, false},       {"1.9.0", true, false},
                        {"1.10.0", true, true},  {"2.1.3", true, true},        {"1.10.0-rc.1", true, false},
                        {"latest", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    // The version is an argument of each call, so one driver serves operators of different
    // versions.
    auto loc = driver_->BuildBackupLocation({"tzl-mv-workloads", "loc"}, cfg, c.version);
    ASSERT_TRUE(loc) << c.version;
    const json& o = loc->Content();
    EXPECT_EQ(o["apiVersion"], "with.sql.morvik.zorvane.com/v1");
    EXPECT_EQ(o["kind"], "MySQLBackupLocation");
    EXPECT_EQ(o["metadata"], json::parse(R"({"name":"loc","namespace":"tzl-mv-workloads"})"));
    // The expected tree starts with what each version gets; the CA bundle is added only for cases
    // that should have it. Comparing the whole tree also catches a caBundle written too early.
    json s3 = {{"bucket", "b"},          {"bucketPath", "/MySQL"},        {"region", "r"},
               {"endpoint", "https://s3.local"}, {"secret", {{"name", "loc-creds"}}}, {"forcePathStyle", true}};
    if (c.ca_bundle) s3["caBundle"] = cfg.ca_bundle;
    EXPECT_EQ(o["spec"]["storage"]["s3"], s3) << c.version;
    // The presence of the member is compared with the flag, so both directions are checked: 1.9.0
    // must not have it and 1.10.0 must.
    EXPECT_EQ(o["spec"].contains("retentionPolicy"), c.retention) << c.version;
    if (c.retention) {
      EXPECT_EQ(o["spec"]["retentionPolicy"], json::parse(R"({"type":"Days","days":7})"));
    }
  }
  // Version 1.10.0 would allow a policy, so it is the day count that keeps it out.
  for (int64_t days : {0, -3}) {
    cfg.retention_days = days;
    auto loc = driver_->BuildBackupLocation({"w", "loc"}, cfg, "1.10.0");
    EXPECT_FALSE(loc->Content()["spec"].contains("retentionPolicy")) << days;
  }
  // Empty texts are written too; no CA bundle, no caBundle.
  auto bare = driver_->BuildBackupLocation({"w", "loc"}, {}, "2.0.0");
  // The version is above both limits, so the missing members follow from the empty settings alone.
  EXPECT_EQ(bare->Content()["spec"]["storage"]["s3"],
            json::parse(R"({"bucket":"","bucketPath":"/MySQL","region":"","endpoint":"","secret":{"name":""},
                            "forcePathStyle":false})"));
}

TEST_F(MySQLDriverTest, Builders) {
  auto backup = driver_->BuildBackup({"team", "nightly-1"}, {.instance_name = "db", .backup_location_name = "loc"});
  ASSERT_TRUE(backup);
  // The whole tree is compared, so a member added by a builder needs a change here too.
  EXPECT_EQ(backup->Content(), json::parse(R"({"apiVersion":"with.sql.morvik.zorvane.com/v1","kind":"MySQLBackup",
    "metadata":{"name":"nightly-1","namespace":"team"},
    "spec":{"location":{"name":"loc"},"instance":{"name":"db"}}})"));
  // Empty names and settings must still give an object with the right kind, with the empty texts
  // written out.
  auto probe = driver_->BuildBackup({}, {});
  EXPECT_EQ(probe->GroupVersionKind(), gvkMySQLBackupVersion());
  EXPECT_EQ(probe->Content()["spec"]["instance"]["name"], "");

  auto schedule = driver_->BuildBackupSchedule({"team", "nightly"},
                                               {.instance_name = "db", .backup_location_name = "loc", .schedule = "0 3 * * *"});
  ASSERT_TRUE(schedule);
  // The instance and location sit under backupTemplate.spec, while the cron text stays beside the
  // template.
  EXPECT_EQ(schedule->Content(), json::parse(R"({"apiVersion":"with.sql.morvik.zorvane.com/v1",
    "kind":"MySQLBackupSchedule","metadata":{"name":"nightly","namespace":"team"},
    "spec":{"backupTemplate":{"spec":{"instance":{"name":"db"},"location":{"name":"loc"}}},"schedule":"0 3 * * *"}})"));

  RestoreConfig rc{.source_backup_name = "nightly-1", .target_instance_name = "db2"};
  // Only the spec is taken over from this resource; the restored instance gets its name from
  // target_instance_name, "db2".
  rc.resource = Object({{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQL"}, {"spec", {{"members", 3}}}});
  auto restore = driver_->BuildRestore({"team", "r1"}, rc);
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->Content(), json::parse(R"({"apiVersion":"with.sql.morvik.zorvane.com/v1","kind":"MySQLRestore",
    "metadata":{"name":"r1","namespace":"team"},
    "spec":{"backup":{"name":"nightly-1"},"instanceTemplate":{"metadata":{"name":"db2"},"spec":{"members":3}}}})"));
  // A missing spec and an explicit null must both become an empty map.
  for (json resource : {json{{"kind", "MySQL"}}, json{{"kind", "MySQL"}, {"spec", nullptr}}}) {
    rc.resource = Object(resource);
    auto r = driver_->BuildRestore({"team", "r1"}, rc);
    EXPECT_EQ(r->Content()["spec"]["instanceTemplate"]["spec"], json::object()) << resource.dump();
  }
  // Callers add labels and the owner.
  for (const auto* o : {&*backup, &*schedule, &*restore}) {
    // Two members means just name and namespace, so no label or owner has been set by the builder.
    EXPECT_EQ(o->Content()["metadata"].size(), 2u) << o->Content().dump();
  }
}

TEST_F(MySQLDriverTest, BackupStatusReadsAndRejects) {
  auto backup = [](json status) {
    return Object({{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQLBackup"}, {"status", status}});
  };
  // The completion time carries an offset of one hour, which tests that offsets are applied and
  // not dropped.
  auto ok = driver_->BackupStatus(backup({{"phase", "Succeeded"},
                                          {"dbversion", "8.0.36"},
                                          {"timeStarted", "2026-01-02T03:04:05Z"},
                                          {"timeCompleted", "2026-01-02T03:14:05+01:00"}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->phase, "Succeeded");
  EXPECT_EQ((*ok)->engine_version, "8.0.36");
  ASSERT_TRUE((*ok)->start_time);
  EXPECT_EQ((*ok)->start_time->Unix(), 1767323045);
  ASSERT_TRUE((*ok)->completion_time);
  // 03:14:05 is 600 seconds after the start by the clock, but the +01:00 offset takes off 3600,
  // giving 02:14:05 UTC, or 1767320045.
  EXPECT_EQ((*ok)->completion_time->Unix(), 1767323045 + 600 - 3600);
  EXPECT_TRUE((*ok)->message.empty());

  // The upper-case spelling is not the engine's field.
  auto absent = driver_->BackupStatus(backup({{"dbVersion", "8.0.36"}, {"timeStarted", "yesterday"}}));
  ASSERT_TRUE(absent);
  // The result equals a default status: the misspelt version is ignored, and "yesterday" is a text
  // that is no date, so the start time stays unset without an error.
  EXPECT_EQ(**absent, legacy::BackupStatus{});

  struct Case {
    json status;
    const char* prefix;
  };
  // Each row has one field of the wrong type and must be rejected with that field's name. The
  // version's error says status.dbVersion although the field read is dbversion, so the prefix
  // keeps that spelling.
  const Case cases[] = {{{{"phase", 1}}, "failed to get status.phase: "},
                        {{{"phase", "Running"}, {"dbversion", 8}}, "failed to get status.dbVersion: "},
                        {{{"timeStarted", 5}}, "failed to get status.timeStarted: "},
                        {{{"timeCompleted", false}}, "failed to get status.timeCompleted: "}};
  for (const auto& c : cases) {
    auto got = driver_->BackupStatus(backup(c.status));
    ASSERT_FALSE(got) << c.status.dump();
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }
  kube::Unstructured any = backup({{"phase", "Succeeded"}});
  // The answer does not depend on the backup's content; the phase is set only to make the object
  // look finished.
  auto expire = driver_->ExpireBackup(any);
  ASSERT_TRUE(expire);
  EXPECT_TRUE(*expire);
}

TEST_F(MySQLDriverTest, RestoreStatusReadsAndRejects) {
  auto none = driver_->RestoreStatus(nullptr);
  ASSERT_TRUE(none);
  ASSERT_TRUE(none->has_value());
  // Without a restore the status is present but holds only defaults.
  EXPECT_EQ(**none, legacy::RestoreStatus{});

  auto restore = [](json status) {
    return Object({{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQLRestore"}, {"status", status}});
  };
  // Three kinds of odd input in one object: a message that is a number, a start time that is no
  // date, and a valid completion time. The first two are dropped and the read still succeeds.
  auto r = restore({{"phase", "Running"}, {"message", 42}, {"timeStarted", "not a date"},
                    {"timeCompleted", "2026-01-02T03:04:05Z"}});
  auto got = driver_->RestoreStatus(&r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->phase, "Running");
  EXPECT_TRUE((*got)->message.empty());
  EXPECT_FALSE((*got)->start_time);
  EXPECT_TRUE((*got)->completion_time);

  // The driver gets a pointer to r, so r must stay alive during each call; it is reassigned here
  // only after the earlier result has been checked.
  r = restore({{"phase", "Failed"}, {"message", "disk full"}});
  got = driver_->RestoreStatus(&r);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->message, "disk full");

  // A wrong type in the phase or in either time fails the read, unlike the wrong type of the
  // message above.
  for (json status : {json{{"phase", 1}}, json{{"timeStarted", 1}}, json{{"timeCompleted", json::array()}}}) {
    r = restore(status);
    EXPECT_FALSE(driver_->RestoreStatus(&r)) << status.dump();
  }

  EXPECT_TRUE(driver_->IsRestoreCompleted("Failed"));
  EXPECT_TRUE(driver_->IsRestoreCompleted("Succeeded"));
  EXPECT_FALSE(driver_->IsRestoreCompleted("Running"));
  // The spelling must match the engine's exactly.
  EXPECT_FALSE(driver_->IsRestoreCompleted("failed"));
}

TEST_F(MySQLDriverTest, PodMatching) {
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app.kubernetes.io/name", "mysql"}, {"app.kubernetes.io/instance", "db"}}),
            (std::pair<bool, std::string>{true, "db"}));
  // The name label alone makes a match; without an instance label the instance is returned as
  // empty, so callers have to expect that.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app.kubernetes.io/name", "mysql"}}), (std::pair<bool, std::string>{true, ""}));
  // The value is compared with its case, and when it does not match the instance is not reported,
  // even though its label is there.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app.kubernetes.io/name", "MySQL"}, {"app.kubernetes.io/instance", "db"}}),
            (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app", "postgres"}}), (std::pair<bool, std::string>{false, ""}));
}

}  // namespace
}  // namespace mv::maravels::legacy::mysql
