/*
 * Maps metering samples to JSON, from the three resource figures up through per-type usage and
 * whole samples to the status that holds them.
 */
#include "apis/pellix/v1alpha1/metering.h"

namespace mv::pellix::v1alpha1 {

// Nothing inside a sample carries the omit flag, so an idle reading stays explicit, as "cpu":0,
// and can be told from a missing one. Only the status fields drop out when empty.
MV_JSON_DEFINE(MVMetrics,
               json::Field("cpu", &MVMetrics::cpu),
               json::Field("memory", &MVMetrics::memory),
               json::Field("storage", &MVMetrics::storage))

MV_JSON_DEFINE(MVInstanceMetrics,
               json::Field("type", &MVInstanceMetrics::type),
               json::Field("metrics", &MVInstanceMetrics::metrics),
               json::Field("instances", &MVInstanceMetrics::instances))

MV_JSON_DEFINE(MVMetricsAggregation,
               json::Field("timestamp", &MVMetricsAggregation::timestamp),
               json::Field("metricsSum", &MVMetricsAggregation::metrics_sum),
               json::Field("solutions", &MVMetricsAggregation::solutions))

MV_JSON_DEFINE(MVMeteringSpec)

MV_JSON_DEFINE(MVMeteringStatus,
               json::Field("data", &MVMeteringStatus::data, json::kOmitEmpty),
               json::Field("message", &MVMeteringStatus::message, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVMetering)

MV_JSON_DEFINE_KIND_LIST(MVMeteringList)

}  // namespace mv::pellix::v1alpha1
