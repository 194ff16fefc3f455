// The client-level errors beyond the status errors of com/error.h (IsNotFound,
// IsConflict, IsGone, ...): the REST mapper's no-match errors, for a kind or a
// resource the cluster does not serve, and the immutable-field test of
// server-side apply. Every client and cache implementation reports these, so
// callers test them without knowing which one answered.
//
//   if (auto m = mapper.RESTMapping(ctx, gk); !m) {
//     if (IsNoMatchError(m.error())) return {};   // the cluster has no such kind
//     return Err(m.error());
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/error.h"

namespace mv::runtime {

// The payload of a no-match error: no resource is served for a kind
// (NoKindMatch) or for a resource name (NoResourceMatch).
struct NoMatch {
  enum class What { kKind, kResource };
  What what = What::kKind;
  meta::GroupKind group_kind;                  // kKind
  std::vector<std::string> searched_versions;  // kKind; empty: any version
  meta::GroupVersionResource resource;         // kResource, as asked (parts may be empty)
};

// `no matches for kind "Kind" in version "group/version"` (one searched
// version), `no matches for kind "Kind" in group "group"` otherwise.
Error NewNoKindMatchError(std::string_view group, std::string_view kind, std::vector<std::string> searched_versions);
// `no matches for group/version, Resource=resource`.
Error NewNoResourceMatchError(const meta::GroupVersionResource& resource);

// True when the error is, or wraps, a no-kind-match or no-resource-match
// error: the cluster does not serve the kind. False for no error.
bool IsNoMatchError(const Error& err);

// The server-side-apply manager's immutable-field test: a Conflict or an
// Invalid status.
bool IsImmutableFieldError(const Error& err);

}  // namespace mv::runtime
