/*
 * Binds the phase reports and the status that holds them to JSON. The presence of a phase key
 * tells whether that phase has a report, and the unconditional fields inside it then tell an exit
 * code of 0 from no report at all. The generic status is flattened into the same object as the
 * phases.
 */
#include "packaging/plimctrl/v1alpha1/app_status.h"

namespace mv::packaging::plimctrl::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// Fields without kOmitEmpty are the ones always written: a default AppStatusDeploy gives finished
// false, exitCode 0 and null for both timestamps, and no other key. The members end in an
// underscore because stdout and stderr are macros in <cstdio>. The records differ on purpose of
// shape: template has no stdout, and only fetch and deploy have startedAt. Inline puts the generic
// status keys beside "fetch" and "deploy", so no key may occur in both.
MV_JSON_DEFINE(AppStatusFetch,
               Field("stderr", &AppStatusFetch::stderr_, kOmitEmpty),
               Field("stdout", &AppStatusFetch::stdout_, kOmitEmpty),
               Field("exitCode", &AppStatusFetch::exit_code),
               Field("error", &AppStatusFetch::error, kOmitEmpty),
               Field("startedAt", &AppStatusFetch::started_at),
               Field("updatedAt", &AppStatusFetch::updated_at))

MV_JSON_DEFINE(AppStatusTemplate,
               Field("stderr", &AppStatusTemplate::stderr_, kOmitEmpty),
               Field("exitCode", &AppStatusTemplate::exit_code),
               Field("error", &AppStatusTemplate::error, kOmitEmpty),
               Field("updatedAt", &AppStatusTemplate::updated_at))

MV_JSON_DEFINE(AppStatusDeploy,
               Field("stdout", &AppStatusDeploy::stdout_, kOmitEmpty),
               Field("stderr", &AppStatusDeploy::stderr_, kOmitEmpty),
               Field("finished", &AppStatusDeploy::finished),
               Field("exitCode", &AppStatusDeploy::exit_code),
               Field("error", &AppStatusDeploy::error, kOmitEmpty),
               Field("startedAt", &AppStatusDeploy::started_at),
               Field("updatedAt", &AppStatusDeploy::updated_at))

MV_JSON_DEFINE(AppStatusInspect,
               Field("stdout", &AppStatusInspect::stdout_, kOmitEmpty),
               Field("stderr", &AppStatusInspect::stderr_, kOmitEmpty),
               Field("exitCode", &AppStatusInspect::exit_code),
               Field("error", &AppStatusInspect::error, kOmitEmpty),
               Field("updatedAt", &AppStatusInspect::updated_at))

MV_JSON_DEFINE(AppStatus,
               Field("managedAppName", &AppStatus::managed_app_name, kOmitEmpty),
               Field("fetch", &AppStatus::fetch, kOmitEmpty),
               Field("template", &AppStatus::template_, kOmitEmpty),
               Field("deploy", &AppStatus::deploy, kOmitEmpty),
               Field("inspect", &AppStatus::inspect, kOmitEmpty),
               Field("consecutiveReconcileSuccesses", &AppStatus::consecutive_reconcile_successes, kOmitEmpty),
               Field("consecutiveReconcileFailures", &AppStatus::consecutive_reconcile_failures, kOmitEmpty),
               json::Inline(&AppStatus::generic_status))

}  // namespace mv::packaging::plimctrl::v1alpha1
