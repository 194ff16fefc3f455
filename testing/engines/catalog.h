// What the engine doubles know about the software they pretend to install:
// the kinds a package brings (served as CustomResourceDefinitions once its
// install succeeds), the packages a repository image offers, and the engine
// versions the MySQL and PostgreSQL operators announce. Plain values; the defaults below are
// the six engine operators the in-cluster drivers install.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

  std::string Plural() const;
  std::string CRDName() const { return Plural() + "." + group; }
};

// What a package install of one package name puts into the cluster.
struct PackageContents {
  std::string system_namespace;  // created on install; "" for none
  std::vector<EngineKind> kinds;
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

// The six engine operators: MySQL and Postgres with their six kinds each,
// the other four with their main kind.
std::vector<CatalogPackage> DefaultPackages();

// MySQL 8.0.36, 8.0.40 and 8.4.3 with images of a local registry.
std::vector<EngineVersionOffer> DefaultMySQLVersions();
// PostgreSQL 13.9, 14.5 and 15.2 (major and minor only, as that engine
// names them), without images.
std::vector<EngineVersionOffer> DefaultPostgresVersions();

// Every default package at each of `versions`, for a repository catalog.
std::vector<PackageOffer> OffersOfDefaultPackages(const std::vector<std::string>& versions);

// The kinds of the platform controllers that are present before anything is
// installed: package installs and repositories, packages and package
// metadata, secret exports and imports, and the certificate manager's
// certificates and issuers.
std::vector<EngineKind> PlatformKinds();

// The CustomResourceDefinition (apiextensions.k8s.io/v1) that serves `kind`:
// one served storage version whose spec and status keep unknown fields.
nlohmann::json CustomResourceDefinitionFor(const EngineKind& kind);

}  // namespace mv::testing::engines
