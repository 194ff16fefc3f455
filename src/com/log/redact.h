// What log lines may print of objects: kubectl's last-applied annotation
// (a copy of the whole object as the user applied it, passwords and Secret
// payloads included) and Secret payloads never reach a log line, whatever
// the verbosity. (URLs go through com::http::URLWithoutUserInfo.)
//
//   log.V(1).Info("Requested MVConfig", "object", log::ObjectJSON(text));
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "com/log/value.h"

namespace mv::log {

inline constexpr std::string_view kLastAppliedAnnotation = "kubectl.kubernetes.io/last-applied-configuration";

// Removes, at every depth of `tree`, kubectl's last-applied annotation and
// the payload ("data", "stringData") of every object of kind "Secret".
// True when something was removed.
bool DropSecrets(nlohmann::json& tree);

// The JSON document `text` with DropSecrets applied, for a log line; text
// that is no JSON document becomes "{}".
RawJson ObjectJSON(std::string_view text);

}  // namespace mv::log
