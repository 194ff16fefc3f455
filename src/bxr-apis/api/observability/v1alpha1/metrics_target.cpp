/*
 * Ties the metrics target's spec and status to their JSON keys, with a separate table for the TLS
 * settings that the spec nests under "tls".
 */
#include "bxr-apis/api/observability/v1alpha1/metrics_target.h"

namespace mv::bxrapis::api::observability::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// insecure_skip_verify is a plain bool, so false is left out just like an unset member. A
// TLSConfig with nothing set becomes {}, and the output does not show whether false was chosen or
// merely the default.
MV_JSON_DEFINE(TLSConfig,
               Field("insecureSkipVerify", &TLSConfig::insecure_skip_verify, kOmitEmpty),
               Field("trustBundle", &TLSConfig::trust_bundle, kOmitEmpty),
               Field("clientCertificate", &TLSConfig::client_certificate, kOmitEmpty))

MV_JSON_DEFINE(MetricsTargetSpec,
               Field("type", &MetricsTargetSpec::type),
               Field("endpoint", &MetricsTargetSpec::endpoint),
               Field("credentials", &MetricsTargetSpec::credentials, kOmitEmpty),
               Field("tls", &MetricsTargetSpec::tls, kOmitEmpty),
               Field("timeout", &MetricsTargetSpec::timeout, kOmitEmpty),
               Field("headers", &MetricsTargetSpec::headers, kOmitEmpty),
               Field("advancedConfiguration", &MetricsTargetSpec::advanced_configuration, kOmitEmpty))

MV_JSON_DEFINE(MetricsTargetStatus,
               Field("conditions", &MetricsTargetStatus::conditions, kOmitEmpty),
               Field("alertLevel", &MetricsTargetStatus::alert_level, kOmitEmpty))

}  // namespace mv::bxrapis::api::observability::v1alpha1
