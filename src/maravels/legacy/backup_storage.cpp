/*
 * Turns a backup location into the JSON object of an S3 storage section, in which only the CA
 * bundle is optional.
 */
#include "maravels/legacy/backup_storage.h"

#include "maravels/legacy/versions.h"

namespace mv::maravels::legacy {

nlohmann::json S3Storage(const BackupLocationConfig& config, std::string_view bucket_path,
                         std::string_view operator_version, std::string_view min_version_for_ca_bundle) {
  nlohmann::json s3 = {{"bucket", config.bucket},
                       {"bucketPath", std::string(bucket_path)},
                       {"region", config.region},
                       {"endpoint", config.endpoint},
                       {"secret", {{"name", config.secret_ref}}},
                       {"forcePathStyle", config.force_path_style}};
  // Without a bundle, or with an operator that is too old, the key is left out altogether instead
  // of being written empty.
  if (!config.ca_bundle.empty() && supportVersion(operator_version, min_version_for_ca_bundle)) {
    s3["caBundle"] = config.ca_bundle;
  }
  return s3;
}

}  // namespace mv::maravels::legacy
