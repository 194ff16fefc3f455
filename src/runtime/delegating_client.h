// A Client that reads from a cache and writes through another client, as
// the manager's client does: Get and List are answered by the cache
// (schemaless objects too, so the first read of a kind starts its informer),
// except for the kinds named as uncached, which are read through the
// writer like every create, update, patch, delete and status write.
//
//   auto c = NewDelegatingClient(cache, std::move(api_client));
//
// Thread-safety is that of the cache and the writer (both are safe for
// concurrent use in this code base).
#pragma once

#include <memory>
#include <set>

#include "apis/meta/group_version.h"
#include "client/client.h"

namespace mv::runtime {

// Borrows `cache`, which must outlive the client; owns `writer`.
std::unique_ptr<Client> NewDelegatingClient(Reader& cache, std::unique_ptr<Client> writer,
                                            std::set<meta::GroupVersionKind> uncached = {});

}  // namespace mv::runtime
