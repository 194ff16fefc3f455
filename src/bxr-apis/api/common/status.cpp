/*
 * Gives both status records their JSON keys; a status with nothing set is written as an empty
 * object, {}.
 */
#include "bxr-apis/api/common/status.h"

namespace mv::bxrapis::api::common {

using json::Field;
using json::kOmitEmpty;

MV_JSON_DEFINE(ConditionsStatus, Field("conditions", &ConditionsStatus::conditions, kOmitEmpty))

MV_JSON_DEFINE(AlertingStatus,
               Field("alertLevel", &AlertingStatus::alert_level, kOmitEmpty),
               Field("conditions", &AlertingStatus::conditions, kOmitEmpty))

}  // namespace mv::bxrapis::api::common
