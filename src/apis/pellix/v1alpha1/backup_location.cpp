/*
 * Defines the JSON form of a backup location, building up from the bucket settings to the object
 * and its list. The nesting shows in the document: the bucket name sits at spec.storage.s3.bucket.
 */
#include "apis/pellix/v1alpha1/backup_location.h"

namespace mv::pellix::v1alpha1 {

// The first four keys are written even when empty, so a secretAccessKey not yet filled in appears
// as "". forcePathStyle is a plain bool, so false and absent read the same.
MV_JSON_DEFINE(S3,
               json::Field("bucket", &S3::bucket),
               json::Field("endpoint", &S3::endpoint),
               json::Field("accessKeyID", &S3::access_key_id),
               json::Field("secretAccessKey", &S3::secret_access_key),
               json::Field("region", &S3::region, json::kOmitEmpty),
               json::Field("caBundle", &S3::ca_bundle, json::kOmitEmpty),
               json::Field("forcePathStyle", &S3::force_path_style, json::kOmitEmpty))

MV_JSON_DEFINE(Storage,
               json::Field("s3", &Storage::s3))

MV_JSON_DEFINE(RetentionPolicy,
               json::Field("duration", &RetentionPolicy::duration, json::kOmitEmpty),
               json::Field("type", &RetentionPolicy::type, json::kOmitEmpty))

MV_JSON_DEFINE(MVBackupLocationSpec,
               json::Field("storage", &MVBackupLocationSpec::storage),
               json::Field("retentionPolicy", &MVBackupLocationSpec::retention_policy))

MV_JSON_DEFINE(MVBackupLocationStatus,
               json::Field("conditions", &MVBackupLocationStatus::conditions, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVBackupLocation)

MV_JSON_DEFINE_KIND_LIST(MVBackupLocationList)

}  // namespace mv::pellix::v1alpha1
