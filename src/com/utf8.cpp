/*
 * Decodes UTF-8 strictly, one code point at a time, and builds on that a check of whole strings
 * and a conversion from bytes to text. A refused conversion carries a payload type private to this
 * code, which IsNotText looks for.
 */
#include "com/utf8.h"

namespace mv::com {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct NotText {};

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall through to the invalid
  // case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence also consumes one byte, so a caller resumes at the very next byte.
  if (s.size() < need + 1) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsInvalid(d)) return false;
    i += d.size;
  }
  return true;
}

Result<std::string> Text(std::string_view bytes, std::string_view what) {
  if (!ValidUTF8(bytes)) return Err(Error::WithPayload(std::string(what) + " is not UTF-8 text", NotText{}));
  return std::string(bytes);
}

Result<std::string> Text(const std::vector<uint8_t>& bytes, std::string_view what) {
  return Text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), what);
}

bool IsNotText(const Error& err) { return err.As<NotText>() != nullptr; }

}  // namespace mv::com
