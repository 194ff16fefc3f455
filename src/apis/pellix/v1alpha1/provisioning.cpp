/*
 * Maps the provisioning request, its status, and the kind and list around them to their JSON
 * names, which are separate from the C++ member names.
 */
#include "apis/pellix/v1alpha1/provisioning.h"

namespace mv::pellix::v1alpha1 {

// version carries neither flag: it is written even when empty, and is not marked as required like
// solutionType. The two value maps disappear when empty.
MV_JSON_DEFINE(MVProvisioningSpec,
               json::Field("solutionType", &MVProvisioningSpec::solution_type, json::kRequired),
               json::Field("version", &MVProvisioningSpec::version),
               json::Field("values", &MVProvisioningSpec::values, json::kOmitEmpty),
               json::Field("privateSecureValues", &MVProvisioningSpec::private_secure_values, json::kOmitEmpty))

MV_JSON_DEFINE(MVProvisioningStatus,
               json::Field("conditions", &MVProvisioningStatus::conditions, json::kOmitEmpty),
               json::Field("lastSuccessfullyInstalledVersion",
                           &MVProvisioningStatus::last_successfully_installed_version, json::kOmitEmpty),
               json::Field("availableVersions", &MVProvisioningStatus::available_versions, json::kOmitEmpty),
               json::Field("engineVersions", &MVProvisioningStatus::engine_versions, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVProvisioning)

MV_JSON_DEFINE_KIND_LIST(MVProvisioningList)

}  // namespace mv::pellix::v1alpha1
