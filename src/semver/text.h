// Unicode helpers of the range grammar: UTF-8 decoding and the character
// classes that split a comparator. Internal to this module.
#pragma once

#include <cstddef>
#include <string_view>

namespace mv::semver {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed; 1 for an invalid sequence, 0 only for empty input
};

// Decodes the first code point of s. Overlong forms, surrogates and values
// above U+10FFFF are invalid and consume a single byte.
DecodedRune DecodeRune(std::string_view s);

// Unicode general category Nd (decimal digits of every script).
bool IsDecimalDigit(char32_t r);

// Unicode white space (ASCII \t \n \v \f \r and space, U+0085, U+00A0, and the
// White_Space code points above U+00FF).
bool IsSpace(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace mv::semver
