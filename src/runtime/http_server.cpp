#include "runtime/http_server.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace mv::runtime {

std::vector<std::string> HTTPRequest::Values(const std::string& key) const {
  std::vector<std::string> out;
  auto [b, e] = params.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

Result<HostPort> ParseBindAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Err("address " + std::string(address) + ": missing port");
  HostPort hp;
  hp.host = std::string(address.substr(0, colon));
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.host.empty()) hp.host = "0.0.0.0";
  const std::string_view port = address.substr(colon + 1);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || hp.port < 0 || hp.port > 65535) {
    return Err("address " + std::string(address) + ": invalid port");
  }
  return hp;
}

com::http::ServerLimits HTTPServer::DefaultLimits() {
  return {.max_connections = 64,
          .header_timeout = std::chrono::seconds(5),
          .body_timeout = std::chrono::seconds(5),
          .busy_reply = {}};
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(std::string_view address, com::http::ServerLimits limits) {
  auto hp = ParseBindAddress(address);
  if (!hp) return Err(hp.error());
  if (limits.busy_reply.empty()) {
    limits.busy_reply = com::http::BusyReply(503, "text/plain; charset=utf-8", "too many open connections\n");
  }
  std::unique_ptr<HTTPServer> s(new HTTPServer());
  // Workers start on demand and idle ones are reused: an idle operator
  // keeps few threads.
  s->http_ = std::make_unique<com::http::LimitedServer>(std::move(limits));
  // Only GETs are served: a body has no use beyond a few bytes.
  s->http_->set_payload_max_length(64 * 1024);
  s->host_ = hp->host;
  // Reuse of the address after a restart, but never a port shared with a
  // second listener: a taken address must fail.
  s->http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  if (hp->port == 0) {
    s->port_ = s->http_->bind_to_any_port(hp->host);
    if (s->port_ <= 0) return Err("listen " + std::string(address) + ": cannot bind");
  } else {
    if (!s->http_->bind_to_port(hp->host, hp->port)) return Err("listen " + std::string(address) + ": cannot bind");
    s->port_ = hp->port;
  }
  HTTPServer* self = s.get();
  s->http_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    HTTPRequest r{req.path, {req.params.begin(), req.params.end()}};
    HTTPReply reply = self->Route(r);
    res.status = reply.status;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(reply.body, reply.content_type);
  });
  return s;
}

HTTPServer::~HTTPServer() = default;

void HTTPServer::Handle(std::string route, HTTPHandler handler) { routes_.emplace_back(std::move(route), std::move(handler)); }

HTTPReply HTTPServer::Route(const HTTPRequest& req) const {
  for (const auto& [route, handler] : routes_) {
    if (req.path == route || (req.path.starts_with(route) && req.path.size() > route.size() &&
                              (route.ends_with('/') || req.path[route.size()] == '/'))) {
      try {
        return handler(req);
      } catch (...) {
        return {500, "internal server error\n"};
      }
    }
  }
  return {404, "404 page not found\n"};
}

Result<void> HTTPServer::Serve(const Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
  bool ok = true;         // guarded by mu
  std::thread listener([&] {
    const bool r = http_->listen_after_bind();
    {
      std::lock_guard l(mu);
      ok = r;
      finished = true;
    }
    cv.notify_all();
  });
  // Declared after mu and cv: destroyed (and waited for) before them.
  DoneCallback on_done = ctx.OnDone([&] {
    { std::lock_guard l(mu); }
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return finished || ctx.Done(); });
  // stop() does nothing until the listener has started running, so wait for
  // that (or for its failure) before asking it to stop.
  while (!finished && !http_->is_running()) {
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
  }
  l.unlock();
  http_->stop();
  listener.join();
  on_done.Stop();
  if (!ok) return Err("http server on " + address() + " failed");
  return {};
}

}  // namespace mv::runtime
