/*
 * Maps the members of Alert to their JSON names for reading and writing. Empty members are left
 * out, so an Alert with nothing set is written as "{}".
 */
#include "infra/bxr/client/alert.h"

namespace mv::infra::bxr::client {

using json::Field;
using json::kOmitEmpty;

// A member added to the struct needs its line here too, or it is neither read nor written.
MV_JSON_DEFINE(Alert,
               Field("id", &Alert::ID, kOmitEmpty),
               Field("targetId", &Alert::TargetId, kOmitEmpty),
               Field("targetName", &Alert::TargetName, kOmitEmpty),
               Field("targetType", &Alert::TargetType, kOmitEmpty),
               Field("message", &Alert::Message, kOmitEmpty),
               Field("suggestion", &Alert::Suggestion, kOmitEmpty),
               Field("alertTypeDisplayText", &Alert::AlertTypeDisplayText, kOmitEmpty),
               Field("alertDescription", &Alert::AlertDescription, kOmitEmpty),
               Field("alertTypeEnum", &Alert::AlertTypeEnum, kOmitEmpty),
               Field("alertLevel", &Alert::AlertLevel, kOmitEmpty),
               Field("updatedTimestamp", &Alert::UpdatedTimestamp, kOmitEmpty))

}  // namespace mv::infra::bxr::client
