/*
 * Classifies code points as decimal digits or white space, trims UTF-8 text rune by rune with the
 * white-space test, and cuts text at dots. Both trimming and splitting return views into the
 * caller's text, which must outlive them.
 */
#include "semver/text.h"

#include <algorithm>
#include <array>

namespace mv::semver {

namespace {

// First code point of each run of ten decimal digits (Unicode 15.0); the
// mathematical digits U+1D7CE..U+1D7FF are five consecutive runs.
constexpr std::array<char32_t, 68> kDigitRuns = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

}  // namespace


bool IsDecimalDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // The table must stay sorted for this search, which finds the first run starting after r; the
  // run before it is the only candidate. U+0669 lands on 0x06F0, steps back to 0x0660 and passes
  // with 9, while U+066A gives 10 and fails.
  auto it = std::upper_bound(kDigitRuns.begin(), kDigitRuns.end(), r);
  if (it == kDigitRuns.begin()) return false;
  return r - *(it - 1) < 10;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // These starting values mean that no non-space rune was seen, so blank or empty input leaves
  // begin >= end.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool space = !(d.rune == kRuneError && d.size == 1) && IsSpace(d.rune);
    if (!space) {
      begin = std::min(begin, i);
      end = i + d.size;
    }
    i += d.size;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t dot; (dot = s.find('.', start)) != std::string_view::npos; start = dot + 1) {
    out.push_back(s.substr(start, dot - start));
  }
  // Runs even when s is empty or ends in a dot, so the result has one part more than s has dots.
  out.push_back(s.substr(start));
  return out;
}

}  // namespace mv::semver
