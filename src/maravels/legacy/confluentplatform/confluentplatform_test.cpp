/*
 * Exercises the Confluent driver against an in-memory API server: what it renders, mutates and
 * reads back, and how it keeps the licence Secret. The fixture builds a fresh server, client and
 * driver for each test. Component and Kafka build resources in memory that go straight to the
 * driver, while the DataConfig tests read and change the server's store. No engine doubles are
 * started, so nothing reconciles: a status is what the test writes, and the Kafka kind is not
 * served until ServeKindsOf adds its definition.
 */
#include "maravels/legacy/confluentplatform/confluentplatform.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/yaml.h"
#include "maravels/legacy/driver_test_env.h"
#include "maravels/legacy/phase_conditions.h"

namespace mv::maravels::legacy::confluentplatform {
namespace {

using nlohmann::json;

// Has to equal workloads_namespace in TestDriverConfig, because the driver writes the licence
// Secret there and License() looks for it here.
constexpr const char* kWorkloads = "tzl-mv-workloads";
// Doubles as the lookup key of ServeKindsOf, which skips packages with another name; a misspelt
// value would add no definitions and raise no failure there.
constexpr const char* kPackage = "confluent-for-kubernetes.packages.confluent.io";
const testing::apiserver::GroupVersionResource kKafkas{"platform.confluent.io", "v1beta1", "kafkas"};

// Name and namespace are fixed, so two components of one kind would collide in the store; the
// tests keep at most one there.
kube::Unstructured Component(const char* kind, json spec, json status = json::object()) {
  return TestObject({{"apiVersion", "platform.confluent.io/v1beta1"},
                     {"kind", kind},
                     {"metadata", {{"name", "kafka1"}, {"namespace", "team"}}},
                     {"spec", std::move(spec)},
                     {"status", std::move(status)}});
}
kube::Unstructured Kafka(json spec, json status = json::object()) {
  return Component("Kafka", std::move(spec), std::move(status));
}

class ConfluentDriverTest : public DriverTestEnv {
 protected:
  // The base SetUp comes first because it starts the server and creates client_, which the
  // namespaces and the driver both need; the driver keeps a reference to that client.
  void SetUp() override {
    DriverTestEnv::SetUp();
    CreateNamespaces({kWorkloads, "team"});
    driver_ = New(*client_, TestDriverConfig());
  }
  // license.txt of the licence Secret; nullopt when there is none.
  std::optional<std::string> License() {
    auto got = server_.store().Get(engines::kSecrets, kWorkloads, "tzl-mv-confluent-license");
    if (!got) return std::nullopt;
    auto text = com::Base64Decode(engines::Text(*got, {"data", "license.txt"}));
    // A visible marker instead of nullopt, so that an undecodable entry is not mistaken for an
    // absent Secret.
    return text ? *text : std::string("<not base64>");
  }
  std::unique_ptr<legacy::Solution> driver_;
};

TEST_F(ConfluentDriverTest, RoleAndDashboards) {
  const Solution& d = *driver_;
  const auto& role = d.ClusterRole();
  // Asserted rather than expected, since rules[0] is read next.
  ASSERT_EQ(role.rules.size(), 5u);
  EXPECT_EQ(role.rules[0].api_groups, std::vector<std::string>{"platform.confluent.io"});
  auto dashboards = d.GrafanaDashboards(Kafka({}));
  ASSERT_TRUE(dashboards);
  ASSERT_EQ(dashboards->size(), 1u);
  EXPECT_EQ((*dashboards)[0], (core::GrafanaDashboard{.name = "grafana-dashboard-confluent-platform-overview",
                                                      .uid = "confluent-platform",
                                                      .title = "Confluent Platform",
                                                      .version = 1,
                                                      .instance_label_name = "confluent_cluster"}));
}

TEST_F(ConfluentDriverTest, ManifestsRenderFiveDocuments) {
  auto docs = driver_->Manifests(ctx_, kSystem, "tzl-mv-confluent-platform", "2.8.0", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 5u);
  std::vector<json> objs;
  // A fatal assertion inside the helper returns from the helper alone; this wrapper ends the test
  // too, so objs is not indexed when it is short.
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ClusterRole", "tzl-mv-confluent-platform-role"},
      {"Secret", "tzl-mv-confluent-platform-install-overlay"},
      {"Secret", "tzl-mv-confluent-platform-install-values"},
      {"PackageInstall", "tzl-mv-confluent-platform-install"},
      {"ConfigMap", "grafana-dashboard-confluent-platform-overview"},
  };
  // Position matters as well as content: the checks below pick documents by index, for example
  // objs[3] for the PackageInstall.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(objs[i]["kind"], want[i].first) << i;
    EXPECT_EQ(objs[i]["metadata"]["name"], want[i].second) << i;
  }
  EXPECT_NE(objs[1]["stringData"]["values.yaml"].get<std::string>().find("name: \"tzl-mv-image-creds\""),
            std::string::npos);
  // The Secret carries the values as YAML text inside a YAML document, hence the second parse.
  // Comparing the whole object also catches a value that was added unintentionally.
  auto values = com::ParseYaml(objs[2]["stringData"]["values.yml"].get<std::string>());
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (json{{"namespaced", false}, {"imagePullSecretRef", "tzl-mv-image-creds"}}));
  const json& pkgi = objs[3];
  EXPECT_EQ(pkgi["metadata"]["annotations"]["ext.packaging.lunex.dev/helm-template-namespace"],
            "confluent-platform-system");
  EXPECT_FALSE(pkgi["metadata"]["annotations"].contains("ext.packaging.lunex.dev/qtl-paths-from-secret-name.1"));
  EXPECT_EQ(pkgi["spec"]["packageRef"]["refName"], kPackage);
  EXPECT_EQ(pkgi["spec"]["values"][0]["secretRef"]["name"], "tzl-mv-confluent-platform-install-values");
  auto board = json::parse(objs[4]["data"]["confluent-platform-overview.json"].get<std::string>());
  EXPECT_EQ(board["panels"].size(), 46u);
  EXPECT_EQ(board["editable"], false);
  // This placeholder belongs to Grafana and has to come through the template rendering literally.
  EXPECT_EQ(board["panels"][1]["targets"][0]["legendFormat"], "{{pod}}");
}

// Every one of the seven component kinds pulls with the cluster's secret
// alone; other kinds are untouched, and a component without an image object
// is refused.
TEST_F(ConfluentDriverTest, MutateSetsThePullSecretOfEveryComponent) {
  // Starts with two pull secrets of the user's own, so the test can tell replacing the list from
  // appending to it.
  const json image = {{"application", "confluentinc/cp-server:7.6.0"},
                      {"init", "confluentinc/confluent-init-container:2.8.0"},
                      {"pullSecretRef", {"mine", "theirs"}}};
  for (const char* kind :
       {"Kafka", "Zookeeper", "ControlCenter", "Connect", "SchemaRegistry", "KsqlDB", "KafkaRestProxy"}) {
    kube::Unstructured obj = Component(kind, {{"replicas", 3}, {"image", image}});
    ASSERT_TRUE(driver_->Mutate({"team", "kafka1"}, obj)) << kind;
    json want = image;
    // The braces make a one-element array. Comparing the whole image object then also shows that
    // application and init were left as they were.
    want["pullSecretRef"] = {"tzl-mv-image-creds"};
    EXPECT_EQ(obj.Content()["spec"]["image"], want) << kind;
    EXPECT_EQ(obj.Content()["spec"]["replicas"], 3) << kind;
  }
  kube::Unstructured map = TestObject({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}});
  const json before = map.Content();
  // The key still names kafka1, so it is the object's kind that makes the driver leave it alone.
  ASSERT_TRUE(driver_->Mutate({"team", "kafka1"}, map));
  EXPECT_EQ(map.Content(), before);

  struct Bad {
    json spec;
    const char* message;  // a prefix
  };
  // Three ways to lack a usable image: the field is missing, it is a string instead of an object,
  // or spec itself is a string, so that the path to the image cannot be followed at all.
  const Bad bad[] = {
      {{{"replicas", 3}}, "spec.image not found"},
      {{{"image", "cp-server:7.6.0"}}, "the 'spec.image' field is unexpected type"},
      {"spec", "failed to get spec.image: "},
  };
  for (const auto& b : bad) {
    kube::Unstructured obj = Component("Zookeeper", b.spec);
    auto r = driver_->Mutate({"team", "kafka1"}, obj);
    ASSERT_FALSE(r) << b.spec.dump();
    EXPECT_TRUE(r.error().Message().starts_with(b.message)) << r.error().Message();
  }
}

TEST_F(ConfluentDriverTest, ConditionsFromPhase) {
  struct Case {
    const char* name;
    json status;
    std::vector<meta::Condition> want;
  };
  // Carries its own status and message, so the cases can show when that message is used and when
  // the phase text wins.
  const std::string ready =
      R"({"type": "platform.confluent.io/cluster-ready", "status": "False", "message": "2 of 3 brokers"})";
  // The phase alone decides Ready, and the match with RUNNING is exact. The cluster-ready message
  // is used just for a phase that is not running: PROVISIONING gives "2 of 3 brokers", while
  // RUNNING keeps "Current phase: RUNNING" although the same condition is present. An empty
  // message or a conditions field that is not a list falls back to the phase text, and the entry
  // "junk" is skipped without an error.
  const Case cases[] = {
      {"no phase", json::parse(R"({"conditions": [)" + ready + "]}"), {}},
      {"running",
       json::parse(R"({"phase": "RUNNING", "conditions": [)" + ready + "]}"),
       {NewCondition("Ready", "True", "KafkaAvailable", "Current phase: RUNNING")}},
      {"running in lower case is not running",
       json::parse(R"({"phase": "Running"})"),
       {NewCondition("Ready", "False", "KafkaUnavailable", "Current phase: Running")}},
      {"provisioning with the cluster-ready message",
       json::parse(R"({"phase": "PROVISIONING", "conditions": ["junk", {"type": "other", "message": "no"}, )" + ready +
                   "]}"),
       {NewCondition("Ready", "False", "KafkaUnavailable", "2 of 3 brokers")}},
      {"cluster-ready without message",
       json::parse(
           R"({"phase": "PROVISIONING", "conditions": [{"type": "platform.confluent.io/cluster-ready", "message": ""}]})"),
       {NewCondition("Ready", "False", "KafkaUnavailable", "Current phase: PROVISIONING")}},
      {"unreadable conditions",
       json::parse(R"({"phase": "PROVISIONING", "conditions": "x"})"),
       {NewCondition("Ready", "False", "KafkaUnavailable", "Current phase: PROVISIONING")}},
  };
  for (const auto& c : cases) {
    auto got = driver_->Conditions(Kafka({}, c.status));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(ConfluentDriverTest, VersionFromTheImageTag) {
  struct Case {
    const char* image;
    std::optional<std::string> tag;
  };
  // A digest does not count towards the colons: the reference with 7.6.1 and a sha256 part still
  // gives 7.6.1. Without it, one colon followed by no slash marks a tag, so
  // "registry.local:5000/confluentinc/cp-server" gives none, and a port plus a tag makes two
  // colons and gives none either.
  const Case cases[] = {
      {"confluentinc/cp-server:7.6.0", "7.6.0"},
      {"registry.local:5000/confluentinc/cp-server:7.6.0", std::nullopt},
      {"confluentinc/cp-server", std::nullopt},
      {"registry.local:5000/confluentinc/cp-server", std::nullopt},
      {"confluentinc/cp-server@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", std::nullopt},
      {"confluentinc/cp-server:7.6.1@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "7.6.1"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imageTag(c.image), c.tag) << c.image;
    auto got = driver_->EngineVersion(ctx_, Kafka({{"image", {{"application", c.image}}}}));
    // The outer result says whether reading worked, the inner optional whether there is a version;
    // an image without a tag is a success with no version.
    ASSERT_TRUE(got) << c.image;
    ASSERT_EQ(got->has_value(), c.tag.has_value()) << c.image;
    if (c.tag) {
      EXPECT_EQ((*got)->version, *c.tag);
      // The image is reported in full, including any digest, not cut down to its tag.
      EXPECT_EQ((*got)->image, c.image);
    }
  }
}

TEST_F(ConfluentDriverTest, ExternalDomainsFromAdvertisedEndpoints) {
  // Hosts keep the order of the list, with externalEndpoint last. Entries that are not exactly
  // host:port are dropped: "a:b:c" has two colons and "nocolon" has none, so five candidates give
  // three hosts.
  auto hosts = driver_->ExternalDomains(
      Kafka({}, {{"listeners",
                  {{"external",
                    {{"advertisedExternalEndpoints",
                      {"b0.kafka.example.com:9092", "a:b:c", "b1.kafka.example.com:9092", "nocolon"}},
                     {"externalEndpoint", "kafka.kafka.example.com:9092"}}}}}}));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts,
            (std::vector<std::string>{"b0.kafka.example.com", "b1.kafka.example.com", "kafka.kafka.example.com"}));
  auto empty_endpoint = driver_->ExternalDomains(Kafka(
      {}, {{"listeners", {{"external", {{"advertisedExternalEndpoints", {"b0.x:9092"}}, {"externalEndpoint", ""}}}}}}));
  ASSERT_TRUE(empty_endpoint);
  EXPECT_EQ(*empty_endpoint, std::vector<std::string>{"b0.x"});
  // Listeners of the wrong type count as no hosts, not as a failure.
  auto none = driver_->ExternalDomains(Kafka({}, {{"listeners", "x"}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ConfluentDriverTest, LicenseFromTheSecretReference) {
  auto none = driver_->License(Kafka({{"replicas", 3}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The presence of the reference is enough: an empty name still counts as configured.
  for (const char* ref : {"tzl-mv-confluent-license", ""}) {
    auto got = driver_->License(Kafka({{"license", {{"secretRef", ref}}}}));
    ASSERT_TRUE(got && *got) << ref;
    EXPECT_TRUE((*got)->configured);
  }
  // Unlike the listeners, a reference that is not a string is reported as an error.
  auto bad = driver_->License(Kafka({{"license", {{"secretRef", 5}}}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to get spec.license.secretRef: ")) << bad.error().Message();
}

// The licence key becomes the Secret's license.txt (its other entries stay);
// without the key the Secret goes once no Kafka is left, and a cluster that
// does not know the kind counts as one without Kafka.
TEST_F(ConfluentDriverTest, DataConfigKeepsTheLicenseSecret) {
  ASSERT_TRUE(driver_->DataConfig(ctx_, {{"Other", "x"}}));
  EXPECT_FALSE(License()) << "no key, no Secret: nothing to do";

  ASSERT_TRUE(driver_->DataConfig(ctx_, {{"LicenseKey", "abc.def"}, {"Other", "x"}}));
  // The driver adds the "license=" prefix; the organisation supplies just the key.
  EXPECT_EQ(License(), "license=abc.def");
  // Adds an entry behind the driver's back, so the next update shows whether it merges into the
  // Secret or replaces its data.
  ASSERT_TRUE(server_.store().Mutate(engines::kSecrets, kWorkloads, "tzl-mv-confluent-license",
                                     [](const json* cur) -> Result<json> {
                                       json next = *cur;
                                       next["data"]["extra"] = com::Base64Encode("kept");
                                       return next;
                                     }));
  // The trailing newline is accepted here although a key must be a single line, so trimming has to
  // come before that check.
  ASSERT_TRUE(driver_->DataConfig(ctx_, {{"LicenseKey", "  ghi.jkl\n"}}));
  EXPECT_EQ(License(), "license=ghi.jkl") << "surrounding blanks are not part of the key";
  EXPECT_EQ(
      engines::Text(*server_.store().Get(engines::kSecrets, kWorkloads, "tzl-mv-confluent-license"), {"data", "extra"}),
      com::Base64Encode("kept"));

  // An inner newline would put a second line, admin=true, into license.txt. The key is refused
  // before anything is written, so the previous licence stays.
  auto injected = driver_->DataConfig(ctx_, {{"LicenseKey", "abc\nadmin=true"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().Message(), "invalid LicenseKey: it must be a single line");
  EXPECT_EQ(License(), "license=ghi.jkl");

  // Without the key: a Kafka keeps the Secret, none left removes it.
  ServeKindsOf(kPackage);
  // The Kafka lives in "team", not in the workloads namespace, so keeping the Secret depends on a
  // search across namespaces.
  ASSERT_TRUE(server_.store().Create(kKafkas, "team", Kafka({{"replicas", 1}}).Content()));
  ASSERT_TRUE(driver_->DataConfig(ctx_, {}));
  EXPECT_TRUE(License());
  ASSERT_TRUE(server_.store().Delete(kKafkas, "team", "kafka1"));
  // The kind is still served here and its list is empty; the next test covers a kind that is not
  // served.
  ASSERT_TRUE(driver_->DataConfig(ctx_, {}));
  EXPECT_FALSE(License());
}

TEST_F(ConfluentDriverTest, DataConfigWithoutTheKafkaKind) {
  ASSERT_TRUE(driver_->DataConfig(ctx_, {{"LicenseKey", "abc"}}));
  ASSERT_TRUE(License());
  // ServeKindsOf was not called, so looking for Kafka resources finds no such kind. Treating that
  // as an error would leave the Secret behind once the operator is gone.
  auto r = driver_->DataConfig(ctx_, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(License());
}

TEST_F(ConfluentDriverTest, PodMatching) {
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"tzl-mv/confluent-cluster", "kafka1"}}),
            (std::pair<bool, std::string>{true, "kafka1"}));
  // The label's presence decides the match, not its value, so an empty instance name is still a
  // match.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"tzl-mv/confluent-cluster", ""}}), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app", "kafka1"}}), (std::pair<bool, std::string>{false, ""}));
}

}  // namespace
}  // namespace mv::maravels::legacy::confluentplatform
