#include "telemetry/utils/quantity.h"

#include <gtest/gtest.h>

namespace mv::telemetry::utils {
namespace {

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

TEST(Quantity, BareNumbers) {
  EXPECT_TRUE(IsBareNumber("8"));
  EXPECT_TRUE(IsBareNumber("1.5"));
  EXPECT_FALSE(IsBareNumber("8Gi"));
  EXPECT_FALSE(IsBareNumber("1e3"));
  EXPECT_FALSE(IsBareNumber(""));
}

}  // namespace
}  // namespace mv::telemetry::utils
