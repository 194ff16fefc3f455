#include "apis/pellix/v1alpha1/restore.h"

namespace mv::pellix::v1alpha1 {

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

MV_JSON_DEFINE(MVRestore,
               json::Inline(&MVRestore::type_meta),
               json::Field("metadata", &MVRestore::metadata),
               json::Field("spec", &MVRestore::spec),
               json::Field("status", &MVRestore::status))

MV_JSON_DEFINE(MVRestoreList,
               json::Inline(&MVRestoreList::type_meta),
               json::Field("metadata", &MVRestoreList::metadata),
               json::Field("items", &MVRestoreList::items))

}  // namespace mv::pellix::v1alpha1
