// RESTMapper maps kinds to the resources that serve them and back: the
// resource name, the scope (namespaced or cluster-wide) and the version to
// use. A kind the cluster does not serve is a no-match error (errors.h).
// The API-server client's DiscoveryRESTMapper answers from the server's
// discovery documents (kube/client/rest_mapper.h).
//
//   auto m = mapper.RESTMapping(ctx, {"apps", "Deployment"}, {"v1"});
//   if (!m) { if (IsNoMatchError(m.error())) ... }   // not served
//   if (m->Namespaced()) ...
//
// Implementations are safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"

namespace mv::runtime {

enum class RESTScope { kNamespace, kRoot };

struct RESTMapping {
  meta::GroupVersionResource resource;
  meta::GroupVersionKind gvk;
  RESTScope scope = RESTScope::kNamespace;

  bool Namespaced() const { return scope == RESTScope::kNamespace; }
  bool operator==(const RESTMapping&) const = default;
};

class RESTMapper {
 public:
  using Mapping = runtime::RESTMapping;

  virtual ~RESTMapper() = default;

  // The mapping of a kind: at the first of `versions` that serves it, or,
  // with no versions, at the group's preferred version when that serves it,
  // else the first other version that does. NoKindMatch otherwise.
  [[nodiscard]] virtual Result<Mapping> RESTMapping(const Context& ctx, const meta::GroupKind& gk,
                                                    const std::vector<std::string>& versions = {}) = 0;
  // The kind served by a resource. `partial` names the resource (plural or
  // singular); an empty group or version matches any, preferred versions
  // first. NoResourceMatch otherwise.
  [[nodiscard]] virtual Result<meta::GroupVersionKind> KindFor(const Context& ctx,
                                                               const meta::GroupVersionResource& partial) = 0;
  // The fully named resource for a partial one, as KindFor finds it.
  [[nodiscard]] virtual Result<meta::GroupVersionResource> ResourceFor(const Context& ctx,
                                                                       const meta::GroupVersionResource& partial) = 0;
  // Told by a reader of the definitions that discovery may have changed (a
  // kind came or went): a miss remembered before is looked up again. A
  // mapper that remembers no miss ignores it.
  virtual void DiscoveryChanged() {}
};

}  // namespace mv::runtime
