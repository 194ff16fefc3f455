/*
 * Checks Quote, Atoi and Digits against tables of inputs and expected results. The rejected Atoi
 * inputs build their expected message with Quote itself, so a mistake in Quote shows up in its own
 * table and not there.
 */
#include "com/strconv.h"

#include <gtest/gtest.h>

namespace mv::com {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // é prints
      {"\xc2\xa0", "\"\\u00a0\""},                        // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                    // zero-width space
      {"\xc2\x85", "\"\\u0085\""},                        // C1 control
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji prints
      {"\xff", "\"\\xff\""},                              // stray byte
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                     // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},            // encoded surrogate
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},            // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Atoi, DecimalIntegersOnly) {
  // Leading zeros do not select octal: "0010" is 10. On failure value_or yields -99, which no row
  // expects.
  const std::vector<std::pair<std::string, int64_t>> ok = {{"64", 64}, {"+7", 7}, {"-3", -3}, {"0010", 10}};
  for (const auto& [in, want] : ok) EXPECT_EQ(Atoi(in).value_or(-99), want) << in;
  // A lone sign has no digits, "1.5" and "0x10" stop after a valid prefix, and "+-1" hides a
  // second sign behind the plus.
  for (const char* bad : {"", "+", "-", "1.5", "12a", " 1", "0x10", "+-1"}) {
    auto r = Atoi(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax");
  }
  // Twenty digits exceed the int64_t maximum, which has nineteen, so the text is well formed but
  // out of range.
  EXPECT_EQ(Atoi("99999999999999999999").error().Message(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
}

TEST(Digits, FixedWidthDecimalFields) {
  struct Case {
    std::string_view s;
    size_t pos, n;
    bool ok;
    int want;
  };
  const Case cases[] = {
      {"2024-05-06", 0, 4, true, 2024}, {"2024-05-06", 5, 2, true, 5}, {"2024-05-06", 8, 2, true, 6},
      {"2024-05-06", 3, 2, false, 0},   // "4-": not a digit
      {"2024-05-06", 9, 2, false, 0},   // runs past the end
      {"2024", 5, 0, false, 0},         // starts past the end
      {"2024", 4, 0, true, 0},          // nothing at the very end
  };
  for (const auto& c : cases) {
    int out = -1;
    EXPECT_EQ(Digits(c.s, c.pos, c.n, out), c.ok) << c.s << " " << c.pos << " " << c.n;
    // A failed call may leave a partial value, such as 4 after reading "4-", so out is compared
    // only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.s << " " << c.pos;
    }
  }
}

}  // namespace
}  // namespace mv::com
