// Text helpers with Go's formatting rules, for messages the system quotes
// with %q and friends.
#pragma once

#include <string>
#include <string_view>

namespace mv::com {

// Go's strconv.Quote: a double-quoted text with \", \\, \n, \t, ... and \x or
// \u escapes for bytes that are not printable; invalid UTF-8 bytes as \x.
std::string Quote(std::string_view s);

// ASCII lower/upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace mv::com
