// The operator binary in the provider role with the entity store, for the
// tenants' log bundles and metrics targets: the fake TZL platform in this
// process, the local cluster serving the BXR's kinds with the BXR's doubles.
// A tenant's log-bundle request becomes the BXR's LogBundle and brings its
// Secret back; a request for someone else's instance is refused. A metrics
// target becomes its namespace, Secrets, ConfigMap and MetricsTarget, loses
// what it no longer asks for and takes everything along when it goes. No
// secret value reaches the operator's log, debug lines included.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/base64.h"
#include "e2e/provider_suite.h"
#include "e2e/suite.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kClusterID = "e2e-observability";
constexpr const char* kInfraID = "infra-obs";
constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kLogBundleType = "urn:pellix:type:zorvane:mvLogBundle:0.1.0";
constexpr const char* kMetricsTargetType = "urn:pellix:type:zorvane:mvMetricsTarget:0.1.0";
constexpr const char* kDatabasesGroup = "databases.bexarhubs.zorvane.com";
constexpr const char* kDatabasesAPI = "databases.bexarhubs.zorvane.com/v1alpha1";
constexpr const char* kObservabilityAPI = "observability.bexarhubs.zorvane.com/v1alpha1";
// The secret values of the test; none may reach the log.
constexpr const char* kPassword = "mt-pass-8c2e71";
constexpr const char* kPrivateKey = "-----BEGIN PRIVATE KEY-----\nkey-body-4d09aa\n-----END PRIVATE KEY-----\n";
constexpr const char* kHeaderToken = "hdr-token-63f0b2";

const json* Condition(const json& obj, const std::string& type) {
  if (!obj.is_object() || !obj.contains("status") || !obj["status"].contains("conditions")) return nullptr;
  for (const json& c : obj["status"]["conditions"]) {
    if (Text(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

std::string B64(const std::string& s) { return com::Base64Encode(s); }

class ObservabilityE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    tzl_ = new tzl::FakeServer();
    std::string token;
    tzl_->With([&](tzl::State& s) {
      const std::string system = s.FindOrgByName("System")->id;
      s.AddUser("System", "provider", "unused");
      token = s.AddRefreshToken("System", "provider");
      acme_ = s.AddOrg("acme");
      globex_ = s.AddOrg("globex");
      alice_ = s.AddUser("acme", "alice", "unused");
      bob_ = s.AddUser("acme", "bob", "unused");
      AddRegisteredCluster(s, system, kClusterID);
    });
    StartSuite("observability_e2e", {"--bxr-kinds"}, {kSystem},
               ProviderEdits(kClusterID, tzl_->URL(), kInfraID,
                  {{"MVInstance: 30s", "MVInstance: 1s"},
                   {"MVStorageLocation: 5m", "MVStorageLocation: 1s"},
                   {"MVLogBundle: 1m", "MVLogBundle: 1s"},
                   {"MVMetricsTarget: 5m", "MVMetricsTarget: 1s"}}),
               {"TZL_API_TOKEN=" + token, "MV_TEST_INFRA_SYNC_INTERVAL=1s"}, {"--zap-log-level", "debug"});
    Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + meta::OrgNamespace(acme_) + "}\n");
    // The BXR's binding of a location to a namespace, which the log-bundle
    // controller lists; served here when the cluster's BXR kinds lack it.
    if (Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backuplocationbindings." + std::string(kDatabasesGroup))
            .is_null()) {
      Apply(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: backuplocationbindings.databases.bexarhubs.zorvane.com}
spec:
  group: databases.bexarhubs.zorvane.com
  scope: Namespaced
  names: {plural: backuplocationbindings, singular: backuplocationbinding, kind: BackupLocationBinding, listKind: BackupLocationBindingList}
  versions:
  - name: v1alpha1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)");
    }
  }
  static void TearDownTestSuite() {
    StopSuite();
    delete tzl_;
  }

  // A resolved entity of `org` owned by `owner`; its id.
  static std::string AddEntity(const char* type, const std::string& org, const std::string& owner, json content) {
    return tzl_->With([&](tzl::State& s) {
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org);
      s.entities.at(id).state = "RESOLVED";
      s.entities.at(id).owner_id = owner;
      return id;
    });
  }
  // The entity's content, or null once it is gone.
  static json Entity(const std::string& id) {
    return tzl_->With([&](tzl::State& s) {
      auto it = s.entities.find(id);
      return it == s.entities.end() ? json() : it->second.entity;
    });
  }
  static void EditEntity(const std::string& id, const std::function<void(json&)>& fn) {
    tzl_->EditEntity(id, fn);
  }
  template <class P>
  static json AwaitEntity(const std::string& id, P pred, std::chrono::milliseconds limit = 60s) {
    json last;
    Eventually(
        [&] {
          last = Entity(id);
          return pred(last);
        },
        limit);
    return last;
  }
  static std::string FindEntity(const std::string& type_name, const std::string& name) {
    return tzl_->With([&](tzl::State& s) {
      for (const auto& id : s.entity_order) {
        auto it = s.entities.find(id);
        if (it != s.entities.end() && it->second.entity_type.find(":" + type_name + ":") != std::string::npos &&
            it->second.name == name) {
          return id;
        }
      }
      return std::string();
    });
  }
  static json Meta(const std::string& name, json annotations = json::object()) {
    annotations["tzl-mv-meta/infra-id"] = kInfraID;
    return {{"name", name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}, {"annotations", annotations}};
  }
  static json LogBundleRequest(const std::string& name, const std::string& target) {
    return {{"apiVersion", kPellix},
            {"kind", "MVLogBundle"},
            {"metadata", Meta(name)},
            {"spec", {{"solutionType", "BXR MySQL"}, {"retentionPeriod", "48h0m0s"}, {"targetRef", {{"name", target}}}}}};
  }

  // The provider's global log location, mirrored and marked for database
  // logs, made the first time a test asks; its mirror entity as last read.
  static json LogLocation() {
    if (log_location_.is_object()) return log_location_;
    Apply(R"(
apiVersion: databases.bexarhubs.zorvane.com/v1alpha1
kind: BackupLocation
metadata: {name: default-provider-log-repo}
spec: {endpoint: "https://s3.local", S3: {bucket: logs, region: eu}}
)");
    std::string id;
    EXPECT_TRUE(
        Eventually([&] { return !(id = FindEntity("mvStorageLocation", "default-provider-log-repo")).empty(); }, 60s));
    if (id.empty()) return json();
    EditEntity(id, [](json& e) { e["metadata"]["labels"]["tzl-mv/location-usage"] = "dblogs"; });
    json mirror = AwaitEntity(id, [](const json& e) {
      return e.is_object() && e["metadata"]["labels"].contains("tzl-mv/provider-location") &&
             Text(e, {"metadata", "labels", "tzl-mv/location-usage"}) == "dblogs";
    });
    if (Text(mirror, {"metadata", "labels", "tzl-mv/location-usage"}) == "dblogs") log_location_ = mirror;
    return mirror;
  }

  // Whether a log-bundle request has come back complete with its Secret.
  static bool BundleBack(const json& e) {
    const json* c = Condition(e, "MVReconcileSucceeded");
    const json* ready = Condition(e, "Ready");
    return c && Text(*c, {"reason"}) == "UpToDate" && ready && Text(*ready, {"status"}) == "True" &&
           !Text(e, {"status", "logSecret", "resourceVersion"}).empty();
  }
  // Alice's instance "orders" and her request "orders-logs" for its logs,
  // made the first time a test asks and awaited until the BXR's LogBundle is
  // there (kept in orders_logs_ as first seen) and the request has its
  // Secret back; the request's id ("" when the LogBundle never came).
  static std::string AlicesLogBundle() {
    if (!alices_log_bundle_.empty()) return alices_log_bundle_;
    if (!LogLocation().is_object()) return "";
    const std::string ns = meta::OrgNamespace(acme_);
    AddEntity(kInstanceType, acme_, alice_,
              {{"apiVersion", kPellix},
               {"kind", "MVInstance"},
               {"metadata", Meta("orders")},
               {"spec",
                {{"solutionType", "BXR MySQL"},
                 {"resource",
                  {{"apiVersion", kDatabasesAPI},
                   {"kind", "MySQLCluster"},
                   {"metadata", {{"name", "orders"}}},
                   {"spec", {{"version", "8.0.36+zorvane.1.0"}}}}}}}});
    if (!Await(kDatabasesAPI, "MySQLCluster", ns, "orders", [](const json&) { return true; }, 60s).is_object()) {
      ADD_FAILURE() << "no cluster orders";
      return "";
    }

    const std::string mine = AddEntity(kLogBundleType, acme_, alice_, LogBundleRequest("orders-logs", "orders"));
    // The operator may not have seen the location's mark yet: a request that
    // found none waits for its next event, as a tenant's renewed request.
    int pokes = 0;
    auto next_poke = std::chrono::steady_clock::now();
    const bool made = Eventually(
        [&] {
          orders_logs_ = Get(kObservabilityAPI, "LogBundle", ns, "orders-logs");
          if (orders_logs_.is_object()) return true;
          const json request = Entity(mine);
          const json* c = Condition(request, "MVReconcileSucceeded");
          if (c && Text(*c, {"reason"}) == "NotEnabled" && std::chrono::steady_clock::now() >= next_poke) {
            next_poke = std::chrono::steady_clock::now() + 2s;
            EditEntity(mine, [&](json& e) { e["metadata"]["annotations"]["retry"] = std::to_string(++pokes); });
          }
          return false;
        },
        60s);
    EXPECT_TRUE(made) << "no LogBundle orders-logs";
    if (!made) return "";
    AwaitEntity(mine, BundleBack);
    alices_log_bundle_ = mine;
    return mine;
  }

  // Globex's metrics target "metrics-namespace", requested the first time a
  // test asks and awaited until its MetricsTarget names the client
  // certificate (kept in metrics_target_ as then read); the request's id.
  // Its request stays in the log once a test deletes it, so it is made once.
  static std::string GlobexMetricsTarget() {
    if (!metrics_target_id_.empty()) return metrics_target_id_;
    const std::string ns = meta::OrgNamespace(globex_);
    const std::string id = AddEntity(
        kMetricsTargetType, globex_, "",
        {{"apiVersion", kPellix},
         {"kind", "MVMetricsTarget"},
         {"metadata", Meta("metrics-namespace", {{"tzl-mv-meta/secure", ""}})},
         {"spec",
          {{"endpoint", "https://metrics.globex.test/api/v1/write"},
           {"type", "PrometheusRemoteWrite"},
           {"headers", {{"Authorization", std::string("Bearer ") + kHeaderToken}}},
           {"credentials", {{"username", "writer"}, {"password", kPassword}}},
           {"tls",
            {{"trustBundle", B64("trust-pem")},
             {"clientCertificate", {{"certificate", B64("cert-pem")}, {"privateKey", kPrivateKey}}}}}}}});

    metrics_target_ = Await(kObservabilityAPI, "MetricsTarget", ns, "metrics-namespace",
                          [](const json& o) { return !Text(o, {"metadata", "annotations", "tzl-mv-meta/client-certificate-config-version"}).empty(); },
                          60s);
    if (metrics_target_.is_object()) metrics_target_id_ = id;
    return metrics_target_id_;
  }

  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline std::string acme_, globex_, alice_, bob_;
  static inline std::string alices_log_bundle_, metrics_target_id_;
  static inline json log_location_, orders_logs_, metrics_target_;
};

// The provider's global log location: the BXR's location, mirrored by the
// syncer and marked by the provider for database logs.
TEST_F(ObservabilityE2E, TheGlobalLogLocationIsMirroredAndMarked) {
  const json mirror = LogLocation();
  EXPECT_EQ(Text(mirror, {"metadata", "labels", "tzl-mv/location-usage"}), "dblogs") << mirror.dump();
}

// Alice's request for her instance's logs becomes the BXR's LogBundle in her
// organisation's namespace; its completion and its Secret come back into
// the entity. Bob's request for the same instance is refused.
TEST_F(ObservabilityE2E, ALogBundleRequestBringsTheBundlesSecretBack) {
  const std::string mine = AlicesLogBundle();
  ASSERT_FALSE(mine.empty());
  const std::string ns = meta::OrgNamespace(acme_);
  const json& lb = orders_logs_;
  EXPECT_EQ(lb["spec"]["targetRef"], json({{"kind", "MySQLCluster"}, {"name", "orders"}}));
  EXPECT_EQ(Text(lb, {"spec", "retentionPeriod"}), "48h0m0s");
  EXPECT_EQ(Text(lb, {"metadata", "annotations", "tzl-mv-meta/entity-owner-id"}), alice_);

  json entity = AwaitEntity(mine, BundleBack);
  ASSERT_TRUE(Condition(entity, "Ready")) << entity.dump();
  for (const char* key : {"collectionStartedAt", "collectionCompletedAt", "expiresAt"}) {
    EXPECT_FALSE(Text(entity, {"status", key}).empty()) << key;
  }
  EXPECT_TRUE(entity["metadata"]["finalizers"].is_array());

  const std::string theirs = AddEntity(kLogBundleType, acme_, bob_, LogBundleRequest("bobs-logs", "orders"));
  json refused = AwaitEntity(theirs, [](const json& e) {
    const json* c = Condition(e, "MVReconcileSucceeded");
    return c && Text(*c, {"reason"}) == "NotAuthorized";
  });
  const json* c = Condition(refused, "MVReconcileSucceeded");
  ASSERT_TRUE(c) << refused.dump();
  EXPECT_EQ(Text(*c, {"message"}), "unable to access the target instance");
  EXPECT_TRUE(refused["metadata"]["labels"].contains("tzl-mv/target-deleted"));
  EXPECT_TRUE(Get(kObservabilityAPI, "LogBundle", ns, "bobs-logs").is_null());
}

// Globex's metrics target: its namespace (made by the operator), the
// basic-auth Secret, the trust ConfigMap, the client-certificate Secret and
// the MetricsTarget naming them; the BXR's condition comes back. Dropping
// the credentials prunes their Secret; deleting the request removes the rest.
TEST_F(ObservabilityE2E, AMetricsTargetIsWrittenPrunedAndCleanedUp) {
  const std::string ns = meta::OrgNamespace(globex_);
  const std::string id = GlobexMetricsTarget();
  const json& mt = metrics_target_;
  ASSERT_TRUE(mt.is_object());
  EXPECT_EQ(mt["spec"]["credentials"], json({{"name", "metrics-namespace-cred"}}));
  EXPECT_EQ(mt["spec"]["tls"]["trustBundle"], json({{"name", "metrics-namespace-trustbundle"}, {"namespace", ns}}));
  EXPECT_EQ(mt["spec"]["tls"]["clientCertificate"], json({{"name", "metrics-namespace-client-cert"}}));
  EXPECT_EQ(Text(mt, {"metadata", "annotations", "tzl-mv-meta/org-id"}), globex_);
  const json nsobj = Get("v1", "Namespace", "", ns);
  EXPECT_EQ(Text(nsobj, {"metadata", "labels", "app.kubernetes.io/created-by"}), "tzl-mv");
  EXPECT_EQ(Text(nsobj, {"metadata", "annotations", "tzl-mv-meta/org-id"}), globex_);
  const json cred = Get("v1", "Secret", ns, "metrics-namespace-cred");
  EXPECT_EQ(Text(cred, {"type"}), "kubernetes.io/basic-auth");
  EXPECT_EQ(Text(cred, {"data", "password"}), B64(kPassword)) << "the full form, not the mask";
  EXPECT_EQ(Text(Get("v1", "ConfigMap", ns, "metrics-namespace-trustbundle"), {"data", "tls.crt"}), "trust-pem");
  EXPECT_EQ(Text(Get("v1", "Secret", ns, "metrics-namespace-client-cert"), {"data", "tls.key"}), B64(kPrivateKey));

  json entity = AwaitEntity(id, [](const json& e) {
    const json* c = Condition(e, "MVReconcileSucceeded");
    const json* ready = Condition(e, "Ready");
    return c && Text(*c, {"reason"}) == "UpToDate" && ready && Text(*ready, {"status"}) == "True";
  });
  ASSERT_TRUE(Condition(entity, "Ready")) << entity.dump();

  EditEntity(id, [](json& e) { e["spec"].erase("credentials"); });
  EXPECT_TRUE(AwaitGone("v1", "Secret", ns, "metrics-namespace-cred", 60s));
  const json bare = Get(kObservabilityAPI, "MetricsTarget", ns, "metrics-namespace");
  EXPECT_FALSE(bare["spec"].contains("credentials")) << bare.dump();

  EditEntity(id, [](json& e) { e["metadata"]["deletionTimestamp"] = "2026-01-02T00:00:00Z"; });
  EXPECT_TRUE(AwaitGone(kObservabilityAPI, "MetricsTarget", ns, "metrics-namespace", 60s));
  EXPECT_TRUE(AwaitGone("v1", "ConfigMap", ns, "metrics-namespace-trustbundle"));
  EXPECT_TRUE(AwaitGone("v1", "Secret", ns, "metrics-namespace-client-cert"));
  EXPECT_TRUE(Eventually([&] { return Entity(id).is_null(); }, 60s)) << "the entity goes with its last finalizer";
}

// The passwords, the private key, the header's token and the bundle's
// access token appear nowhere in the log, though the requests were logged
// at debug level.
TEST_F(ObservabilityE2E, TheLogHoldsNoSecretValue) {
  ASSERT_FALSE(GlobexMetricsTarget().empty());
  ASSERT_FALSE(AlicesLogBundle().empty());
  EXPECT_GE(LogCount("Requested MVMetricsTarget"), 1u);
  EXPECT_GE(LogCount("Requested MVLogBundle"), 1u);
  const std::string log = proc::ReadFile(cluster_->operator_log());
  for (const std::string& secret : {std::string(kPassword), std::string("key-body-4d09aa"), std::string(kHeaderToken),
                                   std::string("bundle-token-"),
                                   std::string("YnVuZGxlLXRva2Vu") /* "bundle-token" in base64 */, B64(kPassword), B64(kPrivateKey)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace mv::testing::e2e
