/*
 * Binds the members of a log bundle's spec and status to their JSON keys; each table decides which
 * keys are written and when.
 */
#include "bxr-apis/api/observability/v1alpha1/log_bundle.h"

namespace mv::bxrapis::api::observability::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// Only targetRef lacks kOmitEmpty, so a spec with neither member set becomes {"targetRef":null}.
MV_JSON_DEFINE(LogBundleSpec,
               Field("retentionPeriod", &LogBundleSpec::retention_period, kOmitEmpty),
               Field("targetRef", &LogBundleSpec::target_ref))

MV_JSON_DEFINE(LogBundleStatus,
               Field("conditions", &LogBundleStatus::conditions, kOmitEmpty),
               Field("collectionStartedAt", &LogBundleStatus::collection_started_at, kOmitEmpty),
               Field("collectionCompletedAt", &LogBundleStatus::collection_completed_at, kOmitEmpty),
               Field("expiresAt", &LogBundleStatus::expires_at, kOmitEmpty),
               Field("logSecretRef", &LogBundleStatus::log_secret_ref, kOmitEmpty))

}  // namespace mv::bxrapis::api::observability::v1alpha1
