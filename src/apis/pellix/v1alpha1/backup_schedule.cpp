/*
 * Defines the JSON form of a backup schedule, its status and its list. Only keys and omission are
 * settled here; the cron text passes through as an ordinary string.
 */
#include "apis/pellix/v1alpha1/backup_schedule.h"

namespace mv::pellix::v1alpha1 {

// An empty schedule is still written as "", while disabled appears only when true, so a missing
// key means the schedule is on.
MV_JSON_DEFINE(MVBackupScheduleSpec,
               json::Field("solutionType", &MVBackupScheduleSpec::solution_type, json::kRequired),
               json::Field("description", &MVBackupScheduleSpec::description, json::kOmitEmpty),
               json::Field("backupLocationRef", &MVBackupScheduleSpec::backup_location_ref),
               json::Field("instanceRef", &MVBackupScheduleSpec::instance_ref),
               json::Field("schedule", &MVBackupScheduleSpec::schedule),
               json::Field("disabled", &MVBackupScheduleSpec::disabled, json::kOmitEmpty))

MV_JSON_DEFINE(MVBackupScheduleStatus,
               json::Field("state", &MVBackupScheduleStatus::state, json::kOmitEmpty),
               json::Field("message", &MVBackupScheduleStatus::message, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVBackupSchedule)

MV_JSON_DEFINE_KIND_LIST(MVBackupScheduleList)

}  // namespace mv::pellix::v1alpha1
