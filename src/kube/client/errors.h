// The errors of the Kubernetes client beyond the status errors of com/error.h:
// the REST mapper's no-match errors, the decoding of a failed reply into a
// status error, and the immutable-field test of server-side apply.
//
//   if (auto m = mapper.RESTMapping(gk); !m) {
//     if (IsNoMatchError(m.error())) return {};   // the cluster has no such kind
//     return Err(m.error());
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/group_version.h"
#include "com/error.h"

namespace mv::kube::client {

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

// The status error of a failed reply (a status code outside 2xx). A body that
// holds a Status object gives that status (its code filled from the reply
// when absent); any other body gives the status the code implies, with the
// API machinery's generic message and, for a 5xx, the start of the body.
// A Retry-After of whole seconds goes into the details.
Error ErrorFromResponse(int code, std::string_view body, std::string_view retry_after = "");

// A status error decoded from a Status object (as watch ERROR events carry);
// `fallback_code` fills an absent code. A value that is not a Status gives
// an internal error naming what arrived.
Error ErrorFromStatus(const nlohmann::json& status, int fallback_code);

}  // namespace mv::kube::client
