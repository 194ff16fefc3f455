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
  const std::vector<std::pair<std::string, int64_t>> ok = {{"64", 64}, {"+7", 7}, {"-3", -3}, {"0010", 10}};
  for (const auto& [in, want] : ok) EXPECT_EQ(Atoi(in).value_or(-99), want) << in;
  for (const char* bad : {"", "+", "-", "1.5", "12a", " 1", "0x10", "+-1"}) {
    auto r = Atoi(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax");
  }
  EXPECT_EQ(Atoi("99999999999999999999").error().Message(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace mv::com
