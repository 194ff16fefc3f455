// MVArchivedCluster: the record of a database cluster that the BXR keeps after
// its instance was deleted, until an expiry time. The archived-cluster
// controller copies the BXR's archive into the status and writes a changed
// expiry back to the BXR; once the archive is gone it deletes the record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// On an MVArchivedCluster: the UID of the instance whose deletion it was
// made for.
inline constexpr std::string_view kAnnotationMVInstanceID = "tzl-mv-meta/mvinstance-id";
inline constexpr std::string_view kMVArchivedClusterFinalizer =
    "finalizers.mvarchivedclusters.pellix.zorvane.com/deletion";

struct MVArchivedClusterSpec {
  std::string solution_type;  // written; "BXR MySQL" or "BXR Postgres"
  Time expires_at;            // written: null when unset
  bool operator==(const MVArchivedClusterSpec&) const = default;
};
MV_JSON_DECLARE(MVArchivedClusterSpec)

struct DatabaseConfigSpec {
  std::map<std::string, std::string> params;  // omitted
  bool operator==(const DatabaseConfigSpec&) const = default;
};
MV_JSON_DECLARE(DatabaseConfigSpec)

// Every member is omitted when empty.
struct UpgradeHistoryEvent {
  std::string from_version;
  std::string to_version;
  std::optional<Time> start;
  std::optional<Time> complete;
  std::string status;
  bool is_major_upgrade = false;
  std::string message;
  bool operator==(const UpgradeHistoryEvent&) const = default;
};
MV_JSON_DECLARE(UpgradeHistoryEvent)

// Every member is omitted when empty.
struct UpgradeVersionStatus {
  std::string current_version;
  std::vector<UpgradeHistoryEvent> history;
  bool operator==(const UpgradeVersionStatus&) const = default;
};
MV_JSON_DECLARE(UpgradeVersionStatus)

// Every member is omitted when empty.
struct MVArchivedClusterStatus {
  std::optional<DatabaseConfigSpec> database_config;
  json::RawJSON cluster_spec;  // as the BXR recorded it
  std::string backup_id;
  std::optional<UpgradeVersionStatus> upgrade_status;
  std::string database_name;
  // The archive's conditions and the controller's "MVReconcileSucceeded".
  std::vector<meta::Condition> conditions;
  bool operator==(const MVArchivedClusterStatus&) const = default;
};
MV_JSON_DECLARE(MVArchivedClusterStatus)

class MVArchivedCluster : public kube::TypedObject<MVArchivedCluster, &MVArchivedClusterGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVArchivedClusterSpec spec;
  MVArchivedClusterStatus status;
  bool operator==(const MVArchivedCluster&) const = default;
};
MV_JSON_DECLARE(MVArchivedCluster)

class MVArchivedClusterList
    : public kube::TypedList<MVArchivedClusterList, MVArchivedCluster, &MVArchivedClusterListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVArchivedCluster>> items;  // null until filled
  bool operator==(const MVArchivedClusterList&) const = default;
};
MV_JSON_DECLARE(MVArchivedClusterList)

}  // namespace mv::pellix::v1alpha1
