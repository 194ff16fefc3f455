// Malformed objects against the operator binary and the cluster serving the
// definitions of config/crd: the server refuses each one with 422 Invalid
// naming the field, and one stored past validation (while the definition
// took any content) is left out of the operator's cache. Either way a
// healthy MySQL instance keeps being reconciled, /readyz stays ready and
// nothing else is logged as an error. The tests share one cluster and run
// in order. With the entity store, what a tenant's content causes (an
// invalid instance, a type no driver serves) is one error line per content.
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collector/fake_collector.h"
#include "e2e/provider_suite.h"
#include "e2e/suite.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kMySQLAPI = "with.sql.morvik.zorvane.com/v1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kTenant = "tenant-a";
constexpr const char* kHealthy = "mysql-sample";
constexpr const char* kLeftOut = "Object left out of the cache: it does not decode into its kind's type";

class BadInputE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("bad_input_e2e", {"--install-delay", "300ms", "--ready-delay", "300ms"}, {});
    for (const char* sample : {"namespaces.yaml", "mvconfig-mysql.yaml", "mvprovisioning-mysql.yaml"}) {
      Apply(Sample(sample));
    }
    json prov = Await(
        kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql",
        [](const json& o) { return ConditionStatus(o, "InstallSucceeded") == "True"; }, 60s);
    ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
    Apply(Sample("mvinstance-mysql.yaml"));
    json inst = Await(
        kPellix, "MVInstance", kTenant, kHealthy, [](const json& o) { return ConditionStatus(o, "Ready") == "True"; },
        60s);
    ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  }
  static void TearDownTestSuite() { StopSuite(); }

  static std::string Sample(const std::string& name) {
    return proc::ReadFile(std::filesystem::path(MV_SAMPLE_CONFIG).parent_path() / name);
  }

  // Whether the readiness probe passes within a few seconds: while a
  // reconciler reads a kind for the first time, its new informer's first
  // list holds "cache-sync" back for a moment, as a probe sees it too.
  static bool Ready() {
    return proc::Eventually(
        [] {
          return OperatorGet("Starting health probe server", "/readyz?verbose").find("[+]cache-sync ok") !=
                 std::string::npos;
        },
        10s);
  }

  // Sets the healthy instance's member count and waits until its engine
  // object carries it: the instance is still reconciled.
  static void EditReachesTheEngine(int members) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      json inst = Get(kPellix, "MVInstance", kTenant, kHealthy);
      ASSERT_TRUE(inst.is_object());
      inst["spec"]["resource"]["spec"]["members"] = members;
      auto r = cluster_->Update(inst);
      if (r) break;
      ASSERT_TRUE(IsConflict(r.error())) << r.error().Message();
    }
    json mysql = Await(kMySQLAPI, "MySQL", kTenant, kHealthy,
                       [&](const json& o) { return o["spec"].value("members", 0) == members; });
    EXPECT_EQ(mysql["spec"].value("members", 0), members) << mysql.dump();
  }

  // The error lines that are not the cache's note of an object left out.
  static std::string OtherErrorLines() {
    std::string out;
    for (json e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("level", "") != "error" || e.value("msg", "") == kLeftOut) continue;
      e.erase("stacktrace");
      out += e.dump() + "\n";
    }
    return out;
  }
  // The instances the cache's notes name (a relist names them again).
  static std::set<std::string> LeftOutNames() {
    std::set<std::string> names;
    for (const json& e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("msg", "") == kLeftOut && e.value("kind", "").ends_with("Kind=MVInstance")) {
        names.insert(e.value("namespace", "") + "/" + e.value("name", ""));
      }
    }
    return names;
  }
};

// Each malformed write, as a new object and as an edit of the stored one of
// its kind, is refused with 422 Invalid naming the field; the stored spec
// stays as it was.
TEST_F(BadInputE2E, RefusedNamingTheFieldWhileTheRestRuns) {
  struct Case {
    const char* what;
    const char* kind;
    const char* ns;
    const char* stored;  // the healthy object of the kind
    json::json_pointer at;
    json value;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"a number for a text", "MVInstance", kTenant, kHealthy, json::json_pointer("/spec/solutionType"), 123,
       "spec.solutionType"},
      {"a text for the main resource", "MVInstance", kTenant, kHealthy, json::json_pointer("/spec/resource"), "str",
       "spec.resource"},
      {"a text for the whole spec", "MVInstance", kTenant, kHealthy, json::json_pointer("/spec"), "hello", "spec"},
      {"a map for the list of resources", "MVInstance", kTenant, kHealthy,
       json::json_pointer("/spec/additionalResources"), json::object(), "spec.additionalResources"},
      {"a list for the values map", "MVProvisioning", kSystem, "tzl-mv-mysql", json::json_pointer("/spec/values"),
       json::array({"a", "b"}), "spec.values"},
      {"a text for the artifacts", "MVConfig", "", "mysql", json::json_pointer("/spec/artifacts"), "text",
       "spec.artifacts"},
  };
  auto expect_invalid = [](const Result<void>& r, const std::string& field, const std::string& how) {
    ASSERT_FALSE(r.has_value()) << how << " was accepted";
    const KubeStatus* st = AsStatus(r.error());
    ASSERT_NE(st, nullptr) << how << ": " << r.error().Message();
    EXPECT_EQ(st->code, 422) << how;
    EXPECT_EQ(st->reason, "Invalid") << how;
    EXPECT_NE(st->message.find(" " + field + ": "), std::string::npos) << how << ": " << st->message;
    ASSERT_TRUE(st->details.has_value()) << how;
    bool named = false;
    for (const auto& c : st->details->causes) named = named || c.field == field;
    EXPECT_TRUE(named) << how << ": no cause names " << field << ": " << st->message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json stored = Get(kPellix, c.kind, c.ns, c.stored);
    ASSERT_TRUE(stored.is_object());

    json fresh = {{"apiVersion", kPellix},
                  {"kind", c.kind},
                  {"metadata", {{"name", std::string(c.stored) + "-bad"}}},
                  {"spec", stored["spec"]}};
    if (*c.ns != '\0') fresh["metadata"]["namespace"] = c.ns;
    fresh[c.at] = c.value;
    expect_invalid(cluster_->Create(fresh), c.field, "the create");
    EXPECT_TRUE(Get(kPellix, c.kind, c.ns, std::string(c.stored) + "-bad").is_null());

    json edited = stored;
    edited[c.at] = c.value;
    expect_invalid(cluster_->Update(edited), c.field, "the update");
    // The operator may write its status meanwhile; the spec is the user's.
    EXPECT_EQ(Get(kPellix, c.kind, c.ns, c.stored)["spec"], stored["spec"]);
  }

  EditReachesTheEngine(2);
  EXPECT_TRUE(Ready());
  EXPECT_EQ(ErrorLines(), "");
}

// While the definition takes any content, malformed instances are stored; with
// the definition back, the operator leaves them out of its cache and names
// them, both from the watch and from the first list of a restarted operator,
// whose instance controller still starts and reconciles the healthy one.
TEST_F(BadInputE2E, StoredPastValidationIsLeftOut) {
  const std::string crd_api = "apiextensions.k8s.io/v1";
  const std::string crd_name = "mvinstances.pellix.zorvane.com";
  const json::json_pointer schema("/spec/versions/0/schema/openAPIV3Schema");
  auto set_schema = [&](const json& s) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      json crd = Get(crd_api, "CustomResourceDefinition", "", crd_name);
      ASSERT_TRUE(crd.is_object());
      crd[schema] = s;
      auto r = cluster_->Update(crd);
      if (r) return;
      ASSERT_TRUE(IsConflict(r.error())) << r.error().Message();
    }
    FAIL() << "the definition kept changing";
  };
  const json typed = Get(crd_api, "CustomResourceDefinition", "", crd_name)[schema];
  ASSERT_TRUE(typed.is_object());

  set_schema({{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}});
  const std::vector<std::pair<std::string, json>> bad = {
      {"stored-number", {{"solutionType", 123}}},
      {"stored-text", "hello"},
  };
  for (const auto& [name, spec] : bad) {
    auto r = cluster_->Create({{"apiVersion", kPellix},
                               {"kind", "MVInstance"},
                               {"metadata", {{"name", name}, {"namespace", kTenant}}},
                               {"spec", spec}});
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
  }
  set_schema(typed);
  const std::set<std::string> named = {"tenant-a/stored-number", "tenant-a/stored-text"};
  EXPECT_TRUE(proc::Eventually([&] { return LeftOutNames() == named; }, 30s))
      << ::testing::PrintToString(LeftOutNames());
  EditReachesTheEngine(3);
  EXPECT_TRUE(Ready());

  // A start while they are stored: its list leaves them out too.
  ::kill(cluster_->operator_pid(), SIGTERM);
  ASSERT_EQ(cluster_->WaitOperator(30s), 0);
  auto started = cluster_->StartOperator();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(proc::Eventually([&] { return LeftOutNames() == named; }, 30s))
      << ::testing::PrintToString(LeftOutNames());
  EXPECT_TRUE(proc::Eventually(Ready, 30s)) << OperatorGet("Starting health probe server", "/readyz?verbose");
  EXPECT_TRUE(proc::Eventually([] { return LogCount("Starting workers", {{"controller", "mvinstance"}}) > 0; }, 30s));
  EditReachesTheEngine(1);
  const std::string metrics = OperatorGet("Starting metrics server", "/metrics");
  const std::string counter = "cache_objects_not_decoded_total{kind=\"pellix.zorvane.com/v1alpha1, Kind=MVInstance\"} ";
  const auto at = metrics.find(counter);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GE(std::stoi(metrics.substr(at + counter.size())), 2) << metrics.substr(at, 120);
  EXPECT_EQ(OtherErrorLines(), "");

  for (const auto& [name, spec] : bad) {
    ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", kTenant, name).has_value());
    EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", kTenant, name));
  }
}


// The tenant role with the entity store: a tenant's entities that cannot be
// served: an instance of a type no driver serves, one whose main resource is
// not its engine's, one whose content does not convert, and a backup posted
// under another version of its entity type (every write of the operator's
// to it would be refused). Every poll (every 2 s), every pass of their
// controllers and of telemetry meets them again; over a minute each fault is
// one error line, without a stack trace, and each entity's status says why.
class TenantContentE2E : public ::testing::Test {
 protected:
  static constexpr const char* kClusterID = "content-a";

  static void SetUpTestSuite() {
    auto c = collector::FakeCollector::Start();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    collector_ = c->release();
    tzl_ = new tzl::FakeServer();
    tzl_->With([&](tzl::State& s) {
      const std::string org = s.AddOrg("tenant-org");
      const std::string user = s.AddUser("tenant-org", "operator", "unused");
      s.GiveOperatorRights(user);
      token_ = s.AddRefreshToken("tenant-org", "operator");
      s.uxtp_id = "uxtp-content";  // telemetry reports only with a customer-programme id
      AddRegisteredTenantCluster(s, org, user, kClusterID);
      const std::vector<std::pair<std::string, json>> instances = {
          {"cache", {{"solutionType", "Redis"},
                     {"resource", {{"apiVersion", "cache.example.com/v1"}, {"kind", "Redis"},
                                   {"metadata", {{"name", "cache"}}}, {"spec", {{"replicas", 1}}}}}}},
          {"broker", {{"solutionType", "Quolm"},
                      {"resource", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "broker"}}}}}}},
      };
      auto add = [&](const std::string& type, const std::string& kind, const std::string& name, const json& spec) {
        const std::string id = s.AddEntity(type, name,
                                           {{"apiVersion", kPellix},
                                            {"kind", kind},
                                            {"metadata",
                                             {{"name", name},
                                              {"namespace", "tzl-mv-workloads"},
                                              {"annotations", {{"tzl-mv-meta/cluster-id", kClusterID}}}}},
                                            {"spec", spec}},
                                           org);
        s.entities.at(id).state = "RESOLVED";
        s.entities.at(id).owner_id = user;
        ids_[name] = id;
      };
      for (const auto& [name, spec] : instances) add("urn:pellix:type:zorvane:mvInstance:0.1.5", "MVInstance", name, spec);
      add("urn:pellix:type:zorvane:mvInstance:0.1.5", "MVInstance", "numeric", {{"solutionType", 42}});
      // The operator writes backups as 0.1.0.
      add("urn:pellix:type:zorvane:mvBackup:0.1.5", "MVBackup", "newer",
          {{"solutionType", "MySQL"},
           {"instanceRef", {{"id", ""}, {"name", "cache"}}},
           {"backupLocationRef", {{"id", ""}, {"name", "s3"}}}});
    });
    cluster_ = new Cluster(ClusterOptions{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / ("tenant_content_e2e_" + std::to_string(getpid())),
        .cluster_args = {"--ingress"},  // the envoy Service the cluster's status reads
        .config_edits = {{"clusterID: \"\"", std::string("clusterID: ") + kClusterID},
                         {"url: https://127.0.0.1:8443", "url: " + tzl_->URL()},
                         {"  enabled: false", "  enabled: true"},
                         {"    MVInstance: 30s", "    MVInstance: 2s"},
                         {"telemetry:\n  interval: 24h\n  scAPIURL: https://127.0.0.1:9443/telemetry",
                          "telemetry:\n  interval: 2s\n  scAPIURL: " + collector_->URL()}},
        .operator_env = {"TZL_API_TOKEN=" + token_},
    });
    auto r = cluster_->StartCluster();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The operator's own namespace, where it records who holds a name.
    auto ns = cluster_->Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tzl-mv-system"}}}});
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    r = cluster_->StartOperator();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static void TearDownTestSuite() {
    cluster_->Stop();
    std::filesystem::remove_all(cluster_->kubeconfig().parent_path());
    delete cluster_;
    delete tzl_;
    delete collector_;
  }

  // The operator's error lines, each as its message and the instance it
  // names, counted; `stacks` counts those with a stack trace.
  static std::map<std::string, int> ErrorLines(int& stacks) {
    std::map<std::string, int> lines;
    stacks = 0;
    for (const json& e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("level", "") != "error") continue;
      std::string name = e.value("instance", "");
      if (name.empty()) name = e.value("request", "");
      if (name.empty()) name = e.value("name", "");
      lines[e.value("msg", "") + " " + name]++;
      stacks += e.contains("stacktrace");
    }
    return lines;
  }

  static inline collector::FakeCollector* collector_ = nullptr;
  static inline tzl::FakeServer* tzl_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  // The entity's "ReconcileSucceeded" condition as the platform stores it;
  // null when there is none.
  static json Refusal(const std::string& name) {
    return tzl_->With([&](tzl::State& s) {
      const json& content = s.entities.at(ids_.at(name)).entity;
      if (content.contains("status") && content["status"].contains("conditions")) {
        for (const json& c : content["status"]["conditions"]) {
          if (c.value("type", "") == "ReconcileSucceeded") return c;
        }
      }
      return json();
    });
  }

  static inline std::string token_;
  static inline std::map<std::string, std::string> ids_;  // entity id by name
};

TEST_F(TenantContentE2E, EachFaultIsOneLineOverAMinute) {
  const auto start = std::chrono::steady_clock::now();
  const std::map<std::string, int> want = {
      {"invalid request tzl-mv-workloads/cache", 1},
      {"invalid request tzl-mv-workloads/broker", 1},
      {"Failed to convert entity to object numeric", 1},
      {"Entity of another version of its type left out newer", 1},
  };
  int stacks = 0;
  EXPECT_TRUE(proc::Eventually([&] { return ErrorLines(stacks).size() >= want.size(); }, 30s))
      << ::testing::PrintToString(ErrorLines(stacks));
  const std::map<std::string, std::string> reasons = {
      {"cache", "SolutionTypeNotSupported"},
      {"broker", "ResourceError"},
      {"numeric", "InvalidContent"},
      {"newer", "UnsupportedEntityType"},
  };
  for (const auto& [name, reason] : reasons) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(proc::Eventually([&] { return !Refusal(name).is_null(); }, 30s));
    const json c = Refusal(name);
    EXPECT_EQ(c.value("status", ""), "False") << c.dump();
    EXPECT_EQ(c.value("reason", ""), reason) << c.dump();
    EXPECT_FALSE(c.value("message", "").empty()) << c.dump();
  }
  EXPECT_NE(Refusal("numeric").value("message", "").find("does not convert into MVInstance"), std::string::npos);
  EXPECT_NE(Refusal("newer").value("message", "").find("mvBackup:0.1.5"), std::string::npos);
  // Telemetry has sent its records of both many times meanwhile.
  std::this_thread::sleep_until(start + 60s);
  EXPECT_GE(collector_->Records().size(), 20u);
  EXPECT_EQ(ErrorLines(stacks), want);
  EXPECT_EQ(stacks, 0);
}

}  // namespace
}  // namespace mv::testing::e2e
