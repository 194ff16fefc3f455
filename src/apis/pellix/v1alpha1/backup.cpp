/*
 * Defines the JSON form of a backup, its status and its list. The spec holds the request and the
 * status the progress; each status key is omitted while empty, so a backup with no progress yet
 * has an empty status record.
 */
#include "apis/pellix/v1alpha1/backup.h"

namespace mv::pellix::v1alpha1 {

// Both references lack kOmitEmpty, so their keys are written even when nothing is set in them.
MV_JSON_DEFINE(MVBackupSpec,
               json::Field("solutionType", &MVBackupSpec::solution_type, json::kRequired),
               json::Field("description", &MVBackupSpec::description, json::kOmitEmpty),
               json::Field("backupLocationRef", &MVBackupSpec::backup_location_ref),
               json::Field("instanceRef", &MVBackupSpec::instance_ref))

MV_JSON_DEFINE(MVBackupStatus,
               json::Field("phase", &MVBackupStatus::phase, json::kOmitEmpty),
               json::Field("message", &MVBackupStatus::message, json::kOmitEmpty),
               json::Field("engineVersion", &MVBackupStatus::engine_version, json::kOmitEmpty),
               json::Field("startTime", &MVBackupStatus::start_time, json::kOmitEmpty),
               json::Field("completionTime", &MVBackupStatus::completion_time, json::kOmitEmpty),
               json::Field("metaName", &MVBackupStatus::meta_name, json::kOmitEmpty),
               json::Field("conditions", &MVBackupStatus::conditions, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVBackup)

MV_JSON_DEFINE_KIND_LIST(MVBackupList)

}  // namespace mv::pellix::v1alpha1
