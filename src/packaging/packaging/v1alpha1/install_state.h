// The state of a package install, as the system reads it from the status:
//
//   auto state = ReadInstallState(pkgi.status);
//   if (state.phase == InstallPhase::kSucceeded) use(state.version);
//
// Only conditions with status "True" count, walked in list order, a later
// one overriding an earlier one: "Reconciling" means a pass is under way,
// "ReconcileSucceeded" that the package is installed, "ReconcileFailed"
// that the last pass failed (its message says why). A non-empty useful
// error message means failure whatever the conditions say. Conditions of
// other types, or with another status, say nothing.
#pragma once

#include <string>

#include "packaging/packaging/v1alpha1/package_install.h"

namespace mv::packaging::packaging::v1alpha1 {

enum class InstallPhase {
  kUnknown,      // no condition says anything
  kReconciling,  // a pass is under way
  kSucceeded,    // installed
  kFailed,       // the last pass failed, or the controller reports an error
};

struct InstallState {
  InstallPhase phase = InstallPhase::kUnknown;
  // The latest failure text seen: the useful error message when there is
  // one, else the message of the last true "ReconcileFailed" condition. A
  // later success or pass keeps it, as they carry no text of their own.
  std::string failure_message;
  // The installed version (status "version"); empty unless kSucceeded.
  std::string version;
  bool operator==(const InstallState&) const = default;
};

InstallState ReadInstallState(const PackageInstallStatus& status);

}  // namespace mv::packaging::packaging::v1alpha1
