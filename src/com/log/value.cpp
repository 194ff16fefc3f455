/*
 * Turns values into JSON or Go-style text by appending to a string the caller owns. AppendJson
 * visits whichever alternative the Value holds; plain strings, list items and raw text that fails
 * to parse go through AppendJsonString, so escaping lives in one place. The JSON and Go float
 * forms share AppendFixed for plain decimals and differ in how they write NaN, infinities and
 * large or tiny numbers.
 */
#include "com/log/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace mv::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could start only overlong forms, and bytes from F5 up
  // because they would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: ED A0 80 decodes to the surrogate 0xD800. Two-byte
  // forms need no such check, as C2 already starts at 0x80.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// Shortest round-trip text in plain decimal notation, as Go's 'f' with
// precision -1 gives it.
void AppendFixed(std::string& out, double d) {
  // Fixed notation can be long: the largest double has 309 integer digits, and the tiniest need
  // over 320 decimals.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendJsonDouble(std::string& out, double d) {
  // JSON has no literal for these; the string forms keep the line valid.
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    AppendFixed(out, d);
  }
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest results, the int64 minimum and the uint64 maximum, take 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

Value::Value(const char* s) {
  if (s != nullptr) rep_.emplace<std::string>(s);
}

Value Redacted() { return Value("******"); }

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // No increment here: each branch advances i by the number of bytes it consumed.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    if (size_t n = Utf8SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Skips a single byte and tries again at the next, so a cut-off E2 82 yields two replacement
      // characters and a valid character after a bad byte survives.
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

void AppendJson(std::string& out, const Value& v, JsonStyle style) {
  struct Visitor {
    std::string& out;
    JsonStyle style;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { AppendInt(out, i); }
    void operator()(uint64_t u) const { AppendInt(out, u); }
    void operator()(double d) const { AppendJsonDouble(out, d); }
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(const Value::Strings& list) const {
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += style.spaced ? ", " : ",";
        AppendJsonString(out, list[i]);
      }
      out += ']';
    }
    void operator()(std::chrono::nanoseconds d) const {
      if (style.duration_as_text) {
        AppendJsonString(out, GoDurationString(d));
      } else {
        // 1500 ms is 1500000000 ticks and is written as 1.5.
        AppendJsonDouble(out, static_cast<double>(d.count()) / 1e9);
      }
    }
    void operator()(const RawJson& raw) const {
      if (nlohmann::json::accept(raw.text)) {
        out += raw.text;
      } else {
        AppendJsonString(out, raw.text);
      }
    }
  };
  std::visit(Visitor{out, style}, v.rep());
}

void AppendGoFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Go's %v is %g with the shortest digits, which switches to the exponent
  // form when the decimal exponent is below -4 or at least 6.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const auto e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus is parsed as part of
  // the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // 123456 has exponent 5 and stays "123456"; 1234567 has exponent 6 and keeps the scientific text
  // "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out.append(sci);
  } else {
    AppendFixed(out, d);
  }
}

std::string GoDurationString(std::chrono::nanoseconds d) { return Duration::From(d).String(); }

}  // namespace mv::log
