/*
 * Ties the C++ members of the MVCluster records to their JSON keys. The codec and the CRD schema
 * generator both read these field tables, so a changed key or flag alters both the stored objects
 * and config/crd. With kOmitEmpty a false provider is left out, so readers must take a missing key
 * as false.
 */
#include "apis/pellix/v1alpha1/cluster.h"

namespace mv::pellix::v1alpha1 {

// An empty table is still needed, because MVCluster has a member of this type.
MV_JSON_DEFINE(MVClusterSpec)

MV_JSON_DEFINE(Maravel,
               json::Field("type", &Maravel::type, json::kOmitEmpty))

MV_JSON_DEFINE(MVOperatorStatus,
               json::Field("lastSeenTime", &MVOperatorStatus::last_seen_time, json::kOmitEmpty),
               json::Field("version", &MVOperatorStatus::version, json::kOmitEmpty),
               json::Field("supportedSolutions", &MVOperatorStatus::supported_solutions, json::kOmitEmpty))

MV_JSON_DEFINE(APITokenStatus,
               json::Field("name", &APITokenStatus::name, json::kOmitEmpty))

MV_JSON_DEFINE(MVClusterStatus,
               json::Field("mvoperator", &MVClusterStatus::mvoperator, json::kOmitEmpty),
               json::Field("conditions", &MVClusterStatus::conditions, json::kOmitEmpty),
               json::Field("ingressLoadBalancerIP", &MVClusterStatus::ingress_load_balancer_ip, json::kOmitEmpty),
               json::Field("provider", &MVClusterStatus::provider, json::kOmitEmpty),
               json::Field("apiToken", &MVClusterStatus::api_token, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVCluster)

MV_JSON_DEFINE_KIND_LIST(MVClusterList)

}  // namespace mv::pellix::v1alpha1
