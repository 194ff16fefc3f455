/*
 * Folds a status into one phase by rising priority: first the condition list, then the useful
 * error message.
 */
#include "packaging/packaging/v1alpha1/install_state.h"

namespace mv::packaging::packaging::v1alpha1 {

InstallState ReadInstallState(const PackageInstallStatus& status) {
  InstallState state;
  const auto& generic = status.generic_status;
  if (generic.conditions) {
    for (const auto& c : *generic.conditions) {
      if (c.status != plimctrl::kConditionTrue) continue;
      if (c.type == plimctrl::kReconciling) {
        state.phase = InstallPhase::kReconciling;
      } else if (c.type == plimctrl::kReconcileSucceeded) {
        state.phase = InstallPhase::kSucceeded;
      } else if (c.type == plimctrl::kReconcileFailed) {
        state.phase = InstallPhase::kFailed;
        state.failure_message = c.message;
      }
    }
  }
  if (!generic.useful_error_message.empty()) {
    state.phase = InstallPhase::kFailed;
    state.failure_message = generic.useful_error_message;
  }
  // Comes last because the message above can still turn success into failure: a true
  // "ReconcileSucceeded" with the message "deploy failed" ends as kFailed, without a version.
  if (state.phase == InstallPhase::kSucceeded) state.version = status.version;
  return state;
}

}  // namespace mv::packaging::packaging::v1alpha1
