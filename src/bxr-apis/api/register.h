// The BXR's four API groups in one scheme: RegisterTypesToScheme adds the
// databases, infrastructure, system and observability groups, in this order
// (23 kinds, each with its list). Start-up calls it once while it builds the
// operator's scheme, after the other kinds and before any client, cache or
// controller exists; a failure there ends the process.
#pragma once

#include "com/error.h"
#include "kube/scheme.h"

namespace mv::bxrapis::api {

// Stops at the first group that fails and returns its error; the groups
// after it are not added.
[[nodiscard]] Result<void> RegisterTypesToScheme(kube::Scheme& scheme);

}  // namespace mv::bxrapis::api
