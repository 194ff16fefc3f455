// Shared by this directory's tests: an in-memory API server that can be
// restarted on the same port, a real client against it, and a client wrapper
// that records (and can hold back) watch requests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "client/watch.h"
#include "com/channel.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "runtimetest/forwarding_client.h"

namespace mv::runtime::apicache::testutil {

using namespace std::chrono_literals;

// A loopback port free at the time of asking, so that a server can be
// stopped and started again where its clients expect it.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A namespaced definition of group/v1 that takes any content.
inline nlohmann::json OpenDefinition(const std::string& group, const std::string& plural, const std::string& singular,
                                     const std::string& kind) {
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"scope", "Namespaced"},
            {"names", {{"plural", plural}, {"singular", singular}, {"kind", kind}, {"listKind", kind + "List"}}},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
}

// Threads of this process, for leak checks.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until pred holds, checking every 5 ms; false when the bound passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A watch that hands out the given events and then ends, as a server
// closing the stream would.
class ScriptedWatcher final : public runtime::WatchInterface {
 public:
  explicit ScriptedWatcher(std::vector<runtime::WatchEvent> events) : events_(com::kUnbounded) {
    for (auto& e : events) (void)events_.TrySend(std::move(e));
    events_.Close();
  }
  void Stop() override {}
  com::Channel<runtime::WatchEvent>& ResultChan() override { return events_; }

 private:
  com::Channel<runtime::WatchEvent> events_;
};

// Forwards to a real client; records the options of every watch request,
// holds watch requests back while the gate is shut, and answers the next
// watch with a script when one is set.
class RecordingClient final : public runtimetest::ForwardingWatchClient {
 public:
  explicit RecordingClient(runtime::WithWatch& inner) : ForwardingWatchClient(inner) {}

  void ScriptNextWatch(std::vector<runtime::WatchEvent> events) {
    std::lock_guard l(mu_);
    script_ = std::move(events);
  }

  // The next watch request is answered with `err` instead.
  void FailNextWatch(Error err) {
    std::lock_guard l(mu_);
    fail_watch_ = std::move(err);
  }

  void ShutGate() {
    std::lock_guard l(mu_);
    gate_open_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard l(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // Watch requests made so far (held ones included).
  std::vector<runtime::ListOptions> Watches() const {
    std::lock_guard l(mu_);
    return watches_;
  }
  size_t WatchCount() const {
    std::lock_guard l(mu_);
    return watches_.size();
  }
  bool WaitForWatches(size_t n, std::chrono::milliseconds bound = 20s) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return watches_.size() >= n; });
  }
  int ListCount() const {
    std::lock_guard l(mu_);
    return lists_;
  }
  // Every list of `kind` ("Secret") fails from now on.
  void FailListsOf(std::string kind) {
    std::lock_guard l(mu_);
    fail_lists_of_ = std::move(kind);
  }

  Result<void> List(const Context& ctx, kube::ObjectList& list, const runtime::ListOptions& opts) override {
    if (auto r = Listed(list); !r) return r;
    return ForwardingWatchClient::List(ctx, list, opts);
  }
  // A listing counts once, at its first page.
  Result<void> ListPage(const Context& ctx, kube::ObjectList& page, const runtime::ListOptions& opts,
                        const std::string& continue_token,
                        const std::function<void(const std::string&)>& next) override {
    if (continue_token.empty()) {
      if (auto r = Listed(page); !r) return r;
    }
    return ForwardingWatchClient::ListPage(ctx, page, opts, continue_token, next);
  }
  Result<std::unique_ptr<runtime::WatchInterface>> Watch(const Context& ctx, const kube::ObjectList& list,
                                                         const runtime::ListOptions& opts) override {
    {
      std::unique_lock l(mu_);
      watches_.push_back(opts);
      cv_.notify_all();
      cv_.wait(l, [&] { return gate_open_ || ctx.Done(); });
      if (fail_watch_) {
        Error err = std::move(*fail_watch_);
        fail_watch_.reset();
        return Err(std::move(err));
      }
      if (script_) {
        auto w = std::make_unique<ScriptedWatcher>(std::move(*script_));
        script_.reset();
        return std::unique_ptr<runtime::WatchInterface>(std::move(w));
      }
    }
    return ForwardingWatchClient::Watch(ctx, list, opts);
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  bool gate_open_ = true;
  std::vector<runtime::ListOptions> watches_;
  std::optional<std::vector<runtime::WatchEvent>> script_;
  std::optional<Error> fail_watch_;
  int lists_ = 0;
  std::string fail_lists_of_;

  Result<void> Listed(const kube::ObjectList& list) {
    std::lock_guard l(mu_);
    ++lists_;
    if (!fail_lists_of_.empty() && list.GroupVersionKind().kind == fail_lists_of_ + "List") {
      return Err(Error::New("listing " + fail_lists_of_ + " is refused for this test"));
    }
    return {};
  }
};

// A server on a fixed loopback port with namespaces "a" and "b", a scheme of
// the built-in kinds and a client (wrapped by a RecordingClient).
class ServerFixture : public ::testing::Test {
 protected:
  explicit ServerFixture(size_t watch_history = 10000, std::chrono::milliseconds bookmark_interval = 1s) {
    opts_.port = FreePort();
    opts_.bookmark_interval = bookmark_interval;
    opts_.store.watch_history = watch_history;
    server_ = std::make_unique<testing::apiserver::Server>(opts_);
  }

  void SetUp() override {
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(server_->Start());
    // Unthrottled: the tests send bursts.
    auto c = kube::client::Client::New({.host = server_->url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    recording_ = std::make_unique<RecordingClient>(*client_);
    for (const char* ns : {"a", "b"}) {
      kube::builtin::Namespace n;
      n.metadata.name = ns;
      ASSERT_TRUE(client_->Create(Context::Background(), n));
    }
  }

  void TearDown() override {
    recording_.reset();
    client_.reset();
    server_->Stop();
  }

  // Stops the server (every watch ends, requests are refused) and starts it
  // again on the same port with the same objects.
  void StopServer() { server_->Stop(); }
  void StartServer() {
    // The port may linger briefly after the stop.
    ASSERT_TRUE(Eventually([&] { return server_->Start().has_value(); }, 10s));
  }

  static kube::builtin::ConfigMap NewConfigMap(const std::string& ns, const std::string& name,
                                               const std::string& value,
                                               std::map<std::string, std::string> labels = {}) {
    kube::builtin::ConfigMap cm;
    cm.metadata.namespace_ = ns;
    cm.metadata.name = name;
    cm.metadata.labels = std::move(labels);
    cm.data = {{"v", value}};
    return cm;
  }

  // Creates or updates the config map ns/name so that its value is `value`.
  void Put(const std::string& ns, const std::string& name, const std::string& value,
           std::map<std::string, std::string> labels = {}) {
    kube::builtin::ConfigMap cm;
    if (auto r = client_->Get(Context::Background(), {ns, name}, cm); !r) {
      ASSERT_TRUE(IsNotFound(r.error())) << r.error().Message();
      cm = NewConfigMap(ns, name, value, std::move(labels));
      ASSERT_TRUE(client_->Create(Context::Background(), cm));
      return;
    }
    cm.data["v"] = value;
    if (!labels.empty()) cm.metadata.labels = std::move(labels);
    auto r = client_->Update(Context::Background(), cm);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Remove(const std::string& ns, const std::string& name) {
    auto r = client_->Delete(Context::Background(), NewConfigMap(ns, name, ""));
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The server's config maps in the test namespaces, "ns/name=value".
  std::map<std::string, std::string> ServerState() {
    kube::builtin::ConfigMapList list;
    auto r = client_->List(Context::Background(), list);
    EXPECT_TRUE(r) << r.error().Message();
    std::map<std::string, std::string> out;
    for (const auto& cm : list.Items()) {
      if (cm.metadata.namespace_ != "a" && cm.metadata.namespace_ != "b") continue;
      auto it = cm.data.find("v");
      out[cm.metadata.namespace_ + "/" + cm.metadata.name] = it == cm.data.end() ? "" : it->second;
    }
    return out;
  }

  testing::apiserver::ServerOptions opts_;
  std::unique_ptr<testing::apiserver::Server> server_;
  kube::Scheme scheme_;
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<RecordingClient> recording_;
};

}  // namespace mv::runtime::apicache::testutil
