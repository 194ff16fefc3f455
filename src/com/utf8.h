// UTF-8 decoding shared by the codec, quoting and the version-range grammar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"

namespace mv::com {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed; 1 for an invalid sequence, 0 only for empty input
};

// Decodes the first code point of s. Overlong forms, surrogates and values
// above U+10FFFF are invalid and consume a single byte.
DecodedRune DecodeRune(std::string_view s);

// True when d is an invalid sequence (a literal U+FFFD decodes with size 3).
inline bool IsInvalid(const DecodedRune& d) { return d.rune == kRuneError && d.size == 1; }

// True when every sequence of s decodes (DecodeRune): the text the JSON
// writer takes as it is.
bool ValidUTF8(std::string_view s);

// Bytes of a tenant's content taken as text, as they are: an error "<what>
// is not UTF-8 text" (IsNotText) when ValidUTF8 refuses them, since text
// written on would have each invalid sequence replaced by U+FFFD. A content
// fault: the tenant's status says it, and no retry mends it.
[[nodiscard]] Result<std::string> Text(std::string_view bytes, std::string_view what);
[[nodiscard]] Result<std::string> Text(const std::vector<uint8_t>& bytes, std::string_view what);
bool IsNotText(const Error& err);

}  // namespace mv::com
