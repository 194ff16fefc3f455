// The reference records that the BXR's kinds share: LocalObjectReference (an
// object in the referrer's namespace, by name), ObjectReference (the
// platform's full object reference) and NamespacedObjectReference (an object
// that may lie in another namespace). Plain values: a copy is a deep copy.
#pragma once

#include <string>

#include "com/json.h"

namespace mv::bxrapis::api::common {

// {"name"}; the name is left out when empty, as the platform writes it.
struct LocalObjectReference {
  std::string name;
  bool operator==(const LocalObjectReference&) const = default;
};
MV_JSON_DECLARE(LocalObjectReference)

// Every member is left out when empty.
struct ObjectReference {
  std::string kind;
  std::string namespace_;        // namespace
  std::string name;
  std::string uid;
  std::string api_version;       // apiVersion
  std::string resource_version;  // resourceVersion
  std::string field_path;        // fieldPath
  bool operator==(const ObjectReference&) const = default;
};
MV_JSON_DECLARE(ObjectReference)

// Names an object that may lie in another namespace: the directory domain of
// a SQL Server cluster, the placement of a SQL Server database.
struct NamespacedObjectReference {
  std::string name;        // always written
  std::string namespace_;  // namespace; left out when empty

  // "namespace/name", or the bare name when the namespace is empty.
  std::string String() const;
  bool operator==(const NamespacedObjectReference&) const = default;
};
MV_JSON_DECLARE(NamespacedObjectReference)

}  // namespace mv::bxrapis::api::common
