// ClusterRole (rbac.authorization.k8s.io/v1) as a typed object: the
// provisioning templates render the engine operators' cluster roles, and the
// instance controller checks a requested resource against their rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/label_selector.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::kube::builtin {

// What a role allows: verbs on resources of API groups (or on non-resource
// URLs). "*" matches everything in its place.
struct PolicyRule {
  std::vector<std::string> verbs;               // always written
  std::vector<std::string> api_groups;          // apiGroups, omitted
  std::vector<std::string> resources;           // omitted
  std::vector<std::string> resource_names;      // resourceNames, omitted
  std::vector<std::string> non_resource_urls;   // nonResourceURLs, omitted
  bool operator==(const PolicyRule&) const = default;
};
MV_JSON_DECLARE(PolicyRule)

struct AggregationRule {
  std::vector<meta::LabelSelector> cluster_role_selectors;  // clusterRoleSelectors, omitted
  bool operator==(const AggregationRule&) const = default;
};
MV_JSON_DECLARE(AggregationRule)

class ClusterRole : public TypedObject<ClusterRole> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  std::vector<PolicyRule> rules;                    // always written (null when none)
  std::optional<AggregationRule> aggregation_rule;  // aggregationRule, omitted
  bool operator==(const ClusterRole&) const = default;
};
MV_JSON_DECLARE(ClusterRole)

class ClusterRoleList : public TypedList<ClusterRoleList, ClusterRole> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<ClusterRole>> items;
  bool operator==(const ClusterRoleList&) const = default;
};
MV_JSON_DECLARE(ClusterRoleList)

}  // namespace mv::kube::builtin
