// MVCluster: the workload cluster's own record (which operator runs, which
// maravel types it supports, the ingress address). Only its status carries
// data; the cluster-status controller writes it on every pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

inline constexpr std::string_view kConditionMaravelsOperatorUpToDate = "MaravelsOperatorUpToDate";
// Reasons of "MaravelsOperatorUpToDate", beside kReasonUpToDate (conditions.h).
inline constexpr std::string_view kReasonOutOfDate = "OutOfDate";
inline constexpr std::string_view kReasonIncompatible = "Incompatible";

// Always {}.
struct MVClusterSpec {
  bool operator==(const MVClusterSpec&) const = default;
};
MV_JSON_DECLARE(MVClusterSpec)

struct Maravel {
  std::string type;  // omitted
  bool operator==(const Maravel&) const = default;
};
MV_JSON_DECLARE(Maravel)

// Every member is omitted when empty.
struct MVOperatorStatus {
  std::optional<Time> last_seen_time;  // heartbeat
  std::string version;
  std::vector<Maravel> supported_solutions;  // sorted by type
  bool operator==(const MVOperatorStatus&) const = default;
};
MV_JSON_DECLARE(MVOperatorStatus)

// Names the TZL API token in use; never holds the token itself.
struct APITokenStatus {
  std::string name;  // omitted
  bool operator==(const APITokenStatus&) const = default;
};
MV_JSON_DECLARE(APITokenStatus)

// Every member is omitted when empty.
struct MVClusterStatus {
  std::optional<MVOperatorStatus> mvoperator;
  std::vector<meta::Condition> conditions;
  std::string ingress_load_balancer_ip;
  bool provider = false;  // true in the provider role
  std::optional<APITokenStatus> api_token;
  bool operator==(const MVClusterStatus&) const = default;
};
MV_JSON_DECLARE(MVClusterStatus)

class MVCluster : public kube::TypedObject<MVCluster, &MVClusterGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVClusterSpec spec;
  MVClusterStatus status;
  bool operator==(const MVCluster&) const = default;
};
MV_JSON_DECLARE(MVCluster)

class MVClusterList : public kube::TypedList<MVClusterList, MVCluster, &MVClusterListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVCluster>> items;  // null until filled
  bool operator==(const MVClusterList&) const = default;
};
MV_JSON_DECLARE(MVClusterList)

}  // namespace mv::pellix::v1alpha1
