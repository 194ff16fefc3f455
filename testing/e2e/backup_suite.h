// What the backup, schedule and restore e2e programs share: a cluster whose
// installed versions are recorded a second after each install (the
// operator's test-only setting) and short engine delays, the MySQL and
// PostgreSQL engine operators provisioned, a backup location, instances and
// phases awaited.
//
//   class RestoreE2E : public BackupSuite {
//     static void SetUpTestSuite() { StartBackupSuite("restore_e2e"); }
//     static void TearDownTestSuite() { StopSuite(); }
//   };
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/suite.h"
#include "proc/process.h"

namespace mv::testing::e2e {

inline constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
inline constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
inline constexpr const char* kPostgresAPI = "sql.morvik.zorvane.com/v1";
inline constexpr const char* kSystem = "tzl-mv-system";
inline constexpr const char* kWorkloads = "tzl-mv-workloads";
inline constexpr const char* kTenant = "tenant-a";

inline std::string Phase(const nlohmann::json& o) {
  return o.value("status", nlohmann::json::object()).value("phase", "");
}
inline bool HasFinalizer(const nlohmann::json& o, const std::string& finalizer) {
  for (const nlohmann::json& f : o["metadata"].value("finalizers", nlohmann::json::array())) {
    if (f == finalizer) return true;
  }
  return false;
}

class BackupSuite : public ClusterSuite {
 protected:
  // `backup_delay`: an engine backup's or restore's "Running" to its
  // outcome; `config_edits` as for StartSuite; `cluster_args` more flags of
  // the cluster.
  static void StartBackupSuite(const std::string& name, const std::string& backup_delay = "500ms",
                               std::vector<std::pair<std::string, std::string>> config_edits = {},
                               const std::vector<std::string>& cluster_args = {}) {
    std::vector<std::string> args = {"--install-delay", "300ms", "--ready-delay", "300ms", "--backup-delay",
                                     backup_delay};
    args.insert(args.end(), cluster_args.begin(), cluster_args.end());
    StartSuite(name, std::move(args), {kSystem, kWorkloads, kTenant}, std::move(config_edits),
               {"MV_TEST_INSTALLED_VERSION_CHECK_DELAY=1s"});
  }

  // The configuration and provisioning of "MySQL" or "Postgres", awaited
  // until the installed version is recorded.
  static void Provision(const std::string& type) {
    const std::string lower = type == "MySQL" ? "mysql" : "postgres";
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVConfig\nmetadata: {name: " + lower +
          "}\nspec:\n  solutionType: " + type + "\n  artifacts:\n  - {name: " + lower +
          "-operator-repo, type: PackageRepository, image: \"registry.local/maravels/" + lower +
          "-operator-repo:1.10.1\", version: 1.10.1, defaultVersion: \"\", compatibleVersions: \"\"}\n---\n"
          "apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVProvisioning\nmetadata: {name: tzl-mv-" +
          lower + ", namespace: tzl-mv-system}\nspec: {solutionType: " + type + ", version: 1.10.1}\n");
    json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-" + lower, [](const json& p) {
      return p.value("status", json::object()).value("lastSuccessfullyInstalledVersion", "") == "1.10.1";
    });
    ASSERT_TRUE(prov.is_object()) << type;
    ASSERT_EQ(prov.value("status", json::object()).value("lastSuccessfullyInstalledVersion", ""), "1.10.1")
        << prov.dump();
  }

  // The location "s3-main" of the workloads namespace, awaited until the
  // engines of `types` know it.
  static void Location(const std::vector<std::string>& types = {"MySQL", "Postgres"}) {
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackupLocation
metadata: {name: s3-main, namespace: tzl-mv-workloads}
spec:
  storage: {s3: {bucket: backups, endpoint: "https://s3.local", accessKeyID: AKID, secretAccessKey: s3cret}}
  retentionPolicy: {}
)");
    for (const std::string& type : types) {
      const char* api = type == "MySQL" ? kMySQLAPI : kPostgresAPI;
      const std::string kind = type + "BackupLocation";
      ASSERT_TRUE(Await(api, kind, kWorkloads, "s3-main", [](const json&) { return true; }).is_object()) << kind;
    }
  }

  // An instance of `type` ("MySQL" or "Postgres"), awaited until Ready.
  static json ReadyInstance(const std::string& ns, const std::string& name, const std::string& type) {
    const bool mysql = type == "MySQL";
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVInstance\nmetadata: {name: " + name + ", namespace: " +
          ns + "}\nspec:\n  solutionType: " + type + "\n  resource:\n    apiVersion: " +
          (mysql ? kMySQLAPI : kPostgresAPI) + "\n    kind: " + type + "\n    metadata: {name: " + name +
          "}\n    spec: " + (mysql ? "{version: 8.0.36, members: 1}" : "{version: \"14.5\", instances: 1}") + "\n");
    json inst = Await(kPellix, "MVInstance", ns, name, [](const json& o) { return ConditionStatus(o, "Ready") == "True"; });
    EXPECT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
    return inst;
  }

  // A backup of the instance to "s3-main", awaited until it succeeded.
  static json SucceededBackup(const std::string& ns, const std::string& name, const std::string& type,
                              const std::string& instance) {
    Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVBackup\nmetadata: {name: " + name + ", namespace: " + ns +
          "}\nspec:\n  solutionType: " + type + "\n  instanceRef: {id: \"\", name: " + instance +
          "}\n  backupLocationRef: {id: \"\", name: s3-main}\n");
    json done = AwaitPhase("MVBackup", ns, name, "Succeeded");
    EXPECT_EQ(Phase(done), "Succeeded") << done.dump();
    return done;
  }

  // Changes the stored object with `edit` and writes it back, again when a
  // writer beside the test got in first.
  template <class F>
  static void Edit(const std::string& api, const std::string& kind, const std::string& ns, const std::string& name,
                   F edit) {
    std::string last_error;
    const bool done = proc::Eventually([&] {
      json o = Get(api, kind, ns, name);
      if (!o.is_object()) return false;
      edit(o);
      auto r = cluster_->Update(o);
      if (!r) last_error = r.error().Message();
      return r.has_value();
    });
    ASSERT_TRUE(done) << kind << " " << ns << "/" << name << ": " << last_error;
  }
  static void Annotate(const std::string& api, const std::string& kind, const std::string& ns,
                       const std::string& name, const std::string& key, const std::string& value) {
    Edit(api, kind, ns, name, [&](json& o) { o["metadata"]["annotations"][key] = value; });
  }

  static json AwaitPhase(const std::string& kind, const std::string& ns, const std::string& name,
                         const std::string& phase) {
    return Await(kPellix, kind, ns, name, [&](const json& o) { return Phase(o) == phase; });
  }
};

}  // namespace mv::testing::e2e
