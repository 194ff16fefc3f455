/*
 * Answers kind and resource lookups from discovery data held in memory. Lookup and LookupResource
 * alternate between a pass over that data, which either answers or names the one piece still
 * unread, and Fetch, which requests that piece and stores it. When the answer is a no-match, Retry
 * may refresh the group list and run the lookup once more. Other errors go straight back to the
 * caller, so a discovery failure is not mistaken for a kind that does not exist.
 */
#include "kube/client/rest_mapper.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "client/errors.h"
#include "com/strconv.h"

namespace mv::kube::client {

using runtime::IsNoMatchError;
using runtime::NewNoKindMatchError;
using runtime::NewNoResourceMatchError;
using runtime::RESTMapping;
using runtime::RESTScope;
namespace {

// A lookup reads at most the group list and one resource list per version
// of the groups it walks; this bounds the loop should discovery keep
// changing under it.
constexpr int kMaxFetchesPerLookup = 256;

bool IsSubresource(const APIResource& r) { return r.name.find('/') != std::string::npos; }

bool Serves(const std::vector<std::string>& versions, const std::string& v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

}  // namespace

// Members are initialized in the order the class declares them, so refresh_limit_ must stay
// declared before clock_: the move for clock_ leaves opts.clock empty.
DiscoveryRESTMapper::DiscoveryRESTMapper(DiscoveryInterface& discovery, DiscoveryRESTMapperOptions opts)
    : discovery_(discovery),
      refresh_limit_(opts.refresh_qps, opts.refresh_burst, opts.clock),
      miss_retry_(opts.miss_retry),
      clock_(std::move(opts.clock)) {}

// The lists already read stay, so lookups they can answer still cost no request. A lookup that
// misses goes on to a refresh, which still needs a token.
void DiscoveryRESTMapper::DiscoveryChanged() {
  std::unique_lock l(mu_);
  misses_.clear();
}

void DiscoveryRESTMapper::Reset() {
  std::unique_lock l(mu_);
  // This flag makes the next lookup ask for the group list. That read goes through Fetch, so it
  // does not draw on the refresh limit.
  groups_read_ = false;
  group_order_.clear();
  groups_.clear();
  misses_.clear();
}

// Tries versions strictly in order, the caller's if given and the group's own otherwise, and stops
// at the first one still unread. A later version therefore cannot win just because it was read
// earlier.
std::optional<Result<RESTMapping>> DiscoveryRESTMapper::TryMapLocked(const meta::GroupKind& gk,
                                                                             const std::vector<std::string>& versions,
                                                                             Need& need) const {
  if (!groups_read_) {
    need.groups = true;
    return std::nullopt;
  }
  auto group = groups_.find(gk.group);
  if (group == groups_.end()) return Err(NewNoKindMatchError(gk.group, gk.kind, versions));
  const std::vector<std::string>& candidates = versions.empty() ? group->second.versions : versions;
  for (const std::string& v : candidates) {
    // A version the group does not list is skipped without a request.
    if (!Serves(group->second.versions, v)) continue;
    auto resources = group->second.resources.find(v);
    if (resources == group->second.resources.end()) {
      need.gv = {gk.group, v};
      return std::nullopt;
    }
    for (const APIResource& r : resources->second) {
      // A subresource such as "pods/status" can carry the kind Pod and would otherwise be returned
      // as that kind's resource.
      if (IsSubresource(r) || r.kind != gk.kind) continue;
      return Mapping{.resource = {gk.group, v, r.name},
                     .gvk = {gk.group, v, gk.kind},
                     .scope = r.namespaced ? RESTScope::kNamespace : RESTScope::kRoot};
    }
  }
  return Err(NewNoKindMatchError(gk.group, gk.kind, versions));
}

std::optional<Result<DiscoveryRESTMapper::ResourceMatch>> DiscoveryRESTMapper::TryResourceLocked(
    const meta::GroupVersionResource& partial, Need& need) const {
  if (!groups_read_) {
    need.groups = true;
    return std::nullopt;
  }
  const std::string wanted = com::ToLower(partial.resource);
  std::vector<std::string> group_names;
  // An empty group means any group, walked in discovery's order, so the first one with the name
  // wins. The core group, whose name is also empty, cannot be singled out here.
  if (!partial.group.empty()) group_names.push_back(partial.group);
  else group_names = group_order_;
  for (const std::string& name : group_names) {
    auto group = groups_.find(name);
    if (group == groups_.end()) continue;
    std::vector<std::string> candidates = group->second.versions;
    if (!partial.version.empty()) {
      if (!Serves(candidates, partial.version)) continue;
      candidates = {partial.version};
    }
    for (const std::string& v : candidates) {
      auto resources = group->second.resources.find(v);
      if (resources == group->second.resources.end()) {
        need.gv = {name, v};
        return std::nullopt;
      }
      for (const APIResource& r : resources->second) {
        if (IsSubresource(r)) continue;
        if (r.name != wanted && r.singular_name != wanted) continue;
        return ResourceMatch{{name, v, r.name}, {name, v, r.kind}};
      }
    }
  }
  return Err(NewNoResourceMatchError(partial));
}

Result<void> DiscoveryRESTMapper::Fetch(const Context& ctx, const Need& need) {
  if (need.groups) {
    auto groups = discovery_.ServerGroups(ctx);
    if (!groups) return Err(groups.error());
    std::unique_lock l(mu_);
    if (groups_read_) return {};  // another lookup got there first
    group_order_.clear();
    groups_.clear();
    for (APIGroup& g : *groups) {
      group_order_.push_back(g.name);
      groups_[g.name].versions = std::move(g.versions);
    }
    groups_read_ = true;
    return {};
  }
  auto resources = discovery_.ServerResourcesForGroupVersion(ctx, need.gv);
  if (!resources) {
    // A version listed a moment ago may be gone already: it serves nothing.
    if (!IsNotFound(resources.error())) return Err(resources.error());
    // The empty list is stored like any other, so the lookup moves on to the next version instead
    // of asking for this one again.
    resources.emplace();
  }
  std::unique_lock l(mu_);
  auto group = groups_.find(need.gv.group);
  // A refresh made during the request may have removed the group; the result is then dropped, and
  // the caller's next pass works from the new group list.
  if (group != groups_.end()) group->second.resources[need.gv.version] = std::move(*resources);
  return {};
}

Result<bool> DiscoveryRESTMapper::Refresh(const Context& ctx, const std::optional<std::string>& group) {
  // The token is taken before the request, so a refresh that fails has used one too.
  if (!refresh_limit_.TryAccept()) return false;
  auto groups = discovery_.ServerGroups(ctx);
  if (!groups) return Err(groups.error());
  std::unique_lock l(mu_);
  // A different size or a name not held before means groups came or went. Versions are compared as
  // ordered lists, so a new preferred version counts as a change too.
  bool changed = !groups_read_ || groups->size() != groups_.size();
  for (const APIGroup& g : *groups) {
    auto old = groups_.find(g.name);
    changed = changed || old == groups_.end() || old->second.versions != g.versions;
  }
  if (changed) misses_.clear();
  std::map<std::string, GroupState> next;
  std::vector<std::string> order;
  for (APIGroup& g : *groups) {
    order.push_back(g.name);
    GroupState& st = next[g.name];
    st.versions = std::move(g.versions);
    // Other groups keep what was read of them while their versions stay.
    auto old = groups_.find(g.name);
    if (group && *group != g.name && old != groups_.end() && old->second.versions == st.versions) {
      // Moving out of the old state is fine because groups_ is replaced below under the same
      // exclusive lock. When group is nullopt, no group keeps its resources.
      st.resources = std::move(old->second.resources);
    }
  }
  groups_ = std::move(next);
  group_order_ = std::move(order);
  groups_read_ = true;
  return true;
}

Result<RESTMapping> DiscoveryRESTMapper::Lookup(const Context& ctx, const meta::GroupKind& gk,
                                                        const std::vector<std::string>& versions) {
  for (int i = 0; i < kMaxFetchesPerLookup; ++i) {
    Need need;
    {
      // The shared lock must end before Fetch, which takes the same mutex exclusively and would
      // deadlock. The loop then looks again, since another thread's refresh can drop what Fetch
      // has just stored.
      std::shared_lock l(mu_);
      if (auto answer = TryMapLocked(gk, versions, need)) return std::move(*answer);
    }
    if (auto r = Fetch(ctx, need); !r) return Err(r.error());
  }
  return Err("rest mapping of " + gk.String() + ": discovery keeps changing");
}

Result<DiscoveryRESTMapper::ResourceMatch> DiscoveryRESTMapper::LookupResource(
    const Context& ctx, const meta::GroupVersionResource& partial) {
  for (int i = 0; i < kMaxFetchesPerLookup; ++i) {
    Need need;
    {
      std::shared_lock l(mu_);
      if (auto answer = TryResourceLocked(partial, need)) return std::move(*answer);
    }
    if (auto r = Fetch(ctx, need); !r) return Err(r.error());
  }
  return Err("resource mapping of " + partial.String() + ": discovery keeps changing");
}

template <typename T, typename LookupFn>
Result<T> DiscoveryRESTMapper::Retry(const Context& ctx, const std::string& key,
                                     const std::optional<std::string>& group, Result<T> miss, LookupFn lookup) {
  if (miss_retry_ > std::chrono::nanoseconds::zero()) {
    std::shared_lock l(mu_);
    auto it = misses_.find(key);
    // With miss_retry_ at 30 s, a miss confirmed 29 s ago still answers, and one of exactly 30 s
    // goes on to a refresh.
    if (it != misses_.end() && clock_->Now() - it->second < miss_retry_) return miss;
  }
  auto refreshed = Refresh(ctx, group);
  if (!refreshed) return Err(refreshed.error());
  // The limit held and nothing was checked, so the miss is returned but not remembered.
  if (!*refreshed) return miss;
  Result<T> again = lookup();
  if (miss_retry_ > std::chrono::nanoseconds::zero()) {
    std::unique_lock l(mu_);
    // Recorded only now because Refresh may have cleared every miss. An error other than a
    // no-match proves nothing about the kind and leaves the record as it was.
    if (again) misses_.erase(key);
    else if (IsNoMatchError(again.error())) misses_[key] = clock_->Now();
  }
  return again;
}

Result<RESTMapping> DiscoveryRESTMapper::RESTMapping(const Context& ctx, const meta::GroupKind& gk,
                                                             const std::vector<std::string>& versions) {
  auto mapping = Lookup(ctx, gk, versions);
  if (mapping || !IsNoMatchError(mapping.error())) return mapping;
  // The prefix keeps kinds and resources apart in the one misses_ map. The versions belong to the
  // key, so a miss for v2 does not answer for v1.
  std::string key = "kind " + gk.String();
  for (const std::string& v : versions) key += " " + v;
  return Retry(ctx, key, gk.group, std::move(mapping), [&] { return Lookup(ctx, gk, versions); });
}

Result<DiscoveryRESTMapper::ResourceMatch> DiscoveryRESTMapper::FindResource(
    const Context& ctx, const meta::GroupVersionResource& partial) {
  auto match = LookupResource(ctx, partial);
  if (match || !IsNoMatchError(match.error())) return match;
  // Without a group the name could turn up anywhere, so nullopt has the refresh drop the resources
  // of all groups.
  return Retry(ctx, "resource " + partial.String(),
               partial.group.empty() ? std::nullopt : std::optional<std::string>(partial.group), std::move(match),
               [&] { return LookupResource(ctx, partial); });
}

Result<meta::GroupVersionKind> DiscoveryRESTMapper::KindFor(const Context& ctx,
                                                            const meta::GroupVersionResource& partial) {
  auto match = FindResource(ctx, partial);
  if (!match) return Err(match.error());
  return match->gvk;
}

Result<meta::GroupVersionResource> DiscoveryRESTMapper::ResourceFor(const Context& ctx,
                                                                    const meta::GroupVersionResource& partial) {
  auto match = FindResource(ctx, partial);
  if (!match) return Err(match.error());
  return match->gvr;
}

}  // namespace mv::kube::client
