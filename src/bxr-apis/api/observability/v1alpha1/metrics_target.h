// MetricsTarget: where the BXR sends one namespace's metrics. The
// metrics-target controller keeps one, "metrics-namespace", per namespace of
// the operator's metrics targets, with the credentials and TLS material it
// writes beside it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/duration.h"
#include "com/json.h"

namespace mv::bxrapis::api::observability::v1alpha1 {

// The receivers (a MetricsTargetType) that the operator accepts.
inline constexpr std::string_view kMetricsTargetTypeQMXOps = "QMXOps";
inline constexpr std::string_view kMetricsTargetTypePrometheusRemoteWrite = "PrometheusRemoteWrite";

// Every member left out when empty.
struct TLSConfig {
  bool insecure_skip_verify = false;                   // insecureSkipVerify
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle: a ConfigMap, key "tls.crt"
  // clientCertificate: a Secret, keys "tls.crt" and "tls.key".
  std::optional<common::LocalObjectReference> client_certificate;
  bool operator==(const TLSConfig&) const = default;
};
MV_JSON_DECLARE(TLSConfig)

struct MetricsTargetSpec {
  std::string type;      // a MetricsTargetType; always written
  std::string endpoint;  // always written
  // credentials: a Secret of type "kubernetes.io/basic-auth"; left out when absent.
  std::optional<common::LocalObjectReference> credentials;
  std::optional<TLSConfig> tls;                           // left out when absent
  std::optional<meta::Duration> timeout;                  // left out when absent
  std::map<std::string, std::string> headers;             // left out when empty
  std::map<std::string, std::string> advanced_configuration;  // advancedConfiguration; left out when empty
  bool operator==(const MetricsTargetSpec&) const = default;
};
MV_JSON_DECLARE(MetricsTargetSpec)

struct MetricsTargetStatus {
  std::vector<meta::Condition> conditions;  // left out when empty
  std::string alert_level;                  // alertLevel; left out when empty
  bool operator==(const MetricsTargetStatus&) const = default;
};
MV_JSON_DECLARE(MetricsTargetStatus)

class MetricsTarget final : public common::TypedResource<MetricsTarget, MetricsTargetSpec, MetricsTargetStatus> {};
class MetricsTargetList final : public common::TypedResourceList<MetricsTargetList, MetricsTarget> {};

}  // namespace mv::bxrapis::api::observability::v1alpha1
