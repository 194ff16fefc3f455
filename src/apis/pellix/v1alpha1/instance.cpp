/*
 * Ties the members of the instance spec, its status and their nested records to JSON keys. The
 * order of the Field entries is the order in which keys are written, and kinds_test.cpp compares
 * whole documents byte for byte, so moving an entry changes the output. Decoding errors name the
 * path made of these same keys, such as status.transport.port. A member marked kOmitEmpty
 * disappears when empty, so a port of 0 reads like no port; an unmarked one stays, as with a null
 * spec.resource. kRequired does not make decoding {} fail: solutionType is then written as "".
 */
#include "apis/pellix/v1alpha1/instance.h"

namespace mv::pellix::v1alpha1 {

// For a list, kOmitEmpty drops the key when there are no elements. For an optional record, as with
// email in the next table, only an unset value counts as empty: a record that is set but has
// nothing in it is still written as {}, the way a status with an empty management record encodes
// as {"management":{}}. Code that wants the key gone must therefore reset the optional, not just
// clear the lists inside it. The two notification lists here are independent, and either one may
// be missing.
MV_JSON_DEFINE(NotificationsEmailSpec,
               json::Field("users", &NotificationsEmailSpec::users, json::kOmitEmpty),
               json::Field("addresses", &NotificationsEmailSpec::addresses, json::kOmitEmpty))

MV_JSON_DEFINE(NotificationsSpec,
               json::Field("email", &NotificationsSpec::email, json::kOmitEmpty))

MV_JSON_DEFINE(MVInstanceSpec,
               json::Field("solutionType", &MVInstanceSpec::solution_type, json::kRequired),
               json::Field("resource", &MVInstanceSpec::resource),
               json::Field("additionalResources", &MVInstanceSpec::additional_resources, json::kOmitEmpty),
               json::Field("notifications", &MVInstanceSpec::notifications, json::kOmitEmpty))

MV_JSON_DEFINE(License,
               json::Field("configured", &License::configured, json::kOmitEmpty))

MV_JSON_DEFINE(EngineVersion,
               json::Field("version", &EngineVersion::version, json::kOmitEmpty),
               json::Field("image", &EngineVersion::image, json::kOmitEmpty))

MV_JSON_DEFINE(ManagementStatus,
               json::Field("url", &ManagementStatus::url, json::kOmitEmpty),
               json::Field("caBundle", &ManagementStatus::ca_bundle, json::kOmitEmpty),
               json::Field("component", &ManagementStatus::component, json::kOmitEmpty))

MV_JSON_DEFINE(TransportStatus,
               json::Field("ip", &TransportStatus::ip, json::kOmitEmpty),
               json::Field("hostname", &TransportStatus::hostname, json::kOmitEmpty),
               json::Field("protocol", &TransportStatus::protocol, json::kOmitEmpty),
               json::Field("appProtocol", &TransportStatus::app_protocol, json::kOmitEmpty),
               json::Field("port", &TransportStatus::port, json::kOmitEmpty),
               json::Field("caBundle", &TransportStatus::ca_bundle, json::kOmitEmpty))

MV_JSON_DEFINE(GrafanaDashboard,
               json::Field("url", &GrafanaDashboard::url, json::kOmitEmpty))

MV_JSON_DEFINE(GrafanaStatus,
               json::Field("dashboards", &GrafanaStatus::dashboards, json::kOmitEmpty),
               json::Field("caBundle", &GrafanaStatus::ca_bundle, json::kOmitEmpty))

MV_JSON_DEFINE(DefaultUser,
               json::Field("resourceVersion", &DefaultUser::resource_version),
               json::Field("username", &DefaultUser::username, json::kOmitEmpty),
               json::Field("password", &DefaultUser::password, json::kOmitEmpty))

MV_JSON_DEFINE(AvailableUpgradeVersion,
               json::Field("version", &AvailableUpgradeVersion::version),
               json::Field("autoUpgradeTarget", &AvailableUpgradeVersion::auto_upgrade_target),
               json::Field("impact", &AvailableUpgradeVersion::impact))

MV_JSON_DEFINE(SecretStatus,
               json::Field("name", &SecretStatus::name, json::kOmitEmpty),
               json::Field("resourceVersion", &SecretStatus::resource_version),
               json::Field("data", &SecretStatus::data))

MV_JSON_DEFINE(Alert,
               json::Field("id", &Alert::id, json::kOmitEmpty),
               json::Field("targetId", &Alert::target_id, json::kOmitEmpty),
               json::Field("targetName", &Alert::target_name, json::kOmitEmpty),
               json::Field("targetType", &Alert::target_type, json::kOmitEmpty),
               json::Field("message", &Alert::message, json::kOmitEmpty),
               json::Field("suggestion", &Alert::suggestion, json::kOmitEmpty),
               json::Field("alertTypeDisplayText", &Alert::alert_type_display_text, json::kOmitEmpty),
               json::Field("alertDescription", &Alert::alert_description, json::kOmitEmpty),
               json::Field("alertTypeEnum", &Alert::alert_type_enum, json::kOmitEmpty),
               json::Field("alertLevel", &Alert::alert_level, json::kOmitEmpty),
               json::Field("updatedTimestamp", &Alert::updated_timestamp, json::kOmitEmpty))

MV_JSON_DEFINE(NotificationEmailUserStatus,
               json::Field("userID", &NotificationEmailUserStatus::user_id),
               json::Field("subscribed", &NotificationEmailUserStatus::subscribed),
               json::Field("message", &NotificationEmailUserStatus::message, json::kOmitEmpty))

MV_JSON_DEFINE(NotificationsEmailStatus,
               json::Field("users", &NotificationsEmailStatus::users, json::kOmitEmpty),
               json::Field("addresses", &NotificationsEmailStatus::addresses, json::kOmitEmpty))

MV_JSON_DEFINE(NotificationsStatus,
               json::Field("email", &NotificationsStatus::email, json::kOmitEmpty),
               json::Field("syncAt", &NotificationsStatus::sync_at, json::kOmitEmpty))

MV_JSON_DEFINE(MVInstanceStatus,
               json::Field("version", &MVInstanceStatus::version, json::kOmitEmpty),
               json::Field("license", &MVInstanceStatus::license, json::kOmitEmpty),
               json::Field("engineVersion", &MVInstanceStatus::engine_version, json::kOmitEmpty),
               json::Field("conditions", &MVInstanceStatus::conditions, json::kOmitEmpty),
               json::Field("management", &MVInstanceStatus::management, json::kOmitEmpty),
               json::Field("additionalManagements", &MVInstanceStatus::additional_managements, json::kOmitEmpty),
               json::Field("transport", &MVInstanceStatus::transport, json::kOmitEmpty),
               json::Field("grafana", &MVInstanceStatus::grafana, json::kOmitEmpty),
               json::Field("defaultUser", &MVInstanceStatus::default_user, json::kOmitEmpty),
               json::Field("databaseName", &MVInstanceStatus::database_name, json::kOmitEmpty),
               json::Field("lastSuccessfulBackup", &MVInstanceStatus::last_successful_backup, json::kOmitEmpty),
               json::Field("availableUpgrades", &MVInstanceStatus::available_upgrades, json::kOmitEmpty),
               json::Field("resource", &MVInstanceStatus::resource, json::kOmitEmpty),
               json::Field("secrets", &MVInstanceStatus::secrets, json::kOmitEmpty),
               json::Field("alerts", &MVInstanceStatus::alerts, json::kOmitEmpty),
               json::Field("notifications", &MVInstanceStatus::notifications, json::kOmitEmpty))

MV_JSON_DEFINE_KIND(MVInstance)

MV_JSON_DEFINE_KIND_LIST(MVInstanceList)

}  // namespace mv::pellix::v1alpha1
