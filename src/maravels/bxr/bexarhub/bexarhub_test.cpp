/*
 * Renders the Bexar Hub driver's manifests and decodes the YAML again, so that assertions compare
 * parsed values and not template text. The manifest tests go through Render, which gets a driver
 * from Driver, parses the documents and then the "values.yml" text nested in the second one. They
 * rely on the document order: overlay Secret, values Secret, PackageInstall. The other tests call
 * the driver's constant answers and the two image helpers directly.
 */
#include "maravels/bxr/bexarhub/bexarhub.h"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/yaml.h"
#include "kube/client/client.h"
#include "kube/scheme.h"

namespace mv::maravels::bxr::bexarhub {
namespace {

using nlohmann::json;

// The driver as start-up builds it; its client is never dialled.
std::unique_ptr<Solution> Driver() {
  // Static, because the driver keeps only a reference to the client, and the client gets the
  // scheme's address. Declaring the scheme first means it is destroyed after the client.
  static kube::Scheme scheme;
  static auto client = kube::client::Client::New({.host = "http://127.0.0.1:1"}, {.scheme = &scheme});
  return New(**client, {.registry_creds_secret_export = "tzl-mv-registry-creds",
                        .package_install_service_account = "tzl-mv-package-install"});
}

// The rendered documents, decoded; the values Secret's "values.yml" decoded
// too, into `values`.
std::vector<json> Render(const std::map<std::string, std::string>& values, std::string_view image, json* decoded) {
  auto d = Driver();
  // The "+zorvane.2" version shows both uses in one render: the package constraint keeps it whole,
  // the image tag becomes 9.0.1.2.
  auto docs = d->Manifests(Context::Background(), "sys", "tzl-mv-bexar-hub", "9.0.1+zorvane.2", values, image);
  EXPECT_TRUE(docs.has_value()) << docs.error().Message();
  std::vector<json> out;
  for (const auto& text : *docs) {
    auto doc = com::ParseYaml(text);
    EXPECT_TRUE(doc.has_value()) << text;
    out.push_back(*doc);
  }
  // Index 1 is the values Secret only in the three-document layout; with another count `decoded`
  // keeps what the caller put there.
  if (out.size() == 3 && decoded != nullptr) {
    auto v = com::ParseYaml(out[1]["stringData"]["values.yml"].get<std::string>());
    EXPECT_TRUE(v.has_value()) << out[1].dump();
    *decoded = *v;
  }
  return out;
}

TEST(BexarHub, RendersTheConsumptionOperatorsInstallation) {
  json values;
  // Password and root certificate are left out to show that they render as empty strings; "other"
  // is a key the driver does not read.
  auto docs = Render({{"bxr_user", "admin@bxr"}, {"bxr_endpoint", "https://bxr.local:8443"}, {"other", "ignored"}},
                     "registry.local/x/y", &values);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["kind"], "Secret");
  EXPECT_EQ(docs[0]["metadata"]["name"], "tzl-mv-bexar-hub-install-overlay");
  EXPECT_NE(docs[0]["stringData"]["overlay.yaml"].get<std::string>().find("kind: Namespace"), std::string::npos);
  EXPECT_EQ(docs[1]["metadata"]["name"], "tzl-mv-bexar-hub-install-values");
  const json& pkgi = docs[2];
  EXPECT_EQ(pkgi["kind"], "PackageInstall");
  EXPECT_EQ(pkgi["metadata"]["name"], "tzl-mv-bexar-hub-install");
  for (const auto& doc : docs) EXPECT_EQ(doc["metadata"]["namespace"], "sys");
  EXPECT_EQ(pkgi["metadata"]["annotations"]["ext.packaging.lunex.dev/qtl-paths-from-secret-name.0"],
            "tzl-mv-bexar-hub-install-overlay");
  EXPECT_TRUE(pkgi["metadata"]["annotations"].contains("packaging.lunex.dev/downgradable"));
  EXPECT_EQ(pkgi["spec"]["serviceAccountName"], "tzl-mv-package-install");
  EXPECT_EQ(pkgi["spec"]["packageRef"]["refName"], "consumption-operator.bxr.dostrel.zorvane.com");
  EXPECT_EQ(pkgi["spec"]["packageRef"]["versionSelection"]["constraints"], "9.0.1+zorvane.2");
  EXPECT_EQ(pkgi["spec"]["values"][0]["secretRef"]["name"], "tzl-mv-bexar-hub-install-values");

  // Two namespaces are at play: this one is the fixed kSystemNamespace, while the clone and admin
  // namespaces below follow the "sys" passed to Manifests.
  EXPECT_EQ(values["namespace"], "bexar-hub-system");
  EXPECT_EQ(values["imagePullSecret"], "tzl-mv-registry-creds");
  EXPECT_EQ(values["image"], json({{"name", "registry.local/x/consumption-operator"}, {"tag", "9.0.1.2"}}));
  EXPECT_EQ(values["imagePullSecretGeneration"]["clone"]["namespace"], "sys");
  EXPECT_EQ(values["consumptionClusterName"], "mvq-cluster");
  const json& bxr = values["bxr"];
  EXPECT_EQ(bxr["allowedInfrastructurePolicies"], json::array({"*"}));
  EXPECT_EQ(bxr["allowedBackupLocations"], json::array({"*"}));
  EXPECT_EQ(bxr["authSecretGeneration"]["create"],
            json({{"user", "admin@bxr"}, {"password", ""}, {"endpoint", "https://bxr.local:8443"}, {"rootCA", ""}}));
  EXPECT_EQ(bxr["adminNamespace"], "sys");
  EXPECT_EQ(bxr["bexarHubPolicyNamespaceLabels"], json({{"app.kubernetes.io/created-by", "tzl-mv"}}));
}

// Whatever the values hold reads back unchanged from "values.yml" and adds
// nothing to it.
TEST(BexarHub, ValuesReadBackUnchanged) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\nxyz=\n-----END CERTIFICATE-----\n";
  std::string crlf = pem;
  // The insert pushes the line feed to at + 1, so the search goes on from at + 2; starting any
  // earlier would find the same line feed again and never end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  struct Case {
    std::string name;
    std::map<std::string, std::string> values;
    json want;  // the "create" section
  };
  // In the last case an unescaped quote would close the string and turn "password: stolen" into a
  // key; the empty password expected there shows that the text stayed inside the user value.
  const Case cases[] = {
      {"multi-line root certificate", {{"root_ca", pem}}, {{"rootCA", pem}}},
      {"windows line ends", {{"root_ca", crlf}}, {{"rootCA", pem}}},
      {"quotes and backslashes", {{"bxr_password", R"(p"a\ss\n)"}}, {{"password", R"(p"a\ss\n)"}}},
      {"yaml in a value", {{"bxr_user", "u\"\n      password: stolen\n---\nkind: Secret"}},
       {{"user", "u\"\n      password: stolen\n---\nkind: Secret"}, {"password", ""}}},
  };
  for (const auto& c : cases) {
    json values;
    auto docs = Render(c.values, "", &values);
    ASSERT_EQ(docs.size(), 3u) << c.name;
    const json& create = values["bxr"]["authSecretGeneration"]["create"];
    for (const auto& [key, want] : c.want.items()) EXPECT_EQ(create[key], want) << c.name << " " << key;
    // `want` names only the keys of interest, so the count catches added ones: user, password,
    // endpoint and rootCA make four.
    EXPECT_EQ(create.size(), 4u) << c.name;
  }
}

TEST(BexarHub, AnswersItsConstants) {
  auto d = Driver();
  EXPECT_EQ(d->Type(), "Bexar Hub");
  EXPECT_EQ(d->SystemNamespace(), "bexar-hub-system");
  EXPECT_EQ(d->PackageRefName(), "consumption-operator.bxr.dostrel.zorvane.com");
  // From here on the answers are those of EmptySolution, which the driver does not override.
  EXPECT_TRUE(d->MainGVK().kind.empty());
  EXPECT_TRUE(d->ClusterRole().rules.empty());
  EXPECT_EQ(d->BaseType(), "");
  EXPECT_TRUE(d->EngineVersions(Context::Background())->empty());
}

TEST(BexarHub, ImageNameAndTag) {
  // A tag behind the last slash goes away with the element it belongs to, and without a slash
  // nothing is kept in front.
  const std::pair<std::string, std::string> names[] = {
      {"R/x/y", "R/x/consumption-operator"},
      {"registry.local/maravels/bexar-hub-repo:9.0.1", "registry.local/maravels/consumption-operator"},
      {"", "consumption-operator"},
      {"no-slash", "consumption-operator"},
  };
  for (const auto& [image, want] : names) EXPECT_EQ(ImageName(image), want) << image;
  // The last pair needs the repeated search: removing the first marker leaves "1+zorvane.3", and
  // the second pass gives "1.3".
  const std::pair<std::string, std::string> tags[] = {
      {"9.0.1+zorvane.2", "9.0.1.2"},
      {"9.0.1", "9.0.1"},
      {"1+zorvane+zorvane.3", "1.3"},
  };
  for (const auto& [version, want] : tags) EXPECT_EQ(ImageTag(version), want) << version;
}

// A type configuration without artifacts gives no repository image.
TEST(BexarHub, WithoutAnArtifactTheImageIsTheOperatorsNameAlone) {
  json values;
  // Should the render not give three documents, `values` stays null and the comparison below
  // fails.
  Render({}, "", &values);
  EXPECT_EQ(values["image"]["name"], "consumption-operator");
}

}  // namespace
}  // namespace mv::maravels::bxr::bexarhub
