// Handlers turn the Kubernetes REST protocol into store calls: discovery,
// OpenAPI, /version and health, and the resource endpoints
// (/api/v1/..., /apis/<group>/<version>/..., namespaced or not, with the
// status and namespace finalize subresources) for get, list, watch, create,
// update, patch (merge, JSON, strategic, apply), delete and deletecollection.
// Every failure is answered with a Kubernetes Status object.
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
};

// Installs the routes on `server`.
void RegisterHandlers(httplib::Server& server, Store& store, const HandlerOptions& opts);

}  // namespace mv::testing::apiserver
