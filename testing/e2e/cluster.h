// The local cluster (kube-memcluster: the in-memory API server with the
// engine doubles) and the operator, each a process of its own, with a client
// that reads and writes objects as JSON trees. For the end-to-end tests and
// the instance benchmark.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/scheme.h"
#include "proc/process.h"

namespace mv::testing::e2e {

namespace fs = std::filesystem;

struct ClusterOptions {
  std::string cluster_binary;   // kube-memcluster
  std::string operator_binary;  // maravels-operator
  std::string crd_dir;          // config/crd
  std::string sample_config;    // config/samples/operator-config.yaml
  fs::path dir;                 // logs, kubeconfig and config go here
  std::vector<std::string> cluster_args;                         // more flags of kube-memcluster
  std::vector<std::pair<std::string, std::string>> config_edits;  // (from, to) text edits of the config
  std::vector<std::string> operator_env;                          // "NAME=value" for the operator
  std::vector<std::string> operator_args;                         // more flags of the operator
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions opts) : opts_(std::move(opts)) {}
  ~Cluster();

  // Starts the cluster, then the operator, and waits for the operator's
  // controllers. The error says which step failed, with the log's tail.
  [[nodiscard]] Result<void> Start();
  // The two halves of Start. StartOperator starts the operator again after
  // it has ended (its earlier log kept as operator.<n>.log); with
  // `await_controllers` false it returns once the process runs.
  [[nodiscard]] Result<void> StartCluster();
  [[nodiscard]] Result<void> StartOperator(bool await_controllers = true);
  // "NAME=value" for the operator from its next start on, in place of an
  // entry of that name (a changed setting across a restart).
  void SetOperatorEnv(const std::string& entry);
  // The operator's exit status once it has ended on its own, or nullopt
  // after `limit`.
  std::optional<int> WaitOperator(std::chrono::milliseconds limit);
  // SIGTERM to both; the operator's exit status.
  std::optional<int> Stop();

  const fs::path& operator_log() const { return operator_log_; }
  const fs::path& kubeconfig() const { return kubeconfig_; }
  // The operator's configuration as edited (for more operators beside it).
  const fs::path& config_file() const { return config_file_; }
  pid_t operator_pid() const { return operator_.pid(); }
  // The API server's process, for a test that takes it away.
  const proc::Process& cluster_process() const { return cluster_; }

  // Objects as JSON trees (apiVersion and kind set).
  [[nodiscard]] Result<void> Apply(const nlohmann::json& object);  // create, or update the stored one
  [[nodiscard]] Result<void> ApplyYaml(std::string_view yaml);     // every document
  [[nodiscard]] Result<void> Create(const nlohmann::json& object);
  // nullopt when not found.
  [[nodiscard]] Result<std::optional<nlohmann::json>> Get(std::string_view api_version, std::string_view kind,
                                                          std::string_view ns, std::string_view name);
  [[nodiscard]] Result<std::vector<nlohmann::json>> List(std::string_view api_version, std::string_view kind,
                                                         std::string_view ns);
  [[nodiscard]] Result<void> Update(const nlohmann::json& object);
  [[nodiscard]] Result<void> UpdateStatus(const nlohmann::json& object);
  // Not found counts as done.
  [[nodiscard]] Result<void> Delete(std::string_view api_version, std::string_view kind, std::string_view ns,
                                    std::string_view name);

  runtime::Client& client() { return *client_; }

 private:
  ClusterOptions opts_;
  fs::path kubeconfig_, cluster_log_, operator_log_, config_file_;
  int operator_runs_ = 0;
  proc::Process cluster_, operator_;
  kube::Scheme scheme_;
  std::unique_ptr<runtime::Client> client_;
  Context ctx_ = Context::Background();
};

// The "status" of condition `type` in `object`'s status.conditions, or "".
std::string ConditionStatus(const nlohmann::json& object, std::string_view type);
// The whole condition, or null.
nlohmann::json FindCondition(const nlohmann::json& object, std::string_view type);
// The annotation `key` of `object`, or "<none>".
std::string AnnotationOf(const nlohmann::json& object, const std::string& key);
// The UID the owner-references annotation names as controller; "" when none.
std::string ControllerUID(const nlohmann::json& object);

}  // namespace mv::testing::e2e
