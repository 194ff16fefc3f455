/*
 * Builds the plain values that describe the pretend packages. DefaultPackages ties each package
 * name to a namespace, kinds and objects; OffersOfDefaultPackages turns the same list into name
 * and version pairs, and CustomResourceDefinitionFor renders one kind as the JSON object that
 * serves it. Each call builds its result afresh and no state is kept, so the order of calls is
 * free. The plural links the parts: it goes into both the definition's name and its list of names,
 * which have to agree.
 */
#include "engines/catalog.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "com/strconv.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

// For main "MySQL" this gives MySQL, MySQLBackup, MySQLBackupLocation, MySQLBackupSchedule,
// MySQLRestore and MySQLVersion, with the main kind first.
std::vector<EngineKind> BackupKinds(const std::string& group, const std::string& main) {
  std::vector<EngineKind> kinds;
  kinds.push_back({group, "v1", main});
  for (const char* suffix : {"Backup", "BackupLocation", "BackupSchedule", "Restore"}) {
    kinds.push_back({group, "v1", main + suffix});
  }
  // The version kind alone is cluster-wide; the others keep EngineKind's default of namespaced.
  kinds.push_back({group, "v1", main + "Version", /*namespaced=*/false});
  return kinds;
}

// The Confluent operator's components; Kafka is the instances' main kind.
std::vector<EngineKind> ConfluentKinds() {
  std::vector<EngineKind> kinds;
  for (const char* kind : {"Kafka", "Zookeeper", "ControlCenter", "Connect", "SchemaRegistry", "KsqlDB", "KafkaRestProxy"}) {
    kinds.push_back({kConfluentGroup, "v1beta1", kind});
  }
  return kinds;
}

}  // namespace

// An explicit plural wins; otherwise the first matching ending decides. "SchemaRegistry" becomes
// "schemaregistries", "MySQLBackup" becomes "mysqlbackups".
std::string EngineKind::Plural() const {
  if (!plural.empty()) return plural;
  const std::string lower = com::ToLower(kind);
  if (lower.empty()) return lower;
  if (lower.ends_with("s") || lower.ends_with("x") || lower.ends_with("ch") || lower.ends_with("sh")) {
    return lower + "es";
  }
  // The size test guards the index of the letter before the "y". A vowel there keeps the plain
  // "s": "gateway" gives "gateways".
  if (lower.size() > 1 && lower.back() == 'y' && std::string_view("aeiou").find(lower[lower.size() - 2]) ==
                                                     std::string_view::npos) {
    return lower.substr(0, lower.size() - 1) + "ies";
  }
  return lower + "s";
}

std::vector<CatalogPackage> DefaultPackages() {
  return {
      {kMySQLPackage, {"mysql-system", BackupKinds(kMySQLGroup, "MySQL")}},
      {kPostgresPackage, {"postgres-system", BackupKinds(kPostgresGroup, "Postgres")}},
      {kMongoDBPackage, {"mongodb-system", {{kMongoDBGroup, "v1", "MongoDB"}}}},
      {kCommunityPackage, {"mongodb-community-system", {{kCommunityGroup, "v1", "MongoDBCommunity"}}}},
      {kQuolmPackage, QuolmPackageContents()},
      {kConfluentPackage, {"confluent-platform-system", ConfluentKinds()}},
      {kConsumptionOperatorPackage, ConsumptionOperatorContents()},
  };
}

PackageContents QuolmPackageContents(std::optional<std::string> default_image) {
  json container = {{"name", "operator"}, {"image", "registry.local/quolm/cluster-operator:2.9.0"}};
  // With nullopt the container has no "env" key at all, while an empty string would still set the
  // variable. json::array states that this one-element list is a list.
  if (default_image) container["env"] = json::array({{{"name", "DEFAULT_QUOLM_IMAGE"}, {"value", *default_image}}});
  // Shared by the Deployment, its selector and its pod template; apps/v1 rejects a Deployment
  // whose selector does not match the template's labels.
  json labels = {{"app.kubernetes.io/name", "quolm-cluster-operator"}};
  json deployment = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", "quolm-cluster-operator"}, {"namespace", "quolm-system"}, {"labels", labels}}},
      {"spec",
       {{"replicas", 1},
        {"selector", {{"matchLabels", labels}}},
        {"template",
         {{"metadata", {{"labels", labels}}},
          {"spec",
           {{"imagePullSecrets", json::array({{{"name", "tzl-mv-image-creds"}}})},
            {"containers", json::array({container})}}}}}}}};
  return {"quolm-system", {{kQuolmGroup, "v1beta1", "QuolmoCluster"}}, {std::move(deployment)}};
}

std::vector<EngineVersionOffer> DefaultMySQLVersions() {
  return {{"8.0.36", "registry.local/engines/mysql-server:8.0.36"},
          {"8.0.40", "registry.local/engines/mysql-server:8.0.40"},
          {"8.4.3", "registry.local/engines/mysql-server:8.4.3"}};
}

std::vector<EngineVersionOffer> DefaultPostgresVersions() { return {{"13.9", ""}, {"14.5", ""}, {"15.2", ""}}; }

// Crosses the seven default packages with the versions: two versions without the operator's own
// release give 14 offers plus 1. An empty list still gives that one.
std::vector<PackageOffer> OffersOfDefaultPackages(const std::vector<std::string>& versions) {
  std::vector<PackageOffer> offers;
  for (const auto& p : DefaultPackages()) {
    for (const auto& v : versions) offers.push_back({p.ref_name, v});
  }
  // Skipped when the caller already listed this release, as the loop has then offered it and a
  // second entry would be a duplicate.
  if (std::find(versions.begin(), versions.end(), kConsumptionOperatorRelease) == versions.end()) {
    offers.push_back({kConsumptionOperatorPackage, kConsumptionOperatorRelease});
  }
  return offers;
}

// The positional values after the kind are namespaced, status, plural and short names. An empty
// plural leaves it to Plural(): "PackageRepository" gives "packagerepositories".
std::vector<EngineKind> PlatformKinds() {
  return {
      {"packaging.lunex.dev", "v1alpha1", "PackageInstall", true, true, "", {"pkgi"}},
      {"packaging.lunex.dev", "v1alpha1", "PackageRepository", true, true, "", {"pkgr"}},
      {"data.packaging.lunex.dev", "v1alpha1", "Package", true, false, "", {"pkg"}},
      {"data.packaging.lunex.dev", "v1alpha1", "PackageMetadata", true, false, "", {"pkgm"}},
      {"credmint.lunex.dev", "v1alpha1", "SecretExport", true, true},
      {"credmint.lunex.dev", "v1alpha1", "SecretImport", true, true},
      {"cert-manager.io", "v1", "Certificate", true, true, "", {"cert", "certs"}},
      {"cert-manager.io", "v1", "Issuer", true, true},
      {"cert-manager.io", "v1", "ClusterIssuer", false, true},
  };
}

json CustomResourceDefinitionFor(const EngineKind& k) {
  // Without the preserve flag a structural schema makes the API server prune fields it does not
  // name.
  const json open = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  json schema = k.schema ? k.schema() : json{{"type", "object"}, {"properties", {{"spec", open}, {"status", open}}}};
  json version = {{"name", k.version},
                  {"served", true},
                  {"storage", true},
                  {"schema", {{"openAPIV3Schema", std::move(schema)}}}};
  // The mere presence of the empty "status" object turns the subresource on.
  if (k.status) version["subresources"] = {{"status", json::object()}};
  // Kubernetes requires the definition's name to be "<plural>.<group>"; CRDName() calls the same
  // Plural(), so the two stay equal.
  json names = {{"plural", k.Plural()}, {"singular", com::ToLower(k.kind)}, {"kind", k.kind}, {"listKind", k.kind + "List"}};
  if (!k.short_names.empty()) names["shortNames"] = k.short_names;
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", k.CRDName()}}},
          {"spec",
           {{"group", k.group},
            {"scope", k.namespaced ? "Namespaced" : "Cluster"},
            {"names", names},
            {"versions", json::array({version})}}}};
}

}  // namespace mv::testing::engines
