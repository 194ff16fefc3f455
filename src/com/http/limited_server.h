// LimitedServer is the library's HTTP server with the limits a server open
// to unknown clients needs: a deadline for each request's line and headers
// and one for its body (a client that sends a byte now and then is cut off
// instead of holding a worker), a worker per connection started on demand
// (slow or long-lived connections do not starve the others) and a cap on open
// connections (one more gets `busy_reply` and is closed).
//
//   com::http::LimitedServer srv({.max_connections = 64, .busy_reply = BusyReply(503, "text/plain", "busy\n")});
//   srv.Get("/x", handler);  // the library's routes and settings as usual
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace mv::com::http {

struct ServerLimits {
  size_t max_connections = 1024;
  // A request's line and headers must arrive within the first, its body
  // within the second.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Written whole to a connection past the cap (BusyReply).
  std::string busy_reply;
};

// A whole reply that closes the connection: status line, Content-Type,
// "Retry-After: 1", "Connection: close", Content-Length and `body`.
std::string BusyReply(int status, std::string_view content_type, std::string_view body);

class LimitedServer : public httplib::Server {
 public:
  // `close_requested` is asked after each request on the worker's thread;
  // true closes the connection after the reply (a handler that left a body
  // unread says so through it).
  explicit LimitedServer(ServerLimits limits, std::function<bool()> close_requested = {});

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Closes after the client has read the last reply: unread input at close
  // would reset the connection and could destroy that reply in flight.
  static void LingeringClose(socket_t sock);
  // Waits for the next request's first byte while the connection is kept
  // alive and the server runs.
  bool AwaitRequest(socket_t sock) const;

  const ServerLimits limits_;
  const std::function<bool()> close_requested_;
  std::atomic<size_t> open_{0};
};

}  // namespace mv::com::http
