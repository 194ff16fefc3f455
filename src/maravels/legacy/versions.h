// Engine operator versions as the drivers compare them: an operator gains
// fields from a version on, and a version that does not parse gains none.
#pragma once

#include <string_view>

namespace mv::maravels::legacy {

// Whether `version` is at least `minimum`, both semantic versions; false
// when either does not parse (a pre-release of the minimum is below it).
bool supportVersion(std::string_view version, std::string_view minimum);

}  // namespace mv::maravels::legacy
