// A cpp-httplib server on 127.0.0.1 and a port the system picks, for the
// tests of this directory. Listens from construction until destruction.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace mv::com::http {

class TestServer {
 public:
  // Routes are added to server() before Start().
  explicit TestServer(std::unique_ptr<httplib::Server> srv = std::make_unique<httplib::Server>())
      : srv_(std::move(srv)) {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return *srv_; }

  void Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!srv_->is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::com::http
