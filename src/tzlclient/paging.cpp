/*
 * Turns listing filters into query text and converts dates between the platform's fixed layout and
 * a UTC instant paired with its offset. Parsing subtracts the offset to get the instant and
 * printing adds it back, so a date is written in the zone it was read in. The JSON functions are
 * thin layers over these two conversions.
 */
#include "tzlclient/paging.h"

#include <cstdio>

#include "com/strconv.h"

namespace mv::tzlclient {

// An empty map or text gives an empty string, not nullopt: the caller then sends a "filter"
// parameter without content, which differs from sending none.
std::optional<std::string> Filters::Param() const {
  if (const auto* m = std::get_if<FilterMap>(&v_)) return BuildFiltersFromMap(*m);
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return std::nullopt;
}

// For example, {"a": "1"} and {"owner": kFilterNotExist} give "a==1;owner!=*". Keys and values are
// not escaped, so a ";" in a value stays as it is in the text.
std::string BuildFiltersFromMap(const FilterMap& filters) {
  std::string out;
  for (const auto& [key, value] : filters) {
    if (!out.empty()) out += ';';
    out += key;
    if (value == kFilterNotExist) out += "!=*";
    else out += "==" + value;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Date

Result<Date> Date::Parse(std::string_view text) {
  // 2006-01-02T15:04:05.000Z0700
  auto fail = [&] { return Err("parsing time \"" + std::string(text) + "\": not in the layout 2006-01-02T15:04:05.000Z0700"); };
  int y, mo, d, h, mi, s, ms;
  // The date, time and fraction take 23 characters and the zone at least one. This check also
  // keeps the fixed positions read below inside the text.
  if (text.size() < 24) return fail();
  if (!com::Digits(text, 0, 4, y) || text[4] != '-' || !com::Digits(text, 5, 2, mo) || text[7] != '-' ||
      !com::Digits(text, 8, 2, d) || text[10] != 'T' || !com::Digits(text, 11, 2, h) || text[13] != ':' ||
      !com::Digits(text, 14, 2, mi) || text[16] != ':' || !com::Digits(text, 17, 2, s) || text[19] != '.' ||
      !com::Digits(text, 20, 3, ms)) {
    return fail();
  }
  int offset = 0;
  const std::string_view zone = text.substr(23);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int oh, om;
    if (!com::Digits(zone, 1, 2, oh) || !com::Digits(zone, 3, 2, om) || om > 59) return fail();
    // The offset is held in signed minutes: "+0530" gives 330 and "-0800" gives -480.
    offset = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail();
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Digits alone do not make a date: ok() refuses 30 February, and hour 24 and second 60 are
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
  // Local time minus the offset is UTC, so 14:07 at +0530 is stored as 08:37.
  return Date(local - minutes(offset), offset);
}

std::string Date::String() const {
  using namespace std::chrono;
  const auto local = t_ + minutes(offset_minutes_);
  // Rounds down, not towards zero, so that a time before 1970 still has a time of day from 00:00
  // up.
  const auto days = floor<std::chrono::days>(local);
  const year_month_day ymd{days};
  const hh_mm_ss<milliseconds> tod{local - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  std::string out(buf);
  // "+0000" is also read as offset 0 and is therefore written back as "Z".
  if (offset_minutes_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed on its own; dividing a negative offset would give negative hours and
    // minutes.
    const int abs = offset_minutes_ < 0 ? -offset_minutes_ : offset_minutes_;
    std::snprintf(buf, sizeof buf, "%c%02d%02d", offset_minutes_ < 0 ? '-' : '+', abs / 60, abs % 60);
    out += buf;
  }
  return out;
}

int64_t Date::Unix() const {
  // Rounds down as well: 250 ms before 1970 gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t_).time_since_epoch().count();
}

void EncodeJSON(json::Writer& w, const Date& d) { w.String(d.String()); }

Result<void> DecodeJSON(const json::Node& n, Date& d) {
  // Null leaves d as it was, and so does a text that fails to parse, since d is assigned last.
  if (n.IsNull()) return {};
  // A value of another type is turned into its JSON text, so it fails in Parse with an error that
  // quotes it.
  std::string text = n.IsString() ? n.GetString() : n.Dump();
  std::string_view s = text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  auto parsed = Date::Parse(s);
  if (!parsed) return Err(parsed.error());
  d = *parsed;
  return {};
}

}  // namespace mv::tzlclient
