/*
 * Maps the log bundle request, its status and its list to JSON, supplying the definitions for the
 * types the header declares.
 */
#include "apis/pellix/v1alpha1/log_bundle.h"

namespace mv::pellix::v1alpha1 {

// The omit flag works per level: name carries it but targetRef does not, so a spec with an empty
// target name still writes "targetRef":{}. The quoted keys are the stored format and can't change
// along with a C++ member's name.
MV_JSON_DEFINE(LocalObjectReference,
               json::Field("name", &LocalObjectReference::name, json::kOmitEmpty))

MV_JSON_DEFINE(MVLogBundleSpec,
               json::Field("solutionType", &MVLogBundleSpec::solution_type, json::kRequired),
               json::Field("retentionPeriod", &MVLogBundleSpec::retention_period, json::kOmitEmpty),
               json::Field("targetRef", &MVLogBundleSpec::target_ref))

MV_JSON_DEFINE(MVLogBundleStatus,
               json::Field("conditions", &MVLogBundleStatus::conditions, json::kOmitEmpty),
               json::Field("collectionStartedAt", &MVLogBundleStatus::collection_started_at, json::kOmitEmpty),
               json::Field("collectionCompletedAt", &MVLogBundleStatus::collection_completed_at, json::kOmitEmpty),
               json::Field("expiresAt", &MVLogBundleStatus::expires_at, json::kOmitEmpty),
               json::Field("logSecret", &MVLogBundleStatus::log_secret, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVLogBundle)

MV_JSON_DEFINE_KIND_LIST(MVLogBundleList)

}  // namespace mv::pellix::v1alpha1
