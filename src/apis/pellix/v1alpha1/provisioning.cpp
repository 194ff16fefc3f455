#include "apis/pellix/v1alpha1/provisioning.h"

namespace mv::pellix::v1alpha1 {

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

MV_JSON_DEFINE(MVProvisioning,
               json::Inline(&MVProvisioning::type_meta),
               json::Field("metadata", &MVProvisioning::metadata),
               json::Field("spec", &MVProvisioning::spec),
               json::Field("status", &MVProvisioning::status))

MV_JSON_DEFINE(MVProvisioningList,
               json::Inline(&MVProvisioningList::type_meta),
               json::Field("metadata", &MVProvisioningList::metadata),
               json::Field("items", &MVProvisioningList::items))

}  // namespace mv::pellix::v1alpha1
