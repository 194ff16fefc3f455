// MVRestore: the restore of one backup into a new instance described by an
// embedded instance template. The restore controller creates the instance,
// then the engine's restore resource, and reports progress in the status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/id_ref.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

inline constexpr std::string_view kMVRestoreFinalizer = "finalizers.mvrestores.pellix.zorvane.com/deletion";

// Written to the restore's status while the backup has not reached the store.
inline constexpr std::string_view kMessageSourceBackupNotFound =
    "Source backup is not found, it may not be synchronized from location yet";

struct MVRestoreInstanceTemplate {
  meta::ObjectMeta metadata;  // written, a record even when empty
  MVInstanceSpec spec;        // written
  bool operator==(const MVRestoreInstanceTemplate&) const = default;
};
MV_JSON_DECLARE(MVRestoreInstanceTemplate)

struct MVRestoreSpec {
  std::string solution_type;                    // written; equals instanceTemplate.spec's
  IDRef backup_ref;                             // written; must share the restore's owner
  MVRestoreInstanceTemplate instance_template;  // written
  bool operator==(const MVRestoreSpec&) const = default;
};
MV_JSON_DECLARE(MVRestoreSpec)

// Every member is omitted when empty.
struct MVRestoreStatus {
  std::string target_instance_id;  // UID of the instance created from the template
  std::string phase;               // "Succeeded" and "Failed" end the restore
  std::optional<Time> start_time;
  std::optional<Time> completion_time;
  std::string message;
  bool operator==(const MVRestoreStatus&) const = default;
};
MV_JSON_DECLARE(MVRestoreStatus)

class MVRestore : public kube::TypedObject<MVRestore, &MVRestoreGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVRestoreSpec spec;
  MVRestoreStatus status;
  bool operator==(const MVRestore&) const = default;
};
MV_JSON_DECLARE(MVRestore)

class MVRestoreList : public kube::TypedList<MVRestoreList, MVRestore, &MVRestoreListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVRestore>> items;  // null until filled
  bool operator==(const MVRestoreList&) const = default;
};
MV_JSON_DECLARE(MVRestoreList)

}  // namespace mv::pellix::v1alpha1
