// Value is one logged value of a key/value pair: null, bool, integer, double,
// string, list of strings, duration, or a pre-encoded JSON document for
// objects. The conversions are deliberately few: a type with no conversion
// does not compile, so nothing reaches a log line by accident. Objects are
// logged through their own encoders (and redaction helpers) as RawJson.
//
// Secrets never reach a log line. Log a token, password or credential as
// Redacted(), never as its text; log objects that hold secrets through the
// encoder that masks them.
//
// Values are plain data, safe to copy and to hand between threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "com/duration.h"
#include "com/error.h"

namespace mv::log {

// A JSON document written as is. Text that is not one valid JSON value is
// written as a JSON string instead, so a bad document cannot break the line.
struct RawJson {
  std::string text;
};

class Value {
 public:
  using Strings = std::vector<std::string>;
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Strings,
                           std::chrono::nanoseconds, RawJson>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : rep_(std::in_place_type<bool>, b) {}
  template <class T>
    requires std::signed_integral<T> && (!std::same_as<T, char>)
  Value(T v) : rep_(std::in_place_type<int64_t>, static_cast<int64_t>(v)) {}
  template <class T>
    requires std::unsigned_integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>) &&
             (!std::same_as<T, char8_t>) && (!std::same_as<T, char16_t>) && (!std::same_as<T, char32_t>)
  Value(T v) : rep_(std::in_place_type<uint64_t>, static_cast<uint64_t>(v)) {}
  Value(double d) : rep_(std::in_place_type<double>, d) {}
  Value(float f) : rep_(std::in_place_type<double>, static_cast<double>(f)) {}
  Value(const char* s);  // null pointer: null
  Value(std::string s) : rep_(std::in_place_type<std::string>, std::move(s)) {}
  Value(std::string_view s) : rep_(std::in_place_type<std::string>, s) {}
  Value(const Error& err) : rep_(std::in_place_type<std::string>, err.Message()) {}
  Value(Strings list) : rep_(std::in_place_type<Strings>, std::move(list)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : rep_(std::in_place_type<std::chrono::nanoseconds>,
             std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const Duration& d) : rep_(std::in_place_type<std::chrono::nanoseconds>, d.chrono()) {}
  Value(RawJson raw) : rep_(std::in_place_type<RawJson>, std::move(raw)) {}

  const Rep& rep() const { return rep_; }
  // The text when this is a string; nullptr otherwise (keys must be strings).
  const std::string* AsString() const { return std::get_if<std::string>(&rep_); }

 private:
  Rep rep_;
};

// The marker to log in place of a secret: written as "******", the same mask
// that secret maps encode to.
Value Redacted();

// One key/value pair as a sink receives it.
struct Field {
  std::string key;
  Value value;
};

// How a JSON rendering writes the parts whose form differs between encoders.
struct JsonStyle {
  bool spaced = false;           // ", " and ": " between members (console context)
  bool duration_as_text = false; // Go duration text ("1m30s") instead of float seconds
};

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, invalid UTF-8 replaced by U+FFFD. <, > and & are kept as they are.
void AppendJsonString(std::string& out, std::string_view s);

// Appends `v` as a JSON value.
void AppendJson(std::string& out, const Value& v, JsonStyle style = {});

// Appends `d` the way Go's %v prints a float64 ("1.5", "1.7e+09").
void AppendGoFloat(std::string& out, double d);

// Go's text form of a duration (Duration::String): "0s", "1.5s", "1h2m3s", "150ms", "2µs".
std::string GoDurationString(std::chrono::nanoseconds d);

}  // namespace mv::log
