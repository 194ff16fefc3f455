/*
 * Maps the restore request, the instance template embedded in it and the progress status to JSON,
 * followed by the kind and its list.
 */
#include "apis/pellix/v1alpha1/restore.h"

namespace mv::pellix::v1alpha1 {

// Neither member has the omit flag, so both keys appear even for a default template. The status
// below does the opposite and drops each empty member.
MV_JSON_DEFINE(MVRestoreInstanceTemplate,
               json::Field("metadata", &MVRestoreInstanceTemplate::metadata),
               json::Field("spec", &MVRestoreInstanceTemplate::spec))

MV_JSON_DEFINE(MVRestoreSpec,
               json::Field("solutionType", &MVRestoreSpec::solution_type, json::kRequired),
               json::Field("backupRef", &MVRestoreSpec::backup_ref),
               json::Field("instanceTemplate", &MVRestoreSpec::instance_template))

MV_JSON_DEFINE(MVRestoreStatus,
               json::Field("targetInstanceID", &MVRestoreStatus::target_instance_id, json::kOmitEmpty),
               json::Field("phase", &MVRestoreStatus::phase, json::kOmitEmpty),
               json::Field("startTime", &MVRestoreStatus::start_time, json::kOmitEmpty),
               json::Field("completionTime", &MVRestoreStatus::completion_time, json::kOmitEmpty),
               json::Field("message", &MVRestoreStatus::message, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVRestore)

MV_JSON_DEFINE_KIND_LIST(MVRestoreList)

}  // namespace mv::pellix::v1alpha1
