// Sanitize turns a maravel type or artifact name into an object name: lower
// case, and when it holds a space, "_" or ".", each of those becomes "-" and
// leading and trailing dashes are cut ("MongoDB Community" gives
// "mongodb-community", "_a.b_" gives "a-b"). A name without any of the three
// is only lower-cased, so "-ab-" stays "-ab-".
#pragma once

#include <string>
#include <string_view>

namespace mv::controllers {

std::string Sanitize(std::string_view name);

}  // namespace mv::controllers
