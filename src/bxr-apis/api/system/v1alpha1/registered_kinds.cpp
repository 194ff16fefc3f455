/*
 * Gives JSON keys to the specs of three system kinds and to the status of KorvexBinding; the other
 * two kinds take their status from shared types, so they have no status table here. Each field
 * carries kOmitEmpty, so a spec with nothing set becomes {}, and a member that holds an empty
 * string is written the same way as one never set.
 */
#include "bxr-apis/api/system/v1alpha1/registered_kinds.h"

namespace mv::bxrapis::api::system::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The quoted keys are the wire format, and the compiler cannot check them against the members.
// Renaming a C++ member leaves the JSON alone, but changing a string such as "korvexAdminSecret"
// changes what is exchanged.
MV_JSON_DEFINE(KorvexBindingSpec,
               Field("host", &KorvexBindingSpec::host, kOmitEmpty),
               Field("thumbprint", &KorvexBindingSpec::thumbprint, kOmitEmpty),
               Field("korvexAdminSecret", &KorvexBindingSpec::korvex_admin_secret, kOmitEmpty))

MV_JSON_DEFINE(KorvexBindingStatus,
               Field("conditions", &KorvexBindingStatus::conditions, kOmitEmpty),
               Field("alertLevel", &KorvexBindingStatus::alert_level, kOmitEmpty),
               Field("lastServiceAccountRotationTime", &KorvexBindingStatus::last_service_account_rotation_time,
                     kOmitEmpty),
               Field("rootCa", &KorvexBindingStatus::root_ca, kOmitEmpty),
               Field("korvexInstanceUuid", &KorvexBindingStatus::korvex_instance_uuid, kOmitEmpty),
               Field("version", &KorvexBindingStatus::version, kOmitEmpty))

MV_JSON_DEFINE(ImageRegistrySpec,
               Field("endpoint", &ImageRegistrySpec::endpoint, kOmitEmpty),
               Field("repo", &ImageRegistrySpec::repo, kOmitEmpty),
               Field("credentials", &ImageRegistrySpec::credentials, kOmitEmpty),
               Field("trustBundle", &ImageRegistrySpec::trust_bundle, kOmitEmpty),
               Field("dataServiceSelector", &ImageRegistrySpec::data_service_selector, kOmitEmpty))

MV_JSON_DEFINE(QMXABindingSpec,
               Field("phoneHomeToken", &QMXABindingSpec::phone_home_token, kOmitEmpty),
               Field("url", &QMXABindingSpec::url, kOmitEmpty),
               Field("rootCa", &QMXABindingSpec::root_ca, kOmitEmpty),
               Field("serviceAccountSecret", &QMXABindingSpec::service_account_secret, kOmitEmpty))

}  // namespace mv::bxrapis::api::system::v1alpha1
