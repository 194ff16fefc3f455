// Server is the in-memory Kubernetes API server: a Store, the garbage
// collector and the REST handlers behind an HTTP listener on a loopback
// address, with the limits of a real server (body size, open connections,
// time to send a request). Tests start one on port 0 and read the bound port:
//
//   Server server;
//   ASSERT_TRUE(server.Start());
//   std::string url = server.url();            // "http://127.0.0.1:41234"
//   server.store().SetPodMetrics("default", "web-0", containers);
//   server.Stop();                             // joins every thread
//
// Start and Stop belong to one owner thread; store() and the rest may be
// used from any thread while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apiserver/gc.h"
#include "apiserver/store.h"
#include "com/error.h"

namespace httplib {
class Server;
}

namespace mv::com::http {
class LimitedServer;
}

namespace mv::testing::apiserver {

// A certificate and its key (PEM) to serve HTTPS with.
struct TLSServing {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;                               // 0: any free port
  size_t max_body_bytes = 3 * 1024 * 1024;    // larger bodies, with a length or chunked, get 413
  std::chrono::milliseconds bookmark_interval{std::chrono::seconds(1)};
  std::chrono::seconds max_watch{std::chrono::minutes(30)};
  // Open connections (each watch holds one); one more is answered 429 and closed.
  size_t max_connections = 1024;
  // A request's line and headers must arrive within this time, its body
  // within the second; a client that trickles bytes is cut off.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  StoreOptions store;
  // Also serves HTTPS with it on a port of its own, which the Endpoints
  // "kubernetes" then name (as a cluster's API service presents its
  // certificate there).
  std::optional<TLSServing> tls;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; fails when the address cannot be bound.
  [[nodiscard]] Result<void> Start();
  // Ends open watches, stops listening and joins the threads. Idempotent.
  void Stop();

  int port() const { return port_; }
  std::string url() const;
  int tls_port() const { return tls_port_; }  // 0 without TLS
  std::string tls_url() const;
  Store& store() { return *store_; }
  // Waits until the garbage collector has nothing left to do.
  bool WaitForCollectorIdleForTest(std::chrono::milliseconds timeout) { return collector_->WaitIdle(timeout); }

  // Loads CustomResourceDefinitions (YAML or JSON, several documents per file)
  // from a file, or from every *.yaml, *.yml and *.json file of a directory.
  [[nodiscard]] Result<void> LoadCRDs(const std::string& path);

 private:
  const ServerOptions opts_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<com::http::LimitedServer> http_;
  std::thread listener_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> https_;
  std::thread tls_listener_;
  int tls_port_ = 0;
  bool running_ = false;
};

// A kubeconfig (YAML) whose one context points at `server_url`, with the
// namespace "default" and no credentials.
std::string KubeconfigFor(const std::string& server_url);
[[nodiscard]] Result<void> WriteKubeconfig(const std::string& path, const std::string& server_url);

}  // namespace mv::testing::apiserver
