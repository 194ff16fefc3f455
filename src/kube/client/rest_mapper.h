// DiscoveryRESTMapper is the API server's runtime::RESTMapper
// (client/rest_mapper.h): it answers from the server's discovery documents, read
// lazily: the group list on first use, then each group version's resources
// when a lookup needs them. A miss refreshes the group list and the group's
// resources, so kinds that appear at run time (a CustomResourceDefinition
// created after start) are found; refreshes are rate-bounded (a token bucket,
// 5 per second by default), and a miss while the bound holds answers the
// no-match at once. A miss that a refresh confirmed is remembered for
// `miss_retry` (none by default; 30 s for the manager's client): the same lookup then answers the no-match
// without asking discovery, so a reader that asks for a kind the cluster does
// not serve on every pass costs no request; a refresh that finds the group
// list changed (a group or version came or went) forgets every remembered
// miss, as do DiscoveryChanged (a reader of the definitions saw one come or
// go) and Reset.
//
// Every method may be called from any thread; discovery requests run outside
// the mapper's lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/clock.h"
#include "com/context.h"
#include "com/error.h"
#include "client/rest_mapper.h"
#include "kube/client/discovery.h"
#include "kube/client/rate_limiter.h"

namespace mv::kube::client {

// How long the operator's manager remembers a kind the cluster does not
// serve. Short: a kind a package installs (nothing tells the mapper) is
// found within it, while a kind asked for on every reconcile costs one
// refresh per period, not one per reconcile.
inline constexpr std::chrono::seconds kManagerMissRetry{5};

struct DiscoveryRESTMapperOptions {
  // Refreshes allowed after misses: refill rate and bucket size.
  double refresh_qps = 5;
  int refresh_burst = 5;
  // How long a confirmed miss answers without a refresh; 0: every miss
  // refreshes (within the bound above). The manager's mapper uses
  // kManagerMissRetry.
  std::chrono::nanoseconds miss_retry{0};
  // The time source of both bounds.
  std::shared_ptr<com::Clock> clock = com::Clock::Real();
};

class DiscoveryRESTMapper final : public runtime::RESTMapper {
 public:
  // Borrows `discovery`, which must outlive the mapper.
  explicit DiscoveryRESTMapper(DiscoveryInterface& discovery, DiscoveryRESTMapperOptions opts = {});

  // runtime::RESTMapper
  Result<Mapping> RESTMapping(const Context& ctx, const meta::GroupKind& gk,
                              const std::vector<std::string>& versions = {}) override;
  Result<meta::GroupVersionKind> KindFor(const Context& ctx, const meta::GroupVersionResource& partial) override;
  Result<meta::GroupVersionResource> ResourceFor(const Context& ctx,
                                                 const meta::GroupVersionResource& partial) override;

  // Forgets every remembered miss: the next lookup of each refreshes.
  void DiscoveryChanged() override;

  // Forgets everything read and every remembered miss; the next lookup
  // reads discovery again.
  void Reset();

 private:
  struct GroupState {
    std::vector<std::string> versions;  // preferred first
    // Resources per version, once read (an unserved version reads as none).
    std::map<std::string, std::vector<APIResource>> resources;
  };
  // What a lookup needs read before it can answer.
  struct Need {
    bool groups = false;
    meta::GroupVersion gv;  // set when a version's resources are needed
  };
  struct ResourceMatch {
    meta::GroupVersionResource gvr;
    meta::GroupVersionKind gvk;
  };

  // One lookup against what is read, fetching what is missing until it can
  // answer; the no-match error when the kind (or resource) is not there.
  Result<Mapping> Lookup(const Context& ctx, const meta::GroupKind& gk, const std::vector<std::string>& versions);
  Result<ResourceMatch> LookupResource(const Context& ctx, const meta::GroupVersionResource& partial);
  Result<ResourceMatch> FindResource(const Context& ctx, const meta::GroupVersionResource& partial);
  // Under a shared lock: the answer, or what to read first.
  std::optional<Result<Mapping>> TryMapLocked(const meta::GroupKind& gk, const std::vector<std::string>& versions,
                                              Need& need) const;
  std::optional<Result<ResourceMatch>> TryResourceLocked(const meta::GroupVersionResource& partial, Need& need) const;
  Result<void> Fetch(const Context& ctx, const Need& need);
  // Reads the group list again and drops what was read of `group` (all
  // groups when nullopt); false when the refresh bound holds.
  Result<bool> Refresh(const Context& ctx, const std::optional<std::string>& group);
  // A lookup that failed with a no-match: refreshes and looks again unless
  // the miss of `key` is remembered; remembers it when it is confirmed.
  template <typename T, typename LookupFn>
  Result<T> Retry(const Context& ctx, const std::string& key, const std::optional<std::string>& group,
                  Result<T> miss, LookupFn lookup);

  DiscoveryInterface& discovery_;  // constant after construction
  TokenBucket refresh_limit_;      // does its own locking
  const std::chrono::nanoseconds miss_retry_;
  const std::shared_ptr<com::Clock> clock_;

  mutable std::shared_mutex mu_;  // guards the fields below
  bool groups_read_ = false;
  std::vector<std::string> group_order_;  // as discovery lists them
  std::map<std::string, GroupState> groups_;
  // Confirmed misses by lookup, with when they were confirmed.
  std::map<std::string, com::Clock::TimePoint> misses_;
};

}  // namespace mv::kube::client
