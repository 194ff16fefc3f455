// One entry of the platform's audit trail.
#pragma once

#include <optional>
#include <string>

#include "com/json.h"
#include "tzlclient/json_object.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {

// Every member is left out when empty or absent.
struct Event {
  std::string EventID;                       // "eventId"
  std::string Description;                   // "description"
  std::optional<Reference> OperatingOrg;     // "operatingOrg"
  std::optional<Reference> User;             // "user"
  std::optional<Reference> Actor;            // "actor"
  std::optional<Reference> EventEntity;      // "eventEntity"
  std::string EventType;                     // "eventType"
  std::string ServiceNamespace;              // "serviceNamespace"
  std::string EventStatus;                   // "eventStatus"
  std::string Timestamp;                     // "timestamp", as the platform wrote it
  JSONObject AdditionalProperties;           // "additionalProperties"
  bool operator==(const Event&) const = default;
};
MV_JSON_DECLARE(Event)

}  // namespace mv::tzlclient
