/*
 * Exercises the MongoDB driver against a test API server. The fixture builds a fresh driver for
 * each test; the driver works through client_, while the tests put objects into the server's store
 * and read them back from it directly, so they see what was really stored. Validation, mutation
 * and the status readers are driven by tables of specs, each row one case. The manifest tests need
 * a CA Secret first, and the DataConfig tests run several calls in a row, where each step builds
 * on the objects the one before left behind.
 */
#include "maravels/legacy/mongodb/mongodb.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/yaml.h"
#include "maravels/legacy/driver_test_env.h"

namespace mv::maravels::legacy::mongodb {
namespace {

using nlohmann::json;
using engines::Text;

// Has to be the workloads namespace of TestDriverConfig, because the driver writes there and the
// tests look for the results under this name.
constexpr const char* kWorkloads = "tzl-mv-workloads";
// Holds line feeds, double quotes and a backslash, the characters that a double-quoted YAML string
// must escape, so a slip in the escaping shows up as a changed text.
constexpr const char* kPEM =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n\"quoted\" \\ line\n-----END CERTIFICATE-----\n";

// Builds a resource in the shape the driver receives. The status defaults to an empty object,
// which stands for a resource that the operator has not reported on yet.
kube::Unstructured MongoDB(json spec, json status = json::object()) {
  return TestObject({{"apiVersion", "mongodb.com/v1"},
                     {"kind", "MongoDB"},
                     {"metadata", {{"name", "db1"}, {"namespace", kWorkloads}}},
                     {"spec", std::move(spec)},
                     {"status", std::move(status)}});
}

class MongoDBDriverTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    // The server and the client belong to the base fixture, so its SetUp has to run before the
    // namespace is created and the driver gets the client.
    DriverTestEnv::SetUp();
    CreateNamespaces({kWorkloads});
    driver_ = New(*client_, TestDriverConfig());
  }

  // Writes straight to the store, so the values in data must already be base64, as in a Secret on
  // the wire. The name must be the ca_secret of the test settings. A failed ASSERT here ends this
  // helper, not the calling test.
  void CreateCASecret(json data) {
    ASSERT_TRUE(server_.store().Create(engines::kSecrets, kWorkloads,
                                       {{"apiVersion", "v1"},
                                        {"kind", "Secret"},
                                        {"metadata", {{"name", "tzl-mv-ca-key-pair"}}},
                                        {"data", std::move(data)}}));
  }
  // The stored object's data, or null when it does not exist.
  json Data(const testing::apiserver::GroupVersionResource& gvr, const char* name) {
    // Null means that the object does not exist, an empty object that it exists without data; the
    // removal tests depend on that difference.
    auto got = server_.store().Get(gvr, kWorkloads, name);
    if (!got) return nullptr;
    return (*got).value("data", json::object());
  }
  static std::string B64(const std::string& s) { return com::Base64Encode(s); }

  std::unique_ptr<legacy::Solution> driver_;
};


TEST_F(MongoDBDriverTest, ClusterRole) {
  const auto& role = driver_->ClusterRole();
  // Stops the test on a wrong count, since the indexes 0 and 4 below would otherwise reach past
  // the end. The rules are checked by position, so reordering them in the template fails here.
  ASSERT_EQ(role.rules.size(), 5u);
  EXPECT_EQ(role.rules[0].api_groups, std::vector<std::string>{"mongodb.com"});
  EXPECT_EQ(role.rules[4].resources, std::vector<std::string>{"persistentvolumeclaims"});
}

// A standalone deployment has no dashboard; a resource without a type is
// refused before anything is applied, and its dashboards cannot be read.
TEST_F(MongoDBDriverTest, DashboardsAndValidationByType) {
  struct Case {
    const char* name;
    json spec;
    int dashboards;        // -1: GrafanaDashboards fails
    const char* error;     // of both operations; nullptr: none
  };
  const Case cases[] = {
      {"standalone", {{"type", "Standalone"}}, 0, nullptr},
      {"replica set", {{"type", "ReplicaSet"}}, 1, nullptr},
      {"no type", {{"members", 3}}, -1, "spec.type format error"},
      {"type not a text", {{"type", 3}}, -1, "failed to get spec.type: "},
  };
  for (const auto& c : cases) {
    // Both operations get the same spec because they must agree: a resource that validation
    // accepts is one whose dashboards can be read later.
    auto got = driver_->GrafanaDashboards(MongoDB(c.spec));
    auto valid = driver_->ValidateResource(MongoDB(c.spec));
    if (c.dashboards < 0) {
      ASSERT_FALSE(got) << c.name;
      // The expected prefix is compared with the dashboard error alone. For a missing type,
      // validation words its error differently, and that text is checked after the loop.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      ASSERT_FALSE(valid) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(valid) << c.name;
    ASSERT_EQ(got->size(), static_cast<size_t>(c.dashboards)) << c.name;
    // The values come from the dashboard embedded in the template, so they change along with it.
    // The instance label has to match the one the driver passes when it loads the template.
    if (c.dashboards == 1) {
      EXPECT_EQ((*got)[0].name, "grafana-dashboard-mongodb-overview");
      EXPECT_EQ((*got)[0].uid, "_y8XBgynz");
      EXPECT_EQ((*got)[0].title, "MongoDB Dashboard");
      EXPECT_EQ((*got)[0].version, 3102);
      EXPECT_EQ((*got)[0].instance_label_name, "Cluster");
    }
  }
  // The row without a type again, this time for the full message of validation, which names the
  // values a tenant can choose from.
  auto refused = driver_->ValidateResource(MongoDB({{"members", 3}}));
  EXPECT_EQ(refused.error().Message(),
            "spec.type of the MongoDB resource is required (Standalone, ReplicaSet or ShardedCluster)");
}

TEST_F(MongoDBDriverTest, ManifestsNeedTheCACertificate) {
  // No CA Secret exists at this point, so the lookup itself fails. The second half creates one
  // whose ca.crt is present but empty, which must be refused with the other message.
  auto missing = driver_->Manifests(ctx_, kSystem, "tzl-mv-mongodb", "1.0.0", {}, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("unable to get secret of tzl-mv-ca-key-pair: "))
      << missing.error().Message();
  CreateCASecret({{"tls.key", B64("key")}, {"ca.crt", ""}});
  auto empty = driver_->Manifests(ctx_, kSystem, "tzl-mv-mongodb", "1.0.0", {}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unable to get ca.crt from secret tzl-mv-ca-key-pair");
}

// The CA becomes the text of the rendered ConfigMap as it is: bytes that are
// no UTF-8 are refused, never rendered with U+FFFD in their place.
TEST_F(MongoDBDriverTest, ManifestsRefuseACACertificateThatIsNoText) {
  // The entry is well-formed base64, so the Secret can be read and the refusal comes from the text
  // check, as the message below shows.
  CreateCASecret({{"tls.key", B64("key")}, {"ca.crt", "YcCAYg=="}});
  auto bytes = driver_->Manifests(ctx_, kSystem, "tzl-mv-mongodb", "1.0.0", {}, "");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Message(), "ca.crt of secret tzl-mv-ca-key-pair is not UTF-8 text");
}

// Eight documents in template order; the CA certificate reaches its
// ConfigMap with its line feeds (written as one escaped line).
TEST_F(MongoDBDriverTest, ManifestsRenderEightDocuments) {
  CreateCASecret({{"ca.crt", B64(kPEM)}});
  // The version argument is a constraint here, not a plain version; it has to arrive unchanged in
  // the package's version selection, checked further down.
  auto docs = driver_->Manifests(ctx_, kSystem, "tzl-mv-mongodb", ">=1.0.0", {}, "");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 8u);
  std::vector<json> objs;
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  // One row per document: kind, name, namespace. The position counts, because the checks below
  // pick documents by index. The ClusterRole belongs to no namespace, so its third text is empty.
  const std::vector<std::vector<std::string>> want = {
      {"ClusterRole", "tzl-mv-mongodb-role", ""},
      {"ServiceAccount", "mongodb-enterprise-database-pods", kWorkloads},
      {"Secret", "tzl-mv-mongodb-prometheus-password", kWorkloads},
      {"ConfigMap", "tzl-mv-mongodb-ca", kWorkloads},
      {"Secret", "tzl-mv-mongodb-install-overlay", kSystem},
      {"Secret", "tzl-mv-mongodb-install-values", kSystem},
      {"PackageInstall", "tzl-mv-mongodb-install", kSystem},
      {"ConfigMap", "grafana-dashboard-mongodb-overview", "grafana"}};
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{Text(objs[i], {"kind"}), Text(objs[i], {"metadata", "name"}),
                                        Text(objs[i], {"metadata", "namespace"})}),
              want[i]);
  }
  // The parsed value must equal the input byte for byte. That alone does not tell how it was
  // written, so the raw document is searched as well.
  EXPECT_EQ(Text(objs[3], {"data", "ca-pem"}), kPEM);
  const std::string& ca_doc = (*docs)[3];
  const size_t at = ca_doc.find("ca-pem: ");
  ASSERT_NE(at, std::string::npos);
  // No line feed after the key means that the whole certificate sits on one line. In the raw text
  // each line feed must appear as a backslash and an n; two backslashes before the n would mean
  // that it was escaped twice.
  EXPECT_EQ(ca_doc.find('\n', at), std::string::npos) << "one line: " << ca_doc.substr(at);
  EXPECT_NE(ca_doc.find("-----\\nMIIB"), std::string::npos) << ca_doc;
  EXPECT_EQ(ca_doc.find("\\\\n"), std::string::npos) << "line feeds escaped twice: " << ca_doc;

  EXPECT_EQ(Text(objs[2], {"stringData", "password"}), "metrics-secret");
  // The values are YAML inside a text of the Secret, so they are parsed again and compared as
  // data; spacing and key order do not matter.
  auto values = com::ParseYaml(Text(objs[5], {"stringData", "values.yml"}));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, json::parse(R"({"operator":{"watchNamespace":"*"},"registry":{"imagePullSecrets":"tzl-mv-image-creds"}})"));
  const json& pkgi = objs[6];
  EXPECT_EQ(Text(pkgi, {"spec", "packageRef", "refName"}), "enterprise-operator.mongodb.github.io");
  EXPECT_EQ(Text(pkgi, {"spec", "packageRef", "versionSelection", "constraints"}), ">=1.0.0");
  // Compared as a whole, so an annotation too many fails as surely as a missing one.
  EXPECT_EQ(pkgi["metadata"]["annotations"], json::parse(R"({
    "packaging.lunex.dev/downgradable": "",
    "ext.packaging.lunex.dev/qtl-paths-from-secret-name.0": "tzl-mv-mongodb-install-overlay",
    "ext.packaging.lunex.dev/helm-template-namespace": "mongodb-system"})"));
  EXPECT_EQ(pkgi["spec"]["values"], json::parse(R"([{"secretRef":{"name":"tzl-mv-mongodb-install-values"}}])"));
  const std::string overlay = Text(objs[4], {"stringData", "values.yaml"});
  EXPECT_NE(overlay.find("name: \"tzl-mv-image-creds\""), std::string::npos) << overlay;
  // With exceptions turned off, a broken dashboard gives a discarded value, and the test fails
  // with a message instead of a throw.
  auto dashboard = json::parse(Text(objs[7], {"data", "mongodb-overview_rev1.json"}), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  EXPECT_EQ(dashboard["panels"].size(), 13u);
  // The dashboard's own double braces must survive rendering. They do because the template is
  // rendered with angle delimiters, which leaves "{{cl_name}}" as plain text.
  EXPECT_NE(dashboard.dump().find("\"legendFormat\":\"{{cl_name}}"), std::string::npos);
}

TEST_F(MongoDBDriverTest, MutateOnlyTheMainKind) {
  struct Case {
    const char* name;
    json spec;
    json want;            // the spec afterwards
    const char* error;    // nullptr: none
  };
  const json prometheus = {{"username", "metrics"},
                           {"passwordSecretRef", {{"name", "tzl-mv-mongodb-prometheus-password"}}}};
  // What Mutate adds to a spec that names neither a project nor credentials.
  const json defaults = {{"opsManager", {{"configMapRef", {{"name", "tzl-mv-mongodb-om-project"}}}}},
                         {"credentials", "tzl-mv-mongodb-om-secret"}};
  // Builds the expected spec from the input plus all that Mutate adds. The update replaces
  // existing keys, so it suits just the rows where the tenant gave no opsManager or credentials;
  // the row with the tenant's own values is written out in full.
  auto with = [&](json spec) {
    spec.update(defaults, /*merge_objects=*/false);
    spec["prometheus"] = prometheus;
    return spec;
  };
  const Case cases[] = {
      {"defaults", {{"type", "ReplicaSet"}}, with({{"type", "ReplicaSet"}}), nullptr},
      {"tenant's project and credentials stay",
       {{"type", "ReplicaSet"}, {"opsManager", "anything"}, {"credentials", "own"}},
       {{"type", "ReplicaSet"}, {"opsManager", "anything"}, {"credentials", "own"}, {"prometheus", prometheus}},
       nullptr},
      {"metrics credentials replaced",
       {{"type", "ReplicaSet"}, {"prometheus", {{"username", "me"}, {"passwordSecretRef", {{"name", "mine"}}}}}},
       with({{"type", "ReplicaSet"}}),
       nullptr},
      {"TLS gets the cluster's CA",
       {{"type", "ReplicaSet"}, {"security", {{"certsSecretPrefix", "db1"}}}},
       with({{"type", "ReplicaSet"}, {"security", {{"certsSecretPrefix", "db1"}, {"tls", {{"ca", "tzl-mv-mongodb-ca"}}}}}}),
       nullptr},
      {"empty prefix: no CA",
       {{"type", "ReplicaSet"}, {"security", {{"certsSecretPrefix", ""}}}},
       with({{"type", "ReplicaSet"}, {"security", {{"certsSecretPrefix", ""}}}}),
       nullptr},
      {"no spec", nullptr, nullptr, "spec field not found"},
      {"spec not a map", "x", "x", "the 'spec' field is unexpected type"},
  };
  for (const auto& c : cases) {
    json tree = {{"apiVersion", "mongodb.com/v1"}, {"kind", "MongoDB"}, {"metadata", {{"name", "db1"}}}};
    // A null spec leaves the field out altogether, while "x" puts in a value of the wrong type;
    // the two must give different errors.
    if (!c.spec.is_null()) tree["spec"] = c.spec;
    auto obj = TestObject(tree);
    auto r = driver_->Mutate({kWorkloads, "db1"}, obj);
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    // The whole spec is compared, so a field that Mutate should have left alone is caught too.
    EXPECT_EQ(obj.Content()["spec"], c.want) << c.name;
  }
  // Another kind among the additional resources passes untouched.
  json service = {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", "db1-ext"}}}, {"spec", json::object()}};
  // The spec of this Service is an empty map, so the defaults would show up in it if the kind were
  // not checked first.
  auto svc = TestObject(service);
  ASSERT_TRUE(driver_->Mutate({kWorkloads, "db1"}, svc));
  EXPECT_EQ(svc.Content(), service);
}

// Needs no server or driver, since the conditions are worked out from the object alone.
TEST(MongoDBConditions, FromPhaseAndMessage) {
  struct Case {
    json status;
    std::vector<std::string> want;  // status, reason, message; empty: none
  };
  // No phase and an empty phase both give no condition. The message joins the text after the phase
  // for "Failed" but is left out for "Running", and the lower-case "running" shows that the
  // comparison is exact.
  const Case cases[] = {
      {json::object(), {}},
      {{{"phase", ""}}, {}},
      {{{"phase", "Running"}, {"message", "ignored"}}, {"True", "MongoDBAvailable", "Current phase: Running"}},
      {{{"phase", "running"}}, {"False", "MongoDBUnavailable", "Current phase: running"}},
      {{{"phase", "Failed"}, {"message", "ConfigMap x not found"}},
       {"False", "MongoDBUnavailable", "Current phase: Failed, ConfigMap x not found"}},
  };
  for (const auto& c : cases) {
    auto got = mongodbConditions(MongoDB(json::object(), c.status));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.status.dump();
      continue;
    }
    // Has to stop the test on any other count, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "Ready");
    EXPECT_EQ((std::vector<std::string>{got[0].status, got[0].reason, got[0].message}), c.want) << c.status.dump();
  }
}

TEST_F(MongoDBDriverTest, StatusReaders) {
  auto running = MongoDB({{"type", "ReplicaSet"}}, {{"version", "6.0.5-ent"}, {"link", "https://om.local/v2/p1"}});
  auto version = driver_->EngineVersion(ctx_, running);
  // The first test is for an error, the second for an absent version; both must pass before the
  // value is read.
  ASSERT_TRUE(version && *version);
  // The version is taken as reported, with its "-ent" suffix, and the second member stays empty.
  EXPECT_EQ(**version, (core::EngineVersion{"6.0.5-ent", ""}));
  auto management = driver_->Management(ctx_, running);
  ASSERT_TRUE(management);
  EXPECT_EQ(management->url, "https://om.local/v2/p1");
  EXPECT_TRUE(management->ca_bundle.empty());

  auto bare = MongoDB({{"type", "ReplicaSet"}});
  // The star opens the Result, so this asks whether the optional inside is empty: a missing
  // status.version is a success without a value, not an error.
  EXPECT_FALSE(*driver_->EngineVersion(ctx_, bare));
  EXPECT_TRUE(driver_->Management(ctx_, bare)->url.empty());
}

TEST_F(MongoDBDriverTest, ExternalDomainsFromHorizons) {
  struct Case {
    json connectivity;
    std::vector<std::string> want;
    const char* error;  // prefix; nullptr: none
  };
  // In "[2001:db8::1]:27017" the closing bracket is at index 12 and the last colon at 13, so the
  // host is the 11 characters between the brackets. The failing rows are a list that is no list,
  // an item that is no map and an address without a port.
  const Case cases[] = {
      {nullptr, {}, nullptr},
      {{{"replicaSetHorizons",
         json::array({{{"ext", "db1-0.example.com:27017"}}, {{"ext", "[2001:db8::1]:27017"}}})}},
       {"db1-0.example.com", "2001:db8::1"},
       nullptr},
      {{{"replicaSetHorizons", "x"}}, {}, "failed to get spec.connectivity.replicaSetHorizons: "},
      {{{"replicaSetHorizons", json::array({"x"})}}, {}, "spec.connectivity.replicaSetHorizons format error"},
      {{{"replicaSetHorizons", json::array({{{"ext", "db1.example.com"}}})}}, {}, "spec.replicaSetHorizons items format error: "},
  };
  for (const auto& c : cases) {
    json spec = {{"type", "ReplicaSet"}};
    // The null row leaves connectivity out, and a missing list must give no domains and no error.
    if (!c.connectivity.is_null()) spec["connectivity"] = c.connectivity;
    auto got = driver_->ExternalDomains(MongoDB(spec));
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << spec.dump();
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(MongoDBDriverTest, PodMatching) {
  using Labels = std::map<std::string, std::string>;
  using Want = std::pair<bool, std::string>;
  const std::string op = "mongodb-enterprise-operator";
  // The controller label decides whether a pod matches, the "app" label just supplies the name.
  // "db1-svc-x" ends in none of the known suffixes and stays whole, and a matching pod without
  // "app" gives an empty name. The last pod lacks the controller label, so its "-svc" name does
  // not help it.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"controller", op}, {"app", "db1-svc"}}), (Want{true, "db1"}));
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"controller", op}, {"app", "db1-sh"}}), (Want{true, "db1"}));
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"controller", op}, {"app", "db1-svc-x"}}), (Want{true, "db1-svc-x"}));
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"controller", op}}), (Want{true, ""}));
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app.kubernetes.io/component", "mongodb-community"}, {"app", "rs0-svc"}}),
            (Want{false, ""}));
}

// The organisation's "OpsManager_" keys become the project ConfigMap, the
// Ops Manager CA ConfigMap and the API-key Secret; other entries of existing
// objects stay.
TEST_F(MongoDBDriverTest, DataConfigWritesTheThreeObjects) {
  // The CA map exists beforehand with an entry of its own, so the call below takes the update path
  // and must add its key beside that entry.
  ASSERT_TRUE(server_.store().Create(engines::kConfigMaps, kWorkloads,
                                     {{"apiVersion", "v1"},
                                      {"kind", "ConfigMap"},
                                      {"metadata", {{"name", "tzl-mv-mongodb-om-ca"}}},
                                      {"data", {{"other", "kept"}}}}));
  const std::map<std::string, std::string> data = {{"OpsManager_BaseUrl", "https://om.local"},
                                                   {"OpsManager_OrgId", "org1"},
                                                   {"OpsManager_SslMMSCA", B64(kPEM)},
                                                   {"OpsManager_PublicKey", "pub"},
                                                   {"OpsManager_PrivateKey", "priv"},
                                                   {"LicenseKey", "not ours"}};
  ASSERT_TRUE(driver_->DataConfig(ctx_, data));
  // The certificate is given in base64 but stored as text, since a ConfigMap holds plain strings.
  EXPECT_EQ(Data(engines::kConfigMaps, "tzl-mv-mongodb-om-ca"), (json{{"other", "kept"}, {"mms-ca.crt", kPEM}}));
  EXPECT_EQ(Data(engines::kConfigMaps, "tzl-mv-mongodb-om-project"),
            (json{{"baseUrl", "https://om.local"},
                  {"orgId", "org1"},
                  {"sslMMSCAConfigMap", "tzl-mv-mongodb-om-ca"},
                  {"sslRequireValidMMSServerCertificates", "true"}}));
  // The store shows Secret data in base64, hence the encoded expectations. "LicenseKey" lacks the
  // prefix and must not appear in any of the three objects.
  EXPECT_EQ(Data(engines::kSecrets, "tzl-mv-mongodb-om-secret"),
            (json{{"privateKey", B64("priv")}, {"publicKey", B64("pub")}}));

  // Without a certificate the project loses its two SSL entries; the CA map
  // stays while other keys remain.
  auto second = driver_->DataConfig(ctx_, {{"OpsManager_BaseUrl", "https://om2.local"}});
  ASSERT_TRUE(second) << second.error().Message();
  // orgId was "org1" and is now empty: a setting left out of a later call is written as empty, not
  // kept from the earlier one.
  EXPECT_EQ(Data(engines::kConfigMaps, "tzl-mv-mongodb-om-project"),
            (json{{"baseUrl", "https://om2.local"}, {"orgId", ""}}));
  EXPECT_TRUE(Data(engines::kConfigMaps, "tzl-mv-mongodb-om-ca").contains("mms-ca.crt"));
  EXPECT_EQ(Data(engines::kSecrets, "tzl-mv-mongodb-om-secret"), (json{{"privateKey", ""}, {"publicKey", ""}}));

  // A key that is exactly the prefix counts; an undecodable certificate fails
  // before the secret is touched.
  auto bad = driver_->DataConfig(ctx_, {{"OpsManager_", "x"}, {"OpsManager_SslMMSCA", "not base64!"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid certificate format: ")) << bad.error().Message();
  // The project still has the address from the second call, because the certificate is decoded
  // before either ConfigMap is written.
  EXPECT_EQ(Data(engines::kConfigMaps, "tzl-mv-mongodb-om-project")["baseUrl"], "https://om2.local");
}

// Without "OpsManager_" keys the three objects go, but only once no MongoDB
// resource is left; a cluster that does not serve the kind has none.
TEST_F(MongoDBDriverTest, DataConfigRemovesOnlyWhenNoMongoDBExists) {
  // No API keys are given, yet the Secret is still expected: any "OpsManager_" setting is enough
  // to create all three objects.
  const std::map<std::string, std::string> keys = {{"OpsManager_BaseUrl", "https://om.local"},
                                                   {"OpsManager_SslMMSCA", B64(kPEM)}};
  auto all_present = [&] {
    return !Data(engines::kConfigMaps, "tzl-mv-mongodb-om-project").is_null() &&
           !Data(engines::kConfigMaps, "tzl-mv-mongodb-om-ca").is_null() &&
           !Data(engines::kSecrets, "tzl-mv-mongodb-om-secret").is_null();
  };
  // Not the opposite of all_present: with just some of the objects left both are false, so a
  // partial removal fails either check.
  auto none_present = [&] {
    return Data(engines::kConfigMaps, "tzl-mv-mongodb-om-project").is_null() &&
           Data(engines::kConfigMaps, "tzl-mv-mongodb-om-ca").is_null() &&
           Data(engines::kSecrets, "tzl-mv-mongodb-om-secret").is_null();
  };
  const std::map<std::string, std::string> unrelated = {{"LicenseKey", "x"}};

  // Kind not served.
  ASSERT_TRUE(driver_->DataConfig(ctx_, keys));
  ASSERT_TRUE(all_present());
  // "LicenseKey" is filtered out, which leaves the driver with no settings, the same as an empty
  // map.
  ASSERT_TRUE(driver_->DataConfig(ctx_, unrelated));
  EXPECT_TRUE(none_present());
  ASSERT_TRUE(driver_->DataConfig(ctx_, unrelated)) << "nothing left to delete";

  // Served, one resource in another namespace: everything stays.
  ServeKindsOf(engines::kMongoDBPackage);
  // Puts the objects back, as the step before removed them, so that there is something to keep.
  ASSERT_TRUE(driver_->DataConfig(ctx_, keys));
  CreateNamespaces({"team"});
  // Placed outside the workloads namespace on purpose: a check limited to that namespace would
  // find nothing and delete objects still in use.
  ASSERT_TRUE(server_.store().Create(engines::kMongoDBs, "team",
                                     {{"apiVersion", "mongodb.com/v1"},
                                      {"kind", "MongoDB"},
                                      {"metadata", {{"name", "db1"}}},
                                      {"spec", {{"type", "Standalone"}}}}));
  ASSERT_TRUE(driver_->DataConfig(ctx_, {}));
  EXPECT_TRUE(all_present());

  // The last one gone: the next pass removes them.
  ASSERT_TRUE(server_.store().Delete(engines::kMongoDBs, "team", "db1"));
  ASSERT_TRUE(driver_->DataConfig(ctx_, {}));
  EXPECT_TRUE(none_present());
}

}  // namespace
}  // namespace mv::maravels::legacy::mongodb
