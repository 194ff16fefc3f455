// MVBackupSchedule: a recurring backup of one instance to one backup location.
// The backup-schedule controller turns it into the engine's backup schedule
// and adopts the backups the engine takes from it as MVBackup objects.
#pragma once

#include <string>
#include <string_view>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/id_ref.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// MVBackupScheduleStatus.state values.
inline constexpr std::string_view kScheduleStateEnabled = "Enabled";
inline constexpr std::string_view kScheduleStateDisabled = "Disabled";
inline constexpr std::string_view kScheduleStateError = "Error";

inline constexpr std::string_view kMVBackupScheduleFinalizer =
    "finalizers.mvbackupschedules.pellix.zorvane.com/deletion";

struct MVBackupScheduleSpec {
  std::string solution_type;  // written
  std::string description;    // omitted
  IDRef backup_location_ref;  // written
  IDRef instance_ref;         // written; must share the schedule's owner
  std::string schedule;       // written; cron text handed to the engine unchanged
  // Omitted when false. True removes the engine's schedule while the object
  // stays.
  bool disabled = false;
  bool operator==(const MVBackupScheduleSpec&) const = default;
};
MV_JSON_DECLARE(MVBackupScheduleSpec)

// Every member is omitted when empty.
struct MVBackupScheduleStatus {
  std::string state;    // see kScheduleState*
  std::string message;  // the error when state is "Error"
  bool operator==(const MVBackupScheduleStatus&) const = default;
};
MV_JSON_DECLARE(MVBackupScheduleStatus)

class MVBackupSchedule : public kube::TypedObject<MVBackupSchedule, &MVBackupScheduleGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVBackupScheduleSpec spec;
  MVBackupScheduleStatus status;
  bool operator==(const MVBackupSchedule&) const = default;
};
MV_JSON_DECLARE(MVBackupSchedule)

class MVBackupScheduleList : public kube::TypedList<MVBackupScheduleList, MVBackupSchedule, &MVBackupScheduleListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVBackupSchedule>> items;  // null until filled
  bool operator==(const MVBackupScheduleList&) const = default;
};
MV_JSON_DECLARE(MVBackupScheduleList)

}  // namespace mv::pellix::v1alpha1
