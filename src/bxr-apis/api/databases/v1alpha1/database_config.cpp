/*
 * Maps engine parameters to JSON; a spec without any encodes as {}.
 */
#include "bxr-apis/api/databases/v1alpha1/database_config.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

MV_JSON_DEFINE(DatabaseConfigSpec, json::Field("params", &DatabaseConfigSpec::params, json::kOmitEmpty))

}  // namespace mv::bxrapis::api::databases::v1alpha1
