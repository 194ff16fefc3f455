// What the engine doubles know about the software they pretend to install:
// the kinds a package brings (served as CustomResourceDefinitions once its
// install succeeds) and the objects it creates, the packages a repository
// image offers, and the engine versions the MySQL and PostgreSQL operators
// announce. Plain values; the defaults below are the six engine operators
// the in-cluster drivers install.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mv::testing::engines {

// One custom kind. An empty plural is derived from the kind by English rules
// ("MySQL" -> "mysqls", "Postgres" -> "postgreses", "Policy" -> "policies").
struct EngineKind {
  std::string group;
  std::string version;
  std::string kind;
  bool namespaced = true;
  bool status = true;  // served with a status subresource
  std::string plural;
  std::vector<std::string> short_names;
  // The openAPIV3Schema; unset: spec and status keep whatever they are given.
  nlohmann::json (*schema)() = nullptr;

  std::string Plural() const;
  std::string CRDName() const { return Plural() + "." + group; }
};

// What a package install of one package name puts into the cluster.
struct PackageContents {
  std::string system_namespace;  // created on install; "" for none
  std::vector<EngineKind> kinds;
  // Created on install (after the namespace and the kinds) and deleted on
  // uninstall: whole objects with apiVersion, kind and metadata.
  std::vector<nlohmann::json> objects;
};

// A named package contents, keyed by the package reference name.
struct CatalogPackage {
  std::string ref_name;
  PackageContents contents;
};

// One package a repository offers.
struct PackageOffer {
  std::string ref_name;
  std::string version;
};

// One engine version an engine operator announces (a MySQLVersion, a
// PostgresVersion).
struct EngineVersionOffer {
  std::string version;
  std::string image;
};

inline constexpr const char* kMySQLGroup = "with.sql.morvik.zorvane.com";
inline constexpr const char* kMySQLPackage = "mysql-operator.with.sql.morvik.zorvane.com";
inline constexpr const char* kPostgresGroup = "sql.morvik.zorvane.com";
inline constexpr const char* kPostgresPackage = "postgres-operator.sql.morvik.zorvane.com";
inline constexpr const char* kMongoDBGroup = "mongodb.com";
inline constexpr const char* kMongoDBPackage = "enterprise-operator.mongodb.github.io";
inline constexpr const char* kCommunityGroup = "mongodbcommunity.mongodb.com";
inline constexpr const char* kCommunityPackage = "community-operator.mongodb.github.io";
inline constexpr const char* kQuolmGroup = "quolm.com";
inline constexpr const char* kQuolmPackage = "quolm.morvik.zorvane.com";
inline constexpr const char* kConfluentGroup = "platform.confluent.io";
inline constexpr const char* kConfluentPackage = "confluent-for-kubernetes.packages.confluent.io";
// The broker image the Quolm operator deploys by default, and another one a
// tenant may ask for (both by digest).
inline constexpr const char* kQuolmDefaultImage =
    "registry.local/quolm/server@sha256:3f2c9a1b7d4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708";
inline constexpr const char* kQuolmOlderImage =
    "registry.local/quolm/server@sha256:9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";

// The six engine operators: MySQL and Postgres with their six kinds each,
// the Confluent operator with its seven, the other three with their main
// kind; the Quolm package also creates its operator's Deployment.
std::vector<CatalogPackage> DefaultPackages();

// What the Quolm package installs: the QuolmoCluster kind and the Deployment
// quolm-system/quolm-cluster-operator, whose DEFAULT_QUOLM_IMAGE is
// `default_image` (nullopt: the variable is absent).
PackageContents QuolmPackageContents(std::optional<std::string> default_image = kQuolmDefaultImage);

// MySQL 8.0.36, 8.0.40 and 8.4.3 with images of a local registry.
std::vector<EngineVersionOffer> DefaultMySQLVersions();
// PostgreSQL 13.9, 14.5 and 15.2 (major and minor only, as that engine
// names them), without images.
std::vector<EngineVersionOffer> DefaultPostgresVersions();

// Every default package at each of `versions`, for a repository catalog; the
// consumption operator also at kConsumptionOperatorRelease.
std::vector<PackageOffer> OffersOfDefaultPackages(const std::vector<std::string>& versions);

// The kinds of the platform controllers that are present before anything is
// installed: package installs and repositories, packages and package
// metadata, secret exports and imports, and the certificate manager's
// certificates and issuers.
std::vector<EngineKind> PlatformKinds();

// The BXR's consumption operator, installed by the provisioning of type
// "Bexar Hub" (consumption_operator.cpp).
inline constexpr const char* kConsumptionOperatorPackage = "consumption-operator.bxr.dostrel.zorvane.com";
// The BXR's own release numbering: from major 9 on it keeps clusters'
// e-mail recipients, so a provider installs this one.
inline constexpr const char* kConsumptionOperatorRelease = "9.1.0";
inline constexpr const char* kBXRSystemNamespace = "bexar-hub-system";
inline constexpr const char* kBXRReleasesGroup = "releases.bexarhubs.zorvane.com";
// The "uid" of ConfigMap bexar-hub-system/bxr-consumption-cluster-info.
inline constexpr const char* kBXRConsumptionClusterUID = "7d1c0f5e-3b2a-4c9d-8e6f-0a1b2c3d4e5f";

// One release of a BXR data service, as a BexarHubVersion object.
struct BexarHubVersionOffer {
  std::string service_type;  // "zorvane-sql-mysql", "zorvane-sql-postgres"
  std::string version;       // "8.0.36+zorvane.1.0"
  std::string approval;      // "Enabled", "Preview"
};
std::vector<BexarHubVersionOffer> DefaultBexarHubVersions();

// What installing the consumption operator brings: the BXR's kinds and
// BexarHubVersion (group "releases.bexarhubs.zorvane.com", v1alpha2,
// cluster-wide), the namespace "bexar-hub-system" with the ConfigMap
// "bxr-consumption-cluster-info" ("uid"), and one BexarHubVersion per offer.
PackageContents ConsumptionOperatorContents(
    const std::vector<BexarHubVersionOffer>& versions = DefaultBexarHubVersions());

// The BXR's kinds are the 25 of its four groups: these 23, as the BXR's
// consumption operator serves them, with schemas from the operator's records
// (bxr_kinds.cpp), and the two bindings below.
std::vector<EngineKind> BXRKinds();
// The BXR's two binding kinds, without a schema (bxr_bindings.cpp); served
// with BXRKinds.
std::vector<EngineKind> BXRBindingKinds();

// The CustomResourceDefinition (apiextensions.k8s.io/v1) that serves `kind`:
// one served storage version with the kind's schema, or one whose spec and
// status keep unknown fields.
nlohmann::json CustomResourceDefinitionFor(const EngineKind& kind);

}  // namespace mv::testing::engines
