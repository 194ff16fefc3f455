/*
 * Checks the encoder and decoder against fixed texts in both directions, then feeds the decoder
 * malformed input.
 */
#include "com/base64.h"

#include <gtest/gtest.h>

namespace mv::com {
namespace {

TEST(Base64, RoundTripsEveryForm) {
  struct Case {
    std::string data;
    Base64 form;
    std::string text;
  };
  // Bytes fb ff split into sextets 62, 63 and 60, so they reach both characters in which the
  // alphabets differ.
  const Case cases[] = {
      {"", Base64::kStd, ""},
      {"f", Base64::kStd, "Zg=="},
      {"fo", Base64::kStd, "Zm8="},
      {"foo", Base64::kStd, "Zm9v"},
      {"\xfb\xff", Base64::kStd, "+/8="},
      {"\xfb\xff", Base64::kURL, "-_8="},
      {"\xfb\xff", Base64::kRawURL, "-_8"},
      {"fo", Base64::kRawStd, "Zm8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data, c.form), c.text);
    auto back = Base64Decode(c.text, c.form);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.data);
  }
}

TEST(Base64, RejectsNonCanonicalText) {
  // "Zh==" has the right length, but h is 33, whose low four bits are not zero.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v!", "=Zm9", "Zm8=Zm8="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_FALSE(Base64Decode("Z", Base64::kRawStd).has_value());
}

}  // namespace
}  // namespace mv::com
