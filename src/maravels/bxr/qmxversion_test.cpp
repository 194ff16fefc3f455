/*
 * Table-driven tests pin down how version texts are parsed, ranked, printed and changed. Rows go
 * through NewVersion first, so a parsing change can surface in the ordering and printing tests as
 * well. The ordering table checks Compare and the three predicates built on it against one
 * expected sign, in both operand orders. The last two tests separate SetPrerelease, which returns
 * a copy, from the setters that alter the value itself.
 */
#include "maravels/bxr/qmxversion.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mv::maravels::bxr {
namespace {

constexpr std::optional<uint64_t> kNone = std::nullopt;

// Rows fill this by position, so the field order matters: maintenance stands before patch, as in
// the four-part text, and build comes after both.
struct Reading {
  std::string text;
  uint64_t major, minor;
  std::optional<uint64_t> maintenance;
  uint64_t patch;
  std::optional<uint64_t> build;
  std::string pre_release, meta_data;
};

// A lone third number above 9999 keeps its last four digits as the patch and gives the rest to
// maintenance: 123456 becomes 12 and 3456, 99999 becomes 9 and 9999. Leading zeros do not affect
// the numbers, so 036 reads as 36.
TEST(NewVersion, ReadsEveryShape) {
  const Reading cases[] = {
      {"8.0", 8, 0, kNone, 0, kNone, "", ""},
      {"v8.0.36", 8, 0, kNone, 36, kNone, "", ""},
      {"08.00.036", 8, 0, kNone, 36, kNone, "", ""},
      {"9.0.1.1234", 9, 0, 1, 1234, kNone, "", ""},
      {"1.2.3.12345", 1, 2, 3, 12345, kNone, "", ""},     // the fourth group takes five digits
      {"1.2.3.1234567", 1, 2, kNone, 3, 1234567, "", ""},  // seven digits fit the build number only
      {"1.2.3.4.12345", 1, 2, 3, 4, 12345, "", ""},
      {"1.2.99999", 1, 2, 9, 9999, kNone, "", ""},         // a long patch is split
      {"1.2.123456", 1, 2, 12, 3456, kNone, "", ""},
      {"1.2.3.123456", 1, 2, 3, 123456, kNone, "", ""},    // with a maintenance number it is not
      {"8.0.36-rc.1+meta", 8, 0, kNone, 36, kNone, "rc.1", "meta"},
      {"8.0.36-01", 8, 0, kNone, 36, kNone, "01", ""},
      {"1.2.3.4.12345+b.7", 1, 2, 3, 4, 12345, "", "b.7"},
  };
  for (const auto& c : cases) {
    auto v = NewVersion(c.text);
    // Stops the test before v is dereferenced, since a failed result holds no Version; the rows
    // after a failing one are then not run.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->Major(), c.major) << c.text;
    EXPECT_EQ(v->Minor(), c.minor) << c.text;
    EXPECT_EQ(v->Maintenance(), c.maintenance) << c.text;
    EXPECT_EQ(v->Patch(), c.patch) << c.text;
    EXPECT_EQ(v->BuildNo(), c.build) << c.text;
    EXPECT_EQ(v->PreRelease(), c.pre_release) << c.text;
    EXPECT_EQ(v->MetaData(), c.meta_data) << c.text;
    // The text is kept exactly as given, with its "v" and leading zeros: 08.00.036 stays so
    // although its numbers are 8, 0 and 36.
    EXPECT_EQ(v->Original(), c.text);
    EXPECT_EQ(v->GetLength(), 3);
  }
}

// Each row breaks one rule: 123 is too long for a major number, the final 5 of 1.2.3.4.5 is too
// short for a build number, and a capital V is no prefix. The last row has a readable shape and is
// refused only because build number 12345 and pre-release rc exclude each other, hence its own
// message.
TEST(NewVersion, RefusesWhatDoesNotMatch) {
  const std::pair<std::string, std::string> cases[] = {
      {"123.0", "invalid Semantic Version"},
      {"1.2.3.4.5", "invalid Semantic Version"},
      {"8.0.36-", "invalid Semantic Version"},
      {"8.0.36+", "invalid Semantic Version"},
      {"8.0.36-rc..1", "invalid Semantic Version"},
      {"V8.0", "invalid Semantic Version"},
      {"8", "invalid Semantic Version"},
      {"8.x", "invalid Semantic Version"},
      {" 8.0", "invalid Semantic Version"},
      {"", "invalid Semantic Version"},
      {"1.2.3.4.12345-rc", "preRelease and buildNo cannot be used at the same time"},
  };
  for (const auto& [text, message] : cases) {
    auto v = NewVersion(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Message(), message) << text;
  }
}

// In the four-part form a patch is padded to four digits, so 12 prints as 0012, but 0 stays a
// single digit and 123456 is printed in full.
TEST(Version, PrintsItsThreeForms) {
  struct Case {
    std::string text, string, short_string, version_string;
  };
  const Case cases[] = {
      {"8.0", "8.0.0", "8.0.0", "8.0.0"},
      {"v8.0.36", "8.0.36", "8.0.36", "8.0.36"},
      {"9.0.1.12", "9.0.1.0012", "9.0.1.0012", "9.0.1.0012"},
      {"9.0.1.0", "9.0.1.0", "9.0.1.0", "9.0.1.0"},
      {"1.2.3.4.12345", "1.2.3.0004.12345", "1.2.3.0004", "1.2.3.0004"},
      {"1.2.3.123456", "1.2.3.123456", "1.2.3.123456", "1.2.3.123456"},
      {"8.0.36-rc.1+meta", "8.0.36-rc.1+meta", "8.0.36+meta", "8.0.36"},
      // A pre-release or metadata puts a four-part value in the semantic form.
      {"9.0.1.12+m", "9.0.1.12+m", "9.0.1.12+m", "9.0.1.12"},
  };
  for (const auto& c : cases) {
    auto v = NewVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->String(), c.string) << c.text;
    EXPECT_EQ(v->ShortString(), c.short_string) << c.text;
    EXPECT_EQ(v->VersionString(), c.version_string) << c.text;
  }
}

// a <op> b, as the comparison's sign.
TEST(Version, ComparesInItsOwnOrder) {
  struct Case {
    std::string a;
    int sign;
    std::string b;
  };
  const Case cases[] = {
      {"8.0.36", 0, "v8.0.36"},
      {"8.0", 0, "8.0.0"},
      {"8.1.0", 1, "8.0.99"},
      {"10.0", 1, "9.99"},
      {"8.0.37", 1, "8.0.36"},
      {"9.0.1", -1, "9.0.0.1"},            // an absent maintenance number ranks lowest
      {"9.0.2.1", 1, "9.0.1.9999"},
      {"1.2.3.4", 1, "1.2.3.4.12345"},     // an absent build number ranks highest
      {"1.2.3.4.12346", 1, "1.2.3.4.12345"},
      {"1.2.3.4.12345+a", 0, "1.2.3.4.12345+b"},  // build numbers decide alone
      {"8.0.36", 1, "8.0.36-rc"},          // no pre-release ranks above any
      {"8.0.36-rc.10", -1, "8.0.36-rc.2"},  // pre-releases compare as plain text
      {"8.0.36-beta", -1, "8.0.36-rc"},
      {"8.0.36+b", 1, "8.0.36+a"},
      {"8.0.36+b", 1, "8.0.36"},           // an empty metadata text is lowest
      {"8.0.36-rc+a", 0, "8.0.36+a"},      // metadata decides before pre-releases
      {"8.0.36-rc", 0, "8.0.36-rc"},
  };
  for (const auto& c : cases) {
    auto a = NewVersion(c.a);
    auto b = NewVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->Compare(*b), c.sign) << c.a << " vs " << c.b;
    // Swapping the operands must negate the sign, so a row also covers its mirror image; 0 stays
    // 0.
    EXPECT_EQ(b->Compare(*a), -c.sign) << c.b << " vs " << c.a;
    // Equal means equal rank, not identical content: 8.0.36-rc+a and 8.0.36+a are Equal although
    // their pre-releases differ.
    EXPECT_EQ(a->Equal(*b), c.sign == 0) << c.a << " vs " << c.b;
    // The predicates test for exactly 1 and -1, so a Compare that returned some other positive or
    // negative number would break them.
    EXPECT_EQ(a->GreaterThan(*b), c.sign == 1) << c.a << " vs " << c.b;
    EXPECT_EQ(a->LessThan(*b), c.sign == -1) << c.a << " vs " << c.b;
  }
}

TEST(Version, SetPrereleaseMakesAChangedCopy) {
  auto v = NewVersion("v8.0.36");
  ASSERT_TRUE(v.has_value());
  auto rc = v->SetPrerelease("rc.1");
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->PreRelease(), "rc.1");
  // The new original text is rebuilt from the copy's printed form, and the "v" is put back because
  // the source text began with one.
  EXPECT_EQ(rc->Original(), "v8.0.36-rc.1");
  EXPECT_EQ(v->PreRelease(), "");
  EXPECT_EQ(v->Original(), "v8.0.36");

  auto plain = NewVersion("8.0.36-rc.1");
  ASSERT_TRUE(plain.has_value());
  // An empty argument removes the pre-release, which raises the rank: 8.0.36 is above 8.0.36-rc.1.
  auto cleared = plain->SetPrerelease("");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->Original(), "8.0.36");
  EXPECT_TRUE(cleared->GreaterThan(*plain));

  // The check runs per dot-separated part, so rc.007 fails on its second part alone; the
  // underscore makes rc_1 fail as a whole.
  const std::pair<std::string, std::string> refused[] = {
      {"01", "version segment starts with 0"},  // NewVersion takes it, SetPrerelease does not
      {"rc.007", "version segment starts with 0"},
      {"rc_1", "invalid Prerelease string"},
  };
  for (const auto& [p, message] : refused) {
    auto r = v->SetPrerelease(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), message) << p;
  }
  // A lone 0 is no leading zero, and x-1 is not digits alone. The empty part in rc..1 passes here,
  // while NewVersion refuses 8.0.36-rc..1, so the two do not accept the same texts.
  for (const char* accepted : {"0", "rc.0", "rc..1", "x-1.2"}) {
    EXPECT_TRUE(v->SetPrerelease(accepted).has_value()) << accepted;
  }
}

TEST(Version, SettersChangeTheValueInPlace) {
  auto v = NewVersion("9.0.1.1234");
  ASSERT_TRUE(v.has_value());
  // Without a maintenance number the value prints in the three-part form, so patch 7 appears as 7
  // and not as 0007. The build number still follows it.
  v->SetMaintenance(std::nullopt);
  v->SetPatch(7);
  v->SetBuildNo(123456);
  EXPECT_EQ(v->String(), "9.0.7.123456");
  // Original no longer describes the value after a setter; current numbers have to be read from
  // the getters or String.
  EXPECT_EQ(v->Original(), "9.0.1.1234");
}

}  // namespace
}  // namespace mv::maravels::bxr
