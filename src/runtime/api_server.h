// The factories of a manager over the API server, the pair start-up and the
// controller tests hand to NewManager:
//
//   runtime::Options o{.scheme = &scheme, .new_uncached_client = runtime::NewUncachedClient,
//                      .new_cache = runtime::NewCache};
//
// NewCache builds the API-server cache (runtime/apicache) with a Kubernetes
// client of its own for `config`, through the manager's mapper when it gives
// one, with the manager's scheme, sync period (else the cache's default) and
// namespace. NewUncachedClient builds the Kubernetes client (kube/client) for
// `config`, through the manager's mapper when it gives one, else with a mapper of
// its own that remembers unserved kinds for kManagerMissRetry. Both fail without
// a scheme or when the config does not make a client.
#pragma once

#include <memory>

#include "client/cache.h"
#include "client/client.h"
#include "com/error.h"
#include "kube/client/rest_config.h"
#include "runtime/manager.h"

namespace mv::runtime {

[[nodiscard]] Result<std::unique_ptr<Cache>> NewCache(const kube::client::RESTConfig& config, const CacheOptions& opts);
[[nodiscard]] Result<std::unique_ptr<Client>> NewUncachedClient(const kube::client::RESTConfig& config,
                                                               const ClientOptions& opts);

}  // namespace mv::runtime
