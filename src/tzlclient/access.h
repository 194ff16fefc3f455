// Access-control grants on entities, and the platform's organisations, users
// and organisation virtual data centres.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com/json.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {

using GrantType = std::string;
using AccessLevelId = std::string;

inline constexpr std::string_view kMembershipAccessControlGrant = "MembershipAccessControlGrant";
inline constexpr std::string_view kAccessLevelReadOnly = "urn:pellix:accessLevel:ReadOnly";
inline constexpr std::string_view kAccessLevelFullControl = "urn:pellix:accessLevel:FullControl";

// One grant: MemberID ("urn:pellix:org..." or "urn:pellix:user...") may see
// the entity at AccessLevelID.
struct AccessControl {
  std::string ID;                   // "id", left out when empty
  std::optional<Reference> Tenant;  // "tenant", left out when absent
  tzlclient::GrantType GrantType;   // "grantType", always written
  std::optional<std::string> ObjectID;  // "objectId", left out when absent (empty is present)
  AccessLevelId AccessLevelID;      // "accessLevelId", always written
  std::string MemberID;             // "memberId", always written
  bool operator==(const AccessControl&) const = default;
};
MV_JSON_DECLARE(AccessControl)

struct Org {
  std::string ID;    // "id", left out when empty
  std::string Name;  // "name", left out when empty
  bool operator==(const Org&) const = default;
};
MV_JSON_DECLARE(Org)

// A platform user; every member is left out when empty, false or zero.
struct User {
  std::string ID;                         // "id"
  std::string Username;                   // "username"
  std::string Password;                   // "password": only ever sent to create a user
  bool Enabled = false;                   // "enabled"
  std::string ProviderType;               // "providerType"
  std::vector<Reference> RoleEntityRefs;  // "roleEntityRefs"
  std::optional<Reference> OrgEntityRef;  // "orgEntityRef"
  std::string Description;                // "description"
  std::string Email;                      // "email"
  std::string FullName;                   // "fullName"
  std::string NameInSource;               // "nameInSource"
  int64_t DeployedVmQuota = 0;            // "deployedVmQuota"
  int64_t StoredVmQuota = 0;              // "storedVmQuota"
  bool IsGroupRole = false;               // "isGroupRole"
  bool operator==(const User&) const = default;
};
MV_JSON_DECLARE(User)

// An organisation virtual data centre.
struct OrgVDC {
  std::string ID;                         // "id", always written
  std::string Name;                       // "name", always written
  Reference Org;                          // "org", always an object
  std::string AllocationType;             // "allocationType", always written
  std::string Description;                // "description", left out when empty
  bool NetworkingTenancyEnabled = false;  // "networkingTenancyEnabled", left out when false
  bool VAppNatTypeReflexiveEnabled = false;  // "vappNatTypeReflexiveEnabled", left out when false
  bool VAppNetworkStandbyEnabled = false;    // "vappNetworkStandbyEnabled", left out when false
  bool operator==(const OrgVDC&) const = default;
};
MV_JSON_DECLARE(OrgVDC)

}  // namespace mv::tzlclient
