// Duration is a signed count of nanoseconds whose text form is Go's:
// "72h0m0s", "5m0s", "1.5s", "100ms", "0s". Parse accepts what Go's
// ParseDuration accepts ("1h30m", "-1.5h", "300ms", "2us", "0") with its error
// texts. JSON form: the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/error.h"

namespace mv {
namespace json {
class Writer;
class Node;
class Describer;
}  // namespace json

struct Duration {
  int64_t ns = 0;

  static constexpr Duration Nanoseconds(int64_t n) { return {n}; }
  static constexpr Duration Milliseconds(int64_t n) { return {n * 1'000'000}; }
  static constexpr Duration Seconds(int64_t n) { return {n * 1'000'000'000}; }
  static constexpr Duration Minutes(int64_t n) { return {n * 60'000'000'000}; }
  static constexpr Duration Hours(int64_t n) { return {n * 3'600'000'000'000}; }
  template <class Rep, class Period>
  static constexpr Duration From(std::chrono::duration<Rep, Period> d) {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
  }

  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double SecondsF() const { return static_cast<double>(ns) / 1e9; }
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return {ns + o.ns}; }
  constexpr Duration operator-(Duration o) const { return {ns - o.ns}; }
  constexpr Duration operator*(int64_t k) const { return {ns * k}; }
};

[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

void EncodeJSON(json::Writer& w, const Duration& d);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, Duration& d);
inline bool IsEmptyJSON(const Duration&) { return false; }  // a record in Go: never omitted
void DescribeJSON(json::Describer& d, const Duration*);

}  // namespace mv
