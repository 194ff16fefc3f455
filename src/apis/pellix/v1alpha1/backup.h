// MVBackup: one backup of one instance to one backup location. The backup
// controller turns it into the engine's backup resource and copies the
// engine's progress into the status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/id_ref.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// Phases of backups and restores that the operator itself names; the engine
// may report others, which are copied as they are.
inline constexpr std::string_view kPhaseSucceeded = "Succeeded";
inline constexpr std::string_view kPhaseFailed = "Failed";

inline constexpr std::string_view kMVBackupFinalizer = "finalizers.mvbackups.pellix.zorvane.com/deletion";

// On an MVBackup a schedule made: the UID of the engine backup it is made for.
inline constexpr std::string_view kAnnotationEngineBackupUID = "tzl-mv-meta/engine-backup-uid";

struct MVBackupSpec {
  std::string solution_type;  // written; a driver that supports backups
  std::string description;    // omitted
  IDRef backup_location_ref;  // written
  IDRef instance_ref;         // written
  bool operator==(const MVBackupSpec&) const = default;
};
MV_JSON_DECLARE(MVBackupSpec)

// Of an MVBackup that no restore can read, being outside the workloads
// namespace: "Restorable", false, with kReasonOutsideWorkloadsNamespace.
inline constexpr std::string_view kConditionRestorable = "Restorable";
inline constexpr std::string_view kReasonOutsideWorkloadsNamespace = "OutsideWorkloadsNamespace";

// Every member is omitted when empty.
struct MVBackupStatus {
  std::string phase;  // the engine's, or kPhaseFailed from the controller
  std::string message;
  std::string engine_version;  // engine version that took the backup
  std::optional<Time> start_time;
  std::optional<Time> completion_time;
  // The engine's own name for the backup record; a restore looks the engine
  // backup up under it when the backup's own name finds nothing.
  std::string meta_name;
  // The controller's own; kept when the engine's progress is copied in.
  std::vector<meta::Condition> conditions;
  bool operator==(const MVBackupStatus&) const = default;
};
MV_JSON_DECLARE(MVBackupStatus)

class MVBackup : public kube::TypedObject<MVBackup, &MVBackupGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVBackupSpec spec;
  MVBackupStatus status;
  bool operator==(const MVBackup&) const = default;
};
MV_JSON_DECLARE(MVBackup)

class MVBackupList : public kube::TypedList<MVBackupList, MVBackup, &MVBackupListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVBackup>> items;  // null until filled
  bool operator==(const MVBackupList&) const = default;
};
MV_JSON_DECLARE(MVBackupList)

}  // namespace mv::pellix::v1alpha1
