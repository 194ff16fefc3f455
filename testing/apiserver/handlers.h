// Handlers turn the Kubernetes REST protocol into store calls: discovery,
// OpenAPI, /version and health, /metrics (apiserver_request_total by HTTP
// method, the metrics requests left out), and the resource endpoints
// (/api/v1/..., /apis/<group>/<version>/..., namespaced or not, with the
// status and namespace finalize subresources) for get, list, watch, create,
// update, patch (merge, JSON, strategic, apply), delete and deletecollection.
// Every failure is answered with a Kubernetes Status object. Bodies are read
// by the handlers: one without a length or chunked encoding is empty (and
// answered at once), one beyond the limit is refused with 413 while it
// arrives.
//
// Borrows the store, which must outlive the handlers. Called concurrently by
// the HTTP server's worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace httplib {
class Server;
}

namespace mv::testing::apiserver {

class Store;

struct HandlerOptions {
  std::string server_address;  // "127.0.0.1:port", for /api
  std::chrono::milliseconds bookmark_interval{std::chrono::seconds(1)};
  std::chrono::seconds max_watch{std::chrono::minutes(30)};  // a watch without timeoutSeconds ends after this
  size_t max_body_bytes = 3 * 1024 * 1024;                   // larger bodies get 413, chunked ones too
};

// Installs the routes on `server`.
void RegisterHandlers(httplib::Server& server, Store& store, const HandlerOptions& opts);

// True, once, when the handler that last ran on this thread refused a body it
// did not read to the end: the connection must close after the reply, or the
// rest of the body would be read as the next request.
bool TakeConnectionCloseRequest();

}  // namespace mv::testing::apiserver
