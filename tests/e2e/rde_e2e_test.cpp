// The operator binary with the entity store enabled: its own kinds live as
// entities of the fake TZL platform (in this process), every other kind in
// the local cluster. One platform, cluster and operator for the whole
// program; the tests run in order: the registration of the new cluster (its
// first start ends asking for a restart), then one instance's road with its
// organisation configuration, backup location, backup, backup schedule and
// a restore of what the schedule made.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "e2e/platform_faults.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
constexpr const char* kWorkloads = "tzl-mv-workloads";
constexpr const char* kClusterID = "e2e-cluster";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";
constexpr const char* kClusterType = "urn:pellix:type:zorvane:mvCluster:0.1.2";
constexpr const char* kOrgConfigType = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
constexpr const char* kLocationType = "urn:pellix:type:zorvane:mvBackupLocation:0.1.0";
constexpr const char* kBackupType = "urn:pellix:type:zorvane:mvBackup:0.1.0";
constexpr const char* kScheduleType = "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0";
constexpr const char* kRestoreType = "urn:pellix:type:zorvane:mvRestore:0.1.0";
// The instance watch interval of this run.
constexpr auto kInterval = 2s;
// The operator's limit of one exchange with the platform.
constexpr std::chrono::seconds kClientLimit{10};

// Metadata of an entity of this cluster.
json Meta(const std::string& name, const std::string& ns, const std::string& created) {
  return {{"name", name},
          {"namespace", ns},
          {"creationTimestamp", created},
          {"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}}}};
}

class RdeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      org_id_ = s.AddOrg("tenant-org");
      user_id_ = s.AddUser("tenant-org", "operator", "unused");
      token = s.AddRefreshToken("tenant-org", "operator");
      s.AddClusterEntity(kClusterID, kClusterID, org_id_);
      // Lists return these masked; the operator reads them in full.
      s.secure_fields["mvProvisioning"] = {"/spec/privateSecureValues"};
      s.secure_fields["mvOrgConfig"] = {"/spec/privateSecureData"};
      s.secure_fields["mvBackupLocation"] = {"/spec/storage/s3/secretAccessKey"};
    });
    ClusterOptions opts{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / ("rde_e2e_" + std::to_string(getpid())),
        // A cluster of the platform comes with its ingress, which the cluster
        // status reads (also during the first start, before its restart).
        .cluster_args = {"--install-delay", "300ms", "--ready-delay", "300ms", "--backup-delay", "500ms", "--ingress"},
        .config_edits = {{"clusterID: \"\"", std::string("clusterID: ") + kClusterID},
                         {"url: https://127.0.0.1:8443", "url: " + tzl_->URL()},
                         {"  enabled: false", "  enabled: true"},
                         {"MVInstance: 30s", "MVInstance: 2s"},
                         {"MVProvisioning: 30s", "MVProvisioning: 2s"},
                         {"MVConfig: 1m", "MVConfig: 2s"},
                         {"MVOrgConfig: 1m", "MVOrgConfig: 2s"},
                         {"MVBackupLocation: 1m", "MVBackupLocation: 2s"},
                         {"MVBackup: 30s", "MVBackup: 2s"},
                         {"MVBackupSchedule: 1m", "MVBackupSchedule: 2s"},
                         {"MVRestore: 30s", "MVRestore: 2s"},
                         // The client's limit of an exchange, which a held create outlasts.
                         {"timeout: 30s", "timeout: " + std::to_string(kClientLimit.count()) + "s"}},
        .operator_env = {"TZL_API_TOKEN=" + token, "MV_TEST_INSTALLED_VERSION_CHECK_DELAY=1s"},
    };
    cluster_ = new Cluster(opts);
    auto r = cluster_->StartCluster();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // A new cluster: the first start registers it and ends, as a restart is
    // what puts the registration in place; the second start runs.
    r = cluster_->StartOperator(/*await_controllers=*/false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    first_exit_ = cluster_->WaitOperator(60s);
    AddMySQLProvisioning();
    r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    for (const char* ns : {"tzl-mv-system", kWorkloads}) {
      auto c = cluster_->Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      ASSERT_TRUE(c.has_value()) << c.error().Message();
    }
    // What the configuration controller would have made of the MySQL
    // configuration: the repository the engine operator installs from.
    auto repo = cluster_->ApplyYaml(R"(
apiVersion: packaging.lunex.dev/v1alpha1
kind: PackageRepository
metadata: {name: mysql-operator-repo, namespace: tzl-mv-system}
spec: {fetch: {qimbundBundle: {image: "registry.local/maravels/mysql-operator-repo:1.10.1"}}}
)");
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(cluster_->Stop(), 0);
    std::filesystem::remove_all(cluster_->kubeconfig().parent_path());
    delete cluster_;
    delete tzl_;
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = proc::ReadFile(cluster_->operator_log());
      std::cerr << "--- operator log (tail) ---\n" << log.substr(log.size() > 16000 ? log.size() - 16000 : 0);
    }
  }

  // The MySQL configuration and a provisioning with a secure value, there
  // before the operator's caches first list them.
  static void AddMySQLProvisioning() {
    AddEntity("urn:pellix:type:zorvane:mvConfig:0.1.0",
              {{"apiVersion", kPellix},
               {"kind", "MVConfig"},
               {"metadata", {{"name", "mysql"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
               {"spec",
                {{"solutionType", "MySQL"},
                 {"artifacts", json::array({{{"name", "mysql-operator-repo"},
                                             {"type", "PackageRepository"},
                                             {"image", "registry.local/maravels/mysql-operator-repo:1.10.1"},
                                             {"version", "1.10.1"}}})}}}});
    json meta = Meta("tzl-mv-mysql", "tzl-mv-system", "2026-01-01T00:00:00Z");
    meta["annotations"]["tzl-mv-meta/secure"] = "true";
    provisioning_id_ = AddEntity(kProvisioningType,
                                 {{"apiVersion", kPellix},
                                  {"kind", "MVProvisioning"},
                                  {"metadata", meta},
                                  {"spec",
                                   {{"solutionType", "MySQL"},
                                    {"version", "1.10.1"},
                                    {"privateSecureValues", {{"licenseKey", "lic-123"}}}}}});
  }

  // A resolved entity of this cluster, owned by the operator's user; its id.
  static std::string AddEntity(const char* type, json content) {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org_id_);
      auto& e = s.entities.at(id);
      e.state = "RESOLVED";
      e.owner_id = user_id_;
      return id;
    });
  }
  // A restore entity of the scheduled backup "db1-daily-1" into a new MySQL
  // instance `instance`; its id.
  static std::string AddRestore(const std::string& name, const std::string& instance) {
    return AddEntity(
        kRestoreType,
        {{"apiVersion", kPellix},
         {"kind", "MVRestore"},
         {"metadata", Meta(name, kWorkloads, "2026-01-01T00:00:00Z")},
         {"spec",
          {{"solutionType", "MySQL"},
           {"backupRef", {{"id", ""}, {"name", "db1-daily-1"}}},
           {"instanceTemplate",
            {{"metadata", {{"name", instance}}},
             {"spec",
              {{"solutionType", "MySQL"},
               {"resource",
                {{"apiVersion", kMySQLAPI}, {"kind", "MySQL"}, {"metadata", {{"name", instance}}},
                 {"spec", {{"version", "8.0.36"}, {"members", 1}}}}}}}}}}}});
  }
  // The entity's content; null once it is gone.
  static json Content(const std::string& id) {
    return tzl_->With([&](tzl::State& s) {
      auto it = s.entities.find(id);
      return it == s.entities.end() ? json() : it->second.entity;
    });
  }
  // Whether entity `id`'s text at `at` becomes `want` within `bound`;
  // `content` holds the last content read.
  static bool AwaitText(const std::string& id, const char* at, const std::string& want, json& content,
                        std::chrono::seconds bound) {
    return Eventually(
        [&] {
          content = Content(id);
          return content.is_object() && content.value(json::json_pointer(at), "") == want;
        },
        bound);
  }
  // The id of this cluster's entity of `type` named `name`; "" when none.
  static std::string EntityNamed(const char* type, const std::string& name) {
    return tzl_->With([&](tzl::State& s) {
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type == type && e.name == name) return id;
      }
      return std::string();
    });
  }
  template <class F>
  static void Edit(const std::string& id, F f) {
    tzl_->With([&](tzl::State& s) {
      auto& e = s.entities.at(id);
      f(e.entity);
      ++e.revision;
    });
  }
  static json Get(const char* api, const char* kind, const std::string& ns, const std::string& name) {
    auto r = cluster_->Get(api, kind, ns, name);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r ? **r : json();
  }
  static bool Ready(const json& content) {
    return content.is_object() && content.contains("status") && ConditionStatus(content, "Ready") == "True";
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  static inline std::string org_id_, user_id_, provisioning_id_, instance_id_;
  static inline std::optional<int> first_exit_;
};

// The first start created the one registration entity, shared with the
// tenant, and asked for the restart; the restart found it, and the cluster's
// status reaches it.
TEST_F(RdeE2E, FirstStartRegistersTheClusterAndTheRestartRuns) {
  EXPECT_EQ(first_exit_, 1);
  const std::string first = proc::ReadFile(cluster_->operator_log().parent_path() / "operator.1.log");
  EXPECT_NE(first.find("restart to ensure created MVCluster entity: mvcluster (urn:pellix:entity:zorvane:mvCluster:"),
            std::string::npos)
      << first.substr(first.size() > 4000 ? first.size() - 4000 : 0);
  // The stop it asked for is no failure: neither the request nor the tasks
  // it cut short are error lines.
  for (json e : proc::LogEntries(cluster_->operator_log().parent_path() / "operator.1.log")) {
    e.erase("stacktrace");
    EXPECT_NE(e.value("level", ""), "error") << e.dump();
  }
  std::vector<std::string> ids;
  tzl_->With([&](tzl::State& s) {
    for (const auto& [id, e] : s.entities) {
      if (e.entity_type == kClusterType) ids.push_back(id);
    }
  });
  ASSERT_EQ(ids.size(), 1u) << "the restart creates no second one";
  tzl_->With([&](tzl::State& s) {
    const auto& e = s.entities.at(ids[0]);
    EXPECT_EQ(e.name, "mvcluster");
    EXPECT_EQ(e.state, "RESOLVED");
    ASSERT_EQ(e.grants.size(), 1u);
    EXPECT_EQ(e.grants[0].member_id, org_id_);
    EXPECT_EQ(e.grants[0].access_level_id, "urn:pellix:accessLevel:ReadOnly");
  });
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(ids[0]);
        return content.value("/status/mvoperator/version"_json_pointer, "") == "1.6.2";
      },
      30s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-name"], "mvcluster");
  EXPECT_EQ(content["metadata"]["name"], "mvcluster");
}

// A provisioning entity of the MySQL type installs the engine operator once
// its secure values are read in full: the caches' first list shows them
// masked, and that state is skipped. Its finalizer and status come back into
// the entity.
TEST_F(RdeE2E, ProvisioningEntityInstallsAndItsStatusLandsInTheEntity) {
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(provisioning_id_);
        return content.is_object() && ConditionStatus(content, "InstallSucceeded") == "True";
      },
      60s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["finalizers"].size(), 1u);
  EXPECT_TRUE(Get("packaging.lunex.dev/v1alpha1", "PackageInstall", "tzl-mv-system", "tzl-mv-mysql-install").is_object());
  EXPECT_GT(tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + provisioning_id_), 0u);
  EXPECT_GT(tzl_->CountRequests("POST", "/cloudapi/1.0.0/entities/" + provisioning_id_ + "/behaviors/"), 0u);
  EXPECT_TRUE(proc::FindEntry(cluster_->operator_log(), "Skip reconcile that secure data not got decrypted yet"));
  EXPECT_EQ(content["spec"]["privateSecureValues"]["licenseKey"], "lic-123") << "written back unmasked";
}

// An instance entity carrying this cluster's id is reconciled within one
// watch interval: its engine resource and Secret appear in the cluster, its
// finalizer and status land in the entity.
TEST_F(RdeE2E, InstanceEntityIsReconciledWithinOneInterval) {
  const auto start = std::chrono::steady_clock::now();
  instance_id_ = AddEntity(
      kInstanceType,
      {{"apiVersion", kPellix},
       {"kind", "MVInstance"},
       {"metadata", Meta("db1", kWorkloads, "2026-01-01T00:00:00Z")},
       {"spec",
        {{"solutionType", "MySQL"},
         {"resource",
          {{"apiVersion", kMySQLAPI}, {"kind", "MySQL"}, {"metadata", {{"name", "db1"}}},
           {"spec", {{"version", "8.0.36"}, {"members", 1}}}}},
         {"additionalResources",
          json::array({{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "db1-credentials"}}},
                        {"stringData", {{"password", "change-me"}}}}})}}}});
  // One interval for the poll to see it, and room for the reconcile itself on
  // a busy machine.
  ASSERT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1").is_object(); },
                         kInterval + 8s));
  const auto seen = std::chrono::steady_clock::now() - start;
  EXPECT_LT(seen, kInterval + 8s);
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "db1-credentials").is_object());

  // The engine can report Ready before its Service is in the operator's
  // cache; the transport then follows in a later status write.
  json content;
  ASSERT_TRUE(Eventually(
      [&] {
        content = Content(instance_id_);
        return Ready(content) && content.contains("status") && content["status"].contains("transport");
      },
      30s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["finalizers"], json::array({"finalizers.mvinstances.pellix.zorvane.com/deletion"}));
  EXPECT_EQ(content["status"]["transport"]["port"], 3306);
  EXPECT_FALSE(content["spec"]["additionalResources"][0].contains("stringData"));
  EXPECT_GT(tzl_->CountRequests("PUT", "/cloudapi/1.0.0/entities/" + instance_id_), 0u);
}

// An edit made on the platform reaches the engine resource within an
// interval.
TEST_F(RdeE2E, PlatformEditIsSeenWithinOneInterval) {
  Edit(instance_id_, [](json& c) { c["spec"]["resource"]["spec"]["members"] = 3; });
  EXPECT_TRUE(Eventually(
      [&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db1").value("/spec/members"_json_pointer, 0) == 3; },
      kInterval + 8s));
}

// A write from a state older than the entity's is refused as a conflict,
// and the controller converges from the stored state. The instance road
// meets one by itself: after each write the controller runs again before
// its cache holds what it wrote, and writes from the older state.
TEST_F(RdeE2E, StaleWriteGetsConflictAndConverges) {
  const std::string log = proc::ReadFile(cluster_->operator_log());
  EXPECT_NE(log.find("does not match the one"), std::string::npos) << "no stale write met its conflict";
  json content;
  ASSERT_TRUE(Eventually([&] { return Ready(content = Content(instance_id_)); })) << content.dump();
  EXPECT_EQ(content["spec"]["resource"]["spec"]["members"], 3) << "the platform's edit is kept";
}

// A same-named duplicate created later is marked, not reconciled.
TEST_F(RdeE2E, SameNamedDuplicateIsMarkedConflict) {
  json dup = Content(instance_id_);
  dup["metadata"]["creationTimestamp"] = "2026-06-01T00:00:00Z";
  dup["metadata"].erase("finalizers");
  dup.erase("status");
  const std::string dup_id = AddEntity(kInstanceType, dup);
  json content;
  EXPECT_TRUE(Eventually(
      [&] {
        content = Content(dup_id);
        return content.value("/metadata/annotations/tzl-mv-meta~1conflict"_json_pointer, "") == "true";
      },
      kInterval + 8s))
      << content.dump();
  EXPECT_TRUE(Content(instance_id_)["metadata"]["annotations"].value("tzl-mv-meta/conflict", "").empty());
  // Gone again, so that it does not become the keeper when db1 is deleted.
  tzl_->With([&](tzl::State& s) {
    s.entities.erase(dup_id);
    std::erase(s.entity_order, dup_id);
  });
}

// An organisation configuration whose secure settings lists mask reaches the
// driver in full: the MongoDB project settings appear in the workloads
// namespace. Once the organisation clears its settings, secret ones
// included, what they made goes (no MongoDB resource is left).
TEST_F(RdeE2E, SecureOrgConfigEntityReachesTheDriverInFull) {
  json meta = {{"name", "acme"}, {"namespace", kWorkloads}, {"annotations", {{"tzl-mv-meta/secure", "true"}}}};
  const std::string id = AddEntity(kOrgConfigType,
            {{"apiVersion", kPellix},
             {"kind", "MVOrgConfig"},
             {"metadata", meta},
             {"spec",
              {{"solutionType", "MongoDB"},
               {"data", {{"OpsManager_BaseUrl", "https://om.local"}}},
               {"privateData", {{"OpsManager_OrgId", "org-private"}}},
               {"privateSecureData", {{"OpsManager_PublicKey", "pub"}, {"OpsManager_PrivateKey", "priv"}}}}}});
  json secret;
  ASSERT_TRUE(Eventually(
      [&] {
        secret = Get("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret");
        return secret.is_object();
      },
      30s));
  EXPECT_EQ(secret["data"]["privateKey"], "cHJpdg==");
  EXPECT_EQ(Get("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project")["data"]["orgId"], "org-private");

  Edit(id, [](json& content) { content["spec"] = {{"solutionType", "MongoDB"}}; });
  EXPECT_TRUE(Eventually([&] { return Get("v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret").is_null(); }, 30s));
  EXPECT_TRUE(Get("v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project").is_null());
}

// A backup location entity (credentials masked in lists) becomes the
// engine's location and the credentials Secret; a backup entity of this
// cluster becomes the engine backup and follows it to "Succeeded"; the
// platform's deletion of it expires the engine backup, then the entity goes.
TEST_F(RdeE2E, BackupLocationAndBackupEntitiesRunTheBackup) {
  AddEntity(kLocationType,
            {{"apiVersion", kPellix},
             {"kind", "MVBackupLocation"},
             {"metadata", {{"name", "s3-main"}, {"namespace", kWorkloads}}},
             {"spec",
              {{"storage",
                {{"s3",
                  {{"bucket", "backups"}, {"endpoint", "https://s3.local"}, {"accessKeyID", "AKID"},
                   {"secretAccessKey", "s3cret"}}}}},
               {"retentionPolicy", json::object()}}}});
  json secret;
  ASSERT_TRUE(Eventually([&] { return (secret = Get("v1", "Secret", kWorkloads, "s3-main")).is_object(); }, 30s));
  EXPECT_EQ(secret["data"]["secretAccessKey"], "czNjcmV0");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackupLocation", kWorkloads, "s3-main").is_object());

  json backup_meta = Meta("db1-nightly", kWorkloads, "2026-01-01T00:00:00Z");
  const std::string id = AddEntity(kBackupType, {{"apiVersion", kPellix},
                                                 {"kind", "MVBackup"},
                                                 {"metadata", backup_meta},
                                                 {"spec",
                                                  {{"solutionType", "MySQL"},
                                                   {"instanceRef", {{"id", ""}, {"name", "db1"}}},
                                                   {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}}}}});
  // Another cluster's backup of the same name is none of this one's.
  json theirs_meta = Meta("db1-nightly", kWorkloads, "2025-01-01T00:00:00Z");
  theirs_meta["annotations"]["tzl-mv-meta/cluster-id"] = "another-cluster";
  const std::string theirs = AddEntity(kBackupType, {{"apiVersion", kPellix},
                                                     {"kind", "MVBackup"},
                                                     {"metadata", theirs_meta},
                                                     {"spec", {{"solutionType", "MySQL"}}}});
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  EXPECT_EQ(content["status"]["engineVersion"], "8.0.36");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-nightly").is_object());
  EXPECT_EQ(Content(theirs)["metadata"]["annotations"].value("tzl-mv-meta/conflict", ""), "");

  Edit(id, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  EXPECT_TRUE(Eventually([&] { return Content(id).is_null(); }, 30s));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-nightly").is_null());
  EXPECT_TRUE(Content(theirs).is_object());
}

// One instance whose grants the session may not read: every list of the
// instances fails (skipping it would read as its deletion), but as a
// refusal the informer retries with back-off, keeping what it holds. It
// used to read as NotFound, the kind's absence: the store was emptied and
// every controller lost every instance. Here the other instances stay
// served (a new backup of one runs) and Ready; once the grants can be read
// again, the instance that needs them is reconciled.
TEST_F(RdeE2E, OneInstanceWhoseGrantsAreRefusedEmptiesNoCache) {
  // Refused from the start: grants once read stay cached for ten minutes.
  auto instance = [](const std::string& name, json spec) {
    return json{{"apiVersion", kPellix},
                {"kind", "MVInstance"},
                {"metadata", Meta(name, kWorkloads, "2026-01-02T00:00:00Z")},
                {"spec",
                 {{"solutionType", "MySQL"},
                  {"resource",
                   {{"apiVersion", kMySQLAPI}, {"kind", "MySQL"}, {"metadata", {{"name", name}}}, {"spec", spec}}}}}};
  };
  const std::string base = AddEntity(kInstanceType, instance("db2", {{"version", "8.0.36"}, {"members", 1}}));
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/forbid-grant-reads", {{"kind", "MVInstance"}, {"name", "db2"}}), 200);
  ASSERT_TRUE(Eventually([&] { return Ready(Content(base)); }, 60s)) << Content(base).dump();
  // An instance based on db2 makes every list read db2's grants.
  const std::string clone = AddEntity(
      kInstanceType,
      {{"apiVersion", kPellix},
       {"kind", "MVInstance"},
       {"metadata", Meta("db2-clone", kWorkloads, "2026-01-02T00:00:00Z")},
       {"spec",
        {{"solutionType", "MySQL"},
         {"resource",
          {{"apiVersion", kMySQLAPI}, {"kind", "MySQL"}, {"metadata", {{"name", "db2-clone"}}},
           {"spec", {{"version", "8.0.36"}, {"members", 1}, {"basedOn", {{"cluster", {{"name", "db2"}}}}}}}}}}}});
  auto refused = [&] {
    return proc::ReadFile(cluster_->operator_log()).find("failed to get entity acls") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(refused, kInterval + 10s)) << "the lists never read the refused grants";

  const std::string backup = AddEntity(kBackupType, {{"apiVersion", kPellix},
                                                     {"kind", "MVBackup"},
                                                     {"metadata", Meta("db1-during-refusal", kWorkloads, "2026-01-02T00:00:00Z")},
                                                     {"spec",
                                                      {{"solutionType", "MySQL"},
                                                       {"instanceRef", {{"id", ""}, {"name", "db1"}}},
                                                       {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}}}}});
  json content;
  EXPECT_TRUE(AwaitText(backup, "/status/phase", "Succeeded", content, 60s))
      << "the backup's instance was gone from the cache: " << content.dump();
  EXPECT_TRUE(Ready(Content(instance_id_)));
  EXPECT_TRUE(Ready(Content(base)));
  EXPECT_EQ(proc::ReadFile(cluster_->operator_log()).find("Kind not served any more"), std::string::npos);
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "db2-clone").is_null()) << "no list has seen it yet";

  tzl_->With([](tzl::State& s) { s.forbidden_grant_reads.clear(); });
  EXPECT_TRUE(Eventually([&] { return Get(kMySQLAPI, "MySQL", kWorkloads, "db2-clone").is_object(); }, 60s));

  // Leave the later tests what they had.
  for (const std::string& id : {backup, clone, base}) {
    Edit(id, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  }
  EXPECT_TRUE(Eventually(
      [&] { return Content(backup).is_null() && Content(clone).is_null() && Content(base).is_null(); }, 60s));
}

// A schedule entity becomes the engine's schedule; a backup the engine's
// schedule fires becomes a backup entity of this cluster, made by the
// operator, which controls the engine backup and follows it to "Succeeded".
TEST_F(RdeE2E, ScheduleEntityFiresIntoABackupEntity) {
  const std::string id = AddEntity(kScheduleType, {{"apiVersion", kPellix},
                                                   {"kind", "MVBackupSchedule"},
                                                   {"metadata", Meta("db1-daily", kWorkloads, "2026-01-01T00:00:00Z")},
                                                   {"spec",
                                                    {{"solutionType", "MySQL"},
                                                     {"instanceRef", {{"id", ""}, {"name", "db1"}}},
                                                     {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}},
                                                     {"schedule", "0 2 * * *"}}}});
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/state", "Enabled", content, 30s)) << content.dump();
  json engine = Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "db1-daily");
  ASSERT_TRUE(engine.is_object());
  EXPECT_EQ(engine["spec"]["schedule"], "0 2 * * *");
  EXPECT_EQ(ControllerUID(engine), id);

  // The engine's schedule fires (the local engine only when told to).
  ASSERT_TRUE(Eventually([&] {
    json e = Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "db1-daily");
    if (!e.is_object()) return false;
    e["metadata"]["annotations"]["engines.testing.local/fire"] = "1";
    return cluster_->Update(e).has_value();
  }));
  std::string backup_id;
  ASSERT_TRUE(Eventually(
      [&] {
        backup_id = EntityNamed(kBackupType, "db1-daily-1");
        content = backup_id.empty() ? json() : Content(backup_id);
        return content.is_object() && content.value("/status/phase"_json_pointer, "") == "Succeeded";
      },
      60s))
      << content.dump();
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], kClusterID);
  EXPECT_EQ(content["spec"]["instanceRef"]["name"], "db1");
  EXPECT_EQ(content["spec"]["backupLocationRef"]["name"], "s3-main");
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLBackup", kWorkloads, "db1-daily-1")), backup_id);
}

// A restore entity of the scheduled backup makes a new instance entity of
// this cluster, paused while the engine restores into it; the MySQL the
// engine makes becomes the instance's, and the restore entity reaches
// "Succeeded" naming the instance.
TEST_F(RdeE2E, RestoreEntityRestoresIntoANewInstanceEntity) {
  const std::string id = AddRestore("db1-restore", "db1-restored");
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  const std::string instance_id = EntityNamed(kInstanceType, "db1-restored");
  ASSERT_FALSE(instance_id.empty());
  EXPECT_EQ(content["status"]["targetInstanceID"], instance_id);
  json instance;
  ASSERT_TRUE(Eventually(
      [&] {
        instance = Content(instance_id);
        return Ready(instance) && AnnotationOf(instance, "tzl-mv-meta/resource-paused") == "<none>";
      },
      30s))
      << instance.dump();
  EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restore-id"), id);
  EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/restored-from-backup-name"), "db1-daily-1");
  EXPECT_EQ(AnnotationOf(instance, "tzl-mv-meta/cluster-id"), kClusterID);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQL", kWorkloads, "db1-restored")), instance_id);
  EXPECT_EQ(ControllerUID(Get(kMySQLAPI, "MySQLRestore", kWorkloads, "db1-restore")), id);
}

// The platform holds the create of a restore's new instance and runs it only
// after the client's limit: the restore's retry has made and resolved the
// instance by then, and the late create adds a second one, PRE_CREATED with
// the same create key. The instance list deletes it; before, it stayed.
TEST_F(RdeE2E, ALateCreateOfARestoredInstanceLeavesNoLeftover) {
  ASSERT_EQ(PostFault(tzl_->URL(), "/fake/faults/slow-create",
                      {{"kind", "MVInstance"}, {"seconds", kClientLimit.count() + 4}, {"hold", "request"}}),
            200);
  const std::string id = AddRestore("db1-restore-late", "db1-late");
  auto states = [&] {
    return tzl_->With([&](tzl::State& s) {
      std::vector<std::string> out;
      for (const auto& eid : s.entity_order) {
        const auto& e = s.entities.at(eid);
        if (e.entity_type == kInstanceType && e.name == "db1-late") out.push_back(e.state);
      }
      return out;
    });
  };
  // The held create lands once the retry's entity exists.
  ASSERT_TRUE(Eventually([&] { return states().size() == 2; }, 60s)) << ::testing::PrintToString(states());
  json content;
  ASSERT_TRUE(AwaitText(id, "/status/phase", "Succeeded", content, 60s)) << content.dump();
  EXPECT_TRUE(Eventually([&] { return states() == std::vector<std::string>{"RESOLVED"}; }, 30s))
      << "left: " << ::testing::PrintToString(states());
  const std::string instance_id = EntityNamed(kInstanceType, "db1-late");
  EXPECT_EQ(content["status"]["targetInstanceID"], instance_id);
  std::vector<std::string> deleted;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    if (e.value("msg", "") == "Deleted the leftover of a late create") deleted.push_back(e.value("level", ""));
  }
  EXPECT_EQ(deleted, std::vector<std::string>{"info"}) << "once, at info";
}

// A deletion timestamp on the platform runs the deletion steps, then the
// entity is deleted; the operator's kinds were never stored in the cluster.
TEST_F(RdeE2E, DeletionTimestampLeadsToDeletionStepsThenDelete) {
  for (const char* kind : {"MVInstance", "MVProvisioning", "MVConfig", "MVCluster", "MVOrgConfig", "MVBackupLocation",
                           "MVBackup", "MVBackupSchedule", "MVRestore"}) {
    auto listed = cluster_->List(kPellix, kind, "");
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_TRUE(listed->empty()) << kind;
  }

  Edit(instance_id_, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-06-02T00:00:00Z"; });
  EXPECT_TRUE(Eventually([&] { return Content(instance_id_).is_null(); }, 30s));
  EXPECT_EQ(tzl_->CountRequests("DELETE", "/cloudapi/1.0.0/entities/" + instance_id_), 1u);
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", kWorkloads, "db1").is_null());
  EXPECT_TRUE(Get("v1", "Secret", kWorkloads, "db1-credentials").is_null());
}

}  // namespace
}  // namespace mv::testing::e2e
