/*
 * Copies a name in lower case, then edits that copy into dashed form.
 */
#include "controllers/sanitize.h"

#include <algorithm>

#include "com/strconv.h"

namespace mv::controllers {

std::string Sanitize(std::string_view name) {
  std::string out = com::ToLower(name);
  if (out.find_first_of(" _.") == std::string::npos) return out;
  // Runs are not merged, so "a _b" becomes "a--b".
  std::replace_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '_' || c == '.'; }, '-');
  const size_t first = out.find_first_not_of('-');
  // A name of separators alone, such as "_._", gives an empty string.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace mv::controllers
