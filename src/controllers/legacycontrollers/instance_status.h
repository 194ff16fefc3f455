// Instance status discovery: what an instance's status reports of the engine
// besides its conditions (engine version, transport, management, grafana
// dashboards, license), gathered from the driver first and from the cluster
// objects around the engine's main resource otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/pellix/v1alpha1/instance.h"
#include "client/cache.h"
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
// How the transport step finds the Services that may belong to the instance.
enum class ServiceLookup {
  kNamespace,     // every Service of the instance's namespace
  kOwnerIndex,    // only those the client's cache indexes under the instance's or the main resource's UID
};
[[nodiscard]] Result<CollectedStatus> CollectInstanceStatus(const Context& ctx, runtime::Client& client,
                                                 const maravels::legacy::Solution& driver,
                                                 std::string_view grafana_namespace,
                                                 pellix::v1alpha1::MVInstance& instance,
                                                 const kube::Unstructured& current,
                                                 ServiceLookup services = ServiceLookup::kNamespace);

// The cache index behind ServiceLookup::kOwnerIndex: a Service is indexed
// under the UID of its controller owner as the owner annotation names it and
// under that of the first controller entry of its own ownerReferences, the
// two ways a Service can belong to an instance. Added once, before the cache
// holds Services; reads of a namespace's Services then cost what the
// instance owns, not what the namespace holds.
inline constexpr std::string_view kServiceControllerUIDField = "mv.controllerUID";
std::vector<std::string> ServiceControllerUIDs(const kube::Object& service);
[[nodiscard]] Result<void> IndexServicesByController(const Context& ctx, runtime::Cache& cache);

}  // namespace mv::controllers::legacycontrollers
