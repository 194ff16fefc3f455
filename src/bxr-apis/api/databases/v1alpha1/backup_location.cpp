/*
 * Ties the S3 storage location records to their JSON keys, with the bucket settings nested as
 * their own object.
 */
#include "bxr-apis/api/databases/v1alpha1/backup_location.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// With only the bucket set, to "backups", this encodes as {"bucket":"backups"}: a false
// forcePathStyle leaves no trace in the JSON.
MV_JSON_DEFINE(S3LocationSpec,
               Field("region", &S3LocationSpec::region, kOmitEmpty),
               Field("bucket", &S3LocationSpec::bucket),
               Field("forcePathStyle", &S3LocationSpec::force_path_style, kOmitEmpty))

MV_JSON_DEFINE(BackupLocationSpec,
               Field("endpoint", &BackupLocationSpec::endpoint),
               Field("trustBundle", &BackupLocationSpec::trust_bundle),
               Field("credentials", &BackupLocationSpec::credentials),
               Field("S3", &BackupLocationSpec::s3))

}  // namespace mv::bxrapis::api::databases::v1alpha1
