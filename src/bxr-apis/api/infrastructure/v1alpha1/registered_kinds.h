// The infrastructure kinds that the operator only registers and never reads
// or writes: IPPool (addresses for the clusters' machines), DirectoryService
// (an LDAP or Active Directory service), StenvarInfrastructurePolicy (what
// the virtualisation platform reports of an infrastructure policy; no spec)
// and ActiveDirectoryDomain. Their members are carried as the BXR writes
// them; every member but the always-written records is left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/condition.h"
#include "bxr-apis/api/common/references.h"
#include "bxr-apis/api/common/status.h"
#include "bxr-apis/api/common/typed_resource.h"
#include "com/json.h"

namespace mv::bxrapis::api::infrastructure::v1alpha1 {

// --- IPPool --------------------------------------------------------------------

struct IPPoolSpec {
  std::vector<std::string> addresses;  // addresses and ranges ("10.0.0.10-10.0.0.20")
  int64_t prefix = 0;
  std::string gateway;
  bool operator==(const IPPoolSpec&) const = default;
};
MV_JSON_DECLARE(IPPoolSpec)

struct IPAddressCounts {
  int64_t total = 0;
  int64_t free = 0;
  int64_t used = 0;
  int64_t out_of_range = 0;  // outOfRange
  bool operator==(const IPAddressCounts&) const = default;
};
MV_JSON_DECLARE(IPAddressCounts)

struct IPPoolStatus {
  std::vector<meta::Condition> conditions;
  IPAddressCounts ip_addresses;  // ipAddresses; always written
  std::string alert_level;       // alertLevel
  bool operator==(const IPPoolStatus&) const = default;
};
MV_JSON_DECLARE(IPPoolStatus)

class IPPool final : public common::TypedResource<IPPool, IPPoolSpec, IPPoolStatus> {};
class IPPoolList final : public common::TypedResourceList<IPPoolList, IPPool> {};

// --- DirectoryService --------------------------------------------------------

struct DirectoryServiceSpec {
  std::string type;
  std::string primary_server_url;                 // primaryServerUrl
  std::vector<std::string> secondary_server_urls;  // secondaryServerUrls
  std::string domain;
  std::string base_dn_users;                      // baseDnUsers
  std::optional<common::LocalObjectReference> bind_credentials;  // bindCredentials
  std::optional<common::ObjectReference> trust_bundle;           // trustBundle
  std::string user_search_attribute;                             // userSearchAttribute
  bool operator==(const DirectoryServiceSpec&) const = default;
};
MV_JSON_DECLARE(DirectoryServiceSpec)

class DirectoryService final
    : public common::TypedResource<DirectoryService, DirectoryServiceSpec, common::AlertingStatus> {};
class DirectoryServiceList final : public common::TypedResourceList<DirectoryServiceList, DirectoryService> {};

// --- StenvarInfrastructurePolicy ---------------------------------------------

struct StenvarInfrastructurePolicyStatus {
  std::string description;
  std::vector<meta::Condition> conditions;
  std::string alert_level;                     // alertLevel
  std::vector<std::string> vm_classes;         // vmClasses
  std::vector<std::string> storage_policies;   // storagePolicies
  std::map<std::string, std::string> resources;  // resource name -> quantity text
  int64_t zone_count = 0;                      // zoneCount
  std::string network_provider;                // networkProvider
  bool operator==(const StenvarInfrastructurePolicyStatus&) const = default;
};
MV_JSON_DECLARE(StenvarInfrastructurePolicyStatus)

class StenvarInfrastructurePolicy final
    : public common::TypedResource<StenvarInfrastructurePolicy, common::None, StenvarInfrastructurePolicyStatus> {};
class StenvarInfrastructurePolicyList final
    : public common::TypedResourceList<StenvarInfrastructurePolicyList, StenvarInfrastructurePolicy> {};

// --- ActiveDirectoryDomain ---------------------------------------------------

struct ActiveDirectoryDomainSpec {
  std::string name;
  std::vector<std::string> nameservers;
  std::optional<common::ObjectReference> trust_bundle;  // trustBundle
  std::optional<common::LocalObjectReference> privileged_account_credentials;  // privilegedAccountCredentials
  std::string primary_nameserver;                                              // primaryNameserver
  bool operator==(const ActiveDirectoryDomainSpec&) const = default;
};
MV_JSON_DECLARE(ActiveDirectoryDomainSpec)

class ActiveDirectoryDomain final
    : public common::TypedResource<ActiveDirectoryDomain, ActiveDirectoryDomainSpec, common::ConditionsStatus> {};
class ActiveDirectoryDomainList final
    : public common::TypedResourceList<ActiveDirectoryDomainList, ActiveDirectoryDomain> {};

}  // namespace mv::bxrapis::api::infrastructure::v1alpha1
