/*
 * Builds a controller test's surroundings in one process and takes them down again. Start brings
 * up the log capture, the API server, its definitions and namespaces, then the direct client;
 * NewManager and RunManager add a manager that runs on its own thread against the same server.
 * Stop undoes this in reverse, and flags record how far Start came, so it also works after a
 * failed start.
 */
#include "controllertest/env.h"

#include <utility>

#include "com/log/log.h"
#include "runtime/api_server.h"

namespace mv::controllertest {

Result<void> Env::Start(EnvOptions opts) {
  if (opts.scheme == nullptr) return Err("controllertest: a scheme is required");
  opts_ = std::move(opts);
  capture_ = std::make_shared<logcapture::LogCapture>(opts_.min_log_level);
  if (opts_.capture_root_logger) {
    // Installed before the server starts, so that what the root logger gets during startup is
    // captured too.
    log::SetLogger(log::Logger(capture_));
    root_logger_ = true;
  }
  if (auto r = server_.Start(); !r) return r;
  started_ = true;
  if (!opts_.crd_dir.empty()) {
    if (auto r = server_.LoadCRDs(opts_.crd_dir); !r) return r;
  }
  for (const auto& ns : opts_.namespaces) {
    if (auto r = CreateNamespace(ns); !r) return r;
  }
  auto c = kube::client::Client::New(Rest(), {.scheme = opts_.scheme});
  if (!c) return Err(c.error());
  client_ = std::move(*c);
  return {};
}

Result<void> Env::NewManager(const std::function<void(runtime::Options&)>& adjust) {
  runtime::Options o;
  o.scheme = opts_.scheme;
  o.new_uncached_client = runtime::NewUncachedClient;
  o.new_cache = runtime::NewCache;
  o.metrics_bind_address = "0";
  o.logger = log::Logger(capture_).WithName("controller");
  // Runs after the defaults are set, so a test can override any of them, the logger and the cache
  // included.
  if (adjust) adjust(o);
  auto mgr = runtime::NewManager(Rest(), std::move(o));
  if (!mgr) return Err(mgr.error());
  manager_ = std::move(*mgr);
  return {};
}

void Env::RunManager() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  // The thread keeps its own copy of the context. It writes result_, which StopManager reads only
  // after the join, so no lock is needed.
  runner_ = std::thread([this, ctx = ctx] { result_ = manager_->Start(ctx); });
}

Result<void> Env::StopManager() {
  if (cancel_) cancel_();
  cancel_ = nullptr;
  if (runner_.joinable()) runner_.join();
  // Destroyed only after the join, since the thread is inside its Start until then.
  manager_.reset();
  // Hands the result out once; a second call, such as the one from Stop, reports no error.
  return std::exchange(result_, Result<void>{});
}

void Env::Stop() {
  (void)StopManager();
  client_.reset();  // its idle connections would hold the server's stop
  if (started_) server_.Stop();
  started_ = false;
  if (root_logger_) log::SetLogger(log::Logger());
  root_logger_ = false;
}

Result<void> Env::CreateNamespace(const std::string& name) {
  // Goes straight to the store, so it works before Start has made the client. Namespaces are
  // cluster-scoped, hence the empty namespace argument.
  auto r = store().Create({"", "v1", "namespaces"}, "",
                          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
  if (!r && !IsAlreadyExists(r.error())) return Err(r.error());
  return {};
}

Result<nlohmann::json> Env::Await(const testing::apiserver::GroupVersionResource& gvr, const std::string& ns,
                                  const std::string& name, const testing::engines::ObjectTest& test,
                                  std::chrono::milliseconds bound) {
  return testing::engines::AwaitObject(store(), gvr, ns, name, test, bound);
}

kube::client::RESTConfig Env::Rest() const {
  kube::client::RESTConfig cfg;
  cfg.host = server_.url();
  cfg.qps = opts_.qps;
  return cfg;
}

}  // namespace mv::controllertest
