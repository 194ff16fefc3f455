// Text helpers with Go's formatting rules, for messages the system quotes
// with %q and friends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/error.h"

namespace mv::com {

// Go's strconv.Quote: a double-quoted text with \", \\, \n, \t, ... and \x or
// \u escapes for bytes that are not printable; invalid UTF-8 bytes as \x.
std::string Quote(std::string_view s);

// ASCII lower/upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// FNV-1a, 64 bits, from `offset` (its standard basis by default): a stable
// function of the bytes across processes and builds, which std::hash is not.
inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
uint64_t Fnv1a64(std::string_view s, uint64_t offset = kFnv64Offset);

// The n decimal digits of s at pos as out, for fixed-width fields of
// timestamps; false when s is too short or one of them is not a digit (out
// then holds no meaningful value). n stays below 10, so out cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out);

// Go's strconv.Atoi: a decimal integer with an optional sign, nothing else;
// failures read `strconv.Atoi: parsing "<text>": invalid syntax` (or
// `value out of range`).
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);

}  // namespace mv::com
