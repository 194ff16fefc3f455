// MVProvisioning: the request to install the engine operator of one maravel
// type at one package version, with template values; its status reports the
// installation. Provisionings live in the system namespace.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/secure_data.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// Condition types of MVProvisioningStatus.conditions: rendering and applying
// the template, and the package install's state.
inline constexpr std::string_view kConditionInstallSucceeded = "InstallSucceeded";
// Reasons of the "InstallSucceeded" condition.
inline constexpr std::string_view kReasonPkgiReconcileSucceeded = "PkgiReconcileSucceeded";
inline constexpr std::string_view kReasonPkgiReconcileFailed = "PkgiReconcileFailed";
inline constexpr std::string_view kReasonPkgiReconciling = "PkgiReconciling";
inline constexpr std::string_view kReasonUnknown = "Unknown";
// Present only while the engine versions of an installed engine operator
// cannot be discovered (status "False", reason kReasonDiscoveryFailed, the
// failure as message); removed once they are.
inline constexpr std::string_view kConditionEngineVersionsDiscovered = "EngineVersionsDiscovered";
inline constexpr std::string_view kReasonDiscoveryFailed = "DiscoveryFailed";

inline constexpr std::string_view kMVProvisioningFinalizer = "finalizers.mvprovisionings.pellix.zorvane.com/deletion";

// On the package install: the version confirmed installed, copied into
// lastSuccessfullyInstalledVersion.
inline constexpr std::string_view kAnnotationLastSuccessfullyInstalledVersion =
    "tzl-mv-meta/last-successfully-installed-version";

struct MVProvisioningSpec {
  std::string solution_type;                  // written
  std::string version;                        // written; package version
  std::map<std::string, std::string> values;  // omitted
  // Secret template values, merged over `values`; omitted when empty, so
  // the mask is never written here.
  SecureStringData private_secure_values;
  bool operator==(const MVProvisioningSpec&) const = default;
};
MV_JSON_DECLARE(MVProvisioningSpec)

// Every member is omitted when empty.
struct MVProvisioningStatus {
  std::vector<meta::Condition> conditions;
  std::string last_successfully_installed_version;
  std::vector<std::string> available_versions;  // newest first
  std::vector<EngineVersion> engine_versions;
  bool operator==(const MVProvisioningStatus&) const = default;
};
MV_JSON_DECLARE(MVProvisioningStatus)

class MVProvisioning : public kube::TypedObject<MVProvisioning, &MVProvisioningGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVProvisioningSpec spec;
  MVProvisioningStatus status;
  bool operator==(const MVProvisioning&) const = default;
};
MV_JSON_DECLARE(MVProvisioning)

class MVProvisioningList : public kube::TypedList<MVProvisioningList, MVProvisioning, &MVProvisioningListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVProvisioning>> items;  // null until filled
  bool operator==(const MVProvisioningList&) const = default;
};
MV_JSON_DECLARE(MVProvisioningList)

}  // namespace mv::pellix::v1alpha1
