// MVInstance: a tenant's request for one managed data-service instance (which
// maravel type, the engine's own main resource, further objects applied with
// it, e-mail recipients) and the status through which the operator reports
// everything a tenant needs to use it. Records are plain values: a copy is a
// deep copy, the schemaless resources included.
//
// JSON: members in the order below; "omitted" members are left out when
// empty, the others are always written (an absent record or list as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/annotations.h"
#include "apis/meta/condition.h"
#include "apis/meta/object_meta.h"
#include "apis/meta/type_meta.h"
#include "apis/pellix/v1alpha1/conditions.h"
#include "apis/pellix/v1alpha1/group_version.h"
#include "apis/pellix/v1alpha1/secure_data.h"
#include "com/json.h"
#include "com/time.h"
#include "kube/typed_object.h"
#include "kube/unstructured.h"

namespace mv::pellix::v1alpha1 {

// Maravel type names (spec.solutionType of instances and of every kind that
// names a type); each selects a driver from the registry.
inline constexpr std::string_view kSolutionMySQL = "MySQL";
inline constexpr std::string_view kSolutionPostgres = "Postgres";
inline constexpr std::string_view kSolutionMongoDB = "MongoDB";
inline constexpr std::string_view kSolutionMongoDBCommunity = "MongoDB Community";
inline constexpr std::string_view kSolutionQuolm = "Quolm";
inline constexpr std::string_view kSolutionConfluentPlatform = "Confluent Platform";
inline constexpr std::string_view kSolutionBXRMySQL = "BXR MySQL";
inline constexpr std::string_view kSolutionBXRPostgres = "BXR Postgres";
// The BXR's consumption operator (provider role); it has no instances.
inline constexpr std::string_view kSolutionBexarHub = "Bexar Hub";
// The MVConfig of the operator itself.
inline constexpr std::string_view kSolutionEssentials = "Essentials";

// Condition types of MVInstanceStatus.conditions, beside "ReconcileSucceeded"
// (conditions.h).
inline constexpr std::string_view kConditionReady = "Ready";
inline constexpr std::string_view kConditionStatusSynced = "StatusSynced";
inline constexpr std::string_view kConditionNotificationsStatus = "NotificationsStatus";

inline constexpr std::string_view kMVInstanceFinalizer = "finalizers.mvinstances.pellix.zorvane.com/deletion";

// Set when a notification change is requested; NotificationsStatus.syncAt
// holds the value last brought in step.
using meta::kAnnotationSyncAt;
// On an instance a restore made: the restore's UID.
inline constexpr std::string_view kAnnotationRestoreID = "tzl-mv-meta/restore-id";

// Messages of NotificationEmailUserStatus.message.
inline constexpr std::string_view kNotificationUserNotExist = "user does not exist";
inline constexpr std::string_view kNotificationUserDisabled = "user is disabled";
inline constexpr std::string_view kNotificationEmailEmpty = "email is empty in TZL user profile";

struct NotificationsEmailSpec {
  std::vector<std::string> users;      // omitted; TZL user ids
  std::vector<std::string> addresses;  // omitted
  bool operator==(const NotificationsEmailSpec&) const = default;
};
MV_JSON_DECLARE(NotificationsEmailSpec)

struct NotificationsSpec {
  std::optional<NotificationsEmailSpec> email;  // omitted
  bool operator==(const NotificationsSpec&) const = default;
};
MV_JSON_DECLARE(NotificationsSpec)

struct MVInstanceSpec {
  std::string solution_type;  // written
  // The engine's main resource as a whole object; written, null when absent.
  std::optional<kube::Unstructured> resource;
  // Applied before the main resource; omitted.
  std::vector<kube::Unstructured> additional_resources;
  std::optional<NotificationsSpec> notifications;  // omitted
  bool operator==(const MVInstanceSpec&) const = default;
};
MV_JSON_DECLARE(MVInstanceSpec)

struct License {
  bool configured = false;  // omitted
  bool operator==(const License&) const = default;
};
MV_JSON_DECLARE(License)

// Also the element of MVProvisioningStatus.engineVersions.
struct EngineVersion {
  std::string version;  // omitted
  std::string image;    // omitted
  bool operator==(const EngineVersion&) const = default;
};
MV_JSON_DECLARE(EngineVersion)

struct ManagementStatus {
  std::string url;                 // omitted
  std::vector<uint8_t> ca_bundle;  // omitted; base64
  std::string component;           // omitted; the ingress's component label
  bool operator==(const ManagementStatus&) const = default;
};
MV_JSON_DECLARE(ManagementStatus)

struct TransportStatus {
  std::string ip;                  // omitted
  std::string hostname;            // omitted
  std::string protocol;            // omitted; "TCP", "UDP", "SCTP"
  std::string app_protocol;        // omitted
  int32_t port = 0;                // omitted
  std::vector<uint8_t> ca_bundle;  // omitted
  bool operator==(const TransportStatus&) const = default;
};
MV_JSON_DECLARE(TransportStatus)

struct GrafanaDashboard {
  std::string url;  // omitted
  bool operator==(const GrafanaDashboard&) const = default;
};
MV_JSON_DECLARE(GrafanaDashboard)

struct GrafanaStatus {
  std::vector<GrafanaDashboard> dashboards;  // omitted
  std::vector<uint8_t> ca_bundle;            // omitted
  bool operator==(const GrafanaStatus&) const = default;
};
MV_JSON_DECLARE(GrafanaStatus)

struct DefaultUser {
  std::string resource_version;  // written: a change of the secret shows
  std::string username;          // omitted
  std::string password;          // omitted
  bool operator==(const DefaultUser&) const = default;
};
MV_JSON_DECLARE(DefaultUser)

// Every member is written, also when empty.
struct AvailableUpgradeVersion {
  std::string version;
  bool auto_upgrade_target = false;
  std::string impact;
  bool operator==(const AvailableUpgradeVersion&) const = default;
};
MV_JSON_DECLARE(AvailableUpgradeVersion)

// A secret copied into a status. `data` is always written: the mask "******"
// when empty, and a mask read back leaves the data as it was.
struct SecretStatus {
  std::string name;              // omitted
  std::string resource_version;  // written
  SecureData data;               // written
  bool operator==(const SecretStatus&) const = default;
};
MV_JSON_DECLARE(SecretStatus)

// One BXR alert, copied field by field; every member is omitted when empty.
struct Alert {
  std::string id;
  std::string target_id;
  std::string target_name;
  std::string target_type;
  std::string message;
  std::string suggestion;
  std::string alert_type_display_text;
  std::string alert_description;
  std::string alert_type_enum;
  std::string alert_level;
  std::optional<Time> updated_timestamp;
  bool operator==(const Alert&) const = default;
};
MV_JSON_DECLARE(Alert)

struct NotificationEmailUserStatus {
  std::string user_id;      // written
  bool subscribed = false;  // written
  std::string message;      // omitted; why not subscribed
  bool operator==(const NotificationEmailUserStatus&) const = default;
};
MV_JSON_DECLARE(NotificationEmailUserStatus)

struct NotificationsEmailStatus {
  std::vector<NotificationEmailUserStatus> users;  // omitted
  std::vector<std::string> addresses;              // omitted
  bool operator==(const NotificationsEmailStatus&) const = default;
};
MV_JSON_DECLARE(NotificationsEmailStatus)

struct NotificationsStatus {
  std::optional<NotificationsEmailStatus> email;  // omitted
  // The "tzl-mv-meta/sync-at" annotation value last brought in step; omitted.
  std::string sync_at;
  bool operator==(const NotificationsStatus&) const = default;
};
MV_JSON_DECLARE(NotificationsStatus)

// Every member is omitted when empty.
struct MVInstanceStatus {
  std::string version;  // set and read by no part of the system
  std::optional<License> license;
  std::optional<EngineVersion> engine_version;
  std::vector<meta::Condition> conditions;
  std::optional<ManagementStatus> management;
  std::vector<ManagementStatus> additional_managements;
  std::optional<TransportStatus> transport;
  std::optional<GrafanaStatus> grafana;
  std::optional<DefaultUser> default_user;
  std::string database_name;
  std::string last_successful_backup;
  std::vector<AvailableUpgradeVersion> available_upgrades;
  // The engine main resource's whole status object, re-encoded.
  json::RawJSON resource;
  std::vector<SecretStatus> secrets;
  std::vector<Alert> alerts;
  std::optional<NotificationsStatus> notifications;
  bool operator==(const MVInstanceStatus&) const = default;
};
MV_JSON_DECLARE(MVInstanceStatus)

class MVInstance : public kube::TypedObject<MVInstance, &MVInstanceGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  MVInstanceSpec spec;
  MVInstanceStatus status;
  bool operator==(const MVInstance&) const = default;
};
MV_JSON_DECLARE(MVInstance)

class MVInstanceList : public kube::TypedList<MVInstanceList, MVInstance, &MVInstanceListGVK> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<MVInstance>> items;  // null until filled
  bool operator==(const MVInstanceList&) const = default;
};
MV_JSON_DECLARE(MVInstanceList)

}  // namespace mv::pellix::v1alpha1
