/*
 * Turns bytes into quoted, folded, hashed or numeric form. Only Quote looks past single bytes,
 * decoding UTF-8 above ASCII. No function keeps state between calls, so a result depends on the
 * arguments alone. Atoi passes its whole input through Quote, so control characters in a bad
 * number reach the error message escaped, while Digits reports failure as a bare false.
 */
#include "com/strconv.h"

#include <charconv>

#include "com/utf8.h"

namespace mv::com {
namespace {

// Code points above ASCII that print nothing visible: C1 controls, spaces
// other than U+0020, format characters, separators, private use and
// non-characters. The rest of Unicode is taken as printable.
bool IsPrintable(char32_t r) {
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Masking with 0xFFFE drops the lowest bit and the plane number, so the last two code points of
  // each plane match: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a negative char would pass the c < 0x80 test and index kHex out of range.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Valid printable sequences stay; invisible and control code points are
    // escaped as \u or \U, stray bytes as \x.
    const DecodedRune d = DecodeRune(s.substr(i));
    // Advancing by a single byte lets decoding resume at the next one, so \xc0\xaf yields two
    // escapes.
    if (IsInvalid(d)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (IsPrintable(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune <= 0xFFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.rune >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(d.rune >> shift) & 0xF];
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint64_t Fnv1a64(std::string_view s, uint64_t offset) {
  uint64_t h = offset;
  // Reading through unsigned char keeps bytes from 0x80 up from sign-extending into the upper bits
  // of h. Passing an earlier result as offset continues it: "b" hashed from the hash of "a" equals
  // "ab" hashed at once.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Testing pos first keeps the unsigned subtraction from wrapping, and pos + n is not formed
  // until it is known to fit.
  if (pos > s.size() || n > s.size() - pos) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes no leading plus, so one is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const std::string prefix = "strconv.Atoi: parsing " + Quote(s) + ": ";
  if (ec == std::errc::result_out_of_range) return Err(prefix + "value out of range");
  // With the plus gone, "+-1" would parse as -1, hence the sign test; "12a" parses as 12 but
  // leaves end short of the text. digits.empty() comes first, so s.front() is read only on a
  // non-empty s.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == ' ' ||
      (s.front() == '+' && digits.front() == '-')) {
    return Err(prefix + "invalid syntax");
  }
  return v;
}

}  // namespace mv::com
