/*
 * Binds the organisation settings and their status to JSON by pairing each wire name with the
 * struct member that holds its value. The nested status records are bound first, then the status
 * that carries them, then the kind and its list. A member added to a struct needs its own line
 * here to reach JSON.
 */
#include "apis/pellix/v1alpha1/org_config.h"

namespace mv::pellix::v1alpha1 {

// Only solutionType is required. The three maps vanish when empty, so a spec with just the type
// "MySQL" is written as {"solutionType":"MySQL"}.
MV_JSON_DEFINE(MVOrgConfigSpec,
               json::Field("solutionType", &MVOrgConfigSpec::solution_type, json::kRequired),
               json::Field("data", &MVOrgConfigSpec::data, json::kOmitEmpty),
               json::Field("privateData", &MVOrgConfigSpec::private_data, json::kOmitEmpty),
               json::Field("privateSecureData", &MVOrgConfigSpec::private_secure_data, json::kOmitEmpty))

MV_JSON_DEFINE(DatabaseLogBundlesStatus,
               json::Field("locationAllocated", &DatabaseLogBundlesStatus::location_allocated, json::kOmitEmpty),
               json::Field("globalLocationEnabled", &DatabaseLogBundlesStatus::global_location_enabled,
                           json::kOmitEmpty))

MV_JSON_DEFINE(NotificationsEnablementStatus,
               json::Field("emailEnabled", &NotificationsEnablementStatus::email_enabled, json::kOmitEmpty))

MV_JSON_DEFINE(MVOrgConfigStatus,
               json::Field("databaseLogBundles", &MVOrgConfigStatus::database_log_bundles, json::kOmitEmpty),
               json::Field("notifications", &MVOrgConfigStatus::notifications, json::kOmitEmpty),
               json::Field("conditions", &MVOrgConfigStatus::conditions, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVOrgConfig)

MV_JSON_DEFINE_KIND_LIST(MVOrgConfigList)

}  // namespace mv::pellix::v1alpha1
