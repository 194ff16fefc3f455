// LogBundle: a collection of one cluster's logs that the BXR prepares and
// keeps for a while in a Secret. The log-bundle controller creates one for a
// tenant's request and copies its status back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/time.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/duration.h"
#include "com/json.h"

namespace mv::bxrapis::api::observability::v1alpha1 {

struct LogBundleSpec {
  std::optional<meta::Duration> retention_period;  // retentionPeriod; left out when absent
  // targetRef: the cluster whose logs are collected ("kind", "name"); written
  // null when unset.
  std::optional<common::ObjectReference> target_ref;
  bool operator==(const LogBundleSpec&) const = default;
};
MV_JSON_DECLARE(LogBundleSpec)

// Written by the BXR; every member left out when empty.
struct LogBundleStatus {
  std::vector<meta::Condition> conditions;
  std::optional<meta::Time> collection_started_at;    // collectionStartedAt
  std::optional<meta::Time> collection_completed_at;  // collectionCompletedAt
  std::optional<meta::Time> expires_at;               // expiresAt
  std::optional<common::LocalObjectReference> log_secret_ref;  // logSecretRef: the Secret holding the bundle
  bool operator==(const LogBundleStatus&) const = default;
};
MV_JSON_DECLARE(LogBundleStatus)

class LogBundle final : public common::TypedResource<LogBundle, LogBundleSpec, LogBundleStatus> {};
class LogBundleList final : public common::TypedResourceList<LogBundleList, LogBundle> {};

}  // namespace mv::bxrapis::api::observability::v1alpha1
