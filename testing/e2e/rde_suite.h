// RdeSuite is the fixture of an end-to-end program that runs the operator
// binary with the entity store: its own kinds live as entities of the fake
// TZL platform (in this process: organisation "tenant-org" with the
// operator's user), every other kind in the local cluster. The operator
// starts as on a new cluster: the first start registers it and ends asking
// for a restart, the second runs. The MySQL type is provisioned, with a
// secure value lists mask. The program's tests share it and run in order.
//
//   class ScheduleRdeE2E : public RdeSuite {
//    protected:
//     static void SetUpTestSuite() { StartRdeSuite("schedule_rde_e2e"); }
//     static void TearDownTestSuite() { StopRdeSuite(); }
//   };
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "e2e/tenant_user.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {

class RdeSuite : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  static constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
  static constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
  static constexpr const char* kWorkloads = "tzl-mv-workloads";
  static constexpr const char* kClusterID = "e2e-cluster";
  static constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
  static constexpr const char* kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";
  static constexpr const char* kClusterType = "urn:pellix:type:zorvane:mvCluster:0.1.2";
  static constexpr const char* kOrgConfigType = "urn:pellix:type:zorvane:mvOrgConfig:0.1.3";
  static constexpr const char* kLocationType = "urn:pellix:type:zorvane:mvBackupLocation:0.1.0";
  static constexpr const char* kBackupType = "urn:pellix:type:zorvane:mvBackup:0.1.0";
  static constexpr const char* kScheduleType = "urn:pellix:type:zorvane:mvBackupSchedule:0.1.0";
  static constexpr const char* kRestoreType = "urn:pellix:type:zorvane:mvRestore:0.1.0";
  static constexpr const char* kConfigType = "urn:pellix:type:zorvane:mvConfig:0.1.0";
  // The watch interval of every kind in this run.
  static constexpr std::chrono::seconds kInterval{2};
  // The operator's limit of one exchange with the platform.
  static constexpr std::chrono::seconds kClientLimit{10};

  // Starts the platform, the cluster and the operator (twice, see above) in
  // a directory named after `name`, with `more_env` for the operator and
  // `more_cluster_args` for the cluster.
  static void StartRdeSuite(const std::string& name, std::vector<std::string> more_env = {},
                            const std::vector<std::string>& more_cluster_args = {}) {
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      org_id_ = s.AddOrg("tenant-org");
      user_id_ = s.AddUser("tenant-org", "operator", "unused");
      s.GiveOperatorRights(user_id_);
      token = s.AddRefreshToken("tenant-org", "operator");
      // A second user of the organisation, who posts through the REST API.
      bob_id_ = s.AddUser("tenant-org", "bob", "unused");
      bob_token_ = s.AddRefreshToken("tenant-org", "bob");
      // A third, who posts namesakes of bob's entities.
      mallory_id_ = s.AddUser("tenant-org", "mallory", "unused");
      mallory_token_ = s.AddRefreshToken("tenant-org", "mallory");
      s.AddClusterEntity(kClusterID, kClusterID, org_id_);
    });
    std::vector<std::string> env = {"TZL_API_TOKEN=" + token, "MV_TEST_INSTALLED_VERSION_CHECK_DELAY=1s",
                                    // Late creates' leftovers are looked for every 2 s, not every 5 minutes.
                                    "MV_TEST_LEFTOVER_INTERVAL=2s"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    ClusterOptions opts{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())),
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
        .operator_env = std::move(env),
    };
    opts.cluster_args.insert(opts.cluster_args.end(), more_cluster_args.begin(), more_cluster_args.end());
    cluster_ = new Cluster(opts);
    auto r = cluster_->StartCluster();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // A new cluster: the first start registers it and ends, as a restart is
    // what puts the registration in place; the second start runs.
    r = cluster_->StartOperator(/*await_controllers=*/false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    first_exit_ = cluster_->WaitOperator(std::chrono::seconds(60));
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
  static void StopRdeSuite() {
    if (cluster_ != nullptr) {
      EXPECT_EQ(cluster_->Stop(), 0);
      std::filesystem::remove_all(cluster_->kubeconfig().parent_path());
    }
    delete cluster_;
    delete tzl_;
    cluster_ = nullptr;
    tzl_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && cluster_ != nullptr) {
      const std::string log = proc::ReadFile(cluster_->operator_log());
      std::cerr << "--- operator log (tail) ---\n" << log.substr(log.size() > 16000 ? log.size() - 16000 : 0);
    }
  }

  // Stops the operator (SIGTERM, its orderly shutdown) and starts it again.
  static void RestartOperator() {
    ::kill(cluster_->operator_pid(), SIGTERM);
    ASSERT_EQ(cluster_->WaitOperator(std::chrono::seconds(30)), 0);
    auto r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Whether the controller `name` of the operator running now started its
  // workers, which it does once its caches have synced, within `bound`.
  static bool AwaitWorkers(const std::string& name, std::chrono::seconds bound) {
    return proc::Eventually(
        [&] {
          for (const json& e : proc::LogEntries(cluster_->operator_log())) {
            if (e.value("msg", "") == "Starting workers" && e.value("controller", "") == name) return true;
          }
          return false;
        },
        bound);
  }

  // Metadata of an entity of this cluster.
  static json Meta(const std::string& name, const std::string& ns, const std::string& created) {
    return {{"name", name},
            {"namespace", ns},
            {"creationTimestamp", created},
            {"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}}}};
  }
  // A resolved entity of this cluster, owned by the operator's user unless
  // `owner` (a user id) is given; its id.
  static std::string AddEntity(const char* type, json content, const std::string& owner = "") {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org_id_);
      auto& e = s.entities.at(id);
      e.state = "RESOLVED";
      e.owner_id = owner.empty() ? user_id_ : owner;
      return id;
    });
  }
  // The configuration of `type` ("MySQL", "Postgres"), named after it in
  // lower case, with its engine operator's repository.
  static json ConfigContent(const std::string& type) {
    std::string lower = type;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {{"apiVersion", kPellix},
            {"kind", "MVConfig"},
            {"metadata", {{"name", lower}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
            {"spec",
             {{"solutionType", type},
              {"artifacts", json::array({{{"name", lower + "-operator-repo"},
                                          {"type", "PackageRepository"},
                                          {"image", "registry.local/maravels/" + lower + "-operator-repo:1.10.1"},
                                          {"version", "1.10.1"}}})}}}};
  }
  // The provisioning "tzl-mv-<type in lower case>" of `type` with a secure
  // value, which lists mask.
  static json ProvisioningContent(const std::string& type, const std::string& licence) {
    const std::string name = "tzl-mv-" + ConfigContent(type)["metadata"]["name"].get<std::string>();
    json meta = Meta(name, "tzl-mv-system", "2026-01-01T00:00:00Z");
    meta["annotations"]["tzl-mv-meta/secure"] = "true";
    return {{"apiVersion", kPellix},
            {"kind", "MVProvisioning"},
            {"metadata", meta},
            {"spec", {{"solutionType", type}, {"version", "1.10.1"}, {"privateSecureValues", {{"licenseKey", licence}}}}}};
  }
  // A MySQL instance of this cluster with one member, created at `created`
  // as its content says; `spec` adds to its resource's spec.
  static json InstanceContent(const std::string& name, const json& spec = json::object(),
                              const std::string& created = "2026-01-01T00:00:00Z") {
    json resource_spec = {{"version", "8.0.36"}, {"members", 1}};
    if (!spec.is_null()) resource_spec.update(spec);  // {} is null
    return {{"apiVersion", kPellix},
            {"kind", "MVInstance"},
            {"metadata", Meta(name, kWorkloads, created)},
            {"spec",
             {{"solutionType", "MySQL"},
              {"resource",
               {{"apiVersion", kMySQLAPI}, {"kind", "MySQL"}, {"metadata", {{"name", name}}}, {"spec", resource_spec}}}}}};
  }
  // A MySQL schedule of this cluster "<instance>-daily" of `instance` to the
  // location "s3-main", firing at 02:00.
  static json ScheduleContent(const std::string& instance) {
    return {{"apiVersion", kPellix},
            {"kind", "MVBackupSchedule"},
            {"metadata", Meta(instance + "-daily", kWorkloads, "2026-01-01T00:00:00Z")},
            {"spec",
             {{"solutionType", "MySQL"},
              {"instanceRef", {{"id", ""}, {"name", instance}}},
              {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}},
              {"schedule", "0 2 * * *"}}}};
  }
  // A MySQL backup entity of this cluster: of instance `instance` to the
  // location "s3-main".
  static json BackupContent(const std::string& name, const std::string& instance,
                            const std::string& created = "2026-01-01T00:00:00Z") {
    return {{"apiVersion", kPellix},
            {"kind", "MVBackup"},
            {"metadata", Meta(name, kWorkloads, created)},
            {"spec",
             {{"solutionType", "MySQL"},
              {"instanceRef", {{"id", ""}, {"name", instance}}},
              {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}}}}};
  }
  // A MySQL restore entity of this cluster: of backup `backup` into a new
  // instance `target`.
  static json RestoreContent(const std::string& name, const std::string& backup, const std::string& target) {
    return {{"apiVersion", kPellix},
            {"kind", "MVRestore"},
            {"metadata", Meta(name, kWorkloads, "2026-01-01T00:00:00Z")},
            {"spec",
             {{"solutionType", "MySQL"},
              {"backupRef", {{"id", ""}, {"name", backup}}},
              {"instanceTemplate",
               {{"metadata", {{"name", target}}},
                {"spec",
                 {{"solutionType", "MySQL"},
                  {"resource",
                   {{"apiVersion", kMySQLAPI},
                    {"kind", "MySQL"},
                    {"metadata", {{"name", target}}},
                    {"spec", {{"version", "8.0.36"}, {"members", 1}}}}}}}}}}}};
  }
  // The S3 bucket of a backup location and its keys.
  struct Bucket {
    std::string bucket = "backups";
    std::string access_key_id = "AKID";
    std::string secret_access_key = "s3cret";
  };
  // A MySQL backup location of the workloads namespace in `bucket`, its
  // secret access key masked in lists.
  static json LocationContent(const std::string& name) { return LocationContent(name, Bucket{}); }
  static json LocationContent(const std::string& name, const Bucket& bucket) {
    return {{"apiVersion", kPellix},
            {"kind", "MVBackupLocation"},
            {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
            {"spec",
             {{"storage",
               {{"s3",
                 {{"bucket", bucket.bucket}, {"endpoint", "https://s3.local"}, {"accessKeyID", bucket.access_key_id},
                  {"secretAccessKey", bucket.secret_access_key}}}}},
              {"retentionPolicy", json::object()}}}};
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
    return proc::Eventually(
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
  // Changes the content as its tenant would (a new revision).
  template <class F>
  static void Edit(const std::string& id, F f) {
    tzl_->EditEntity(id, f);
  }
  // An object of the cluster, or null; a read error fails the test.
  static json Get(const char* api, const char* kind, const std::string& ns, const std::string& name) {
    auto r = cluster_->Get(api, kind, ns, name);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r ? **r : json();
  }
  static bool Ready(const json& content) {
    return content.is_object() && content.contains("status") && ConditionStatus(content, "Ready") == "True";
  }
  // Whether the MySQL provisioning has installed the engine operator, awaited
  // for up to 60 s.
  static bool Installed() {
    json content;
    const bool installed = proc::Eventually(
        [&] { return ConditionStatus(content = Content(provisioning_id_), "InstallSucceeded") == "True"; },
        std::chrono::seconds(60));
    EXPECT_TRUE(installed) << content.dump();
    return installed;
  }
  // Fires the engine's schedule `name` of the workloads namespace into the
  // backup "<name>-<value>".
  static bool Fire(const std::string& name, const std::string& value) {
    return proc::Eventually([&] {
      json e = Get(kMySQLAPI, "MySQLBackupSchedule", kWorkloads, name);
      if (!e.is_object()) return false;
      e["metadata"]["annotations"]["engines.testing.local/fire"] = value;
      return cluster_->Update(e).has_value();
    });
  }
  // The id of the backup entity `name` once it has "Succeeded", empty when it
  // does not within 60 s; `content` holds the last content read.
  static std::string SucceededBackupEntity(const std::string& name, json& content) {
    std::string id;
    const bool done = proc::Eventually(
        [&] {
          id = EntityNamed(kBackupType, name);
          content = id.empty() ? json() : Content(id);
          return content.is_object() && content.value("/status/phase"_json_pointer, "") == "Succeeded";
        },
        std::chrono::seconds(60));
    return done ? id : std::string();
  }

  // The operator's log entries with message `msg` of the request `name`
  // (of the workloads namespace).
  static size_t Logged(const std::string& msg, const std::string& name) {
    size_t n = 0;
    for (const json& e : proc::LogEntries(cluster_->operator_log())) {
      n += e.value("msg", "") == msg && e.value("request", "") == std::string(kWorkloads) + "/" + name;
    }
    return n;
  }
  // A user of the organisation, logged in through the platform's REST API.
  static std::unique_ptr<TenantUser> Login(const std::string& token) {
    auto user = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", token);
    EXPECT_TRUE(user) << user.error().Message();
    return user ? std::move(*user) : nullptr;
  }
  // How many entities of `type` are named `name`, and the owner of the last.
  static std::pair<size_t, std::string> Entities(const char* type, const std::string& name) {
    return tzl_->With([&](tzl::State& s) {
      std::pair<size_t, std::string> out;
      for (const auto& [id, e] : s.entities) {
        if (e.entity_type != type || e.name != name) continue;
        ++out.first;
        out.second = e.owner_id;
      }
      return out;
    });
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  static inline std::string org_id_, user_id_, provisioning_id_;
  // The organisation's other users, bob and mallory, and their tokens.
  static inline std::string bob_id_, bob_token_, mallory_id_, mallory_token_;
  // How the first start ended.
  static inline std::optional<int> first_exit_;

 private:
  // The MySQL configuration and a provisioning with a secure value, there
  // before the operator's caches first list them.
  static void AddMySQLProvisioning() {
    AddEntity(kConfigType, ConfigContent("MySQL"));
    provisioning_id_ = AddEntity(kProvisioningType, ProvisioningContent("MySQL", "lic-123"));
  }
};

}  // namespace mv::testing::e2e
