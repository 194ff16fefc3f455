// Time is a point in time at whole-second precision, as the system's
// documents carry it: RFC 3339 text in UTC ("2026-12-15T03:26:04Z"); the zero
// value (unset) is written as null. MicroTime keeps microseconds and writes
// "2026-12-15T03:26:04.123456Z" (leases use it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/duration.h"
#include "com/error.h"

namespace mv {
namespace json {
class Writer;
class Node;
class Reader;
class Describer;
}  // namespace json

class Time {
 public:
  constexpr Time() = default;
  static constexpr Time FromUnix(int64_t seconds) { return Time(seconds); }
  static Time Now();
  static Time FromChrono(std::chrono::system_clock::time_point tp);

  constexpr bool IsZero() const { return !set_; }
  constexpr int64_t Unix() const { return unix_; }
  std::chrono::system_clock::time_point chrono() const;
  // "2006-01-02T15:04:05Z"; empty for the zero time.
  std::string RFC3339() const;

  constexpr Time Add(Duration d) const { return Time(unix_ + d.ns / 1'000'000'000); }
  constexpr Duration Sub(Time o) const { return Duration::Seconds(unix_ - o.unix_); }

  constexpr bool operator==(const Time&) const = default;
  constexpr auto operator<=>(const Time& o) const {
    if (set_ != o.set_) return set_ <=> o.set_;
    return unix_ <=> o.unix_;
  }

 private:
  constexpr explicit Time(int64_t s) : set_(true), unix_(s) {}
  bool set_ = false;
  int64_t unix_ = 0;
};

class MicroTime {
 public:
  constexpr MicroTime() = default;
  static constexpr MicroTime FromUnixMicro(int64_t us) { return MicroTime(us); }
  static MicroTime Now();
  constexpr bool IsZero() const { return !set_; }
  constexpr int64_t UnixMicro() const { return us_; }
  std::string RFC3339Micro() const;
  constexpr bool operator==(const MicroTime&) const = default;
  constexpr auto operator<=>(const MicroTime& o) const {
    if (set_ != o.set_) return set_ <=> o.set_;
    return us_ <=> o.us_;
  }

 private:
  constexpr explicit MicroTime(int64_t us) : set_(true), us_(us) {}
  bool set_ = false;
  int64_t us_ = 0;
};

// Parses RFC 3339 ("2006-01-02T15:04:05Z", "...05.5+02:00"): the offset is
// applied, the fraction dropped. Returns the microseconds since the epoch.
[[nodiscard]] Result<int64_t> ParseRFC3339Micro(std::string_view text);
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view text);

void EncodeJSON(json::Writer& w, const Time& t);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, Time& t);
void EncodeJSON(json::Writer& w, const MicroTime& t);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, MicroTime& t);
// Straight from the text (json::Pull), with DecodeJSON's rules.
[[nodiscard]] bool PullJSON(json::Reader& r, Time& t);
[[nodiscard]] bool PullJSON(json::Reader& r, MicroTime& t);
// Records in Go, hence never omitted: a zero time under omitempty is null.
inline bool IsEmptyJSON(const Time&) { return false; }
inline bool IsEmptyJSON(const MicroTime&) { return false; }
// Both are date-time text, or null when zero.
void DescribeJSON(json::Describer& d, const Time*);
void DescribeJSON(json::Describer& d, const MicroTime*);

}  // namespace mv
