// The platform's rights and the records that group them: rights bundles and
// global roles (published by the provider to tenants) and a tenant's roles.
#pragma once

#include <string>
#include <vector>

#include "com/json.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {

// Every member of these records is left out when empty or false.

struct GlobalRole {
  std::string BundleKey;    // "bundleKey"
  std::string Description;  // "description"
  std::string ID;           // "id"
  std::string Name;         // "name"
  bool PublishAll = false;  // "publishAll": published to every tenant
  bool ReadOnly = false;    // "readOnly"
  bool operator==(const GlobalRole&) const = default;
};
MV_JSON_DECLARE(GlobalRole)

struct RightsBundle {
  std::string BundleKey;    // "bundleKey"
  std::string Description;  // "description"
  std::string ID;           // "id"
  std::string Name;         // "name"
  bool PublishAll = false;  // "publishAll": published to every tenant
  bool ReadOnly = false;    // "readOnly"
  bool operator==(const RightsBundle&) const = default;
};
MV_JSON_DECLARE(RightsBundle)

struct Role {
  std::string BundleKey;    // "bundleKey"
  std::string Description;  // "description"
  std::string ID;           // "id"
  std::string Name;         // "name"
  bool ReadOnly = false;    // "readOnly"
  bool operator==(const Role&) const = default;
};
MV_JSON_DECLARE(Role)

struct Right {
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  std::string Description;                // "description"
  std::string BundleKey;                  // "bundleKey"
  std::string Category;                   // "category"
  std::string ServiceNamespace;           // "serviceNamespace"
  std::string RightType;                  // "rightType"
  std::vector<Reference> ImpliedRights;   // "impliedRights"
  bool operator==(const Right&) const = default;
};
MV_JSON_DECLARE(Right)

}  // namespace mv::tzlclient
