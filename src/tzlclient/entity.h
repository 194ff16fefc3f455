// Runtime-defined entities (typed JSON documents the platform stores under an
// entity type) and the platform's task records, through which it reports the
// outcome of asynchronous work.
#pragma once

#include <optional>
#include <string>

#include "com/json.h"
#include "tzlclient/error.h"
#include "tzlclient/json_object.h"
#include "tzlclient/reference.h"

namespace mv::tzlclient {

// Entity states the system reads.
inline constexpr std::string_view kEntityStatePreCreated = "PRE_CREATED";
inline constexpr std::string_view kEntityStateResolved = "RESOLVED";
inline constexpr std::string_view kEntityStateResolutionError = "RESOLUTION_ERROR";

// An entity as the platform stores it. Its ETag is held beside the JSON form:
// single-entity reads and writes set it from the reply; a PUT of a record
// with a non-empty ETag sends it as If-Match, so a change made since that read
// makes the platform refuse the write (412). Records from lists carry none.
struct DefinedEntity {
  std::string ID;                  // "id", left out when empty
  std::string EntityType;          // "entityType", left out when empty
  std::string Name;                // "name", always written
  std::string ExternalID;          // "externalId", left out when empty
  JSONObject Entity;               // "entity", always written (null: no content)
  std::string EntityState;         // "entityState", left out when empty
  std::optional<Reference> Owner;  // "owner", left out when absent
  std::optional<Reference> Org;    // "org", left out when absent
  std::string Message;             // "message", left out when empty

  // ETagger
  const std::string& ETag() const { return etag_; }
  void SetETag(std::string etag) { etag_ = std::move(etag); }

  bool operator==(const DefinedEntity&) const = default;

 private:
  std::string etag_;  // never serialised
};
MV_JSON_DECLARE(DefinedEntity)

// What a task produced. For the full-entity behavior, ResultContent is a JSON
// document whose "entity" member is the whole content, secrets included.
struct TaskResult {
  std::string ResultContent;                 // "resultContent", left out when empty
  std::optional<Reference> ResultReference;  // "resultReference", left out when absent
  bool operator==(const TaskResult&) const = default;
};
MV_JSON_DECLARE(TaskResult)

// Task statuses. "success" ends a task well; "error", "aborted" and
// "canceled" end it in failure; any other text (letter case counts) means it
// is still running.
inline constexpr std::string_view kTaskSuccess = "success";
inline constexpr std::string_view kTaskError = "error";
inline constexpr std::string_view kTaskAborted = "aborted";
inline constexpr std::string_view kTaskCanceled = "canceled";

// A task record of the platform's legacy API (other members are ignored).
struct Task {
  std::string ID;                           // "id", left out when empty
  std::optional<Reference> Owner;           // "owner": for a creation, the new entity
  std::string Status;                       // "status", always written
  std::optional<TaskResult> Result;         // "result", left out when absent
  std::optional<tzlclient::Error> Error;    // "error", left out when absent
};
MV_JSON_DECLARE(Task)

}  // namespace mv::tzlclient
