/*
 * Turns a count of nanoseconds into text such as "1m30.5s" and back, and hooks both directions
 * into JSON as a string. Formatting fills a fixed buffer from its end, so the smallest unit is
 * written first and each helper returns the new start. Parsing adds up number-and-unit pairs in an
 * unsigned magnitude and applies the sign at the end, which lets the most negative value through.
 */
#include "com/duration.h"

#include "com/json.h"
#include "com/strconv.h"

namespace mv {
namespace {

// Writes v's fraction of `prec` digits into the end of buf, dropping trailing
// zeros (and the point when nothing is left); returns the new start and v
// divided by 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right: 500 with prec 3 skips two zeros and
  // writes ".5", while 000 writes nothing, not even the point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write no digit for 0, but "1m0s" needs one.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  // Negated as unsigned, because the most negative int64 has no positive counterpart; here it
  // becomes 2^63.
  if (neg) u = 0 - u;
  // Below a second the unit is picked so that the integer part is never 0: 1'500'000 gives
  // "1.5ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µs" in UTF-8
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90'500'000'000 writes ".5" and leaves 90 seconds; 90 % 60 gives "30", then 1 minute remains:
    // "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Err("time: invalid duration " + com::Quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero alone may go without a unit, with or without a sign.
  if (text == "0") return Duration{0};
  if (text.empty()) return invalid();
  // One more than int64 can hold, but the magnitude of its minimum; the last check rejects it for
  // positive input.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before multiplying, so an unflagged v stays within 64 bits. The flag sticks even if
      // later digits wrap v.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    text.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool frac_overflow = false;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        if (!frac_overflow) {
          // Excess digits only cost precision: f and scale stop growing together, so their ratio
          // holds.
          if (f > (kMax - 1) / 10) {
            frac_overflow = true;  // further digits add nothing
          } else {
            f = f * 10 + static_cast<uint64_t>(text[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < text.size() && text[k] != '.' && !(text[k] >= '0' && text[k] <= '9')) ++k;
    if (k == 0) return Err("time: missing unit in duration " + com::Quote(orig));
    const std::string_view unit_text = text.substr(0, k);
    text.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1'000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000;
    else if (unit_text == "m") unit = 60'000'000'000;
    else if (unit_text == "h") unit = 3'600'000'000'000;
    else return Err("time: unknown unit " + com::Quote(unit_text) + " in duration " + com::Quote(orig));
    // Divides the limit instead of multiplying v, so that the test itself cannot wrap.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * 360'000'000'000 ns is added to the one hour. Parts
      // of a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Unsigned 0 - d maps 2^63 to the int64 minimum.
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  if (d > kMax - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

void EncodeJSON(json::Writer& w, const Duration& d) { w.String(d.String()); }

void DescribeJSON(json::Describer& d, const Duration*) { d.Scalar(json::Describer::ScalarKind::kDuration); }

Result<void> DecodeJSON(const json::Node& n, Duration& d) {
  // Null leaves d as it was, so a value set beforehand survives.
  if (n.IsNull()) return {};
  if (!n.IsString()) return Err(n.TypeError("Duration"));
  auto parsed = ParseDuration(n.GetString());
  // Which setting it was is what a reader needs to mend it.
  if (!parsed) return Err(n.ValueError(parsed.error()));
  d = *parsed;
  return {};
}

}  // namespace mv
