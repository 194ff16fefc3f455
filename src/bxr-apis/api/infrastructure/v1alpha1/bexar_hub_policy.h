// BexarHubPolicy: a data-service policy, what the clusters of one data service
// that match it may use (versions, sizes, infrastructure policies, backup
// locations). Namespaced; resource "bexarhubpolicies". The operator reads,
// creates and replaces it over the BXR's REST gateway, not through the
// cluster's API server, and compares a fetched policy with its edited copy.
//
// BexarHubPolicyBinding binds policies to a namespace; only registered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

// The data services of the BXR, as its release types name them (a
// BexarHubType).
inline constexpr std::string_view kBexarHubTypePostgres = "zorvane-sql-postgres";
inline constexpr std::string_view kBexarHubTypeMySQL = "zorvane-sql-mysql";

inline constexpr std::string_view kBexarHubPolicyKind = "BexarHubPolicy";
inline constexpr std::string_view kBexarHubPolicyResource = "bexarhubpolicies";

struct PolicyMatchCriteria {
  std::string key;
  std::string operator_;  // operator
  std::optional<std::vector<std::string>> values;  // null when unset
  bool operator==(const PolicyMatchCriteria&) const = default;
};
MV_JSON_DECLARE(PolicyMatchCriteria)

// Names of InfrastructurePolicy and BackupLocation objects; null when unset,
// [] when set empty.
struct CommonPolicySpec {
  std::optional<std::vector<std::string>> allowed_infrastructure_policies;  // allowedInfrastructurePolicies
  std::optional<std::vector<std::string>> allowed_backup_locations;         // allowedBackupLocations
  bool operator==(const CommonPolicySpec&) const = default;
};
MV_JSON_DECLARE(CommonPolicySpec)

struct PostgresPolicySpecificSpec {
  CommonPolicySpec common;                    // always written
  std::vector<std::string> allowed_versions;  // allowedVersions; left out when empty
  std::vector<int64_t> allowed_replicas;      // allowedReplicas; left out when empty
  bool operator==(const PostgresPolicySpecificSpec&) const = default;
};
MV_JSON_DECLARE(PostgresPolicySpecificSpec)

struct MySQLPolicySpecificSpec {
  CommonPolicySpec common;                    // always written
  std::vector<std::string> allowed_versions;  // allowedVersions; left out when empty
  std::vector<int64_t> allowed_members;       // allowedMembers; left out when empty
  bool operator==(const MySQLPolicySpecificSpec&) const = default;
};
MV_JSON_DECLARE(MySQLPolicySpecificSpec)

struct AllowedPlacement {
  std::optional<common::NamespacedObjectReference> sql_server;  // sqlServer; null when unset
  bool operator==(const AllowedPlacement&) const = default;
};
MV_JSON_DECLARE(AllowedPlacement)

struct SQLServerDatabasePolicySpecificSpec {
  std::optional<std::vector<std::string>> allowed_backup_locations;  // allowedBackupLocations; null when unset
  std::vector<AllowedPlacement> allowed_placements;                  // allowedPlacements; left out when empty
  bool operator==(const SQLServerDatabasePolicySpecificSpec&) const = default;
};
MV_JSON_DECLARE(SQLServerDatabasePolicySpecificSpec)

struct BexarHubPolicySpec {
  std::string description;  // left out when empty
  std::optional<std::vector<PolicyMatchCriteria>> match_criteria;  // matchCriteria; null when unset
  std::string service_type;  // serviceType: a BexarHubType; always written
  std::optional<PostgresPolicySpecificSpec> postgres_policy;       // postgresPolicy; left out when absent
  std::optional<MySQLPolicySpecificSpec> mysql_policy;             // mysqlPolicy; left out when absent
  std::optional<SQLServerDatabasePolicySpecificSpec> sql_server_database_policy;  // sqlServerDatabasePolicy
  bool operator==(const BexarHubPolicySpec&) const = default;
};
MV_JSON_DECLARE(BexarHubPolicySpec)

struct NonComplianceViolation {
  std::string err;
  std::string category;  // a NonComplianceCategory of the BXR
  bool operator==(const NonComplianceViolation&) const = default;
};
MV_JSON_DECLARE(NonComplianceViolation)

struct NonCompliance {
  std::string mv_name;  // mvName
  std::string mv_type;  // mvType: a BexarHubType
  std::optional<std::vector<NonComplianceViolation>> violations;  // null when unset
  std::optional<std::map<std::string, std::string>> ns_props;     // nsProps; null when unset
  bool operator==(const NonCompliance&) const = default;
};
MV_JSON_DECLARE(NonCompliance)

// Written by the BXR; both members left out when empty.
struct BexarHubPolicyStatus {
  std::vector<meta::Condition> conditions;
  std::vector<NonCompliance> non_compliance;  // nonCompliance
  bool operator==(const BexarHubPolicyStatus&) const = default;
};
MV_JSON_DECLARE(BexarHubPolicyStatus)

class BexarHubPolicy final : public common::TypedResource<BexarHubPolicy, BexarHubPolicySpec, BexarHubPolicyStatus> {};
class BexarHubPolicyList final : public common::TypedResourceList<BexarHubPolicyList, BexarHubPolicy> {};

// --- BexarHubPolicyBinding (registered only) ---------------------------------

struct BexarHubPolicyBindingSpec {
  std::map<std::string, std::string> namespace_properties;  // namespaceProperties; left out when empty
  bool operator==(const BexarHubPolicyBindingSpec&) const = default;
};
MV_JSON_DECLARE(BexarHubPolicyBindingSpec)

// One policy bound to the namespace.
struct BoundPolicy {
  std::string name;
  std::string service_type;  // serviceType
  bool operator==(const BoundPolicy&) const = default;
};
MV_JSON_DECLARE(BoundPolicy)

// What the bound policies of one data service allow together.
struct PolicyAggregate {
  std::string service_type;  // serviceType
  std::optional<PostgresPolicySpecificSpec> postgres_policy;  // postgresPolicy
  std::optional<MySQLPolicySpecificSpec> mysql_policy;        // mysqlPolicy
  std::optional<SQLServerDatabasePolicySpecificSpec> sql_server_database_policy;  // sqlServerDatabasePolicy
  bool operator==(const PolicyAggregate&) const = default;
};
MV_JSON_DECLARE(PolicyAggregate)

// Every member left out when empty.
struct BexarHubPolicyBindingStatus {
  std::vector<meta::Condition> conditions;
  std::vector<BoundPolicy> policies;
  std::vector<PolicyAggregate> aggregates;
  bool operator==(const BexarHubPolicyBindingStatus&) const = default;
};
MV_JSON_DECLARE(BexarHubPolicyBindingStatus)

class BexarHubPolicyBinding final
    : public common::TypedResource<BexarHubPolicyBinding, BexarHubPolicyBindingSpec, BexarHubPolicyBindingStatus> {};
class BexarHubPolicyBindingList final
    : public common::TypedResourceList<BexarHubPolicyBindingList, BexarHubPolicyBinding> {};

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
