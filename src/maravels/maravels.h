// The process-wide driver registry. Register fills it once at start-up, for
// the process's role, before the manager starts any thread; afterwards it is
// only read, so lookups take no lock.
//
//   maravels::Register(mgr.GetClient(), driver_config);
//   if (const legacy::Solution* d = maravels::GetLegacy(spec.solution_type)) ...
//
// Tests swap drivers in with Default().ReplaceForTest(...).
#pragma once

#include <string_view>
#include <vector>

#include "client/client.h"
#include "com/error.h"
#include "maravels/bxr/solution.h"
#include "maravels/core/config.h"
#include "maravels/core/registry.h"
#include "maravels/legacy/solution.h"

namespace mv::maravels {

// The registry itself.
core::Registry& Default();

// Adds the drivers of the role named by config.provider, each built from
// `client` and a copy of `config`. The drivers keep a reference to the
// client, which must outlive the process's use of them. Never fails.
[[nodiscard]] Result<void> Register(runtime::Client& client, const core::Config& config);

// The driver of `type`, or nullptr.
const core::Solution* Get(std::string_view type);
// The in-cluster driver of `type`; nullptr when none is registered or the
// driver is of another family.
const legacy::Solution* GetLegacy(std::string_view type);
// The BXR driver of `type`; nullptr when none is registered or the driver
// is of another family.
const bxr::Solution* GetDSM(std::string_view type);
// Every registered driver, in no particular order.
std::vector<const core::Solution*> List();

}  // namespace mv::maravels
