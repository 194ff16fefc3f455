/*
 * Shortens text for display: with length 3, "abcd" becomes "abc...".
 */
#include "com/log/shown.h"

namespace mv::log {

std::string Shown(std::string_view text, size_t length) {
  if (text.size() <= length) return std::string(text);
  return std::string(text.substr(0, length)) + "...";
}

}  // namespace mv::log
