// A tenant's name or value, of any length, as a log line or a status text
// shows it: its start only, so that no content fills a line.
//
//   logger.Info("Deleted entity", "id", e.ID, "name", log::Shown(e.Name));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mv::log {

// As much of a tenant's text as any line shows: the longest name a cluster
// object takes.
inline constexpr size_t kShownLength = 253;

// `text` when it is at most `length` characters long, else its first
// `length` characters and "...".
std::string Shown(std::string_view text, size_t length = kShownLength);

}  // namespace mv::log
