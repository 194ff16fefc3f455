// Small readers and writers of schemaless objects shared by the doubles: they
// never throw on a missing member or a member of the wrong type, because the
// objects come from whoever wrote them into the store.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apiserver/store.h"

namespace mv::testing::engines {

inline const apiserver::GroupVersionResource kInstalls{"packaging.lunex.dev", "v1alpha1", "packageinstalls"};
inline const apiserver::GroupVersionResource kRepositories{"packaging.lunex.dev", "v1alpha1", "packagerepositories"};
inline const apiserver::GroupVersionResource kPackages{"data.packaging.lunex.dev", "v1alpha1", "packages"};
inline const apiserver::GroupVersionResource kDefinitions{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
inline const apiserver::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const apiserver::GroupVersionResource kSecrets{"", "v1", "secrets"};
inline const apiserver::GroupVersionResource kServices{"", "v1", "services"};
inline const apiserver::GroupVersionResource kEndpoints{"", "v1", "endpoints"};
inline const apiserver::GroupVersionResource kMySQLs{"with.sql.morvik.zorvane.com", "v1", "mysqls"};
inline const apiserver::GroupVersionResource kMySQLVersions{"with.sql.morvik.zorvane.com", "v1", "mysqlversions"};
inline const apiserver::GroupVersionResource kCertificates{"cert-manager.io", "v1", "certificates"};
inline const apiserver::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const apiserver::GroupVersionResource kPostgreses{"sql.morvik.zorvane.com", "v1", "postgreses"};
inline const apiserver::GroupVersionResource kPostgresVersions{"sql.morvik.zorvane.com", "v1", "postgresversions"};
inline const apiserver::GroupVersionResource kMongoDBs{"mongodb.com", "v1", "mongodbs"};
inline const apiserver::GroupVersionResource kCommunities{"mongodbcommunity.mongodb.com", "v1", "mongodbcommunities"};
inline const apiserver::GroupVersionResource kQuolmoClusters{"quolm.com", "v1beta1", "quolmoclusters"};
inline const apiserver::GroupVersionResource kKafkas{"platform.confluent.io", "v1beta1", "kafkas"};
inline const apiserver::GroupVersionResource kPods{"", "v1", "pods"};
inline const apiserver::GroupVersionResource kDeployments{"apps", "v1", "deployments"};
inline const apiserver::GroupVersionResource kMySQLBackups{"with.sql.morvik.zorvane.com", "v1", "mysqlbackups"};
inline const apiserver::GroupVersionResource kMySQLBackupLocations{"with.sql.morvik.zorvane.com", "v1",
                                                                  "mysqlbackuplocations"};
inline const apiserver::GroupVersionResource kMySQLBackupSchedules{"with.sql.morvik.zorvane.com", "v1",
                                                                  "mysqlbackupschedules"};
inline const apiserver::GroupVersionResource kMySQLRestores{"with.sql.morvik.zorvane.com", "v1", "mysqlrestores"};
inline const apiserver::GroupVersionResource kPostgresBackupSchedules{"sql.morvik.zorvane.com", "v1",
                                                                     "postgresbackupschedules"};
inline const apiserver::GroupVersionResource kPostgresRestores{"sql.morvik.zorvane.com", "v1", "postgresrestores"};
inline const apiserver::GroupVersionResource kPostgresBackups{"sql.morvik.zorvane.com", "v1", "postgresbackups"};
inline const apiserver::GroupVersionResource kPostgresBackupLocations{"sql.morvik.zorvane.com", "v1",
                                                                     "postgresbackuplocations"};
inline const apiserver::GroupVersionResource kMySQLClusters{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                           "mysqlclusters"};
inline const apiserver::GroupVersionResource kPostgresClusters{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                              "postgresclusters"};
inline const apiserver::GroupVersionResource kArchivedMySQLClusters{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                                   "archivedmysqlclusters"};
inline const apiserver::GroupVersionResource kArchivedPostgresClusters{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                                      "archivedpostgresclusters"};
inline const apiserver::GroupVersionResource kBexarHubVersions{"releases.bexarhubs.zorvane.com", "v1alpha2",
                                                              "bexarhubversions"};
inline const apiserver::GroupVersionResource kLogBundles{"observability.bexarhubs.zorvane.com", "v1alpha1",
                                                        "logbundles"};
inline const apiserver::GroupVersionResource kMetricsTargets{"observability.bexarhubs.zorvane.com", "v1alpha1",
                                                            "metricstargets"};

// What a reactor key names (WorkKey::kind).
enum WorkKind : int {
  kInstallKey,
  kInstallsInKey,  // every install of a namespace (its packages changed)
  kRepositoryKey,
  kMySQLKey,
  kMySQLVersionsKey,
  kCertificateKey,
  kDefinitionKey,
  kPostgresKey,
  kPostgresVersionsKey,
  kMongoDBKey,
  kReferencesInKey,  // every resource of a namespace that waits for its ConfigMaps and Secrets
  kCommunityKey,
  kQuolmKey,
  kProbePodKey,  // a pod of quolm-system
  kKafkaKey,
  kMySQLBackupKey,
  kPostgresBackupKey,
  kPostgresBackupSyncKey,  // a PostgresBackupLocation whose storage is synced into backups
  kMySQLScheduleKey,
  kPostgresScheduleKey,
  kMySQLRestoreKey,
  kPostgresRestoreKey,
  kPodMetricsKey,  // a pod whose usage the metrics server reports
  kLogBundleKey,
  kLogBundlesInKey,  // every LogBundle of a namespace (a cluster there changed)
  kMetricsTargetKey,
  kBXRMySQLKey,
  kBXRPostgresKey,
  kBXRVersionsKey,  // every BXR cluster (the approved versions changed)
  kBXRArchivedMySQLKey,
  kBXRArchivedPostgresKey,
  kBXRBindingUseKey,  // the bindings the clusters of a namespace use
};

// The member at `path`, or nullptr when any step is absent or not an object.
inline const nlohmann::json* At(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &j;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The text at `path`; "" when absent or not a string.
inline std::string Text(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const auto* v = At(j, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline int64_t Integer(const nlohmann::json& j, std::initializer_list<std::string_view> path, int64_t fallback) {
  const auto* v = At(j, path);
  return v && v->is_number_integer() ? v->get<int64_t>() : fallback;
}

inline bool Flag(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const auto* v = At(j, path);
  return v && v->is_boolean() && v->get<bool>();
}

// The field managers of the MySQL and PostgreSQL operators' doubles (their
// backups and restores write as the operator they belong to).
inline constexpr const char* kMySQLManager = "mysql-operator";
inline constexpr const char* kPostgresManager = "postgres-operator";

// A uid without its dashes.
inline std::string Compact(const std::string& uid) {
  std::string out;
  for (char c : uid) {
    if (c != '-') out += c;
  }
  return out;
}

inline bool Deleting(const nlohmann::json& obj) { return At(obj, {"metadata", "deletionTimestamp"}) != nullptr; }

inline bool HasFinalizer(const nlohmann::json& obj, std::string_view f) {
  const auto* list = At(obj, {"metadata", "finalizers"});
  if (!list || !list->is_array()) return false;
  for (const auto& e : *list) {
    if (e.is_string() && e.get<std::string>() == f) return true;
  }
  return false;
}

inline bool HasAnnotation(const nlohmann::json& obj, const std::string& key) {
  const auto* a = At(obj, {"metadata", "annotations"});
  return a && a->is_object() && a->contains(key);
}

// A controller owner reference to `owner`.
inline nlohmann::json ControllerRef(const nlohmann::json& owner) {
  return {{"apiVersion", Text(owner, {"apiVersion"})},
          {"kind", Text(owner, {"kind"})},
          {"name", Text(owner, {"metadata", "name"})},
          {"uid", Text(owner, {"metadata", "uid"})},
          {"controller", true},
          {"blockOwnerDeletion", true}};
}

// A pod an engine operator runs for one of its resources (pods.cpp).
struct PodShape {
  std::string name;
  nlohmann::json labels;
  nlohmann::json containers;  // each {name, image, resources}
};

// A container of an engine's pod, with `resources` when they are an object.
nlohmann::json PodContainer(const std::string& name, const std::string& image, const nlohmann::json* resources);
// The containers listed at `path` of `obj` (a pod template's), each with its
// resources; one container `name` when the list is absent or empty.
nlohmann::json PodContainersAt(const nlohmann::json& obj, std::initializer_list<std::string_view> path,
                               const std::string& name, const std::string& image);

inline bool OwnedBy(const nlohmann::json& obj, const std::string& uid) {
  const auto* refs = At(obj, {"metadata", "ownerReferences"});
  if (!refs || !refs->is_array()) return false;
  for (const auto& r : *refs) {
    if (Text(r, {"uid"}) == uid) return true;
  }
  return false;
}

// Sets `cond` (a condition with "type" and "status") into the list,
// replacing one of its type; the transition time stays while the status does.
void SetCondition(nlohmann::json& conditions, nlohmann::json cond);

// Adds or removes a finalizer of the stored object (metadata only).
mv::Result<void> SetFinalizer(apiserver::Store& store, const apiserver::GroupVersionResource& gvr,
                              const std::string& ns, const std::string& name, const std::string& uid,
                              std::string_view finalizer, bool present, const std::string& manager);

// Replaces the status of the stored object of `uid` with what `fn` makes of
// it; an object of another uid counts as gone (NotFound).
mv::Result<void> WriteStatus(apiserver::Store& store, const apiserver::GroupVersionResource& gvr,
                             const std::string& ns, const std::string& name, const std::string& uid,
                             const std::string& manager, const std::function<void(nlohmann::json& status)>& fn);

}  // namespace mv::testing::engines
