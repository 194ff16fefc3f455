/*
 * Maps a metrics target to JSON: its endpoint and type, the optional credentials, timeout, TLS
 * settings and headers, and the conditions reported in its status.
 */
#include "apis/pellix/v1alpha1/metrics_target.h"

namespace mv::pellix::v1alpha1 {

// Username and password carry no omit flag, and neither do certificate and privateKey, so once the
// enclosing object is written both halves of the pair appear, even if one is blank. The choice to
// leave a pair out is made one level up, where credentials and clientCertificate are flagged;
// endpoint and type are written even when empty.
MV_JSON_DEFINE(MVMetricsTargetCredentials,
               json::Field("username", &MVMetricsTargetCredentials::username),
               json::Field("password", &MVMetricsTargetCredentials::password))

MV_JSON_DEFINE(MVMetricsTargetClientCertificate,
               json::Field("certificate", &MVMetricsTargetClientCertificate::certificate),
               json::Field("privateKey", &MVMetricsTargetClientCertificate::private_key))

MV_JSON_DEFINE(MVMetricsTargetTLSConfig,
               json::Field("insecureSkipVerify", &MVMetricsTargetTLSConfig::insecure_skip_verify, json::kOmitEmpty),
               json::Field("trustBundle", &MVMetricsTargetTLSConfig::trust_bundle, json::kOmitEmpty),
               json::Field("clientCertificate", &MVMetricsTargetTLSConfig::client_certificate, json::kOmitEmpty))

MV_JSON_DEFINE(MVMetricsTargetSpec,
               json::Field("endpoint", &MVMetricsTargetSpec::endpoint),
               json::Field("type", &MVMetricsTargetSpec::type),
               json::Field("credentials", &MVMetricsTargetSpec::credentials, json::kOmitEmpty),
               json::Field("timeout", &MVMetricsTargetSpec::timeout, json::kOmitEmpty),
               json::Field("tls", &MVMetricsTargetSpec::tls, json::kOmitEmpty),
               json::Field("headers", &MVMetricsTargetSpec::headers, json::kOmitEmpty))

MV_JSON_DEFINE(MVMetricsTargetStatus,
               json::Field("conditions", &MVMetricsTargetStatus::conditions, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVMetricsTarget)

MV_JSON_DEFINE_KIND_LIST(MVMetricsTargetList)

}  // namespace mv::pellix::v1alpha1
