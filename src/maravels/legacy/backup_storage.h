// The S3 storage section the engines' backup locations share.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "maravels/legacy/solution.h"

namespace mv::maravels::legacy {

// {bucket, bucketPath, region, endpoint, secret.name, forcePathStyle} of
// `config`, and caBundle when it has one and `operator_version` is at least
// `min_version_for_ca_bundle`.
nlohmann::json S3Storage(const BackupLocationConfig& config, std::string_view bucket_path,
                         std::string_view operator_version, std::string_view min_version_for_ca_bundle);

}  // namespace mv::maravels::legacy
