// MVOrgConfig: per-organisation settings of one maravel type. Its status
// records, in the provider role, the log-bundle and e-mail state of the
// organisation, and in the tenant role why its content is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/secure_data.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::pellix::v1alpha1 {

// The driver receives privateData, then data, then privateSecureData, each
// later entry replacing an earlier one of the same key.
struct MVOrgConfigSpec {
  std::string solution_type;                        // written
  std::map<std::string, std::string> data;          // omitted
  std::map<std::string, std::string> private_data;  // omitted; hidden from users
  SecureStringData private_secure_data;             // omitted; masked
  bool operator==(const MVOrgConfigSpec&) const = default;
};
MV_JSON_DECLARE(MVOrgConfigSpec)

// Three-valued members: nullopt until determined, then written as true or
// false.
struct DatabaseLogBundlesStatus {
  std::optional<bool> location_allocated;       // omitted when nullopt
  std::optional<bool> global_location_enabled;  // omitted when nullopt
  bool operator==(const DatabaseLogBundlesStatus&) const = default;
};
MV_JSON_DECLARE(DatabaseLogBundlesStatus)

struct NotificationsEnablementStatus {
  std::optional<bool> email_enabled;  // omitted when nullopt; the BXR's mail server is set up
  bool operator==(const NotificationsEnablementStatus&) const = default;
};
MV_JSON_DECLARE(NotificationsEnablementStatus)

struct MVOrgConfigStatus {
  std::optional<DatabaseLogBundlesStatus> database_log_bundles;  // omitted
  std::optional<NotificationsEnablementStatus> notifications;    // omitted
  // omitted; tenant role: "ReconcileSucceeded" false while the content is
  // refused, removed once a pass takes it
  std::vector<meta::Condition> conditions;
  bool operator==(const MVOrgConfigStatus&) const = default;
};
MV_JSON_DECLARE(MVOrgConfigStatus)

class MVOrgConfig : public kube::TypedObject<MVOrgConfig, &MVOrgConfigGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVOrgConfigSpec spec;
  MVOrgConfigStatus status;
  bool operator==(const MVOrgConfig&) const = default;
};
MV_JSON_DECLARE(MVOrgConfig)

class MVOrgConfigList : public kube::TypedList<MVOrgConfigList, MVOrgConfig, &MVOrgConfigListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVOrgConfig>> items;  // null until filled
  bool operator==(const MVOrgConfigList&) const = default;
};
MV_JSON_DECLARE(MVOrgConfigList)

}  // namespace mv::pellix::v1alpha1
