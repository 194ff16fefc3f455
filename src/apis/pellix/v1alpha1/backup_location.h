// MVBackupLocation: an S3 bucket with credentials and a retention period,
// which the backup-location controller turns into a credentials secret and
// one engine backup location per installed engine type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

struct S3 {
  std::string bucket;         // written
  std::string endpoint;       // written
  std::string access_key_id;  // written; "accessKeyId" in the credentials secret
  // Written. A plain string, not a masked map: while it is empty or the mask
  // "******" the store has not handed over the real value yet.
  std::string secret_access_key;
  std::string region;              // omitted
  std::vector<uint8_t> ca_bundle;  // omitted
  bool force_path_style = false;   // omitted
  bool operator==(const S3&) const = default;
};
MV_JSON_DECLARE(S3)

struct Storage {
  S3 s3;  // written
  bool operator==(const Storage&) const = default;
};
MV_JSON_DECLARE(Storage)

struct RetentionPolicy {
  int64_t duration = 0;  // omitted; days, applied when above 0
  std::string type;      // omitted; not read by the system
  bool operator==(const RetentionPolicy&) const = default;
};
MV_JSON_DECLARE(RetentionPolicy)

struct MVBackupLocationSpec {
  Storage storage;                   // written
  RetentionPolicy retention_policy;  // written, {} when nothing is set
  bool operator==(const MVBackupLocationSpec&) const = default;
};
MV_JSON_DECLARE(MVBackupLocationSpec)

// {} unless the operator refuses the location's writes: then
// "ReconcileSucceeded" False says why, until the refusal ends.
struct MVBackupLocationStatus {
  std::vector<meta::Condition> conditions;  // omitted when empty
  bool operator==(const MVBackupLocationStatus&) const = default;
};
MV_JSON_DECLARE(MVBackupLocationStatus)

class MVBackupLocation : public kube::TypedObject<MVBackupLocation, &MVBackupLocationGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVBackupLocationSpec spec;
  MVBackupLocationStatus status;
  bool operator==(const MVBackupLocation&) const = default;
};
MV_JSON_DECLARE(MVBackupLocation)

class MVBackupLocationList : public kube::TypedList<MVBackupLocationList, MVBackupLocation, &MVBackupLocationListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVBackupLocation>> items;  // null until filled
  bool operator==(const MVBackupLocationList&) const = default;
};
MV_JSON_DECLARE(MVBackupLocationList)

}  // namespace mv::pellix::v1alpha1
