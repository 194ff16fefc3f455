// Group "databases.bexarhubs.zorvane.com", version "v1alpha1": the BXR's
// database clusters, their archives, configurations and backup locations.
// AddToScheme (also under the name AddDatabasesToScheme) registers, in this
// order, PostgresCluster, MySQLCluster, MongoDBCluster, SQLServerCluster,
// SQLServerDatabase, DatabaseConfig, BackupLocation, ArchivedPostgresCluster
// and ArchivedMySQLCluster, each with its list and then the platform's meta
// kinds. The group's other kinds that the operator handles schemaless
// (BackupLocationBinding) are named through `databaseVersion`.
//
// `databaseVersion` is read from code that runs after main() starts, never
// from another static initialiser.
#pragma once

#include <string_view>

#include "apis/meta/group_version.h"
#include "bxr-apis/api/common/scheme_builder.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

inline constexpr std::string_view kGroup = "databases.bexarhubs.zorvane.com";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const meta::GroupVersion databaseVersion{std::string(kGroup), std::string(kVersion)};

const common::SchemeBuilder& GetSchemeBuilder();
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);
[[nodiscard]] inline Result<void> AddDatabasesToScheme(kube::Scheme& scheme) { return AddToScheme(scheme); }

}  // namespace mv::bxrapis::api::databases::v1alpha1
