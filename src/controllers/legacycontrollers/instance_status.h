// Instance status discovery: what an instance's status reports of the engine
// besides its conditions (engine version, transport, management, grafana
// dashboards, license), gathered from the driver first and from the cluster
// objects around the engine's main resource otherwise.
#pragma once

#include <string_view>

#include "apis/pellix/v1alpha1/instance.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/unstructured.h"
#include "maravels/legacy/solution.h"

namespace mv::controllers::legacycontrollers {

// Fills the status parts of `instance` (engine version, transport, management, grafana, license) from
// the driver and the cluster; `current` is the main resource as read at the start of the pass, or the
// copy of spec.resource while it does not exist. Every step runs, also after a failure; the error returned
// is the last step's that failed (a later failure replaces an earlier one), wrapped with the step's context
// ("failed to discover transport: ..."). What the steps wrote stays in the status either way.
//
// An engine version that the driver reports as pending (maravels::legacy::IsVersionPending) is no
// failure: the version recorded before stays, and the result says to look again later.
struct CollectedStatus {
  bool version_pending = false;
};
[[nodiscard]] Result<CollectedStatus> CollectInstanceStatus(const Context& ctx, runtime::Client& client,
                                                 const maravels::legacy::Solution& driver,
                                                 std::string_view grafana_namespace,
                                                 pellix::v1alpha1::MVInstance& instance,
                                                 const kube::Unstructured& current);

}  // namespace mv::controllers::legacycontrollers
