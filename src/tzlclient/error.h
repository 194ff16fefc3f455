// The TZL platform's error record and how it travels inside mv::Error.
//
// A request that the platform refuses fails with an mv::Error whose text is
// the record's "[%d %s] %s" and whose payload is the record itself:
//
//   if (const tzlclient::Error* e = AsPlatformError(err); e && e->MajorErrorCode == 404) ...
//
// A task that ends in failure carries its record as a TaskError instead, so
// code that recognises refused requests (AsPlatformError) passes it on.
#pragma once

#include <cstdint>
#include <string>

#include "com/error.h"
#include "com/json.h"

namespace mv::tzlclient {

struct Error {
  std::string StackTrace;      // "stackTrace"; not part of the text
  std::string Message;         // "message"
  int32_t MajorErrorCode = 0;  // "majorErrorCode": the HTTP status when the body gave none
  std::string MinorErrorCode;  // "minorErrorCode"

  // "[%d %s] %s": major code, minor code, message.
  std::string Text() const;
  bool operator==(const Error&) const = default;
};
MV_JSON_DECLARE(Error)

// The error of a finished task that reports failure with a record.
struct TaskError {
  Error Record;
};

// An mv::Error with the record as payload and its text as message.
mv::Error ToError(Error record);
// An mv::Error with the record as a TaskError payload.
mv::Error ToTaskError(Error record);

// The record of a refused request along err's chain; nullptr when none
// (task errors included).
inline const Error* AsPlatformError(const mv::Error& err) { return err.As<Error>(); }
inline const TaskError* AsTaskError(const mv::Error& err) { return err.As<TaskError>(); }

}  // namespace mv::tzlclient
