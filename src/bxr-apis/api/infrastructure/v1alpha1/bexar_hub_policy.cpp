/*
 * Maps policies and policy bindings to the JSON of the BXR. The engine-specific structs are
 * shared: BexarHubPolicySpec holds them for one policy and PolicyAggregate for the combined
 * result, so changing one of their mappings changes both documents. A list takes one of two forms:
 * an optional vector without kOmitEmpty is written as null when unset, and a plain vector with
 * kOmitEmpty disappears when empty. Moving a field from one form to the other changes what the BXR
 * receives.
 */
#include "bxr-apis/api/infrastructure/v1alpha1/bexar_hub_policy.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The member is operator_ because operator is a C++ keyword; the JSON key has no underscore.
// Further down, "common" is a Field and not an Inline, so the shared lists stay one level deeper.
// A PostgresPolicySpecificSpec with only allowed_versions {"a"} set gives
// {"common":{"allowedInfrastructurePolicies":null,"allowedBackupLocations":null},"allowedVersions":["a"]},
// with no "allowedReplicas". An unset optional list and an empty one also compare unequal, so code
// that edits a policy must not swap one for the other.
MV_JSON_DEFINE(PolicyMatchCriteria,
               Field("key", &PolicyMatchCriteria::key),
               Field("operator", &PolicyMatchCriteria::operator_),
               Field("values", &PolicyMatchCriteria::values))

MV_JSON_DEFINE(CommonPolicySpec,
               Field("allowedInfrastructurePolicies", &CommonPolicySpec::allowed_infrastructure_policies),
               Field("allowedBackupLocations", &CommonPolicySpec::allowed_backup_locations))

MV_JSON_DEFINE(PostgresPolicySpecificSpec,
               Field("common", &PostgresPolicySpecificSpec::common),
               Field("allowedVersions", &PostgresPolicySpecificSpec::allowed_versions, kOmitEmpty),
               Field("allowedReplicas", &PostgresPolicySpecificSpec::allowed_replicas, kOmitEmpty))

MV_JSON_DEFINE(MySQLPolicySpecificSpec,
               Field("common", &MySQLPolicySpecificSpec::common),
               Field("allowedVersions", &MySQLPolicySpecificSpec::allowed_versions, kOmitEmpty),
               Field("allowedMembers", &MySQLPolicySpecificSpec::allowed_members, kOmitEmpty))

MV_JSON_DEFINE(AllowedPlacement, Field("sqlServer", &AllowedPlacement::sql_server))

MV_JSON_DEFINE(SQLServerDatabasePolicySpecificSpec,
               Field("allowedBackupLocations", &SQLServerDatabasePolicySpecificSpec::allowed_backup_locations),
               Field("allowedPlacements", &SQLServerDatabasePolicySpecificSpec::allowed_placements, kOmitEmpty))

MV_JSON_DEFINE(BexarHubPolicySpec,
               Field("description", &BexarHubPolicySpec::description, kOmitEmpty),
               Field("matchCriteria", &BexarHubPolicySpec::match_criteria),
               Field("serviceType", &BexarHubPolicySpec::service_type),
               Field("postgresPolicy", &BexarHubPolicySpec::postgres_policy, kOmitEmpty),
               Field("mysqlPolicy", &BexarHubPolicySpec::mysql_policy, kOmitEmpty),
               Field("sqlServerDatabasePolicy", &BexarHubPolicySpec::sql_server_database_policy, kOmitEmpty))

MV_JSON_DEFINE(NonComplianceViolation,
               Field("err", &NonComplianceViolation::err),
               Field("category", &NonComplianceViolation::category))

MV_JSON_DEFINE(NonCompliance,
               Field("mvName", &NonCompliance::mv_name),
               Field("mvType", &NonCompliance::mv_type),
               Field("violations", &NonCompliance::violations),
               Field("nsProps", &NonCompliance::ns_props))

MV_JSON_DEFINE(BexarHubPolicyStatus,
               Field("conditions", &BexarHubPolicyStatus::conditions, kOmitEmpty),
               Field("nonCompliance", &BexarHubPolicyStatus::non_compliance, kOmitEmpty))

MV_JSON_DEFINE(BexarHubPolicyBindingSpec,
               Field("namespaceProperties", &BexarHubPolicyBindingSpec::namespace_properties, kOmitEmpty))

MV_JSON_DEFINE(BoundPolicy,
               Field("name", &BoundPolicy::name),
               Field("serviceType", &BoundPolicy::service_type))

MV_JSON_DEFINE(PolicyAggregate,
               Field("serviceType", &PolicyAggregate::service_type),
               Field("postgresPolicy", &PolicyAggregate::postgres_policy, kOmitEmpty),
               Field("mysqlPolicy", &PolicyAggregate::mysql_policy, kOmitEmpty),
               Field("sqlServerDatabasePolicy", &PolicyAggregate::sql_server_database_policy, kOmitEmpty))

MV_JSON_DEFINE(BexarHubPolicyBindingStatus,
               Field("conditions", &BexarHubPolicyBindingStatus::conditions, kOmitEmpty),
               Field("policies", &BexarHubPolicyBindingStatus::policies, kOmitEmpty),
               Field("aggregates", &BexarHubPolicyBindingStatus::aggregates, kOmitEmpty))

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
