// Unicode helpers of the range grammar: UTF-8 decoding and the character
// classes that split a comparator. Internal to this module.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "com/utf8.h"

namespace mv::semver {

using com::DecodedRune;
using com::DecodeRune;
using com::kRuneError;

// Unicode general category Nd (decimal digits of every script).
bool IsDecimalDigit(char32_t r);

// Unicode white space (ASCII \t \n \v \f \r and space, U+0085, U+00A0, and the
// White_Space code points above U+00FF).
bool IsSpace(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The parts of s between dots ("1.2" gives "1", "2"; "" gives one empty part).
std::vector<std::string_view> SplitDots(std::string_view s);

}  // namespace mv::semver
