// JSONForLog: a resource's JSON for a log line, without kubectl's
// last-applied copy of the object, which holds the secure values that the
// resource's redaction blanks.
#pragma once

#include <string_view>

#include "com/json.h"
#include "com/log/redact.h"

namespace mv::controllers::commoncontrollers {

log::RawJson JSONForLog(const auto& value) {
  auto text = json::Marshal(value);
  return log::ObjectJSON(text ? *text : std::string_view("{}"));
}

}  // namespace mv::controllers::commoncontrollers
