/*
 * Ties the storage location records to their JSON keys through field tables, with the kind and its
 * list left to the shared kind macros.
 */
#include "apis/pellix/v1alpha1/storage_location.h"

namespace mv::pellix::v1alpha1 {

// An empty bucket still writes its key, unlike an empty region.
MV_JSON_DEFINE(S3LocationSpec,
               json::Field("region", &S3LocationSpec::region, json::kOmitEmpty),
               json::Field("bucket", &S3LocationSpec::bucket),
               json::Field("forcePathStyle", &S3LocationSpec::force_path_style, json::kOmitEmpty))

MV_JSON_DEFINE(MVStorageLocationSpec,
               json::Field("endpoint", &MVStorageLocationSpec::endpoint),
               json::Field("s3", &MVStorageLocationSpec::s3))

MV_JSON_DEFINE(MVStorageLocationStatus)

MV_JSON_DEFINE_KIND(MVStorageLocation)

MV_JSON_DEFINE_KIND_LIST(MVStorageLocationList)

}  // namespace mv::pellix::v1alpha1
