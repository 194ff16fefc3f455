/*
 * Ties the specs and statuses of the registered-only kinds to their JSON keys. A spec or status
 * has a table here only when its struct is declared in this group; the statuses of
 * DirectoryService and ActiveDirectoryDomain come from the common records. Fields without
 * kOmitEmpty are written whatever they hold: the four address counts, and the ipAddresses record
 * around them. A default IPPoolStatus therefore still encodes as
 * {"ipAddresses":{"total":0,"free":0,"used":0,"outOfRange":0}}.
 */
#include "bxr-apis/api/infrastructure/v1alpha1/registered_kinds.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

using json::Field;
using json::kOmitEmpty;

MV_JSON_DEFINE(IPPoolSpec,
               Field("addresses", &IPPoolSpec::addresses, kOmitEmpty),
               Field("prefix", &IPPoolSpec::prefix, kOmitEmpty),
               Field("gateway", &IPPoolSpec::gateway, kOmitEmpty))

MV_JSON_DEFINE(IPAddressCounts,
               Field("total", &IPAddressCounts::total),
               Field("free", &IPAddressCounts::free),
               Field("used", &IPAddressCounts::used),
               Field("outOfRange", &IPAddressCounts::out_of_range))

MV_JSON_DEFINE(IPPoolStatus,
               Field("conditions", &IPPoolStatus::conditions, kOmitEmpty),
               Field("ipAddresses", &IPPoolStatus::ip_addresses),
               Field("alertLevel", &IPPoolStatus::alert_level, kOmitEmpty))

MV_JSON_DEFINE(DirectoryServiceSpec,
               Field("type", &DirectoryServiceSpec::type, kOmitEmpty),
               Field("primaryServerUrl", &DirectoryServiceSpec::primary_server_url, kOmitEmpty),
               Field("secondaryServerUrls", &DirectoryServiceSpec::secondary_server_urls, kOmitEmpty),
               Field("domain", &DirectoryServiceSpec::domain, kOmitEmpty),
               Field("baseDnUsers", &DirectoryServiceSpec::base_dn_users, kOmitEmpty),
               Field("bindCredentials", &DirectoryServiceSpec::bind_credentials, kOmitEmpty),
               Field("trustBundle", &DirectoryServiceSpec::trust_bundle, kOmitEmpty),
               Field("userSearchAttribute", &DirectoryServiceSpec::user_search_attribute, kOmitEmpty))

MV_JSON_DEFINE(StenvarInfrastructurePolicyStatus,
               Field("description", &StenvarInfrastructurePolicyStatus::description, kOmitEmpty),
               Field("conditions", &StenvarInfrastructurePolicyStatus::conditions, kOmitEmpty),
               Field("alertLevel", &StenvarInfrastructurePolicyStatus::alert_level, kOmitEmpty),
               Field("vmClasses", &StenvarInfrastructurePolicyStatus::vm_classes, kOmitEmpty),
               Field("storagePolicies", &StenvarInfrastructurePolicyStatus::storage_policies, kOmitEmpty),
               Field("resources", &StenvarInfrastructurePolicyStatus::resources, kOmitEmpty),
               Field("zoneCount", &StenvarInfrastructurePolicyStatus::zone_count, kOmitEmpty),
               Field("networkProvider", &StenvarInfrastructurePolicyStatus::network_provider, kOmitEmpty))

MV_JSON_DEFINE(ActiveDirectoryDomainSpec,
               Field("name", &ActiveDirectoryDomainSpec::name, kOmitEmpty),
               Field("nameservers", &ActiveDirectoryDomainSpec::nameservers, kOmitEmpty),
               Field("trustBundle", &ActiveDirectoryDomainSpec::trust_bundle, kOmitEmpty),
               Field("privilegedAccountCredentials", &ActiveDirectoryDomainSpec::privileged_account_credentials,
                     kOmitEmpty),
               Field("primaryNameserver", &ActiveDirectoryDomainSpec::primary_nameserver, kOmitEmpty))

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
