// The routing pair the manager's cache and client are built from: requests
// for objects of the intercepted API groups go to the intercept side (the
// entity store: its informer cache for reads, the adapter facade for
// writes), every other request goes to the default side (the API server's
// cache and client), unchanged.
//
//   auto cache = delegating::NewCache(scheme, std::move(api_cache), std::move(rde_cache), {"pellix.zorvane.com"});
//   auto client = delegating::NewClient(scheme, mapper, std::move(api_client), std::move(facade), groups);
//
// The group of an object is that of the kind the scheme registers for its
// type (an Unstructured names its own), whatever its type metadata says; a
// type the scheme does not know, or knows under several kinds, takes the
// default side. The routing adds no checks or messages: each call returns
// what the chosen side returns. Immutable after construction and safe for
// concurrent use as far as both sides are.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/client.h"

namespace mv::delegating {

// Start runs both caches until either fails or ctx ends, and returns the
// first error; WaitForCacheSync is true once both have synced. Borrows the
// scheme.
std::unique_ptr<runtime::Cache> NewCache(const kube::Scheme& scheme, std::unique_ptr<runtime::Cache> default_cache,
                                         std::unique_ptr<runtime::Cache> intercept_cache,
                                         const std::vector<std::string>& intercept_groups);

// scheme() and rest_mapper() answer the borrowed ones; Status() routes the
// status writer's Update and Patch the same way.
std::unique_ptr<runtime::Client> NewClient(const kube::Scheme& scheme, runtime::RESTMapper& mapper,
                                           std::unique_ptr<runtime::Client> default_client,
                                           std::unique_ptr<runtime::Client> intercept_client,
                                           const std::vector<std::string>& intercept_groups);

}  // namespace mv::delegating
