/*
 * Checks the chain from an engine's resource to its pods and on to their metrics. Each case
 * creates one resource, waits for its pods to be Running, then compares owner, labels and reported
 * CPU with what the resource asked for. A final step scales one resource down and expects a pod
 * and its metrics to disappear. The kinds are defined directly in SetUp, so no package has to be
 * installed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engines_fixture.h"

namespace mv::testing::engines {
namespace {

using nlohmann::json;

constexpr const char* kNs = "team";
// Metrics are read as objects of their own API group, under the same name and namespace as the pod
// they describe.
const apiserver::GroupVersionResource kPodMetrics{"metrics.k8s.io", "v1beta1", "pods"};

json Requests(const char* cpu, const char* memory) { return {{"requests", {{"cpu", cpu}, {"memory", memory}}}}; }

class PodsTest : public EnginesTest {
 protected:
  void SetUp() override {
    EnginesTest::SetUp();
    CreateNamespace(kNs);
    for (const auto& p : DefaultPackages()) {
      for (const auto& k : p.contents.kinds) {
        // The store must serve a kind before a case can create a resource of it. A definition that
        // is already there is accepted, so a kind listed by more than one package does no harm.
        auto r = store_.Create(kDefinitions, "", CustomResourceDefinitionFor(k));
        ASSERT_TRUE(r || IsAlreadyExists(r.error())) << r.error().Message();
      }
    }
  }
  // The pod once its metrics are reported: the metrics server's usage.
  json AwaitMetrics(const std::string& pod) {
    auto m = AwaitObject(store_, kPodMetrics, kNs, pod, [](const json* o) { return o != nullptr; });
    // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value;
    // after a failure the caller gets a null json.
    EXPECT_TRUE(m) << pod << ": " << (m ? "" : m.error().Message());
    return m ? *m : json();
  }
};

// Each engine runs its resource's pods as its operator would: one per
// member, labelled so that the engine's driver claims them for metering,
// asking for what the resource asks for, which the metrics API then reports
// as their usage.
TEST_F(PodsTest, EveryEngineRunsItsResourcesPodsAndTheirUsageIsReported) {
  // The expected pod names carry the count as well as the naming: two members give my-0 and my-1,
  // while the Quolmo pods have "-server" before the number. Postgres states no count here and gets
  // one pod.
  struct Case {
    apiserver::GroupVersionResource gvr;
    json resource;
    std::vector<std::string> pods;
    json labels;  // what every pod carries (a part of its labels)
    // Compared as text with the reported usage, so it must be written just as the resource
    // requests it: "1", not "1000m".
    const char* cpu;
  };
  const Case cases[] = {
      {kMySQLs,
       {{"apiVersion", "with.sql.morvik.zorvane.com/v1"}, {"kind", "MySQL"}, {"metadata", {{"name", "my"}}},
        {"spec", {{"members", 2}, {"resources", {{"mysql", Requests("500m", "1Gi")}}}}}},
       {"my-0", "my-1"},
       {{"app.kubernetes.io/name", "mysql"}, {"app.kubernetes.io/instance", "my"}},
       "500m"},
      {kPostgreses,
       {{"apiVersion", "sql.morvik.zorvane.com/v1"}, {"kind", "Postgres"}, {"metadata", {{"name", "pg"}}},
        {"spec", {{"version", "14.5"}, {"resources", {{"data", Requests("250m", "512Mi")}}}}}},
       {"pg-0"},
       {{"app", "postgres"}, {"postgres-instance", "pg"}},
       "250m"},
      {kMongoDBs,
       {{"apiVersion", "mongodb.com/v1"}, {"kind", "MongoDB"}, {"metadata", {{"name", "mdb"}}},
        {"spec",
         {{"type", "ReplicaSet"},
          {"members", 3},
          {"podSpec",
           {{"podTemplate",
             {{"spec",
               {{"containers", json::array({{{"name", "mongodb-enterprise-database"},
                                             {"resources", Requests("1", "2Gi")}}})}}}}}}}}}},
       {"mdb-0", "mdb-1", "mdb-2"},
       {{"controller", "mongodb-enterprise-operator"}, {"app", "mdb-svc"}},
       "1"},
      {kCommunities,
       {{"apiVersion", "mongodbcommunity.mongodb.com/v1"}, {"kind", "MongoDBCommunity"}, {"metadata", {{"name", "rs"}}},
        {"spec",
         {{"members", 1},
          {"statefulSet",
           {{"spec",
             {{"template",
               {{"spec", {{"containers", json::array({{{"name", "mongod"}, {"resources", Requests("300m", "1Gi")}}})}}}}}}}}}}}},
       {"rs-0"},
       {{"app.kubernetes.io/component", "mongodb-community"}, {"app", "rs-svc"}},
       "300m"},
      {kQuolmoClusters,
       {{"apiVersion", "quolm.com/v1beta1"}, {"kind", "QuolmoCluster"}, {"metadata", {{"name", "q"}}},
        {"spec", {{"replicas", 2}, {"resources", Requests("200m", "256Mi")}}}},
       {"q-server-0", "q-server-1"},
       {{"app.kubernetes.io/component", "quolm"}, {"app.kubernetes.io/name", "q"}},
       "200m"},
      {kKafkas,
       {{"apiVersion", "platform.confluent.io/v1beta1"}, {"kind", "Kafka"}, {"metadata", {{"name", "k"}}},
        {"spec",
         {{"replicas", 1},
          {"image", {{"application", "confluentinc/cp-server:7.6.0"}}},
          {"podTemplate", {{"labels", {{"tzl-mv/confluent-cluster", "k"}}}, {"resources", Requests("1", "4Gi")}}}}}},
       {"k-0"},
       {{"tzl-mv/confluent-cluster", "k"}, {"app", "k"}},
       "1"},
  };
  // Resources of earlier cases stay in the namespace while later ones run, so pod names must not
  // clash between cases. The step after the loop still needs the MySQL resource.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource["kind"].get<std::string>());
    auto created = store_.Create(c.gvr, kNs, c.resource);
    ASSERT_TRUE(created) << created.error().Message();
    const std::string uid = Text(*created, {"metadata", "uid"});
    for (const auto& name : c.pods) {
      // A pod is written first and marked Running in a second write, so its mere existence is not
      // enough to wait for.
      auto pod = AwaitObject(store_, kPods, kNs, name,
                             [](const json* o) { return o && Text(*o, {"status", "phase"}) == "Running"; });
      ASSERT_TRUE(pod) << name << ": " << pod.error().Message();
      EXPECT_TRUE(OwnedBy(*pod, uid)) << name;
      // Only the listed labels are compared, so a pod may carry more.
      for (const auto& [k, v] : c.labels.items()) EXPECT_EQ((*pod)["metadata"]["labels"][k], v) << name << " " << k;
      const json metrics = AwaitMetrics(name);
      EXPECT_EQ(metrics["containers"][0]["usage"]["cpu"], c.cpu) << name;
      // Here the full label set must match, since whoever selects metrics by label has to find the
      // same pods.
      EXPECT_EQ(metrics["metadata"]["labels"], (*pod)["metadata"]["labels"]) << name;
    }
  }

  // Scaled down, a member's pod goes, and with it its metrics.
  ASSERT_TRUE(store_.Mutate(kMySQLs, kNs, "my", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["spec"]["members"] = 1;
    return next;
  }));
  ASSERT_TRUE(AwaitObject(store_, kPods, kNs, "my-1", [](const json* o) { return o == nullptr; }));
  // The metrics are removed separately from the pod, so they need their own wait.
  ASSERT_TRUE(AwaitObject(store_, kPodMetrics, kNs, "my-1", [](const json* o) { return o == nullptr; }));
  // Shows that scaling down took only the pod past the new count.
  EXPECT_TRUE(store_.Get(kPods, kNs, "my-0"));
}

}  // namespace
}  // namespace mv::testing::engines
