// Alert: one alert of a database cluster as the BXR's gateway lists it.
// Every member is optional and left out when empty.
#pragma once

#include <optional>
#include <string>

#include "apis/meta/time.h"
#include "com/json.h"

namespace mv::infra::bxr::client {

struct Alert {
  std::string ID;                    // "id"
  std::string TargetId;              // "targetId"
  std::string TargetName;            // "targetName"
  std::string TargetType;            // "targetType"
  std::string Message;               // "message"
  std::string Suggestion;            // "suggestion"
  std::string AlertTypeDisplayText;  // "alertTypeDisplayText"
  std::string AlertDescription;      // "alertDescription"
  std::string AlertTypeEnum;         // "alertTypeEnum"
  std::string AlertLevel;            // "alertLevel": "WARNING", "CRITICAL", ...
  // "updatedTimestamp": RFC 3339, whole seconds when written, a fraction
  // accepted (and dropped) when read; none when absent or null.
  std::optional<meta::Time> UpdatedTimestamp;

  bool operator==(const Alert&) const = default;
};
MV_JSON_DECLARE(Alert)

}  // namespace mv::infra::bxr::client
