// MVMetricsTarget: an external metrics endpoint to which the BXR sends
// metrics. The metrics-target controller accepts only the object named
// kMetricsTargetName, and leaves one alone while it carries kAnnotationSecure
// and a password or private key still holds the mask "******".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/duration.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// "QMXOps" or "PrometheusRemoteWrite"; other values are refused.
using MetricsTargetType = std::string;
inline constexpr std::string_view kMetricsTargetQMXOps = "QMXOps";
inline constexpr std::string_view kMetricsTargetPrometheusRemoteWrite = "PrometheusRemoteWrite";

inline constexpr std::string_view kMetricsTargetName = "metrics-namespace";
inline constexpr std::string_view kMVMetricsTargetFinalizer = "finalizers.mvmetricstargets.pellix.zorvane.com/deletion";
// Marks an object whose secret members the entity store fills in when it is
// read; only the key's presence counts.
using meta::kAnnotationSecure;

struct MVMetricsTargetCredentials {
  std::string username;  // written
  std::string password;  // written
  bool operator==(const MVMetricsTargetCredentials&) const = default;
};
MV_JSON_DECLARE(MVMetricsTargetCredentials)

struct MVMetricsTargetClientCertificate {
  std::vector<uint8_t> certificate;  // written
  std::string private_key;           // written
  bool operator==(const MVMetricsTargetClientCertificate&) const = default;
};
MV_JSON_DECLARE(MVMetricsTargetClientCertificate)

// Every member is omitted when empty.
struct MVMetricsTargetTLSConfig {
  bool insecure_skip_verify = false;
  std::vector<uint8_t> trust_bundle;
  std::optional<MVMetricsTargetClientCertificate> client_certificate;
  bool operator==(const MVMetricsTargetTLSConfig&) const = default;
};
MV_JSON_DECLARE(MVMetricsTargetTLSConfig)

struct MVMetricsTargetSpec {
  std::string endpoint;                                   // written
  MetricsTargetType type;                                 // written
  std::optional<MVMetricsTargetCredentials> credentials;  // omitted
  std::optional<Duration> timeout;                        // omitted; of one send
  std::optional<MVMetricsTargetTLSConfig> tls;            // omitted
  std::map<std::string, std::string> headers;             // omitted
  bool operator==(const MVMetricsTargetSpec&) const = default;
};
MV_JSON_DECLARE(MVMetricsTargetSpec)

struct MVMetricsTargetStatus {
  std::vector<meta::Condition> conditions;  // omitted; "MVReconcileSucceeded"
  bool operator==(const MVMetricsTargetStatus&) const = default;
};
MV_JSON_DECLARE(MVMetricsTargetStatus)

class MVMetricsTarget : public kube::TypedObject<MVMetricsTarget, &MVMetricsTargetGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVMetricsTargetSpec spec;
  MVMetricsTargetStatus status;
  bool operator==(const MVMetricsTarget&) const = default;
};
MV_JSON_DECLARE(MVMetricsTarget)

class MVMetricsTargetList : public kube::TypedList<MVMetricsTargetList, MVMetricsTarget, &MVMetricsTargetListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVMetricsTarget>> items;  // null until filled
  bool operator==(const MVMetricsTargetList&) const = default;
};
MV_JSON_DECLARE(MVMetricsTargetList)

}  // namespace mv::pellix::v1alpha1
