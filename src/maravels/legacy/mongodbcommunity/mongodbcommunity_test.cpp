/*
 * Exercises the driver through its public interface, with resources built in memory and settings
 * from the shared test environment. The manifest tests render the installation template and parse
 * the result back, so they check structure as well as text. The remaining tests hand small
 * resources to Mutate or to a reader and compare the outcome, including the error text for
 * malformed input. Fatal assertions come before indexing or dereferencing, because later lines
 * rely on them.
 */
#include "maravels/legacy/mongodbcommunity/mongodbcommunity.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/yaml.h"
#include "maravels/legacy/driver_test_env.h"
#include "maravels/legacy/mongodb/mongodb.h"
#include "maravels/legacy/phase_conditions.h"

namespace mv::maravels::legacy::mongodbcommunity {
namespace {

using nlohmann::json;

// Builds a complete resource named "rs0" around the given parts. Status defaults to an empty
// object, which stands for a resource the operator has not reported on yet.
kube::Unstructured Community(json spec, json status = json::object()) {
  return TestObject({{"apiVersion", "mongodbcommunity.mongodb.com/v1"},
                     {"kind", "MongoDBCommunity"},
                     {"metadata", {{"name", "rs0"}, {"namespace", "team"}}},
                     {"spec", std::move(spec)},
                     {"status", std::move(status)}});
}

// Only Manifests and the readers run; nothing reaches the server.
class CommunityDriverTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because New dereferences client_ straight away.
    DriverTestEnv::SetUp();
    driver_ = New(*client_, TestDriverConfig());
  }
  // Borrows the base fixture's client. As a member of the derived class it is destroyed before the
  // base's members, so the client outlives it.
  std::unique_ptr<legacy::Solution> driver_;
};

TEST_F(CommunityDriverTest, RoleAndDashboards) {
  const Solution& d = *driver_;
  const auto& role = d.ClusterRole();
  // Fatal on purpose: the checks below index rules 0 and 4, which would be out of bounds in a
  // shorter list.
  ASSERT_EQ(role.rules.size(), 5u);
  EXPECT_EQ(role.rules[0].api_groups, std::vector<std::string>{"mongodbcommunity.mongodb.com"});
  EXPECT_EQ(role.rules[4].resources, std::vector<std::string>{"persistentvolumeclaims"});
  // The one dashboard, also for a standalone deployment.
  auto dashboards = d.GrafanaDashboards(Community({{"type", "Standalone"}}));
  ASSERT_TRUE(dashboards);
  ASSERT_EQ(dashboards->size(), 1u);
  EXPECT_EQ((*dashboards)[0].name, "grafana-dashboard-mongodb-community-overview");
  EXPECT_EQ((*dashboards)[0].uid, "_y8XBgynz");
  EXPECT_EQ((*dashboards)[0].title, "MongoDB Dashboard");
  EXPECT_EQ((*dashboards)[0].version, 3102);
  EXPECT_EQ((*dashboards)[0].instance_label_name, "Cluster");
}

// Seven documents in template order, every key filled; the metrics password
// goes into its Secret of the workloads namespace as one quoted value.
TEST_F(CommunityDriverTest, ManifestsRenderSevenDocuments) {
  core::Config config = TestDriverConfig();
  // The quote, the colon with a space, the braces and the line break would each change or break
  // the YAML if the value were inserted unquoted.
  config.prometheus_password = "p\"w: {x}\nnext";
  // The fixture's driver was built with the default settings, so this password needs a driver of
  // its own.
  auto driver = New(*client_, config);
  auto docs = driver->Manifests(ctx_, kSystem, "tzl-mv-mongodb-community", ">=0.9.0", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 7u);
  std::vector<json> objs;
  // A fatal assertion inside a helper ends just the helper; this wrapper stops the test too,
  // before objs is indexed.
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ClusterRole", "tzl-mv-mongodb-community-role"},
      {"Secret", "tzl-mv-mongodbcommunity-prometheus-password"},
      {"Secret", "tzl-mv-mongodb-community-install-overlay"},
      {"Secret", "tzl-mv-mongodb-community-install-template-overlay"},
      {"Secret", "tzl-mv-mongodb-community-install-values"},
      {"PackageInstall", "tzl-mv-mongodb-community-install"},
      {"ConfigMap", "grafana-dashboard-mongodb-community-overview"},
  };
  // Position matters: the checks further down address the documents by index, for example objs[5]
  // for the PackageInstall.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(objs[i]["kind"], want[i].first) << i;
    EXPECT_EQ(objs[i]["metadata"]["name"], want[i].second) << i;
  }
  EXPECT_EQ(objs[1]["metadata"]["namespace"], "tzl-mv-workloads");
  // Equality after parsing shows that quoting kept the value whole, line break included.
  EXPECT_EQ(objs[1]["stringData"]["password"], "p\"w: {x}\nnext");
  // The overlays are compared as text because their "#@" directives are comments to a YAML parser
  // and would be lost by parsing.
  const std::string overlay = objs[2]["stringData"]["values.yaml"];
  EXPECT_NE(overlay.find("name: \"tzl-mv-image-creds\""), std::string::npos) << overlay;
  EXPECT_NE(overlay.find("#@ namespace = \"mongodb-community-system\""), std::string::npos);
  const std::string operator_overlay = objs[3]["stringData"]["operator.yaml"];
  EXPECT_NE(operator_overlay.find("\"name\": \"mongodb-kubernetes-operator\"}}), expects=1"), std::string::npos);
  EXPECT_NE(operator_overlay.find("- name: \"tzl-mv-image-creds\""), std::string::npos) << operator_overlay;
  // Plain YAML nested in a Secret string, so it is parsed a second time; key order and layout then
  // do not affect the comparison.
  auto values = com::ParseYaml(objs[4]["stringData"]["values.yml"].get<std::string>());
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (json{{"operator", {{"watchNamespace", "*"}}},
                           {"database", {{"name", "mongodb-database"}, {"namespace", "tzl-mv-workloads"}}}}));
  const json& pkgi = objs[5];
  EXPECT_EQ(pkgi["metadata"]["namespace"], kSystem);
  // Comparing the whole map also catches an extra annotation. The entries ending in .0 and .1 name
  // the two overlay Secrets checked above as objs[2] and objs[3].
  EXPECT_EQ(pkgi["metadata"]["annotations"],
            (json{{"packaging.lunex.dev/downgradable", ""},
                  {"ext.packaging.lunex.dev/qtl-paths-from-secret-name.0", "tzl-mv-mongodb-community-install-overlay"},
                  {"ext.packaging.lunex.dev/qtl-paths-from-secret-name.1",
                   "tzl-mv-mongodb-community-install-template-overlay"},
                  {"ext.packaging.lunex.dev/helm-template-namespace", "mongodb-community-system"}}));
  EXPECT_EQ(pkgi["spec"]["serviceAccountName"], "tzl-mv-package-install");
  EXPECT_EQ(pkgi["spec"]["packageRef"]["versionSelection"]["constraints"], ">=0.9.0");
  EXPECT_EQ(pkgi["spec"]["values"],
            (json::array({{{"secretRef", {{"name", "tzl-mv-mongodb-community-install-values"}}}}})));
  const json& dash = objs[6];
  EXPECT_EQ(dash["metadata"]["namespace"], "grafana");
  EXPECT_EQ(dash["metadata"]["annotations"]["k8s-sidecar-target-directory"], "/tmp/dashboards/Maravels");
  // The dashboard is a JSON string inside the ConfigMap, hence the second parse.
  auto board = json::parse(dash["data"]["mongodb-overview_rev1.json"].get<std::string>());
  EXPECT_EQ(board["panels"].size(), 13u);
  // The angle delimiters leave the dashboard's own placeholders alone.
  EXPECT_EQ(board["panels"][1]["targets"][0]["legendFormat"], "{{cl_name}} current");
}

// The dashboard is the MongoDB driver's, under this driver's config-map
// name: the same panels and queries and the one variable "Cluster".
TEST_F(CommunityDriverTest, DashboardIsTheMongoDBDriversUnderItsOwnName) {
  auto docs = driver_->Manifests(ctx_, kSystem, "tzl-mv-mongodb-community", ">=0.9.0", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  std::vector<json> objs;
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  ASSERT_EQ(objs.back()["metadata"]["name"], "grafana-dashboard-mongodb-community-overview");
  const json board = json::parse(objs.back()["data"]["mongodb-overview_rev1.json"].get<std::string>());

  // This template is parsed raw, without rendering, while the board above comes from rendered
  // manifests. Their equality therefore also shows that rendering leaves the dashboard's content
  // alone.
  auto mongodb_docs = com::ParseYamlDocuments(mongodb::provisioningTemplateRaw);
  ASSERT_TRUE(mongodb_docs) << mongodb_docs.error().Message();
  json mongodb_board;
  for (const json& doc : *mongodb_docs) {
    // The type check skips documents that are not mappings, such as an empty one, before their
    // keys are read.
    if (doc.is_object() && doc["metadata"]["name"] == "grafana-dashboard-mongodb-overview") {
      mongodb_board = json::parse(doc["data"]["mongodb-overview_rev1.json"].get<std::string>());
    }
  }
  // mongodb_board stays null if no document had the expected name, so this catches a renamed
  // ConfigMap before the comparison.
  ASSERT_TRUE(mongodb_board.is_object());
  EXPECT_EQ(board, mongodb_board);
  ASSERT_EQ(board["templating"]["list"].size(), 1u);
  EXPECT_EQ(board["templating"]["list"][0]["name"], "Cluster");

  auto dashboards = driver_->GrafanaDashboards(Community({}));
  ASSERT_TRUE(dashboards);
  ASSERT_EQ(dashboards->size(), 1u);
  // The description the driver reports is checked against the board's JSON, which ties the parsed
  // summary to its source.
  EXPECT_EQ((*dashboards)[0].description, mongodb_board["description"]);
}

// Mutate replaces the pod template's pull secrets with the cluster's and
// the metrics credentials with the operator's; nothing else changes.
TEST_F(CommunityDriverTest, MutateSetsPullSecretAndMetricsCredentials) {
  struct Case {
    const char* name;
    json spec;
    json want_pod;  // spec.statefulSet.spec.template.spec afterwards
  };
  // The first case has no pod template, so Mutate creates one with the "mongod" container and the
  // cluster's secret. In the second, secrets "a" and "b" give way to the single cluster secret,
  // the image and volumes survive, and the user "tenant" with Secret "mine" is replaced.
  const Case cases[] = {
      {"no stateful set", json::parse(R"({"members": 3})"),
       json::parse(R"({"containers": [{"name": "mongod"}], "imagePullSecrets": [{"name": "tzl-mv-image-creds"}]})")},
      {"two secrets", json::parse(R"({
         "statefulSet": {"spec": {"template": {"spec": {
           "imagePullSecrets": [{"name": "a"}, {"name": "b"}],
           "containers": [{"name": "mongod", "image": "m:6"}],
           "volumes": [{"name": "data"}]}}}},
         "prometheus": {"username": "tenant", "passwordSecretRef": {"name": "mine"}}})"),
       json::parse(R"({"containers": [{"name": "mongod", "image": "m:6"}], "volumes": [{"name": "data"}],
                       "imagePullSecrets": [{"name": "tzl-mv-image-creds"}]})")},
  };
  for (const auto& c : cases) {
    kube::Unstructured obj = Community(c.spec);
    ASSERT_TRUE(driver_->Mutate({"team", "rs0"}, obj)) << c.name;
    const json& spec = obj.Content()["spec"];
    EXPECT_EQ(spec["statefulSet"]["spec"]["template"]["spec"], c.want_pod) << c.name;
    // The same result is expected in both cases: the credentials are created when absent and
    // overwritten when the tenant set them.
    EXPECT_EQ(spec["prometheus"],
              (json{{"username", "metrics"},
                    {"passwordSecretRef", {{"name", "tzl-mv-mongodbcommunity-prometheus-password"}}}}))
        << c.name;
  }

  // Here the path resolves but ends in a string, so the lookup succeeds and Mutate's own type
  // check rejects it.
  kube::Unstructured text = Community({{"statefulSet", {{"spec", {{"template", {{"spec", "pods"}}}}}}}});
  auto r = driver_->Mutate({"team", "rs0"}, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the 'spec.statefulSet.spec.template.spec' field is unexpected type");
  // Here a parent on the path is a string, so the lookup itself fails and its error is wrapped.
  // The prefix alone is compared, as the rest comes from the lookup.
  kube::Unstructured bad_path = Community({{"statefulSet", "set"}});
  r = driver_->Mutate({"team", "rs0"}, bad_path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to get spec.statefulSet.spec.template.spec: "))
      << r.error().Message();

  // A Secret is outside this driver's kind: the call must succeed and leave the content equal to
  // the copy taken beforehand.
  kube::Unstructured other = TestObject({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}});
  const json before = other.Content();
  ASSERT_TRUE(driver_->Mutate({"team", "rs0"}, other));
  EXPECT_EQ(other.Content(), before);
}

TEST_F(CommunityDriverTest, ConditionsFromPhase) {
  struct Case {
    const char* name;
    json status;
    std::vector<meta::Condition> want;
  };
  // Without a phase the list is empty rather than Ready=False, even when a message is present.
  // "Running" drops the message, while "Pending" with "waiting" joins the two as "Current phase:
  // Pending, waiting". A phase with no message gets no trailing comma.
  const Case cases[] = {
      {"no phase", {{"message", "x"}}, {}},
      {"running",
       {{"phase", "Running"}, {"message", "ignored"}},
       {NewCondition("Ready", "True", "MongoDBCommunityAvailable", "Current phase: Running")}},
      {"pending with message",
       {{"phase", "Pending"}, {"message", "waiting"}},
       {NewCondition("Ready", "False", "MongoDBCommunityUnavailable", "Current phase: Pending, waiting")}},
      {"failed",
       {{"phase", "Failed"}},
       {NewCondition("Ready", "False", "MongoDBCommunityUnavailable", "Current phase: Failed")}},
  };
  for (const auto& c : cases) {
    auto got = driver_->Conditions(Community(json::object(), c.status));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(CommunityDriverTest, VersionFromStatus) {
  // The version sits in the spec here, so the call succeeds with an empty optional: an absent
  // status version is not an error.
  auto none = driver_->EngineVersion(ctx_, Community({{"version", "6.0.5"}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "the requested version is not the running one";
  auto got = driver_->EngineVersion(ctx_, Community({}, {{"version", "6.0.5"}}));
  // Two layers are checked: the Result for success, then the optional for a value, before the
  // double dereference below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->version, "6.0.5");
  EXPECT_EQ((*got)->image, "");
}

TEST_F(CommunityDriverTest, ExternalDomainsFromHorizons) {
  // Each horizon address loses its port, and an IPv6 address its brackets as well:
  // "[fd00::1]:31001" becomes "fd00::1". The hosts keep the order of the list.
  auto hosts = driver_->ExternalDomains(
      Community({{"replicaSetHorizons", {{{"external", "a.example.com:31000"}}, {{"external", "[fd00::1]:31001"}}}}}));
  ASSERT_TRUE(hosts) << hosts.error().Message();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"a.example.com", "fd00::1"}));
  // A resource without horizons gives an empty list, not an error.
  auto none = driver_->ExternalDomains(Community({{"members", 3}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Bad {
    json horizons;
    const char* prefix;
  };
  // One failure for each level: a string where the list belongs, a list item that is not an
  // object, and an address without a port. The explicit json::array keeps one-element lists as
  // lists, where plain braces could be read as the element itself.
  const Bad bad[] = {
      {"a:1", "failed to get spec.replicaSetHorizons: "},
      {json::array({"a:1"}), "spec.replicaSetHorizons format error"},
      {json::array({{{"external", "no-port"}}}), "spec.replicaSetHorizons items format error: "},
  };
  for (const auto& b : bad) {
    auto r = driver_->ExternalDomains(Community({{"replicaSetHorizons", b.horizons}}));
    ASSERT_FALSE(r) << b.horizons.dump();
    EXPECT_TRUE(r.error().Message().starts_with(b.prefix)) << r.error().Message();
  }
}

TEST_F(CommunityDriverTest, PodMatching) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    Labels labels;
    std::pair<bool, std::string> want;
  };
  // At most one suffix is removed: "rs0-cs-svc" gives "rs0-cs", not "rs0", so an instance whose
  // own name ends in "-cs" keeps it. A label without a suffix is used as it is. The component
  // label decides the match: with it but no "app" label the pod matches under an empty name, and
  // without it "rs0-svc" does not match at all.
  const Case cases[] = {
      {{{"app.kubernetes.io/component", "mongodb-community"}, {"app", "rs0-svc"}}, {true, "rs0"}},
      {{{"app.kubernetes.io/component", "mongodb-community"}, {"app", "rs0-cs-svc"}}, {true, "rs0-cs"}},
      {{{"app.kubernetes.io/component", "mongodb-community"}, {"app", "rs0"}}, {true, "rs0"}},
      {{{"app.kubernetes.io/component", "mongodb-community"}}, {true, ""}},
      {{{"controller", "mongodb-enterprise-operator"}, {"app", "rs0-svc"}}, {false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_->IsPodMatched(c.labels), c.want);
}

}  // namespace
}  // namespace mv::maravels::legacy::mongodbcommunity
