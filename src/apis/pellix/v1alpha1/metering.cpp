#include "apis/pellix/v1alpha1/metering.h"

namespace mv::pellix::v1alpha1 {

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

MV_JSON_DEFINE(MVMetering,
               json::Inline(&MVMetering::type_meta),
               json::Field("metadata", &MVMetering::metadata),
               json::Field("spec", &MVMetering::spec),
               json::Field("status", &MVMetering::status))

MV_JSON_DEFINE(MVMeteringList,
               json::Inline(&MVMeteringList::type_meta),
               json::Field("metadata", &MVMeteringList::metadata),
               json::Field("items", &MVMeteringList::items))

}  // namespace mv::pellix::v1alpha1
