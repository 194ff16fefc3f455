// MVLogBundle: a tenant's request to collect the logs of one instance, which
// the log-bundle controller turns into the BXR's log bundle; the status is
// copied from that log bundle, with the secret through which it is fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "com/duration.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

inline constexpr std::string_view kMVLogBundleFinalizer = "finalizers.mvlogbundles.pellix.zorvane.com/deletion";
// Set, with an empty value, on a request whose target is gone or refused: the
// log-bundle controller creates nothing for it any more. Only its presence
// counts.
inline constexpr std::string_view kLabelTargetDeleted = "tzl-mv/target-deleted";

// Names an object in the referrer's own namespace.
struct LocalObjectReference {
  std::string name;  // omitted
  bool operator==(const LocalObjectReference&) const = default;
};
MV_JSON_DECLARE(LocalObjectReference)

struct MVLogBundleSpec {
  std::string solution_type;                 // written
  std::optional<Duration> retention_period;  // omitted; how long the BXR keeps the bundle
  // Written: the MVInstance whose logs are collected; it must share the log
  // bundle's owner.
  LocalObjectReference target_ref;
  bool operator==(const MVLogBundleSpec&) const = default;
};
MV_JSON_DECLARE(MVLogBundleSpec)

// Every member is omitted when empty.
struct MVLogBundleStatus {
  // The BXR log bundle's conditions and the controller's "MVReconcileSucceeded".
  std::vector<meta::Condition> conditions;
  std::optional<Time> collection_started_at;
  std::optional<Time> collection_completed_at;
  std::optional<Time> expires_at;
  std::optional<SecretStatus> log_secret;
  bool operator==(const MVLogBundleStatus&) const = default;
};
MV_JSON_DECLARE(MVLogBundleStatus)

class MVLogBundle : public kube::TypedObject<MVLogBundle, &MVLogBundleGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVLogBundleSpec spec;
  MVLogBundleStatus status;
  bool operator==(const MVLogBundle&) const = default;
};
MV_JSON_DECLARE(MVLogBundle)

class MVLogBundleList : public kube::TypedList<MVLogBundleList, MVLogBundle, &MVLogBundleListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVLogBundle>> items;  // null until filled
  bool operator==(const MVLogBundleList&) const = default;
};
MV_JSON_DECLARE(MVLogBundleList)

}  // namespace mv::pellix::v1alpha1
