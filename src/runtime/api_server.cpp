/*
 * Builds the two objects a manager uses to reach the API server and returns any failure as an
 * error instead of throwing it further. NewCache makes a client and hands its ownership to the
 * cache, while NewUncachedClient gives its client straight to the caller.
 */
#include "runtime/api_server.h"

#include <utility>

#include "kube/client/client.h"
#include "runtime/apicache/api_server_cache.h"
#include "runtime/metrics.h"

namespace mv::runtime {

Result<std::unique_ptr<Cache>> NewCache(const kube::client::RESTConfig& config, const CacheOptions& opts) {
  if (opts.scheme == nullptr) return Err("api server cache: a scheme is required");
  auto client = kube::client::Client::New(config, {.scheme = opts.scheme, .mapper = opts.mapper});
  if (!client) return Err(Wrap(client.error(), "api server cache"));
  apicache::ApiServerCacheOptions o{.scheme = opts.scheme, .namespace_ = opts.namespace_};
  // Without a sync period the cache's default of ten hours stays; a period of zero is passed on
  // and means relisting only after a failure or a 410.
  if (opts.sync_period) o.resync_period = *opts.sync_period;
  // Borrowed by address, so the metrics must outlive the cache.
  o.not_decoded = &GetRuntimeMetrics().cache_objects_not_decoded;
  auto cache = apicache::ApiServerCache::New(std::move(*client), std::move(o));
  if (!cache) return Err(cache.error());
  return std::unique_ptr<Cache>(std::move(*cache));
}

Result<std::unique_ptr<Client>> NewUncachedClient(const kube::client::RESTConfig& config, const ClientOptions& opts) {
  // A kind the cluster does not serve is remembered: readers that ask for it
  // on every pass cost no discovery request.
  auto c = kube::client::Client::New(
      config, {.scheme = opts.scheme,
               .mapper = opts.mapper,
               .mapper_options = {.miss_retry = kube::client::kManagerMissRetry}});
  if (!c) return Err(c.error());
  return std::unique_ptr<Client>(std::move(*c));
}

}  // namespace mv::runtime
