/*
 * Maps the system configuration's spec, status and two nested objects to their JSON keys. A key
 * without kOmitEmpty is written whatever its value, so an empty ip still shows as "" and an unset
 * dnsServers as null, whereas an empty dnsNames disappears. Of the nested objects, "tls" is
 * optional and vanishes when absent, while "externalLogDestination" is a plain struct and is
 * written even when its own members are all left out, as {}.
 */
#include "bxr-apis/api/system/v1alpha1/bxr_system_config.h"

namespace mv::bxrapis::api::system::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

// The observability namespace has another TLSConfig with different members; the enclosing
// namespace decides which of the two a table describes.
MV_JSON_DEFINE(TLSConfig, Field("secretName", &TLSConfig::secret_name, kOmitEmpty))

MV_JSON_DEFINE(LogDestination,
               Field("remoteLogDestinationProvider", &LogDestination::remote_log_destination_provider, kOmitEmpty),
               Field("remoteLogUrl", &LogDestination::remote_log_url, kOmitEmpty),
               Field("trustBundle", &LogDestination::trust_bundle, kOmitEmpty),
               Field("enabled", &LogDestination::enabled, kOmitEmpty))

MV_JSON_DEFINE(BxrSystemConfigSpec,
               Field("ip", &BxrSystemConfigSpec::ip),
               Field("netmask", &BxrSystemConfigSpec::netmask),
               Field("gateway", &BxrSystemConfigSpec::gateway),
               Field("dnsServers", &BxrSystemConfigSpec::dns_servers),
               Field("dnsNames", &BxrSystemConfigSpec::dns_names, kOmitEmpty),
               Field("ntpServers", &BxrSystemConfigSpec::ntp_servers),
               Field("uxtpConsent", &BxrSystemConfigSpec::uxtp_consent, kOmitEmpty),
               Field("bxrProviderId", &BxrSystemConfigSpec::bxr_provider_id),
               Field("tls", &BxrSystemConfigSpec::tls, kOmitEmpty),
               Field("externalLogDestination", &BxrSystemConfigSpec::external_log_destination),
               Field("workloadNetworkCidr", &BxrSystemConfigSpec::workload_network_cidr, kOmitEmpty),
               Field("workloadServiceCidr", &BxrSystemConfigSpec::workload_service_cidr, kOmitEmpty))

MV_JSON_DEFINE(BxrSystemConfigStatus,
               Field("conditions", &BxrSystemConfigStatus::conditions, kOmitEmpty),
               Field("alertLevel", &BxrSystemConfigStatus::alert_level),
               Field("rootUserExpiryDate", &BxrSystemConfigStatus::root_user_expiry_date),
               Field("tlsSecretResourceVersion", &BxrSystemConfigStatus::tls_secret_resource_version, kOmitEmpty),
               Field("minBexarHubRelease", &BxrSystemConfigStatus::min_bexar_hub_release, kOmitEmpty),
               Field("appliancePublicAddress", &BxrSystemConfigStatus::appliance_public_address, kOmitEmpty))

}  // namespace mv::bxrapis::api::system::v1alpha1
