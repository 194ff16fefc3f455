#include "kube/builtin/rbac.h"

namespace mv::kube::builtin {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

MV_JSON_DEFINE(PolicyRule,
               Field("verbs", &PolicyRule::verbs),
               Field("apiGroups", &PolicyRule::api_groups, kOmitEmpty),
               Field("resources", &PolicyRule::resources, kOmitEmpty),
               Field("resourceNames", &PolicyRule::resource_names, kOmitEmpty),
               Field("nonResourceURLs", &PolicyRule::non_resource_urls, kOmitEmpty))

MV_JSON_DEFINE(AggregationRule,
               Field("clusterRoleSelectors", &AggregationRule::cluster_role_selectors, kOmitEmpty))

MV_JSON_DEFINE(ClusterRole,
               Inline(&ClusterRole::type_meta),
               Field("metadata", &ClusterRole::metadata),
               Field("rules", &ClusterRole::rules),
               Field("aggregationRule", &ClusterRole::aggregation_rule, kOmitEmpty))

MV_JSON_DEFINE(ClusterRoleList,
               Inline(&ClusterRoleList::type_meta),
               Field("metadata", &ClusterRoleList::metadata),
               Field("items", &ClusterRoleList::items))

}  // namespace mv::kube::builtin
