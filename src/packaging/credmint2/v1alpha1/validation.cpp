/*
 * Turns a list of errors into one titled error text, with line breaks only between entries, so the
 * text has no trailing newline.
 */
#include "packaging/credmint2/v1alpha1/validation.h"

#include <string>

namespace mv::packaging::credmint2::v1alpha1 {

Result<void> combinedErrs(std::string_view title, const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  std::string text(title);
  text += ":\n";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += "\n";
    text += "- ";
    text += errs[i].Message();
  }
  return Err(std::move(text));
}

}  // namespace mv::packaging::credmint2::v1alpha1
