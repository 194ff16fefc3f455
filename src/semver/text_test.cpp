/*
 * Checks digit classification at the edges of several runs, and trimming with multi-byte spaces
 * and an invalid byte.
 */
#include "semver/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv::semver {
namespace {

TEST(Unicode, DigitsAndSpaces) {
  for (char32_t r : {U'0', U'9', U'\u0660', U'\u0669', U'\u09EF', U'\uFF19', U'\U0001D7CE', U'\U0001D7FF',
                     U'\U0001FBF9', U'\U00011F50'}) {
    EXPECT_TRUE(IsDecimalDigit(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // U+065F and U+066A sit just outside the run at U+0660; U+00B2 and U+2160 are numeric characters
  // but not decimal digits.
  for (char32_t r : {U'a', U'/', U':', U'\u00B2', U'\u065F', U'\u066A', U'\u2160', U'\U0001D7CD', U'\U0001FBFA'}) {
    EXPECT_FALSE(IsDecimalDigit(r)) << std::hex << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(TrimSpace(" \t>=\xe3\x80\x80\n"), ">=");
  EXPECT_EQ(TrimSpace("\xc2\xa0 \xc2\x85"), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // an invalid byte is not space
}

}  // namespace
}  // namespace mv::semver
