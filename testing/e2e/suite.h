// ClusterSuite is the fixture of an end-to-end test program: one local
// cluster and operator (Cluster) shared by the program's tests, which run in
// order, with reads that fail the test on an error, bounded waits on
// conditions and the operator log's tail printed after a failure.
//
//   class PostgresE2E : public ClusterSuite {
//    protected:
//     static void SetUpTestSuite() { StartSuite("postgres_e2e", {"--ready-delay", "300ms"}); }
//     static void TearDownTestSuite() { StopSuite(); }
//   };
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cluster.h"
#include "proc/process.h"
#include "proc/raw_connection.h"

namespace mv::testing::e2e {

class ClusterSuite : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Starts the cluster with `cluster_args` and the operator with the sample
  // configuration, `config_edits`, the environment `operator_env` and the
  // flags `operator_args`, then creates `namespaces`.
  static void StartSuite(const std::string& name, std::vector<std::string> cluster_args,
                         const std::vector<std::string>& namespaces,
                         std::vector<std::pair<std::string, std::string>> config_edits = {},
                         std::vector<std::string> operator_env = {},
                         std::vector<std::string> operator_args = {}) {
    ClusterOptions opts{
        .cluster_binary = MV_KUBE_MEMCLUSTER,
        .operator_binary = MV_OPERATOR_BINARY,
        .crd_dir = MV_CRD_DIR,
        .sample_config = MV_SAMPLE_CONFIG,
        .dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())),
        .cluster_args = std::move(cluster_args),
        .config_edits = std::move(config_edits),
        .operator_env = std::move(operator_env),
        .operator_args = std::move(operator_args),
    };
    cluster_ = new Cluster(opts);
    auto r = cluster_->Start();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    for (const auto& ns : namespaces) {
      auto c = cluster_->Apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      ASSERT_TRUE(c.has_value()) << c.error().Message();
    }
  }
  static void StopSuite() {
    if (cluster_ == nullptr) return;
    EXPECT_EQ(cluster_->Stop(), 0);
    std::filesystem::remove_all(cluster_->kubeconfig().parent_path());
    delete cluster_;
    cluster_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && cluster_ != nullptr) {
      const std::string log = proc::ReadFile(cluster_->operator_log());
      std::cerr << "--- operator log (tail) ---\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
  }

  // The stored object, or null; a read error fails the test.
  static json Get(const std::string& api, const std::string& kind, const std::string& ns, const std::string& name) {
    auto r = cluster_->Get(api, kind, ns, name);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r && *r ? **r : json();
  }
  // Waits until the object exists and `pred` holds; the last object read.
  template <class P>
  static json Await(const std::string& api, const std::string& kind, const std::string& ns, const std::string& name,
                    P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    json last;
    proc::Eventually(
        [&] {
          last = Get(api, kind, ns, name);
          return last.is_object() && pred(last);
        },
        limit);
    return last;
  }
  static bool AwaitGone(const std::string& api, const std::string& kind, const std::string& ns,
                        const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return proc::Eventually([&] { return Get(api, kind, ns, name).is_null(); }, limit);
  }
  static void Apply(const std::string& yaml) {
    auto r = cluster_->ApplyYaml(yaml);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << yaml;
  }
  // How many lines of the operator's log carry `msg` and every pair of `fields`.
  static size_t LogCount(const std::string& msg, const json& fields = json::object()) {
    size_t n = 0;
    for (const json& e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("msg", "") != msg) continue;
      bool all = true;
      for (const auto& [k, v] : fields.items()) all = all && e.contains(k) && e[k] == v;
      if (all) ++n;
    }
    return n;
  }

  // The operator's error lines so far, one a line, without their stack
  // traces.
  static std::string ErrorLines() {
    std::string out;
    for (json e : proc::LogEntries(cluster_->operator_log())) {
      if (e.value("level", "") != "error") continue;
      e.erase("stacktrace");
      out += e.dump() + "\n";
    }
    return out;
  }

  // The body of GET `path` from the operator server a log line of `msg`
  // names, or "" when it did not answer 200.
  static std::string OperatorGet(const std::string& msg, const std::string& path) {
    auto e = proc::FindEntry(cluster_->operator_log(), msg);
    if (!e) return "";
    const std::string address = e->value("bindAddress", "");
    proc::RawConnection conn(std::stoi(address.substr(address.rfind(':') + 1)));
    if (!conn.connected() || !conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
      return "";
    }
    const std::string reply = conn.ReadUntilClosed(std::chrono::seconds(5));
    const auto body = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200") || body == std::string::npos) return "";
    return reply.substr(body + 4);
  }

  static inline Cluster* cluster_ = nullptr;
};

}  // namespace mv::testing::e2e
