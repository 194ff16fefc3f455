// Field tables of the records of the administrative operations.

#include "tzlclient/app.h"
#include "tzlclient/entity_type.h"
#include "tzlclient/event.h"
#include "tzlclient/media.h"
#include "tzlclient/oauth.h"
#include "tzlclient/rights.h"
#include "tzlclient/ui_plugin.h"

namespace mv::tzlclient {

using json::Field;
using json::kOmitEmpty;

// Each row ties a JSON key to a member. The quoted key is what other programs see, so a member can
// be renamed freely but its key cannot; they already differ in places, as with "record" and
// Records in LegacyPage. With kOmitEmpty an empty revision, state or message writes no key, so a
// reader of the JSON cannot tell it from one that was not set. Rows without the flag, such as
// lastSubmission in the next table, are not dropped for being empty. UIPlugin inlines two records
// into one object, so their keys must stay distinct.
MV_JSON_DEFINE(AppSubmission,
               Field("revision", &AppSubmission::Revision, kOmitEmpty),
               Field("state", &AppSubmission::State, kOmitEmpty),
               Field("message", &AppSubmission::Message, kOmitEmpty))

MV_JSON_DEFINE(KubernetesContext,
               Field("cluster", &KubernetesContext::Cluster, kOmitEmpty),
               Field("namespace", &KubernetesContext::Namespace, kOmitEmpty),
               Field("deploymentState", &KubernetesContext::DeploymentState, kOmitEmpty),
               Field("paused", &KubernetesContext::Paused, kOmitEmpty),
               Field("latestRevision", &KubernetesContext::LatestRevision, kOmitEmpty),
               Field("lastSubmission", &KubernetesContext::LastSubmission))

MV_JSON_DEFINE(PackageInfo,
               Field("type", &PackageInfo::Type, kOmitEmpty),
               Field("version", &PackageInfo::Version, kOmitEmpty),
               Field("customValuesChecksum", &PackageInfo::CustomValuesChecksum, kOmitEmpty))

MV_JSON_DEFINE(App,
               Field("id", &App::ID, kOmitEmpty),
               Field("name", &App::Name, kOmitEmpty),
               Field("owner", &App::Owner, kOmitEmpty),
               Field("org", &App::Org, kOmitEmpty),
               Field("appTemplateId", &App::AppTemplateID, kOmitEmpty),
               Field("kubernetes", &App::Kubernetes, kOmitEmpty),
               Field("packageInfo", &App::PackageInfo, kOmitEmpty),
               Field("creationDate", &App::CreationDate, kOmitEmpty),
               Field("lastUpdateDate", &App::LastUpdateDate, kOmitEmpty),
               Field("lastUpdatedBy", &App::LastUpdatedBy, kOmitEmpty),
               Field("requestedDeletionDate", &App::RequestedDeletionDate, kOmitEmpty),
               Field("status", &App::Status, kOmitEmpty))

MV_JSON_DEFINE(KubernetesNamespace,
               Field("id", &KubernetesNamespace::ID, kOmitEmpty),
               Field("name", &KubernetesNamespace::Name, kOmitEmpty),
               Field("cluster", &KubernetesNamespace::Cluster, kOmitEmpty),
               Field("org", &KubernetesNamespace::Org, kOmitEmpty))

MV_JSON_DEFINE(DefinedEntityInterface,
               Field("vendor", &DefinedEntityInterface::Vendor, kOmitEmpty),
               Field("id", &DefinedEntityInterface::ID, kOmitEmpty),
               Field("name", &DefinedEntityInterface::Name, kOmitEmpty),
               Field("nss", &DefinedEntityInterface::Nss, kOmitEmpty),
               Field("version", &DefinedEntityInterface::Version, kOmitEmpty),
               Field("readonly", &DefinedEntityInterface::IsReadOnly, kOmitEmpty))

MV_JSON_DEFINE(DefinedEntityType,
               Field("vendor", &DefinedEntityType::Vendor, kOmitEmpty),
               Field("id", &DefinedEntityType::ID, kOmitEmpty),
               Field("name", &DefinedEntityType::Name, kOmitEmpty),
               Field("description", &DefinedEntityType::Description, kOmitEmpty),
               Field("label", &DefinedEntityType::Label, kOmitEmpty),
               Field("nss", &DefinedEntityType::Nss, kOmitEmpty),
               Field("schema", &DefinedEntityType::Schema, kOmitEmpty),
               Field("version", &DefinedEntityType::Version, kOmitEmpty),
               Field("inheritedVersion", &DefinedEntityType::InheritedVersion, kOmitEmpty),
               Field("externalId", &DefinedEntityType::ExternalID, kOmitEmpty),
               Field("interfaces", &DefinedEntityType::Interfaces, kOmitEmpty),
               Field("readonly", &DefinedEntityType::IsReadOnly, kOmitEmpty),
               Field("hooks", &DefinedEntityType::Hooks, kOmitEmpty))

MV_JSON_DEFINE(BehaviorExecution,
               Field("type", &BehaviorExecution::Type, kOmitEmpty),
               Field("id", &BehaviorExecution::ID, kOmitEmpty),
               Field("execution_properties", &BehaviorExecution::ExecutionProperties, kOmitEmpty))

MV_JSON_DEFINE(Behavior,
               Field("id", &Behavior::ID, kOmitEmpty),
               Field("name", &Behavior::Name, kOmitEmpty),
               Field("description", &Behavior::Description, kOmitEmpty),
               Field("execution", &Behavior::Execution))

MV_JSON_DEFINE(BehaviorAccessGrant,
               Field("behaviorId", &BehaviorAccessGrant::BehaviorID),
               Field("accessLevelId", &BehaviorAccessGrant::AccessLevelID))

MV_JSON_DEFINE(Event,
               Field("eventId", &Event::EventID, kOmitEmpty),
               Field("description", &Event::Description, kOmitEmpty),
               Field("operatingOrg", &Event::OperatingOrg, kOmitEmpty),
               Field("user", &Event::User, kOmitEmpty),
               Field("actor", &Event::Actor, kOmitEmpty),
               Field("eventEntity", &Event::EventEntity, kOmitEmpty),
               Field("eventType", &Event::EventType, kOmitEmpty),
               Field("serviceNamespace", &Event::ServiceNamespace, kOmitEmpty),
               Field("eventStatus", &Event::EventStatus, kOmitEmpty),
               Field("timestamp", &Event::Timestamp, kOmitEmpty),
               Field("additionalProperties", &Event::AdditionalProperties, kOmitEmpty))

MV_JSON_DEFINE(GlobalRole,
               Field("bundleKey", &GlobalRole::BundleKey, kOmitEmpty),
               Field("description", &GlobalRole::Description, kOmitEmpty),
               Field("id", &GlobalRole::ID, kOmitEmpty),
               Field("name", &GlobalRole::Name, kOmitEmpty),
               Field("publishAll", &GlobalRole::PublishAll, kOmitEmpty),
               Field("readOnly", &GlobalRole::ReadOnly, kOmitEmpty))

MV_JSON_DEFINE(RightsBundle,
               Field("bundleKey", &RightsBundle::BundleKey, kOmitEmpty),
               Field("description", &RightsBundle::Description, kOmitEmpty),
               Field("id", &RightsBundle::ID, kOmitEmpty),
               Field("name", &RightsBundle::Name, kOmitEmpty),
               Field("publishAll", &RightsBundle::PublishAll, kOmitEmpty),
               Field("readOnly", &RightsBundle::ReadOnly, kOmitEmpty))

MV_JSON_DEFINE(Role,
               Field("bundleKey", &Role::BundleKey, kOmitEmpty),
               Field("description", &Role::Description, kOmitEmpty),
               Field("id", &Role::ID, kOmitEmpty),
               Field("name", &Role::Name, kOmitEmpty),
               Field("readOnly", &Role::ReadOnly, kOmitEmpty))

MV_JSON_DEFINE(Right,
               Field("id", &Right::ID, kOmitEmpty),
               Field("name", &Right::Name, kOmitEmpty),
               Field("description", &Right::Description, kOmitEmpty),
               Field("bundleKey", &Right::BundleKey, kOmitEmpty),
               Field("category", &Right::Category, kOmitEmpty),
               Field("serviceNamespace", &Right::ServiceNamespace, kOmitEmpty),
               Field("rightType", &Right::RightType, kOmitEmpty),
               Field("impliedRights", &Right::ImpliedRights, kOmitEmpty))

MV_JSON_DEFINE(Link,
               Field("id", &Link::ID, kOmitEmpty),
               Field("name", &Link::Name, kOmitEmpty),
               Field("href", &Link::Href),
               Field("rel", &Link::Rel),
               Field("type", &Link::Type, kOmitEmpty))

MV_JSON_DEFINE(File,
               Field("name", &File::Name, kOmitEmpty),
               Field("link", &File::Links, kOmitEmpty),
               Field("size", &File::Size, kOmitEmpty))

MV_JSON_DEFINE(FilesList,
               Field("file", &FilesList::Files, kOmitEmpty))

MV_JSON_DEFINE(Media,
               Field("id", &Media::ID, kOmitEmpty),
               Field("href", &Media::Href, kOmitEmpty),
               Field("name", &Media::Name, kOmitEmpty),
               Field("link", &Media::Links, kOmitEmpty),
               Field("files", &Media::Files, kOmitEmpty))

MV_JSON_DEFINE(LegacyPage,
               Field("page", &LegacyPage::Page),
               Field("pageSize", &LegacyPage::PageSize),
               Field("total", &LegacyPage::Total),
               Field("record", &LegacyPage::Records))

MV_JSON_DEFINE(OAuthClient,
               Field("client_name", &OAuthClient::ClientName),
               Field("client_id", &OAuthClient::ClientID),
               Field("grant_types", &OAuthClient::GrantTypes))

MV_JSON_DEFINE(OAuthToken,
               Field("access_token", &OAuthToken::AccessToken),
               Field("token_type", &OAuthToken::TokenType),
               Field("expires_in", &OAuthToken::ExpiresIn),
               Field("refresh_token", &OAuthToken::RefreshToken))

MV_JSON_DEFINE(OIDCRelyingParty,
               Field("id", &OIDCRelyingParty::ID, kOmitEmpty),
               Field("clientName", &OIDCRelyingParty::ClientName, kOmitEmpty),
               Field("clientId", &OIDCRelyingParty::ClientID, kOmitEmpty),
               Field("clientSecret", &OIDCRelyingParty::ClientSecret, kOmitEmpty),
               Field("redirectUris", &OIDCRelyingParty::RedirectURIs, kOmitEmpty),
               Field("scope", &OIDCRelyingParty::Scope, kOmitEmpty))

MV_JSON_DEFINE(UIPluginMetadata,
               Field("pluginName", &UIPluginMetadata::PluginName, kOmitEmpty),
               Field("vendor", &UIPluginMetadata::Vendor, kOmitEmpty),
               Field("description", &UIPluginMetadata::Description, kOmitEmpty),
               Field("version", &UIPluginMetadata::Version, kOmitEmpty),
               Field("license", &UIPluginMetadata::License, kOmitEmpty),
               Field("link", &UIPluginMetadata::Link, kOmitEmpty),
               Field("tenant_scoped", &UIPluginMetadata::TenantScoped, kOmitEmpty),
               Field("provider_scoped", &UIPluginMetadata::ProviderScoped, kOmitEmpty),
               Field("enabled", &UIPluginMetadata::Enabled, kOmitEmpty))

MV_JSON_DEFINE(UploadMetadata,
               Field("id", &UploadMetadata::ID, kOmitEmpty),
               Field("plugin_status", &UploadMetadata::PluginStatus, kOmitEmpty),
               Field("resourcePath", &UploadMetadata::ResourcePath, kOmitEmpty))

MV_JSON_DEFINE(UIPlugin,
               json::Inline(&UIPlugin::Metadata),
               json::Inline(&UIPlugin::Upload))

MV_JSON_DEFINE(UIPluginUploadSpec,
               Field("fileName", &UIPluginUploadSpec::FileName, kOmitEmpty),
               Field("size", &UIPluginUploadSpec::Size, kOmitEmpty))

}  // namespace mv::tzlclient
