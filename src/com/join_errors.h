// The failures of a step that goes on past a failed item, as one error:
// none for none, the one itself for one, otherwise their texts one per
// line (the first error's payloads are not carried).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "com/error.h"

namespace mv::com {

inline std::optional<Error> JoinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const Error& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Error::New(std::move(text));
}

}  // namespace mv::com
