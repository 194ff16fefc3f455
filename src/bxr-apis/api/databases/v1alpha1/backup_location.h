// BackupLocation: an S3 storage location of the BXR, addressed by name alone;
// it has no status. The infrastructure tracker mirrors its endpoint, bucket,
// region and path style into the operator's storage locations.
#pragma once

#include <string>

#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::databases::v1alpha1 {

struct S3LocationSpec {
  std::string region;             // left out when empty
  std::string bucket;             // always written
  bool force_path_style = false;  // forcePathStyle; left out when false
  bool operator==(const S3LocationSpec&) const = default;
};
MV_JSON_DECLARE(S3LocationSpec)

// Every member always written; the S3 settings under "S3", in capitals.
struct BackupLocationSpec {
  std::string endpoint;  // the S3 endpoint URL
  common::ObjectReference trust_bundle;  // trustBundle
  common::ObjectReference credentials;
  S3LocationSpec s3;  // S3
  bool operator==(const BackupLocationSpec&) const = default;
};
MV_JSON_DECLARE(BackupLocationSpec)

class BackupLocation final : public common::TypedResource<BackupLocation, BackupLocationSpec, common::None> {};
class BackupLocationList final : public common::TypedResourceList<BackupLocationList, BackupLocation> {};

}  // namespace mv::bxrapis::api::databases::v1alpha1
