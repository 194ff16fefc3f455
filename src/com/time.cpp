/*
 * Converts between counts since the Unix epoch and RFC 3339 text, and carries both time types
 * through JSON. Output is in UTC; parsed offsets are folded into the count and not kept.
 * ParseRFC3339Micro does the parsing for both types, and ParseRFC3339 rounds its result down to
 * seconds. Negative counts are floored throughout, so moments before 1970 keep a fraction that is
 * not negative. An unset time and JSON null stand for each other.
 */
#include "com/time.h"

#include <cstdio>

#include "com/json.h"
#include "com/strconv.h"

namespace mv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and the leap day
  // falls at the very end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from March 1: April 1 gives (153 * 1 + 2) / 5 + 1 - 1 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468,
  // so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, the sum is 146096 - 100 + 4 - 1 = 145999 and yields 399; without the last term it
  // would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// micros must lie in 0 to 999999 and is read only when with_micros is set.
std::string Format(int64_t secs, int64_t micros, bool with_micros) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so -1 arrives as day 0, rem -1 and becomes day -1, rem 86399:
  // 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[48];
  if (with_micros) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60), static_cast<long long>(micros));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
  }
  return buf;
}

}  // namespace

Time Time::Now() { return FromChrono(std::chrono::system_clock::now()); }

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  // floor, not a cast, so half a second before the epoch becomes -1 and not 0.
  return Time(std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Time::chrono() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_));
}

// set_ tells an unset time, which gives an empty text, from the epoch itself, which is 0.
std::string Time::RFC3339() const { return set_ ? Format(unix_, 0, false) : std::string(); }

MicroTime MicroTime::Now() {
  return MicroTime(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string MicroTime::RFC3339Micro() const {
  if (!set_) return {};
  int64_t secs = us_ / 1'000'000;
  int64_t micros = us_ % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  return Format(secs, micros, true);
}

Result<int64_t> ParseRFC3339Micro(std::string_view s) {
  auto bad = [&] { return Err("parsing time " + com::Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse"); };
  int year, mon, day, hh, mm, ss;
  // The length test comes before any s[...] access. 20 is the shortest full form, nineteen
  // characters and a Z.
  if (!com::Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !com::Digits(s, 5, 2, mon) || s[7] != '-' ||
      !com::Digits(s, 8, 2, day) || s[10] != 'T' || !com::Digits(s, 11, 2, hh) || s[13] != ':' || !com::Digits(s, 14, 2, mm) ||
      s[16] != ':' || !com::Digits(s, 17, 2, ss)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The table allows 29 days in February, so other
  // years are refused by the leap test: 1900 is not a leap year, 2000 is. A seconds value of 60 is
  // refused too.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 ||
      mm > 59 || ss > 59) {
    return Err("parsing time " + com::Quote(s) + ": out of range");
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000 microseconds. After six digits scale is 0, so more digits
    // are accepted but add nothing: ".5" gives 500000 and ".1234567" gives 123456.
    int64_t scale = 100'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!com::Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !com::Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time minus its offset is UTC: 02:00:00+02:00 on 1970-01-01 gives 7200 - 7200 = 0.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                       hh * 3600 + mm * 60 + ss - offset;
  // Years have four digits, so the product stays far inside int64_t.
  return secs * 1'000'000 + micros;
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto us = ParseRFC3339Micro(text);
  if (!us) return Err(us.error());
  int64_t secs = *us / 1'000'000;
  // Rounds down where division rounded toward zero: -1500000 gives -1, then -2, while -1000000
  // stays at -1.
  if (*us < 0 && *us % 1'000'000 != 0) --secs;
  return Time::FromUnix(secs);
}

void EncodeJSON(json::Writer& w, const Time& t) {
  if (t.IsZero()) w.Null();
  else w.String(t.RFC3339());
}

Result<void> DecodeJSON(const json::Node& n, Time& t) {
  if (n.IsNull()) {
    t = Time();
    return {};
  }
  if (!n.IsString()) return Err(n.TypeError("Time"));
  auto parsed = ParseRFC3339(n.GetString());
  if (!parsed) return Err(n.ValueError(parsed.error()));
  // t is assigned only after a successful parse, so a failed decode leaves it as it was.
  t = *parsed;
  return {};
}

namespace {

// The text of a time, or nothing for null; false on anything else.
bool PullTimeText(json::Reader& r, std::string& text, bool& null) {
  null = r.Peek() == json::Reader::Kind::kNull;
  if (null) return r.ReadNull();
  if (r.Peek() != json::Reader::Kind::kString) return r.Fail();
  return r.ReadString(text);
}

}  // namespace

// The streaming counterpart of DecodeJSON: null resets t, and a text that does not parse fails the
// reader without the parser's message.
bool PullJSON(json::Reader& r, Time& t) {
  std::string text;
  bool null = false;
  if (!PullTimeText(r, text, null)) return false;
  if (null) {
    t = Time();
    return true;
  }
  auto parsed = ParseRFC3339(text);
  if (!parsed) return r.Fail();
  t = *parsed;
  return true;
}

bool PullJSON(json::Reader& r, MicroTime& t) {
  std::string text;
  bool null = false;
  if (!PullTimeText(r, text, null)) return false;
  if (null) {
    t = MicroTime();
    return true;
  }
  auto parsed = ParseRFC3339Micro(text);
  if (!parsed) return r.Fail();
  t = MicroTime::FromUnixMicro(*parsed);
  return true;
}

void EncodeJSON(json::Writer& w, const MicroTime& t) {
  if (t.IsZero()) w.Null();
  else w.String(t.RFC3339Micro());
}

Result<void> DecodeJSON(const json::Node& n, MicroTime& t) {
  if (n.IsNull()) {
    t = MicroTime();
    return {};
  }
  if (!n.IsString()) return Err(n.TypeError("MicroTime"));
  auto parsed = ParseRFC3339Micro(n.GetString());
  if (!parsed) return Err(n.ValueError(parsed.error()));
  t = MicroTime::FromUnixMicro(*parsed);
  return {};
}

// The unnamed pointer only selects the overload and is not read.
void DescribeJSON(json::Describer& d, const Time*) { d.Scalar(json::Describer::ScalarKind::kDateTime); }
void DescribeJSON(json::Describer& d, const MicroTime*) { d.Scalar(json::Describer::ScalarKind::kDateTime); }

}  // namespace mv
