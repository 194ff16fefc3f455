/*
 * Converts bytes to and from Base64 text, where the form settles two separate questions: which
 * alphabet, and whether the text is padded. Encoding packs three bytes into 24 bits and emits four
 * sextets; decoding shifts sextets into an accumulator and emits a byte once eight bits are there.
 * Decoding drops line breaks first, so the positions in its errors count the characters that
 * remain.
 */
#include "com/base64.h"

#include <array>

namespace mv::com {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 f) { return f == Base64::kURL || f == Base64::kRawURL; }
bool IsPadded(Base64 f) { return f == Base64::kStd || f == Base64::kURL; }

// Maps each byte to its index in the alphabet, or -1 when it is not in it. The padding sign is not
// in either alphabet, so a stray one fails the lookup.
constexpr std::array<int8_t, 256> Reverse(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kStdReverse = Reverse(kStdAlphabet);
constexpr auto kURLReverse = Reverse(kURLAlphabet);

}  // namespace

std::string Base64Encode(std::string_view data, Base64 form) {
  const std::string_view a = IsURL(form) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "f" is 0x66, which gives sextets 25 and 32, so "Zg".
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (IsPadded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 form) {
  const auto& rev = IsURL(form) ? kURLReverse : kStdReverse;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    clean += c;
  }
  size_t body = clean.size();
  if (IsPadded(form)) {
    if (clean.size() % 4 != 0) return Err("illegal base64 data at input byte " + std::to_string(clean.size()));
    while (body > 0 && clean[body - 1] == '=' && clean.size() - body < 2) --body;
  } else if (clean.size() % 4 == 1) {
    // A fifth character would carry six bits, too few for a byte.
    return Err("illegal base64 data at input byte " + std::to_string(clean.size() - 1));
  }
  std::string out;
  out.reserve(body * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = rev[static_cast<unsigned char>(clean[i])];
    if (v < 0) return Err("illegal base64 data at input byte " + std::to_string(i));
    // Older bits may shift out of the top; only the low `bits` are still needed, and those number
    // at most 12 here.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero in canonical text; a lone sextet is invalid.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) {
    return Err("illegal base64 data at input byte " + std::to_string(body ? body - 1 : 0));
  }
  if (IsPadded(form) && (clean.size() - body) != (body % 4 == 0 ? 0 : 4 - body % 4)) {
    return Err("illegal base64 data at input byte " + std::to_string(body));
  }
  return out;
}

}  // namespace mv::com
