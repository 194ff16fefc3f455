/*
 * Maps ClusterRole, its rules and its aggregation rule to JSON keys, with the list kind built from
 * the shared macro.
 */
#include "kube/builtin/rbac.h"

namespace mv::kube::builtin {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Verbs has no kOmitEmpty, and neither has rules in ClusterRole: an empty vector there is written
// as null, where the other members disappear.
MV_JSON_DEFINE(PolicyRule,
               Field("verbs", &PolicyRule::verbs),
               Field("apiGroups", &PolicyRule::api_groups, kOmitEmpty),
               Field("resources", &PolicyRule::resources, kOmitEmpty),
               Field("resourceNames", &PolicyRule::resource_names, kOmitEmpty),
               Field("nonResourceURLs", &PolicyRule::non_resource_urls, kOmitEmpty))

MV_JSON_DEFINE(AggregationRule,
               Field("clusterRoleSelectors", &AggregationRule::cluster_role_selectors, kOmitEmpty))

MV_JSON_DEFINE(ClusterRole, MV_JSON_KIND_ROWS(ClusterRole),
               Field("rules", &ClusterRole::rules),
               Field("aggregationRule", &ClusterRole::aggregation_rule, kOmitEmpty))

MV_JSON_DEFINE_KIND_LIST(ClusterRoleList)

}  // namespace mv::kube::builtin
