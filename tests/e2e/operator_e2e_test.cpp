// The operator binary against the local cluster (kube-memcluster: the
// in-memory API server with the package-installation, MySQL and certificate
// doubles), each a process, as `make run` runs them. The tests share one
// cluster and operator and run in order: the first writes the MySQL
// configuration the later ones install from, the last uninstalls. What a
// test needs of an earlier one is made by whichever asks first.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/suite.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kPackaging = "packaging.lunex.dev/v1alpha1";
constexpr const char* kDataPackaging = "data.packaging.lunex.dev/v1alpha1";
constexpr const char* kSecretExport = "credmint.lunex.dev/v1alpha1";
constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kMySQLPackage = "mysql-operator.with.sql.morvik.zorvane.com";

class OperatorE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    chart_port_ = proc::UnusedPort();
    // What a deployment brings: the operator's own namespace, the ingress
    // controller's and a tenant's.
    StartSuite("operator_e2e",
               {"--install-delay", "300ms", "--ready-delay", "300ms", "--chart-repository", "--chart-port",
                std::to_string(chart_port_), "--chart", "mysql-operator=2.0.0", "--chart", "mysql-operator=2.1.0"},
               {"tzl-mv-system", "ingress-envoy", "tenant-a", "tenant-b"},
               {{"keepaliveInterval: 5m", "keepaliveInterval: 2s"}});
  }
  static void TearDownTestSuite() { StopSuite(); }

  // The MySQL configuration with its registry credentials, package
  // repository and chart repository, applied; awaited by the caller.
  static void ApplyMySQLConfig() {
    Apply(R"(
apiVersion: v1
kind: Secret
metadata: {name: tzl-mv-registry-creds, namespace: tzl-mv-system}
type: kubernetes.io/dockerconfigjson
---
apiVersion: credmint.lunex.dev/v1alpha1
kind: SecretExport
metadata: {name: tzl-mv-registry-creds, namespace: tzl-mv-system}
spec: {toNamespaces: [tzl-mv-workloads]}
)");
    Apply(std::string(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: mysql}
spec:
  solutionType: MySQL
  dockerConfig:
    auths:
      registry.local: {username: robot, password: s3cret}
  artifacts:
  - {name: mysql-operator-repo, type: PackageRepository, image: "registry.local/maravels/mysql-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
  - {name: mysql-charts, type: ChartRepository, chartRepository: "http://127.0.0.1:)") +
          std::to_string(chart_port_) + R"(/charts",
     packageName: mysql-operator, version: "", defaultVersion: "", compatibleVersions: ""}
)");
  }
  static json ChartPackage(const std::string& version) {
    return Await(kDataPackaging, "Package", kSystem, std::string(kMySQLPackage) + "." + version,
                 [](const json&) { return true; });
  }
  // The configuration, made the first time a test asks, with the packages of
  // both chart versions.
  static void MySQLConfig() {
    if (config_) return;
    ApplyMySQLConfig();
    config_ = ChartPackage("2.0.0").is_object() && ChartPackage("2.1.0").is_object();
  }

  // The MySQL provisioning, applied once the configuration is; the
  // provisioning once installed with engine versions.
  static json Provisioned() {
    MySQLConfig();
    Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-mysql, namespace: tzl-mv-system}
spec: {solutionType: MySQL, version: 1.10.1}
)");
    return Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql", [](const json& p) {
      return ConditionStatus(p, "InstallSucceeded") == "True" && p["status"].contains("engineVersions") &&
             !p["status"]["engineVersions"].empty();
    });
  }

  // The instance "db3" of MySQL `version`, its resource carrying the
  // engine's update annotation when `annotated`.
  static std::string Db3(const std::string& version, bool annotated) {
    std::string m = R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: db3, namespace: tenant-a}
spec:
  solutionType: MySQL
  resource:
    apiVersion: with.sql.morvik.zorvane.com/v1
    kind: MySQL
    metadata: {name: db3ANNOTATIONS}
    spec: {version: VERSION, members: 1}
)";
    m.replace(m.find("VERSION"), 7, version);
    m.replace(m.find("ANNOTATIONS"), 11,
              annotated ? ", annotations: {\"mysql.with.sql.morvik.zorvane.com/update\": \"\"}" : "");
    return m;
  }

  static inline int chart_port_ = 0;
  static inline bool config_ = false;
};

// A configuration becomes its registry credentials, the export of them to
// the engine operator's namespace, the package repository of its
// "PackageRepository" artifact and one package per chart version of its
// "ChartRepository" artifact.
TEST_F(OperatorE2E, ConfigurationBecomesRegistrySecretExportRepositoryAndPackages) {
  ApplyMySQLConfig();

  json secret = Await("v1", "Secret", kSystem, "tzl-mv-registry-creds",
                      [](const json& s) { return s.contains("data") && s["data"].contains(".dockerconfigjson"); });
  ASSERT_TRUE(secret.is_object());
  json exp = Await(kSecretExport, "SecretExport", kSystem, "tzl-mv-registry-creds", [](const json& e) {
    const auto& to = e["spec"]["toNamespaces"];
    return std::find(to.begin(), to.end(), "mysql-system") != to.end();
  });
  EXPECT_EQ(exp["spec"]["toNamespaces"], json::array({"tzl-mv-workloads", "mysql-system"}));

  json repo = Await(kPackaging, "PackageRepository", kSystem, "mysql-operator-repo", [](const json&) { return true; });
  ASSERT_TRUE(repo.is_object());
  EXPECT_EQ(repo["metadata"]["labels"]["app.kubernetes.io/created-by"], "tzl-mv");
  EXPECT_EQ(repo["metadata"]["annotations"]["tzl-mv-meta/mvconfig-ref"], "mysql");
  EXPECT_EQ(repo["spec"]["fetch"]["qimbundBundle"]["image"], "registry.local/maravels/mysql-operator-repo:1.10.1");

  for (const char* v : {"2.0.0", "2.1.0"}) {
    json pkg = ChartPackage(v);
    ASSERT_TRUE(pkg.is_object()) << v;
    EXPECT_EQ(pkg["spec"]["refName"], kMySQLPackage);
    EXPECT_EQ(pkg["spec"]["version"], v);
    EXPECT_EQ(pkg["spec"]["template"]["spec"]["fetch"][0]["helmChart"]["name"], "mysql-operator");
  }
  config_ = !HasFailure();
}

// The cluster's status: the operator's version, its compatibility with the
// extension, the sorted types it offers and the ingress address, renewed at
// every keep-alive.
TEST_F(OperatorE2E, ClusterStatusReportsOperatorAndIngressAtEachKeepAlive) {
  Apply(R"(
apiVersion: v1
kind: Service
metadata: {name: envoy, namespace: ingress-envoy}
spec:
  type: LoadBalancer
  ports: [{name: http, port: 80}]
)");
  json svc = Get("v1", "Service", "ingress-envoy", "envoy");
  ASSERT_TRUE(svc.is_object());
  svc["status"] = {{"loadBalancer", {{"ingress", json::array({{{"hostname", "lb.example"}}, {{"ip", "10.0.0.7"}}})}}}};
  ASSERT_TRUE(cluster_->UpdateStatus(svc).has_value());
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: essentials}
spec:
  solutionType: Essentials
  artifacts:
  - {name: extension, type: Extension, version: "", defaultVersion: "1.7.0", compatibleVersions: ">=1.5.0 <2.0.0"}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVCluster
metadata: {name: local}
spec: {}
)");

  json c = Await(kPellix, "MVCluster", "", "local", [](const json& o) {
    // A pass may run before the cache holds the Essentials configuration;
    // the next keep-alive corrects it.
    return o.contains("status") && o["status"].value("ingressLoadBalancerIP", "") == "10.0.0.7" &&
           FindCondition(o, "MaravelsOperatorUpToDate").is_object() &&
           FindCondition(o, "MaravelsOperatorUpToDate")["reason"] == "OutOfDate";
  });
  ASSERT_TRUE(c.contains("status")) << c.dump();
  const json& st = c["status"];
  EXPECT_EQ(st["mvoperator"]["version"], "1.6.2");
  EXPECT_EQ(st["mvoperator"]["supportedSolutions"],
            json::parse(R"([{"type": "Confluent Platform"}, {"type": "MongoDB"}, {"type": "MongoDB Community"},
                            {"type": "MySQL"}, {"type": "Postgres"}, {"type": "Quolm"}])"));
  const json cond = FindCondition(c, "MaravelsOperatorUpToDate");
  EXPECT_EQ(cond["status"], "False");
  EXPECT_EQ(cond["reason"], "OutOfDate");
  EXPECT_EQ(cond["message"], "Maravels operator with version 1.6.2 is out-of-date.");

  const std::string seen = st["mvoperator"].value("lastSeenTime", "");
  json later = Await(
      kPellix, "MVCluster", "", "local",
      [&](const json& o) { return o["status"]["mvoperator"].value("lastSeenTime", "") != seen; }, 10s);
  EXPECT_NE(later["status"]["mvoperator"].value("lastSeenTime", ""), seen) << "no keep-alive pass";
}

// A provisioning installs its type's engine operator through a package
// install, reports the state, the versions on offer and the engine
// versions.
TEST_F(OperatorE2E, ProvisioningInstallsAndReports) {
  json prov = Provisioned();
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
  EXPECT_EQ(ConditionStatus(prov, "ReconcileSucceeded"), "True");
  EXPECT_EQ(FindCondition(prov, "InstallSucceeded")["reason"], "PkgiReconcileSucceeded");
  const json& avail = prov["status"]["availableVersions"];
  ASSERT_TRUE(avail.is_array()) << prov.dump();
  ASSERT_FALSE(avail.empty());
  EXPECT_EQ(avail[0], "2.1.0") << "highest first";  // the chart packages of the first test rank first
  EXPECT_EQ(prov["metadata"]["finalizers"].size(), 1u);

  json pkgi = Get(kPackaging, "PackageInstall", kSystem, "tzl-mv-mysql-install");
  ASSERT_TRUE(pkgi.is_object());
  EXPECT_EQ(pkgi["spec"]["packageRef"]["refName"], kMySQLPackage);
  EXPECT_EQ(pkgi["metadata"]["annotations"]["tzl-mv-meta/mvprovisioning-ref"], "tzl-mv-system/tzl-mv-mysql");
  // The engine operator's kinds are served once installed.
  auto versions = cluster_->List(kMySQLAPI, "MySQLVersion", "");
  ASSERT_TRUE(versions.has_value()) << versions.error().Message();
  EXPECT_FALSE(versions->empty());
}

// The main road of a tenant's instance: the type's provisioning found, the
// additional resources and then the main resource applied with the instance
// as owner and watched, the engine's state and endpoints written back, a
// removed additional resource pruned, and on deletion its backup schedules,
// main resource and additional resources removed before the instance goes.
TEST_F(OperatorE2E, MySQLInstanceAppliedReadyPrunedAndDeletedInOrder) {
  Provisioned();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: db1, namespace: tenant-a}
spec:
  solutionType: MySQL
  resource:
    apiVersion: with.sql.morvik.zorvane.com/v1
    kind: MySQL
    metadata: {name: db1}
    spec: {version: 8.0.36, members: 1}
  additionalResources:
  - apiVersion: v1
    kind: Secret
    metadata: {name: db1-credentials}
    stringData: {password: change-me}
  - apiVersion: v1
    kind: ConfigMap
    metadata: {name: db1-settings}
    data: {max_connections: "100"}
)");
  json inst = Await(kPellix, "MVInstance", "tenant-a", "db1", [](const json& o) {
    return ConditionStatus(o, "Ready") == "True" && ConditionStatus(o, "ReconcileSucceeded") == "True" &&
           o["status"].contains("transport");
  });
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  EXPECT_EQ(FindCondition(inst, "ReconcileSucceeded")["reason"], "UpToDate");
  const json& st = inst["status"];
  EXPECT_EQ(st["engineVersion"]["version"], "8.0.36") << st.dump();
  EXPECT_FALSE(st["engineVersion"].value("image", "").empty());
  EXPECT_EQ(st["transport"]["port"], 3306);
  EXPECT_EQ(st["transport"]["appProtocol"], "mysql");
  EXPECT_FALSE(st["transport"].value("hostname", "").empty());
  EXPECT_EQ(inst["metadata"]["finalizers"], json::array({"finalizers.mvinstances.pellix.zorvane.com/deletion"}));
  // The clear-text payload is not kept in the stored instance once applied.
  EXPECT_FALSE(inst["spec"]["additionalResources"][0].contains("stringData"));

  json mysql = Get(kMySQLAPI, "MySQL", "tenant-a", "db1");
  ASSERT_TRUE(mysql.is_object());
  EXPECT_EQ(mysql["metadata"]["labels"]["app.kubernetes.io/created-by"], "tzl-mv");
  EXPECT_EQ(mysql["metadata"]["annotations"]["tzl-mv-meta/additional-resources"], "configmaps,secrets");
  EXPECT_NE(mysql["metadata"]["annotations"].value("tzl-mv-meta/owner-references", "").find("MVInstance"),
            std::string::npos);
  json secret = Get("v1", "Secret", "tenant-a", "db1-credentials");
  ASSERT_TRUE(secret.is_object());
  EXPECT_TRUE(secret["data"].contains("password"));
  ASSERT_TRUE(Get("v1", "ConfigMap", "tenant-a", "db1-settings").is_object());

  // Pruning: the ConfigMap leaves the spec and the cluster.
  inst = Get(kPellix, "MVInstance", "tenant-a", "db1");
  inst["spec"]["additionalResources"].erase(1);
  ASSERT_TRUE(cluster_->Update(inst).has_value());
  EXPECT_TRUE(AwaitGone("v1", "ConfigMap", "tenant-a", "db1-settings"));
  EXPECT_TRUE(Get("v1", "Secret", "tenant-a", "db1-credentials").is_object());

  // Schedules: only those naming this instance go with it.
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackupSchedule
metadata: {name: nightly, namespace: tenant-a}
spec: {solutionType: MySQL, instanceRef: {name: db1}, backupLocationRef: {name: loc}, schedule: "0 1 * * *"}
---
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVBackupSchedule
metadata: {name: other-db1, namespace: tenant-b}
spec: {solutionType: MySQL, instanceRef: {name: db1}, backupLocationRef: {name: loc}, schedule: "0 1 * * *"}
)");
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", "tenant-a", "db1").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", "tenant-a", "db1"));
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", "tenant-a", "db1").is_null());
  EXPECT_TRUE(Get("v1", "Secret", "tenant-a", "db1-credentials").is_null());
  // Its own controller removes the schedule once the deletion is asked for.
  EXPECT_TRUE(AwaitGone(kPellix, "MVBackupSchedule", "tenant-a", "nightly"));
  EXPECT_TRUE(Get(kPellix, "MVBackupSchedule", "tenant-b", "other-db1").is_object())
      << "a same-named instance's schedule in another namespace stays";
}

// An instance that carries a kind outside its engine's allow-list is refused
// in its status and nothing is applied.
TEST_F(OperatorE2E, InstanceWithDisallowedKindIsRefused) {
  Provisioned();
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVInstance
metadata: {name: db2, namespace: tenant-a}
spec:
  solutionType: MySQL
  resource:
    apiVersion: with.sql.morvik.zorvane.com/v1
    kind: MySQL
    metadata: {name: db2}
    spec: {version: 8.0.36}
  additionalResources:
  - apiVersion: apps/v1
    kind: Deployment
    metadata: {name: sidecar}
    spec: {}
)");
  json inst = Await(kPellix, "MVInstance", "tenant-a", "db2",
                    [](const json& o) { return ConditionStatus(o, "ReconcileSucceeded") == "False"; });
  const json cond = FindCondition(inst, "ReconcileSucceeded");
  ASSERT_TRUE(cond.is_object()) << inst.dump();
  EXPECT_EQ(cond["reason"], "ResourceError");
  EXPECT_EQ(cond["message"], "additional resource apps/v1, Kind=Deployment is not allowed");
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", "tenant-a", "db2").is_null());
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", "tenant-a", "db2").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", "tenant-a", "db2"));
}

// A version change of the engine waits for the engine's update annotation on
// the instance's resource; once the update runs, the driver drops the
// annotation and the instance reports the new version.
TEST_F(OperatorE2E, MySQLInstanceUpgradesToTheNextVersion) {
  const auto manifest = Db3;
  auto engine_version = [](const json& o) { return o.value("/status/engineVersion/version"_json_pointer, ""); };
  Provisioned();
  Apply(manifest("8.0.36", false));
  json inst = Await(kPellix, "MVInstance", "tenant-a", "db3", [&](const json& o) {
    return ConditionStatus(o, "Ready") == "True" && engine_version(o) == "8.0.36";
  });
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();

  Apply(manifest("8.0.40", false));
  json paused = Await(kMySQLAPI, "MySQL", "tenant-a", "db3", [](const json& o) {
    const json c = FindCondition(o, "ReconcilePaused");
    return c.is_object() && c["reason"] == "UpdateRequired";
  });
  ASSERT_EQ(FindCondition(paused, "ReconcilePaused")["reason"], "UpdateRequired") << paused.dump();
  EXPECT_EQ(paused["status"]["dbVersion"], "8.0.36");

  Apply(manifest("8.0.40", true));
  inst = Await(
      kPellix, "MVInstance", "tenant-a", "db3",
      [&](const json& o) { return engine_version(o) == "8.0.40"; }, 60s);
  ASSERT_EQ(inst["status"]["engineVersion"]["version"], "8.0.40") << inst.dump();
  EXPECT_EQ(ConditionStatus(inst, "Ready"), "True");
  const json mysql = Get(kMySQLAPI, "MySQL", "tenant-a", "db3");
  EXPECT_EQ(mysql["status"]["dbVersion"], "8.0.40");
  EXPECT_FALSE(mysql["metadata"].value("annotations", json::object()).contains("mysql.with.sql.morvik.zorvane.com/update"))
      << "the driver drops the annotation once the engine no longer waits for it";
}

// Deleting the provisioning waits while an instance of its type exists, then
// uninstalls the engine operator, last manifest first, before the
// provisioning goes.
TEST_F(OperatorE2E, DeletingTheProvisioningUninstalls) {
  Provisioned();
  if (Get(kPellix, "MVInstance", "tenant-a", "db3").is_null()) {
    Apply(Db3("8.0.36", false));
    Await(kMySQLAPI, "MySQL", "tenant-a", "db3", [](const json&) { return true; });
  }
  ASSERT_TRUE(Get(kPellix, "MVInstance", "tenant-a", "db3").is_object()) << "the upgrade's instance";
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql").has_value());
  json waiting = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql", [](const json& p) {
    return FindCondition(p, "ReconcileSucceeded").value("reason", "") == "InstancesExist";
  });
  EXPECT_EQ(FindCondition(waiting, "ReconcileSucceeded")["message"],
            "deletion waits for 1 MVInstance(s) of type MySQL that still use it");
  EXPECT_TRUE(Get(kPackaging, "PackageInstall", kSystem, "tzl-mv-mysql-install").is_object());
  EXPECT_TRUE(Get(kMySQLAPI, "MySQL", "tenant-a", "db3").is_object()) << "the tenant's database stays";

  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", "tenant-a", "db3").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", "tenant-a", "db3"));
  EXPECT_TRUE(AwaitGone(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql"));
  EXPECT_TRUE(Get(kPackaging, "PackageInstall", kSystem, "tzl-mv-mysql-install").is_null());
  EXPECT_TRUE(Get("v1", "Secret", kSystem, "tzl-mv-mysql-install-values").is_null());
  EXPECT_TRUE(Get("v1", "Secret", kSystem, "tzl-mv-mysql-install-overlay").is_null());
  EXPECT_TRUE(Get("rbac.authorization.k8s.io/v1", "ClusterRole", "", "tzl-mv-mysql-role").is_null());
}

}  // namespace
}  // namespace mv::testing::e2e
