// MVMetering: the history of resource usage of a cluster (tenant role) or of
// an organisation's BXR instances (provider role), written by metering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// Every member is written.
struct MVMetrics {
  int64_t cpu = 0;      // millicores
  int64_t memory = 0;   // bytes
  int64_t storage = 0;  // bytes
  bool operator==(const MVMetrics&) const = default;
};
MV_JSON_DECLARE(MVMetrics)

// Usage of one maravel type. Every member is written (an empty list as null).
struct MVInstanceMetrics {
  std::string type;
  MVMetrics metrics;
  std::vector<std::string> instances;  // names of the instances counted
  bool operator==(const MVInstanceMetrics&) const = default;
};
MV_JSON_DECLARE(MVInstanceMetrics)

// One sample. Every member is written (an empty list as null).
struct MVMetricsAggregation {
  Time timestamp;
  MVMetrics metrics_sum;  // totals over all types
  std::vector<MVInstanceMetrics> solutions;
  bool operator==(const MVMetricsAggregation&) const = default;
};
MV_JSON_DECLARE(MVMetricsAggregation)

// Always {}.
struct MVMeteringSpec {
  bool operator==(const MVMeteringSpec&) const = default;
};
MV_JSON_DECLARE(MVMeteringSpec)

// Every member is omitted when empty.
struct MVMeteringStatus {
  std::vector<MVMetricsAggregation> data;  // newest first, at most retentionLimit
  std::string message;                     // set by no part of the system
  bool operator==(const MVMeteringStatus&) const = default;
};
MV_JSON_DECLARE(MVMeteringStatus)

class MVMetering : public kube::TypedObject<MVMetering, &MVMeteringGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVMeteringSpec spec;
  MVMeteringStatus status;
  bool operator==(const MVMetering&) const = default;
};
MV_JSON_DECLARE(MVMetering)

class MVMeteringList : public kube::TypedList<MVMeteringList, MVMetering, &MVMeteringListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVMetering>> items;  // null until filled
  bool operator==(const MVMeteringList&) const = default;
};
MV_JSON_DECLARE(MVMeteringList)

}  // namespace mv::pellix::v1alpha1
