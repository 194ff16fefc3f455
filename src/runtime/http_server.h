// HTTPServer answers GET requests on one address for the manager's endpoints
// (metrics, health probes). It binds when created, so the port is known (port
// 0 picks a free one) and a taken address fails early; Serve runs the
// listener until its context ends and returns only after every server
// thread has ended.
//
//   auto srv = HTTPServer::Listen("127.0.0.1:0");
//   (*srv)->Handle("/metrics", [](const HTTPRequest&) { return HTTPReply{200, page}; });
//   group.Go([&](const Context& c) { return (*srv)->Serve(c); });
//
// Routes are added before Serve. A route "/x" answers "/x" and "/x/...".
// Handlers run on the server's threads, concurrently: a worker per open
// connection, at most `max_connections` of them (one more is answered 503),
// and a request whose headers or body do not arrive within the limits is cut
// off, so slow clients cannot keep probes from being answered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/context.h"
#include "com/error.h"
#include "com/http/limited_server.h"
#include "runtime/healthz.h"

namespace mv::runtime {

struct HTTPRequest {
  std::string path;
  std::multimap<std::string, std::string> params;  // the query

  bool Has(const std::string& key) const { return params.contains(key); }
  std::vector<std::string> Values(const std::string& key) const;
};

using HTTPHandler = std::function<HTTPReply(const HTTPRequest&)>;

// "host:port" split; ":port" means every interface ("0.0.0.0"). A missing or
// malformed port is an error.
struct HostPort {
  std::string host;
  int port = 0;
};
[[nodiscard]] Result<HostPort> ParseBindAddress(std::string_view address);

class HTTPServer {
 public:
  // Probes and scrapes are small GETs sent at once: 64 connections, 5 s for
  // the headers and 5 s for a body.
  static com::http::ServerLimits DefaultLimits();

  [[nodiscard]] static Result<std::unique_ptr<HTTPServer>> Listen(std::string_view address,
                                                                  com::http::ServerLimits limits = DefaultLimits());
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  void Handle(std::string route, HTTPHandler handler);

  // Serves until ctx ends; an error when the listener fails before that.
  [[nodiscard]] Result<void> Serve(const Context& ctx);

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "host:port" as bound.
  std::string address() const { return host_ + ":" + std::to_string(port_); }

 private:
  HTTPServer() = default;
  HTTPReply Route(const HTTPRequest& req) const;

  std::unique_ptr<com::http::LimitedServer> http_;
  std::string host_;
  int port_ = 0;
  std::vector<std::pair<std::string, HTTPHandler>> routes_;  // written before Serve only
};

}  // namespace mv::runtime
