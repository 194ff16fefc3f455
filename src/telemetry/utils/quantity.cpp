#include "telemetry/utils/quantity.h"

#include <limits>
#include <string>

namespace mv::telemetry::utils {

namespace {

using i128 = __int128;

struct Suffix {
  std::string_view text;
  int exp10;
  int exp2;
};

constexpr Suffix kSuffixes[] = {{"Ki", 0, 10}, {"Mi", 0, 20}, {"Gi", 0, 30}, {"Ti", 0, 40}, {"Pi", 0, 50},
                                {"Ei", 0, 60}, {"n", -9, 0},  {"u", -6, 0},  {"m", -3, 0},  {"", 0, 0},
                                {"k", 3, 0},   {"M", 6, 0},   {"G", 9, 0},   {"T", 12, 0},  {"P", 15, 0},
                                {"E", 18, 0}};

Error Invalid(std::string_view text) { return Error::New("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': \"" + std::string(text) + "\""); }

// ceil(text x 10^scale10), or an error for text that is no quantity or a
// result beyond 64 bits.
Result<int64_t> Scaled(std::string_view text, int scale10) {
  const std::string_view whole = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  i128 mantissa = 0;
  int digits = 0, frac = 0, significant = 0;
  bool dot = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (dot) return Err(Invalid(whole));
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (mantissa == 0 && c == '0') {
      if (dot) ++frac;
      continue;
    }
    if (++significant > 30) return Err(Invalid(whole));
    mantissa = mantissa * 10 + (c - '0');
    if (dot) ++frac;
  }
  if (digits == 0) return Err(Invalid(whole));
  std::string_view rest = text.substr(i);
  int exp10 = 0, exp2 = 0;
  bool matched = false;
  for (const auto& s : kSuffixes) {
    if (rest == s.text) {
      exp10 = s.exp10;
      exp2 = s.exp2;
      matched = true;
      break;
    }
  }
  if (!matched) {
    if (rest.size() < 2 || (rest[0] != 'e' && rest[0] != 'E')) return Err(Invalid(whole));
    std::string_view e = rest.substr(1);
    bool eneg = false;
    if (e[0] == '+' || e[0] == '-') {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty() || e.size() > 3) return Err(Invalid(whole));
    int v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return Err(Invalid(whole));
      v = v * 10 + (c - '0');
    }
    exp10 = eneg ? -v : v;
  }
  exp10 += scale10 - frac;
  const i128 limit = static_cast<i128>(std::numeric_limits<int64_t>::max());
  auto too_large = [&] { return Err(Error::New("quantity " + std::string(whole) + " is out of range")); };
  // |value| = mantissa x 2^exp2 x 10^exp10, kept exact in 128 bits: a
  // division owed is made early (remembering a remainder for the rounding)
  // when a doubling would otherwise grow past what 128 bits hold. Every
  // magnitude is checked against the 64-bit limit before it is narrowed.
  constexpr i128 kRoom = static_cast<i128>(1) << 120;
  i128 v = mantissa;
  int divisions = exp10 < 0 ? -exp10 : 0;
  bool inexact = false;
  auto divide = [&] {
    inexact = inexact || v % 10 != 0;
    v /= 10;
    --divisions;
  };
  for (int k = 0; k < exp2; ++k) {
    while (v > kRoom && divisions > 0) divide();
    if (v > kRoom) return too_large();  // nothing left to divide: beyond 64 bits already
    v *= 2;
  }
  if (divisions == 0 && v > limit) return too_large();
  for (int k = 0; k < exp10; ++k) {
    v *= 10;
    if (v > limit) return too_large();
  }
  while (divisions > 0 && v != 0) divide();
  if (v == 0 && !inexact) return int64_t{0};
  // Rounded up: towards positive infinity.
  if (!negative && inexact) ++v;
  if (v > limit) return too_large();
  return static_cast<int64_t>(negative ? -v : v);
}

}  // namespace

Result<int64_t> GetMilliValueFromStr(std::string_view text) { return Scaled(text, 3); }

Result<int64_t> GetValueFromStr(std::string_view text) { return Scaled(text, 0); }

bool IsBareNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.') {
      return false;
    }
  }
  return digit;
}

}  // namespace mv::telemetry::utils
