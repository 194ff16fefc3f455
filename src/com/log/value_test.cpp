/*
 * Pins the exact text that the value encoders produce, mostly through tables whose rows pair an
 * input with its expected output. The JSON cases go through a small helper that starts from an
 * empty string, while escaping and Go floats call their append functions directly. A failed row is
 * reported with its name or input, and the remaining rows still run.
 */
#include "com/log/value.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mv::log {
namespace {

using namespace std::chrono_literals;

std::string Json(const Value& v, JsonStyle style = {}) {
  std::string out;
  AppendJson(out, v, style);
  return out;
}

// Covers the default style: compact lists and durations as float seconds. Both kinds of null
// pointer must give null rather than an empty string, and the integer limits show that 64-bit
// values are not passed through a double.
TEST(Value, EncodesEachKindAsJson) {
  struct Case {
    const char* name;
    Value value;
    std::string json;
  };
  const Case cases[] = {
      {"null", Value(), "null"},
      {"nullptr", Value(nullptr), "null"},
      {"null char pointer", Value(static_cast<const char*>(nullptr)), "null"},
      {"true", Value(true), "true"},
      {"negative int", Value(-42), "-42"},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"double", Value(1.5), "1.5"},
      {"large double stays decimal", Value(1e21), "1000000000000000000000"},
      {"NaN", Value(std::nan("")), "\"NaN\""},
      {"+Inf", Value(std::numeric_limits<double>::infinity()), "\"+Inf\""},
      {"-Inf", Value(-std::numeric_limits<double>::infinity()), "\"-Inf\""},
      {"string", Value("abc"), "\"abc\""},
      {"std::string", Value(std::string("x y")), "\"x y\""},
      {"error is its message", Value(Error::New("boom: inner")), "\"boom: inner\""},
      {"redacted", Redacted(), "\"******\""},
      {"strings", Value(Value::Strings{"a", "b"}), "[\"a\",\"b\"]"},
      {"empty strings", Value(Value::Strings{}), "[]"},
      {"duration as seconds", Value(90s), "90"},
      {"sub-second duration", Value(1500ms), "1.5"},
      {"mv::Duration", Value(Duration::Minutes(2)), "120"},
      {"raw object", Value(RawJson{R"({"a":[1,2]})"}), R"({"a":[1,2]})"},
      {"invalid raw becomes a string", Value(RawJson{R"({"a":)"}), R"("{\"a\":")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.value), c.json) << c.name;
}

TEST(Value, SpacedStyleWithDurationText) {
  const JsonStyle console{.spaced = true, .duration_as_text = true};
  EXPECT_EQ(Json(Value(Value::Strings{"a", "b"}), console), "[\"a\", \"b\"]");
  // The same 90 s that the default style writes as the number 90 becomes a quoted string here.
  EXPECT_EQ(Json(Value(90s), console), "\"1m30s\"");
  // Raw documents are copied verbatim, so the spaced style does not reformat them.
  EXPECT_EQ(Json(Value(RawJson{R"({"a":1})"}), console), R"({"a":1})");
}

TEST(Value, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Inputs with a NUL give their length explicitly, since a plain literal would end at it. The
  // literal after \xFF is split because the hex escape would otherwise swallow the b. The
  // malformed rows expect one replacement per byte: three for the surrogate, four for the value
  // past U+10FFFF.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control bytes", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"html kept", "<a&b>", R"("<a&b>")"},
      {"valid UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"truncated sequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(Value, GoDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The micro sign is spelled as its two UTF-8 bytes. The int64 minimum is included because its
  // magnitude does not fit in an int64, so simply negating it would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {72h, "72h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoDurationString(c.d), c.text) << c.d.count();
}

TEST(Value, GoFloatText) {
  struct Case {
    double d;
    const char* text;
  };
  // The rows sit on both sides of each switch to exponent form: 123456 against 1234567, and 0.0001
  // against 0.00001.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1700000000.5, "1.7000000005e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendGoFloat(out, c.d);
    EXPECT_EQ(out, c.text) << c.d;
  }
}

}  // namespace
}  // namespace mv::log
