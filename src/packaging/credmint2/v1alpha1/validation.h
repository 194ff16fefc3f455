// combinedErrs folds the errors a validation found into one error: none for
// an empty list, otherwise "<title>:\n- <first>\n- <second>...".
#pragma once

#include <string_view>
#include <vector>

#include "com/error.h"

namespace mv::packaging::credmint2::v1alpha1 {

[[nodiscard]] Result<void> combinedErrs(std::string_view title, const std::vector<Error>& errs);

}  // namespace mv::packaging::credmint2::v1alpha1
