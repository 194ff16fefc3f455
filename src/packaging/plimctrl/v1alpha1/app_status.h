// AppStatus is the package-installation controller's report on an
// application: the outcome of the last run of each phase and the generic
// status (inlined). Package repositories report with the same phase records.
// The system reads only the generic status, through the package kinds.
//
// JSON: the phase references and counters are left out when empty; in each
// phase record the exit code (and the deploy's "finished") is always written,
// the texts are left out when empty, and the timestamps are always written,
// null while unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apis/meta/time.h"
#include "com/json.h"
#include "packaging/plimctrl/v1alpha1/generic_status.h"

namespace mv::packaging::plimctrl::v1alpha1 {

struct AppStatusFetch {
  std::string stderr_;    // stderr
  std::string stdout_;    // stdout
  int64_t exit_code = 0;  // exitCode, always
  std::string error;
  meta::Time started_at;  // startedAt
  meta::Time updated_at;  // updatedAt
  bool operator==(const AppStatusFetch&) const = default;
};
MV_JSON_DECLARE(AppStatusFetch)

struct AppStatusTemplate {
  std::string stderr_;    // stderr
  int64_t exit_code = 0;  // exitCode, always
  std::string error;
  meta::Time updated_at;  // updatedAt
  bool operator==(const AppStatusTemplate&) const = default;
};
MV_JSON_DECLARE(AppStatusTemplate)

struct AppStatusDeploy {
  std::string stdout_;    // stdout
  std::string stderr_;    // stderr
  bool finished = false;  // always
  int64_t exit_code = 0;  // exitCode, always
  std::string error;
  meta::Time started_at;  // startedAt
  meta::Time updated_at;  // updatedAt
  bool operator==(const AppStatusDeploy&) const = default;
};
MV_JSON_DECLARE(AppStatusDeploy)

struct AppStatusInspect {
  std::string stdout_;    // stdout
  std::string stderr_;    // stderr
  int64_t exit_code = 0;  // exitCode, always
  std::string error;
  meta::Time updated_at;  // updatedAt
  bool operator==(const AppStatusInspect&) const = default;
};
MV_JSON_DECLARE(AppStatusInspect)

struct AppStatus {
  std::string managed_app_name;  // managedAppName
  std::optional<AppStatusFetch> fetch;
  std::optional<AppStatusTemplate> template_;  // template
  std::optional<AppStatusDeploy> deploy;
  std::optional<AppStatusInspect> inspect;
  int64_t consecutive_reconcile_successes = 0;  // consecutiveReconcileSuccesses
  int64_t consecutive_reconcile_failures = 0;   // consecutiveReconcileFailures
  GenericStatus generic_status;                 // inline
  bool operator==(const AppStatus&) const = default;
};
MV_JSON_DECLARE(AppStatus)

}  // namespace mv::packaging::plimctrl::v1alpha1
