// BxrSystemConfig: the BXR installation's system configuration, listed
// without a namespace. The infrastructure tracker takes the installation's
// id from "bxrProviderId" of the first item; nothing else is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "apis/meta/time.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::system::v1alpha1 {

struct TLSConfig {
  std::string secret_name;  // secretName; left out when empty
  bool operator==(const TLSConfig&) const = default;
};
MV_JSON_DECLARE(TLSConfig)

// Every member left out when empty.
struct LogDestination {
  std::string remote_log_destination_provider;  // remoteLogDestinationProvider
  std::string remote_log_url;                   // remoteLogUrl
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle
  bool enabled = false;
  bool operator==(const LogDestination&) const = default;
};
MV_JSON_DECLARE(LogDestination)

struct BxrSystemConfigSpec {
  std::string ip;       // always written
  std::string netmask;  // always written
  std::string gateway;  // always written
  std::optional<std::vector<std::string>> dns_servers;  // dnsServers; null when unset
  std::vector<std::string> dns_names;                   // dnsNames; left out when empty
  std::optional<std::vector<std::string>> ntp_servers;  // ntpServers; null when unset
  bool uxtp_consent = false;      // uxtpConsent; left out when false
  std::string bxr_provider_id;    // bxrProviderId: the installation's id; always written
  std::optional<TLSConfig> tls;   // left out when absent
  LogDestination external_log_destination;  // externalLogDestination; always written
  std::string workload_network_cidr;        // workloadNetworkCidr; left out when empty
  std::string workload_service_cidr;        // workloadServiceCidr; left out when empty
  bool operator==(const BxrSystemConfigSpec&) const = default;
};
MV_JSON_DECLARE(BxrSystemConfigSpec)

struct BxrSystemConfigStatus {
  std::vector<meta::Condition> conditions;  // left out when empty
  std::string alert_level;                  // alertLevel; always written
  meta::Time root_user_expiry_date;         // rootUserExpiryDate; written null when zero
  std::string tls_secret_resource_version;  // tlsSecretResourceVersion; left out when empty
  std::string min_bexar_hub_release;        // minBexarHubRelease; left out when empty
  std::string appliance_public_address;     // appliancePublicAddress; left out when empty
  bool operator==(const BxrSystemConfigStatus&) const = default;
};
MV_JSON_DECLARE(BxrSystemConfigStatus)

class BxrSystemConfig final
    : public common::TypedResource<BxrSystemConfig, BxrSystemConfigSpec, BxrSystemConfigStatus> {};
class BxrSystemConfigList final : public common::TypedResourceList<BxrSystemConfigList, BxrSystemConfig> {};

}  // namespace mv::bxrapis::api::system::v1alpha1
