// What the tests of the backup-location and backup controllers share: the
// in-memory API server of instance_env_test.h serving the MySQL, PostgreSQL
// and MongoDB engine kinds, the real drivers of those types registered, and
// a manager running the controller under test. No engine operator runs: the
// tests write what the engines would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/legacycontrollers/instance_env_test.h"
#include "maravels/core/config.h"
#include "maravels/legacy/mongodb/mongodb.h"
#include "maravels/legacy/mysql/mysql.h"
#include "maravels/legacy/postgres/postgres.h"

namespace mv::controllers::legacycontrollers::testenv {

inline const GroupVersionResource kMVBackups{"pellix.zorvane.com", "v1alpha1", "mvbackups"};
inline const GroupVersionResource kMySQLs{"with.sql.morvik.zorvane.com", "v1", "mysqls"};
inline const GroupVersionResource kMySQLBackups{"with.sql.morvik.zorvane.com", "v1", "mysqlbackups"};
inline const GroupVersionResource kMySQLBackupLocations{"with.sql.morvik.zorvane.com", "v1", "mysqlbackuplocations"};
inline const GroupVersionResource kPostgreses{"sql.morvik.zorvane.com", "v1", "postgreses"};
inline const GroupVersionResource kPostgresBackups{"sql.morvik.zorvane.com", "v1", "postgresbackups"};
inline const GroupVersionResource kPostgresBackupLocations{"sql.morvik.zorvane.com", "v1", "postgresbackuplocations"};
inline constexpr const char* kWorkloads = "workloads";

inline json Provisioning(const std::string& name, const std::string& type) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVProvisioning"},
          {"metadata", {{"name", name}, {"namespace", kSystemNamespace}}},
          {"spec", {{"solutionType", type}, {"version", "1.0.0"}}}};
}
inline json Location(const std::string& ns, const std::string& name, const std::string& key = "s3cret") {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVBackupLocation"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"storage",
             {{"s3",
               {{"bucket", "bucket-1"},
                {"endpoint", "https://s3.local"},
                {"accessKeyID", "AKID"},
                {"secretAccessKey", key},
                {"region", "eu-1"},
                {"forcePathStyle", true}}}}},
            {"retentionPolicy", {{"duration", 7}}}}}};
}
// A location as the entity store reads it: with the owner the platform records.
inline json OwnedLocation(const std::string& ns, const std::string& name, const std::string& owner) {
  json loc = Location(ns, name);
  loc["metadata"]["annotations"]["tzl-mv-meta/entity-owner-id"] = owner;
  return loc;
}
inline json Ref(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }
inline json Backup(const std::string& ns, const std::string& name, const std::string& type, json instance_ref,
                   json location_ref) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVBackup"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", {{"solutionType", type}, {"instanceRef", instance_ref}, {"backupLocationRef", location_ref}}}};
}
inline json MySQLResource() {
  return {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQL"}, {"spec", {{"version", "8.0.36"}}}};
}
inline json PostgresResource(json spec = {{"version", "14.5"}}) {
  return {{"apiVersion", "sql.morvik.zorvane.com/v1"}, {"kind", "Postgres"}, {"spec", std::move(spec)}};
}
// The annotation by which the operator records `instance` as an object's
// controller.
inline std::string ControlledBy(const json& instance) {
  return json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                       {"kind", "MVInstance"},
                       {"name", instance["metadata"]["name"]},
                       {"uid", instance["metadata"]["uid"]},
                       {"controller", true}}})
      .dump();
}
inline std::string Phase(const json& obj) { return obj.value("status", json::object()).value("phase", ""); }
inline std::string Message(const json& obj) { return obj.value("status", json::object()).value("message", ""); }
// The UID the owner-references annotation names as controller; "" when none.
inline std::string ControllerUID(const json& obj) {
  const std::string refs = Annotation(obj, "tzl-mv-meta/owner-references");
  json parsed = json::parse(refs, nullptr, false);
  if (!parsed.is_array()) return "";
  for (const json& r : parsed) {
    if (r.value("controller", false)) return r.value("uid", "");
  }
  return "";
}

// The cluster with the engine kinds served and the drivers registered; the
// controller under test is built by the test's own StartManager.
class BackupControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Start());
    for (const char* ns : {kWorkloads}) {
      ASSERT_TRUE(cluster_.store().Create(kNamespaces, "",
                                          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}));
    }
    for (const auto& pkg : testing::engines::DefaultPackages()) {
      for (const auto& kind : pkg.contents.kinds) {
        if (kind.group != "with.sql.morvik.zorvane.com" && kind.group != "sql.morvik.zorvane.com" &&
            kind.group != "mongodb.com") {
          continue;
        }
        ASSERT_TRUE(cluster_.store().Create(kDefinitions, "", testing::engines::CustomResourceDefinitionFor(kind)));
      }
    }
    const maravels::core::Config config;
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::legacy::mysql::New(*cluster_.client, config)));
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::legacy::postgres::New(*cluster_.client, config)));
    guards_.push_back(maravels::Default().ReplaceForTest(maravels::legacy::mongodb::New(*cluster_.client, config)));
  }
  void TearDown() override {
    (void)cluster_.env.StopManager();
    mgr_ = nullptr;
    if (HasFailure()) cluster_.env.log().Dump(std::cerr);
    reconcilers_.clear();
    guards_.clear();
    cluster_.Stop();
  }

  // A manager over the cluster with the reconcilers that `setup` registers
  // (it returns them so that they outlive the manager's run), then started.
  template <class Setup>
  void StartManager(Setup setup) {
    auto mgr = cluster_.env.NewManager();
    ASSERT_TRUE(mgr) << mgr.error().Message();
    mgr_ = &cluster_.env.manager();
    reconcilers_ = setup(*mgr_);
    cluster_.env.RunManager();
  }

  json Create(const GroupVersionResource& gvr, const json& obj) {
    const std::string ns = obj["metadata"].value("namespace", "");
    auto r = cluster_.store().Create(gvr, ns, obj);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : json::object();
  }
  // Replaces the status of a stored object, as its engine or controller would.
  void SetStatus(const GroupVersionResource& gvr, const std::string& ns, const std::string& name, json status) {
    auto r = cluster_.store().Mutate(
        gvr, ns, name,
        [&](const json* cur) -> Result<json> {
          json o = *cur;
          o["status"] = status;
          return o;
        },
        {.subresource = "status"});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A change of the object that its controller sees as an event.
  void Touch(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto r = cluster_.store().Mutate(gvr, ns, name, [&](const json* cur) -> Result<json> {
      json o = *cur;
      o["metadata"]["annotations"]["test/touch"] = std::to_string(++touches_);
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The provisioning of `type` installed at `version`, as the provisioning
  // controller reports it.
  void Installed(const std::string& name, const std::string& type, const std::string& version) {
    if (!cluster_.store().Get(kProvisionings, kSystemNamespace, name)) {
      Create(kProvisionings, Provisioning(name, type));
    }
    SetStatus(kProvisionings, kSystemNamespace, name,
              {{"conditions", json::array({{{"type", "InstallSucceeded"},
                                            {"status", "True"},
                                            {"reason", "PkgiReconcileSucceeded"},
                                            {"message", ""},
                                            {"lastTransitionTime", "2026-01-01T00:00:00Z"}}})},
               {"lastSuccessfullyInstalledVersion", version}});
  }
  Result<json> Await(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                     const testing::engines::ObjectTest& test) {
    return testing::engines::AwaitObject(cluster_.store(), gvr, ns, name, test, kBound);
  }
  Result<json> AwaitGone(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return Await(gvr, ns, name, [](const json* o) { return o == nullptr; });
  }
  // Waits until the manager's cache, which the controllers read, no longer
  // holds the object of type T: a pass that an event starts after this sees
  // it gone (the event may otherwise outrun the deletion, on another watch).
  template <class T>
  bool AwaitUncached(const std::string& ns, const std::string& name) {
    return AwaitCacheHolds<T>(ns, name, false);
  }
  // Waits until the manager's cache holds the object of type T.
  template <class T>
  bool AwaitCached(const std::string& ns, const std::string& name) {
    return AwaitCacheHolds<T>(ns, name, true);
  }
  template <class T>
  bool AwaitCacheHolds(const std::string& ns, const std::string& name, bool held) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      T obj;
      auto r = mgr_->GetClient().Get(Context::Background(), {ns, name}, obj);
      if (held ? r.has_value() : !r && IsNotFound(r.error())) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The engine resource of a MySQL or PostgreSQL instance as the instance
  // controller applies it: its spec.resource under the instance's namespace
  // and name, the instance recorded as controller (`controller` in place of
  // the instance's record when given: another instance's resource of the
  // name). Other types have none.
  void LiveEngine(const json& instance, const std::string& controller = "") {
    const std::string kind = instance["spec"]["resource"].value("kind", "");
    const GroupVersionResource* gvr = kind == "MySQL" ? &kMySQLs : kind == "Postgres" ? &kPostgreses : nullptr;
    if (gvr == nullptr) return;
    json live = instance["spec"]["resource"];
    live["metadata"] = {{"name", instance["metadata"]["name"]},
                        {"namespace", instance["metadata"]["namespace"]},
                        {"annotations",
                         {{"tzl-mv-meta/owner-references", controller.empty() ? ControlledBy(instance) : controller}}}};
    Create(*gvr, live);
  }
  // The instance's PostgreSQL engine resource names `location`, as the
  // instance controller applies a spec that names it.
  void LivePostgresNames(const std::string& ns, const std::string& name, const std::string& location) {
    auto r = cluster_.store().Mutate(kPostgreses, ns, name, [&](const json* cur) -> Result<json> {
      json o = *cur;
      o["spec"]["backupLocation"] = {{"name", location}};
      return o;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }
  json MustGet(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto r = cluster_.store().Get(gvr, ns, name);
    EXPECT_TRUE(r) << gvr.resource << " " << ns << "/" << name << ": " << (r ? "" : r.error().Message());
    return r ? *r : json::object();
  }
  // Returns once the wall clock is in the next second: what the API server
  // creates from now on bears a later creationTimestamp (whole seconds) than
  // what it created before.
  static void WaitForTheNextSecond() {
    const auto second = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    };
    const auto now = second();
    while (second() == now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Cluster cluster_;
  std::vector<maravels::core::Registry::ReplaceGuard> guards_;
  RequestLog log_{cluster_.env};
  runtime::Manager* mgr_ = nullptr;  // the environment's, while it runs
  std::vector<std::unique_ptr<runtime::Reconciler>> reconcilers_;
  int touches_ = 0;
};

}  // namespace mv::controllers::legacycontrollers::testenv
