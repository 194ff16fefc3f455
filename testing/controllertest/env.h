// Env is the environment of controller tests: the in-memory API server
// (with the operator's resource definitions and the test's namespaces), a
// direct client for the test's own reads and writes, a manager in process
// over the real client and the API-server cache, and one log capture that
// the manager logs to (and, unless turned off, the root logger).
//
//   controllertest::Env env;
//   ASSERT_TRUE(env.Start({.scheme = &scheme, .crd_dir = MV_CRD_DIR, .namespaces = {"tenant"}}));
//   ASSERT_TRUE(env.NewManager());
//   ASSERT_TRUE(reconciler->SetupWithManager(env.manager()));
//   env.RunManager();
//   auto obj = env.Await(kInstances, "tenant", "a", [](const json* o) { return o != nullptr; });
//   ...
//   EXPECT_TRUE(env.StopManager());   // reconcilers may go after this
//   env.Stop();                       // also run by the destructor
//
// Fixtures build their drivers, doubles and recording clients on top; an
// object that the manager's controllers use must outlive StopManager().
// Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "com/context.h"
#include "com/error.h"
#include "engines/await.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "logcapture/log_capture.h"
#include "runtime/manager.h"

namespace mv::controllertest {

struct EnvOptions {
  kube::Scheme* scheme = nullptr;       // required; must outlive the environment
  std::string crd_dir;                  // loaded at start when set
  std::vector<std::string> namespaces;  // created at start
  // Throttling of the direct client and the manager's: 0 the client's
  // default, a negative value none (for tests that send bursts).
  float qps = 0;
  int min_log_level = std::numeric_limits<int>::min();  // of the capture
  bool capture_root_logger = true;  // the capture is the root logger until Stop
};

class Env {
 public:
  Env() = default;
  ~Env() { Stop(); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Starts the server, loads the definitions, creates the namespaces and the
  // direct client.
  [[nodiscard]] Result<void> Start(EnvOptions opts);
  // Creates the manager (metrics off, logging to the capture as
  // "controller"); `adjust` may change the options first.
  [[nodiscard]] Result<void> NewManager(const std::function<void(runtime::Options&)>& adjust = {});
  // Runs the manager on a thread of its own until StopManager.
  void RunManager();
  // Stops, joins and destroys the manager; what its Start returned (no
  // error when it never ran).
  Result<void> StopManager();
  // StopManager, then the direct client, the server and the root logger's
  // capture go, in this order. Safe to call twice.
  void Stop();

  testing::apiserver::Server& server() { return server_; }
  testing::apiserver::Store& store() { return server_.store(); }
  kube::Scheme& scheme() { return *opts_.scheme; }
  kube::client::Client& client() { return *client_; }
  runtime::Manager& manager() { return *manager_; }
  bool has_manager() const { return manager_ != nullptr; }
  // The capture, made by Start (so not to be taken before it).
  logcapture::LogCapture& log() { return *capture_; }
  const std::shared_ptr<logcapture::LogCapture>& log_capture() { return capture_; }

  // Holds the watch events of `gvr`'s resource back by `delay` (zero: none)
  // from now on, so that the manager's cache lags behind the server for that
  // kind while live reads do not.
  void DelayWatchEvents(const testing::apiserver::GroupVersionResource& gvr, std::chrono::nanoseconds delay) {
    store().SetWatchDelay(gvr.group, gvr.resource, delay);
  }
  // An existing namespace is no error.
  [[nodiscard]] Result<void> CreateNamespace(const std::string& name);
  // The stored object once `test` holds (engines::AwaitObject).
  [[nodiscard]] Result<nlohmann::json> Await(const testing::apiserver::GroupVersionResource& gvr, const std::string& ns,
                                             const std::string& name, const testing::engines::ObjectTest& test,
                                             std::chrono::milliseconds bound = std::chrono::seconds(15));

 private:
  kube::client::RESTConfig Rest() const;

  EnvOptions opts_;
  testing::apiserver::Server server_;
  std::shared_ptr<logcapture::LogCapture> capture_;  // made by Start
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<runtime::Manager> manager_;
  CancelFunc cancel_;
  std::thread runner_;
  Result<void> result_;
  bool root_logger_ = false;  // the capture was made the root logger
  bool started_ = false;
};

}  // namespace mv::controllertest
