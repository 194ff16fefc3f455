// The operator binary under faults an operator of a cluster meets: clients
// that trickle their requests to the health server, secrets planted in every
// place a log line or the store could copy them from, and two operators
// sharing one lease while the leader is paused past its renew deadline and
// then stopped.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/suite.h"
#include "proc/process.h"
#include "proc/raw_connection.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";
constexpr const char* kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// Every secret planted; none may appear in a log.
const std::vector<std::string> kSecrets = {"TzlUrlPass9", "ScUrlPass9", "RegistryPass9", "HeaderPass9",
                                           "ChartUrlPass9", "InstancePass9"};

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class FaultsE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    chart_port_ = proc::UnusedPort();
    StartSuite("faults_e2e",
               {"--install-delay", "300ms", "--ready-delay", "300ms", "--chart-repository", "--chart-port",
                std::to_string(chart_port_), "--chart", "mysql-operator=2.0.0"},
               {kSystem, "tenant-a"},
               {{"url: https://127.0.0.1:8443", "url: https://ann:TzlUrlPass9@127.0.0.1:8443"},
                {"scAPIURL: https://127.0.0.1:9443", "scAPIURL: https://sc:ScUrlPass9@127.0.0.1:9443"},
                // ":port" and no host: still only the loopback address.
                {"bindAddress: 127.0.0.1:0", "bindAddress: \":0\""}},
               {}, {"--zap-log-level=debug"});
  }
  static void TearDownTestSuite() { StopSuite(); }

  static std::string LoggedAddress(const fs::path& log, const std::string& msg) {
    auto e = proc::FindEntry(log, msg);
    return e ? e->value("bindAddress", "") : "";
  }

  static inline int chart_port_ = 0;
};

// An omitted host binds the metrics to the loopback address.
TEST_F(FaultsE2E, MetricsListenOnLoopbackUnlessAHostIsNamed) {
  const std::string metrics = LoggedAddress(cluster_->operator_log(), "Starting metrics server");
  EXPECT_TRUE(metrics.starts_with("127.0.0.1:")) << metrics;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    EXPECT_EQ(e.value("msg", "").find("beyond the loopback address"), std::string::npos) << e.dump();
  }
}

// Clients that trickle header bytes neither keep the liveness probe from
// being answered nor keep their connection past the header deadline.
TEST_F(FaultsE2E, HealthProbesAnswerWhileClientsTrickle) {
  const std::string health = LoggedAddress(cluster_->operator_log(), "Starting health probe server");
  ASSERT_FALSE(health.empty());
  const int port = PortOf(health);
  std::atomic<bool> stop{false};
  std::atomic<int> cut_off{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 4; ++i) {
    tricklers.emplace_back([&] {
      proc::RawConnection conn(port);
      if (!conn.connected()) return;
      const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a');
      for (char ch : request) {
        if (stop) return;
        bool closed = !conn.Send(std::string_view(&ch, 1));
        if (!closed) closed = conn.ClosedWithin(200ms);
        if (closed) {
          ++cut_off;
          return;
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    proc::RawConnection probe(port);
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(probe.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string reply = probe.ReadUntilClosed(3s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << "probe " << i << ": " << reply;
  }
  // 4 KiB at five bytes a second would take minutes; the deadline is 5 s.
  EXPECT_TRUE(Eventually([&] { return cut_off == 4; }, 30s)) << cut_off.load() << " of 4 cut off";
  stop = true;
  for (auto& t : tricklers) t.join();
}

// Passwords planted in the configuration's URLs, a configuration's registry
// credentials, header and chart URL, and an instance's inline Secret, each
// also in kubectl's last-applied annotation, reach no log line at debug
// verbosity; the stored instance keeps its Secret payload neither in its
// spec nor in that annotation.
TEST_F(FaultsE2E, SecretsReachNoLogAndNotTheStoredInstance) {
  json config = {
      {"apiVersion", kPellix},
      {"kind", "MVConfig"},
      {"metadata", {{"name", "mysql"}}},
      {"spec",
       {{"solutionType", "MySQL"},
        {"dockerConfig",
         {{"auths", {{"registry.local", {{"username", "robot"}, {"password", "RegistryPass9"}}}}},
          {"HttpHeaders", {{"X-Registry-Token", "HeaderPass9"}}}}},
        {"artifacts",
         json::array({{{"name", "mysql-operator-repo"},
                       {"type", "PackageRepository"},
                       {"image", "registry.local/maravels/mysql-operator-repo:1.10.1"},
                       {"version", "1.10.1"},
                       {"defaultVersion", ""},
                       {"compatibleVersions", ""}},
                      {{"name", "mysql-charts"},
                       {"type", "ChartRepository"},
                       {"chartRepository",
                        "http://robot:ChartUrlPass9@127.0.0.1:" + std::to_string(chart_port_) + "/charts"},
                       {"packageName", "mysql-operator"},
                       {"version", ""},
                       {"defaultVersion", ""},
                       {"compatibleVersions", ""}}})}}}};
  json instance = {
      {"apiVersion", kPellix},
      {"kind", "MVInstance"},
      {"metadata", {{"name", "db1"}, {"namespace", "tenant-a"}}},
      {"spec",
       {{"solutionType", "MySQL"},
        {"resource",
         {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
          {"kind", "MySQL"},
          {"metadata", {{"name", "db1"}}},
          {"spec", {{"version", "8.0.36"}, {"members", 1}}}}},
        {"additionalResources",
         json::array({{{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", "db1-credentials"}}},
                       {"stringData", {{"password", "InstancePass9"}}}}})}}}};
  // As kubectl apply stores them.
  for (json* o : {&config, &instance}) (*o)["metadata"]["annotations"][kLastApplied] = o->dump();
  ASSERT_TRUE(cluster_->Apply(config).has_value());
  // The engine operator installed first: an instance waiting for it would
  // look again only after 180 s.
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVProvisioning
metadata: {name: tzl-mv-mysql, namespace: tzl-mv-system}
spec: {solutionType: MySQL, version: 1.10.1}
)");
  json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql",
                    [](const json& p) { return ConditionStatus(p, "InstallSucceeded") == "True"; }, 60s);
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
  ASSERT_TRUE(cluster_->Apply(instance).has_value());

  json stored = Await(
      kPellix, "MVInstance", "tenant-a", "db1",
      [](const json& o) { return ConditionStatus(o, "Ready") == "True"; }, 60s);
  ASSERT_EQ(ConditionStatus(stored, "Ready"), "True") << stored.dump();
  EXPECT_FALSE(stored["spec"]["additionalResources"][0].contains("stringData"));
  const std::string annotation = stored["metadata"]["annotations"].value(kLastApplied, "");
  EXPECT_EQ(annotation.find("InstancePass9"), std::string::npos) << annotation;
  EXPECT_NE(annotation.find("db1-credentials"), std::string::npos) << "rewritten, not dropped: " << annotation;
  // The applied Secret holds the payload.
  json secret = Get("v1", "Secret", "tenant-a", "db1-credentials");
  ASSERT_TRUE(secret.is_object());
  EXPECT_TRUE(secret["data"].contains("password"));

  // The lines that used to carry them are written.
  for (const char* msg : {"Loaded config from file", "Requested MVConfig", "Requested MVInstance"}) {
    EXPECT_GT(LogCount(msg), 0u) << msg;
  }
  const std::string log = proc::ReadFile(cluster_->operator_log());
  for (const std::string& s : kSecrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " is in the log";
}

// Two operators share one lease. The leader, paused past its renew
// deadline while the other takes over, stops leading as it wakes, before it
// reconciles anything more, and exits with a clear line; the new leader,
// stopped by SIGTERM, releases the lease on its way out.
TEST_F(FaultsE2E, PausedLeaderStopsAsItWakesAndStoppedLeaderReleasesTheLease) {
  // Their own copy of the configuration, with leader election.
  std::string config = proc::ReadFile(cluster_->config_file());
  const auto at = config.find("leaderElect: false");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, std::string("leaderElect: false").size(), "leaderElect: true");
  const fs::path dir = cluster_->config_file().parent_path();
  const fs::path elected_config = dir / "elected-config.yaml";
  proc::WriteFile(elected_config, config);
  auto spawn = [&](proc::Process& p, const fs::path& log) {
    return p.Spawn({MV_OPERATOR_BINARY, "--config", elected_config.string(), "--kubeconfig",
                    cluster_->kubeconfig().string()},
                   {}, log);
  };
  auto logged = [](const fs::path& log, const std::string& msg) { return proc::FindEntry(log, msg).has_value(); };
  const std::string acquired = "successfully acquired lease tzl-mv-system/maravels-operator-lock";

  // A configuration of its own to touch while the leader is paused.
  Apply(R"(
apiVersion: pellix.zorvane.com/v1alpha1
kind: MVConfig
metadata: {name: leader-probe}
spec:
  solutionType: Postgres
  artifacts:
  - {name: postgres-operator-repo, type: PackageRepository, image: "registry.local/maravels/postgres-operator-repo:1.10.1",
     version: 1.10.1, defaultVersion: "", compatibleVersions: ""}
)");

  proc::Process a, b;
  const fs::path a_log = dir / "operator-a.log", b_log = dir / "operator-b.log";
  ASSERT_TRUE(spawn(a, a_log));
  ASSERT_TRUE(Eventually([&] { return logged(a_log, acquired); }, 30s)) << proc::ReadFile(a_log);
  ASSERT_TRUE(Eventually([&] { return logged(a_log, "Starting workers"); }, 30s));
  ASSERT_TRUE(spawn(b, b_log));
  ASSERT_TRUE(Eventually([&] { return logged(b_log, "attempting to acquire leader lease tzl-mv-system/maravels-operator-lock..."); }, 30s));

  a.Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return logged(b_log, acquired); }, 60s)) << proc::ReadFile(b_log);
  // Work waits for the paused one when it wakes: its watches have news.
  json cfg = Get(kPellix, "MVConfig", "", "leader-probe");
  ASSERT_TRUE(cfg.is_object());
  cfg["metadata"]["annotations"]["touched"] = "while-paused";
  ASSERT_TRUE(cluster_->Update(cfg).has_value());
  ASSERT_TRUE(Eventually([&] {
    for (const json& e : proc::LogEntries(b_log)) {
      if (e.value("msg", "") == "Requested MVConfig" || e.value("msg", "") == "Start reconciling") return true;
    }
    return false;
  }, 30s));

  const size_t before_wake = proc::LogEntries(a_log).size();
  a.Signal(SIGCONT);
  const auto status = a.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the woken leader did not stop";
  EXPECT_EQ(*status, 1);
  const auto entries = proc::LogEntries(a_log);
  size_t reconciles = 0, lost = 0;
  for (size_t i = before_wake; i < entries.size(); ++i) {
    const std::string msg = entries[i].value("msg", "");
    reconciles += msg == "Start reconciling";
    lost += msg.starts_with("Leadership lost");
  }
  EXPECT_EQ(reconciles, 0u) << "the woken leader reconciled beside the new one";
  EXPECT_EQ(lost, 1u) << "no clear line on the loss:\n" << proc::ReadFile(a_log);

  // SIGTERM: the lease is given up as the leader goes.
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(40s), 0);
  json lease = Get("coordination.k8s.io/v1", "Lease", kSystem, "maravels-operator-lock");
  ASSERT_TRUE(lease.is_object());
  EXPECT_EQ(lease["spec"].value("holderIdentity", "x"), "") << lease.dump();

  for (const fs::path& log : {a_log, b_log}) {
    const std::string text = proc::ReadFile(log);
    for (const std::string& s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << log;
  }
}

}  // namespace
}  // namespace mv::testing::e2e
