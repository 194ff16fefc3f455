/*
 * Maps the infrastructure policy, its list and their nested records to JSON; the spec writes all
 * of its keys, while the status leaves out empty ones.
 */
#include "apis/pellix/v1alpha1/infrastructure_policy.h"

namespace mv::pellix::v1alpha1 {

// Without kOmitEmpty an unset enabled is written as null and stays distinct from false. A default
// spec encodes as
// {"storagePolicies":null,"enabled":null,"enableCrossClusterHA":false,"vmClasses":null,"description":""}.
MV_JSON_DEFINE(MVInfrastructurePolicySpec,
               json::Field("storagePolicies", &MVInfrastructurePolicySpec::storage_policies),
               json::Field("enabled", &MVInfrastructurePolicySpec::enabled),
               json::Field("enableCrossClusterHA", &MVInfrastructurePolicySpec::enable_cross_cluster_ha),
               json::Field("vmClasses", &MVInfrastructurePolicySpec::vm_classes),
               json::Field("description", &MVInfrastructurePolicySpec::description))

MV_JSON_DEFINE(VMClassStatus,
               json::Field("name", &VMClassStatus::name, json::kOmitEmpty),
               json::Field("cpu", &VMClassStatus::cpu, json::kOmitEmpty),
               json::Field("memory", &VMClassStatus::memory, json::kOmitEmpty))

MV_JSON_DEFINE(MVInfrastructurePolicyStatus,
               json::Field("vmClasses", &MVInfrastructurePolicyStatus::vm_classes, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVInfrastructurePolicy)

MV_JSON_DEFINE_KIND_LIST(MVInfrastructurePolicyList)

}  // namespace mv::pellix::v1alpha1
