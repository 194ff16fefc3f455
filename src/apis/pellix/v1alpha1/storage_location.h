// MVStorageLocation: the cluster-wide mirror of one BXR backup location (an S3
// bucket without credentials), published to tenant organisations.
#pragma once

#include <string>
#include <string_view>

#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// Label, with an empty value, of the mirrors of the provider's default
// locations.
inline constexpr std::string_view kLabelProviderLocation = "tzl-mv/provider-location";
// What a location is for; kLocationUsageDBLogs (exactly) marks a location that
// takes database log bundles.
inline constexpr std::string_view kLabelLocationUsage = "tzl-mv/location-usage";
inline constexpr std::string_view kLocationUsageDBLogs = "dblogs";

struct S3LocationSpec {
  std::string region;             // omitted
  std::string bucket;             // written
  bool force_path_style = false;  // omitted
  bool operator==(const S3LocationSpec&) const = default;
};
MV_JSON_DECLARE(S3LocationSpec)

struct MVStorageLocationSpec {
  std::string endpoint;  // written
  S3LocationSpec s3;     // written
  bool operator==(const MVStorageLocationSpec&) const = default;
};
MV_JSON_DECLARE(MVStorageLocationSpec)

// Always {}.
struct MVStorageLocationStatus {
  bool operator==(const MVStorageLocationStatus&) const = default;
};
MV_JSON_DECLARE(MVStorageLocationStatus)

class MVStorageLocation : public kube::TypedObject<MVStorageLocation, &MVStorageLocationGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVStorageLocationSpec spec;
  MVStorageLocationStatus status;
  bool operator==(const MVStorageLocation&) const = default;
};
MV_JSON_DECLARE(MVStorageLocation)

class MVStorageLocationList
    : public kube::TypedList<MVStorageLocationList, MVStorageLocation, &MVStorageLocationListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVStorageLocation>> items;  // null until filled
  bool operator==(const MVStorageLocationList&) const = default;
};
MV_JSON_DECLARE(MVStorageLocationList)

}  // namespace mv::pellix::v1alpha1
