// The definitions behind defined entities: interfaces, the entity types that
// implement them, the behaviors an interface declares and who may invoke a
// type's behaviors.
//
// An interface or type is named by its URN,
// "urn:pellix:interface:<vendor>:<nss>:<version>" or
// "urn:pellix:type:<vendor>:<nss>:<version>", which the platform assigns
// from the record's vendor, nss and version at creation.
#pragma once

#include <string>
#include <vector>

#include "com/json.h"
#include "tzlclient/access.h"
#include "tzlclient/json_object.h"

namespace mv::tzlclient {

// Every member is left out when empty or false.
struct DefinedEntityInterface {
  std::string Vendor;    // "vendor"
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Nss;       // "nss"
  std::string Version;   // "version"
  bool IsReadOnly = false;  // "readonly"
  bool operator==(const DefinedEntityInterface&) const = default;
};
MV_JSON_DECLARE(DefinedEntityInterface)

// Every member is left out when empty, null or false. Schema is the JSON
// schema of the entities' content; InheritedVersion, ExternalID and Hooks are
// kept as the platform wrote them.
struct DefinedEntityType {
  std::string Vendor;                   // "vendor"
  std::string ID;                       // "id"
  std::string Name;                     // "name"
  std::string Description;              // "description"
  std::string Label;                    // "label"
  std::string Nss;                      // "nss"
  JSONObject Schema;                    // "schema"
  std::string Version;                  // "version"
  json::RawJSON InheritedVersion;       // "inheritedVersion"
  json::RawJSON ExternalID;             // "externalId"
  std::vector<std::string> Interfaces;  // "interfaces": interface URNs
  bool IsReadOnly = false;              // "readonly"
  json::RawJSON Hooks;                  // "hooks"
  bool operator==(const DefinedEntityType&) const = default;
};
MV_JSON_DECLARE(DefinedEntityType)

// How a behavior runs ("Activity", "WebHook", ...).
using BehaviorExecutionType = std::string;

struct BehaviorExecution {
  BehaviorExecutionType Type;     // "type", left out when empty
  std::string ID;                 // "id", left out when empty
  JSONObject ExecutionProperties;  // "execution_properties", left out when null
  bool operator==(const BehaviorExecution&) const = default;
};
MV_JSON_DECLARE(BehaviorExecution)

struct Behavior {
  std::string ID;               // "id", left out when empty
  std::string Name;             // "name", left out when empty
  std::string Description;      // "description", left out when empty
  BehaviorExecution Execution;  // "execution", always written
  bool operator==(const Behavior&) const = default;
};
MV_JSON_DECLARE(Behavior)

// Who may invoke one behavior of a type: the access level a caller needs on
// the entity. Both members are always written.
struct BehaviorAccessGrant {
  std::string BehaviorID;      // "behaviorId"
  AccessLevelId AccessLevelID;  // "accessLevelId"
  bool operator==(const BehaviorAccessGrant&) const = default;
};
MV_JSON_DECLARE(BehaviorAccessGrant)

}  // namespace mv::tzlclient
