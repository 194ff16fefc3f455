/*
 * Pins down how resource-quantity texts become whole numbers: which notations are read, that
 * fractions round up, and where the 64-bit limit lies. The same text is read in thousandths and in
 * whole units, since the limit is met a thousand times earlier in thousandths.
 */
#include "telemetry/utils/quantity.h"

#include <gtest/gtest.h>

namespace mv::telemetry::utils {
namespace {

// "100n" is 0.0001 thousandths and still reads as 1, because a nonzero remainder rounds up.
TEST(Quantity, ReadsTheNotationRoundingUp) {
  struct Case {
    const char* text;
    int64_t milli, value;
  } cases[] = {
      {"500m", 500, 1},      {"2", 2000, 2},           {"1.5", 1500, 2},
      {"512Mi", 536870912000, 536870912},            {"4Gi", 4294967296000, 4294967296},
      {"1e3", 1000000, 1000}, {"1k", 1000000, 1000},    {"0.1m", 1, 1},
      {"250m", 250, 1},      {"0", 0, 0},              {"100n", 1, 1},
      {"1.5Gi", 1610612736000, 1610612736},          {"+3", 3000, 3},
  };
  for (const auto& c : cases) {
    auto m = GetMilliValueFromStr(c.text);
    auto v = GetValueFromStr(c.text);
    ASSERT_TRUE(m && v) << c.text;
    EXPECT_EQ(*m, c.milli) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(Quantity, RefusesWhatIsNoQuantity) {
  for (const char* text : {"", "Gi", "8GiGi", "1.2.3", "abc", "5 Gi", "1e", "4x", "99999999999999999999Ei"}) {
    EXPECT_FALSE(GetValueFromStr(text).has_value()) << text;
  }
}

// A figure beyond 64 bits is an error, never a wrapped or cut number; the
// largest one that fits, and a huge mantissa that a unit brings back into
// range, still read.
TEST(Quantity, OutOfRangeIsAnError) {
  // "8Ei" is 2^63, exactly one more than the largest 64-bit value.
  for (const char* text : {"9223372036854775808", "99999999999999999999", "-9223372036854775809", "8Ei", "9223372036854775807k",
                           "10000000000000000000000000000m", "1e19"}) {
    auto v = GetValueFromStr(text);
    EXPECT_FALSE(v.has_value()) << text << " read as " << *v;
  }
  // 9223372036854776 fits as a whole number, but times 1000 it passes the limit by 193.
  for (const char* text : {"9223372036854775808", "9223372036854776", "1Ei"}) {
    auto m = GetMilliValueFromStr(text);
    EXPECT_FALSE(m.has_value()) << text << " read as " << *m;
  }
  // "99999999999999999999m" is 99999999999999999.999, which rounds up to 10^17. The Ei text with
  // 22 decimals has a mantissa of 10^22; doubling that 60 times would outgrow 128 bits, so
  // divisions must come in between.
  struct Case {
    const char* text;
    int64_t value;
  } fits[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"99999999999999999999m", 100000000000000000},
      {"9223372036854775807000m", INT64_MAX},
      {"1.0000000000000000000000Ei", int64_t{1} << 60},
      {"7Ei", int64_t{7} << 60},
  };
  for (const auto& c : fits) {
    auto v = GetValueFromStr(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(Quantity, BareNumbers) {
  EXPECT_TRUE(IsBareNumber("8"));
  EXPECT_TRUE(IsBareNumber("1.5"));
  EXPECT_FALSE(IsBareNumber("8Gi"));
  EXPECT_FALSE(IsBareNumber("1e3"));
  EXPECT_FALSE(IsBareNumber(""));
}

}  // namespace
}  // namespace mv::telemetry::utils
