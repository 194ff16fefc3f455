/*
 * Exercises parsing, ordering, sorting, increments, validation, JSON and database conversion of
 * versions, mostly through tables of inputs with expected text or signs. MustParse supplies
 * versions from literals, and ErrorOf turns a Result into a string so that success and error
 * messages can be compared the same way. One ascending list of versions serves both the pairwise
 * order test and the sort test, so an entry added to it must be placed at its exact rank and be
 * written as it prints.
 */
#include "semver/version.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com/json.h"

namespace mv::semver {
namespace {

// Records a failure and returns the zero Version on bad input rather than stopping, because ASSERT
// macros can't be used in a function that returns a value.
Version MustParse(std::string_view s) {
  auto v = Parse(s);
  EXPECT_TRUE(v.has_value()) << s << ": " << (v ? "" : v.error().Message());
  return v ? *v : Version{};
}

template <class T>
std::string ErrorOf(const Result<T>& r) {
  // The marker for success lets a table row expect no error with an ordinary string.
  return r ? "<no error>" : r.error().Message();
}

TEST(Parse, ValidVersionsPrintAsWritten) {
  // The inputs include the largest 64-bit value in all three numbers, a pre-release made of a
  // single hyphen (1.2.3--) and build identifiers whose leading zeroes must survive printing.
  for (const char* s : {"0.0.0", "1.2.3", "18446744073709551615.18446744073709551615.18446744073709551615",
                        "1.2.3-alpha.1", "1.2.3-0", "1.2.3--", "1.0.0-rc-1", "1.0.0+b-1", "1.2.3+01",
                        "1.2.3-alpha.beta+build.001", "1.2.3-18446744073709551615"}) {
    auto v = Parse(s);
    ASSERT_TRUE(v) << s << ": " << v.error().Message();
    EXPECT_EQ(v->String(), s);
  }
}

TEST(Parse, PlusBindsBeforeHyphen) {
  // If the hyphen were cut first, this text would end up with the pre-release 1 and the build
  // identifier b.
  Version b = MustParse("1.0.0+b-1");
  EXPECT_TRUE(b.Pre.empty());
  ASSERT_EQ(b.Build.size(), 1u);
  EXPECT_EQ(b.Build[0].VersionStr, "b-1");

  Version rc = MustParse("1.0.0-rc-1+x.7");
  ASSERT_EQ(rc.Pre.size(), 1u);
  EXPECT_EQ(rc.Pre[0].VersionStr, "rc-1");
  ASSERT_EQ(rc.Build.size(), 2u);
  EXPECT_TRUE(rc.Build[1].IsNumeric());
  EXPECT_EQ(rc.Build[1].VersionNum, 7u);
}

TEST(Parse, Fields) {
  Version v = MustParse("10.20.30-rc.2+01");
  EXPECT_EQ(v.Major, 10u);
  EXPECT_EQ(v.Minor, 20u);
  EXPECT_EQ(v.Patch, 30u);
  ASSERT_EQ(v.Pre.size(), 2u);
  EXPECT_FALSE(v.Pre[0].IsNum);
  EXPECT_TRUE(v.Pre[1].IsNum);
  EXPECT_EQ(v.Pre[1].VersionNum, 2u);
  ASSERT_EQ(v.Build.size(), 1u);
  EXPECT_TRUE(v.Build[0].IsNum);
  EXPECT_EQ(v.Build[0].VersionNum, 1u);
  EXPECT_EQ(v.Build[0].String(), "1");  // the identifier prints its value...
  EXPECT_EQ(v.String(), "10.20.30-rc.2+01");  // ...the version its text
  EXPECT_EQ(v.FinalizeVersion(), "10.20.30");
}

TEST(Parse, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 1..3 and 1.2. have an empty number, which passes the digit test and fails only in the
  // conversion, hence the parsing message. In 1.2.3-+b the plus is cut first, leaving one empty
  // pre-release identifier. The last row breaks a rule in both lists and shows that the
  // pre-release error is the one reported.
  const std::vector<Case> cases = {
      {"", "Version string empty"},
      {"1", "No Major.Minor.Patch elements found"},
      {"1.2", "No Major.Minor.Patch elements found"},
      {"1.2.3.4", R"(Invalid character(s) found in patch number "3.4")"},
      {"v1.2.3", R"(Invalid character(s) found in major number "v1")"},
      {" 1.2.3", R"(Invalid character(s) found in major number " 1")"},
      {"1.2.3 ", R"(Invalid character(s) found in patch number "3 ")"},
      {"1.a.3", R"(Invalid character(s) found in minor number "a")"},
      {"1.2.\x01", R"(Invalid character(s) found in patch number "\x01")"},
      {"01.2.3", R"(Major number must not contain leading zeroes "01")"},
      {"1.02.3", R"(Minor number must not contain leading zeroes "02")"},
      {"1.2.03", R"(Patch number must not contain leading zeroes "03")"},
      {"18446744073709551616.0.0", R"(parsing "18446744073709551616": value out of range)"},
      {"1..3", R"(parsing "": invalid syntax)"},
      {"1.2.", R"(parsing "": invalid syntax)"},
      {"1.2.3-", "PreRelease is empty"},
      {"1.2.3+", "BuildMeta is empty"},
      {"1.2.3-a..b", "PreRelease is empty"},
      {"1.2.3-+b", "PreRelease is empty"},
      {"1.2.3-a+", "BuildMeta is empty"},
      {"1.2.3-01", R"(Numeric PreRelease version must not contain leading zeroes "01")"},
      {"1.2.3-a_b", R"(Invalid character(s) found in PreRelease "a_b")"},
      {"1.2.3+a_b", R"(Invalid character(s) found in BuildMeta "a_b")"},
      {"1.2.3-\xc3\xa9", "Invalid character(s) found in PreRelease \"\xc3\xa9\""},
      {"1.2.3-18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      {"1.2.3+18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      {"1.2.3-01+a_b", R"(Numeric PreRelease version must not contain leading zeroes "01")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Parse(c.in)), c.want) << c.in;
    EXPECT_EQ(ErrorOf(Make(c.in)), c.want) << c.in;
  }
}

TEST(Identifiers, Build) {
  // The leading-zero rule applies from two characters on, so "0" passes and "00" fails; build
  // identifiers have no such rule and keep 007 as text beside the value 7.
  auto zero = NewPRVersion("0");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsNumeric());
  EXPECT_EQ(ErrorOf(NewPRVersion("00")),
            R"(Numeric PreRelease version must not contain leading zeroes "00")");
  auto lead = NewBuildVersion("007");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->VersionNum, 7u);
  EXPECT_EQ(lead->VersionStr, "007");
  EXPECT_EQ(ErrorOf(NewBuildVersion("")), "BuildMeta is empty");
}

// Ascending, each strictly above the one before.
const std::vector<std::string> kAscending = {
    "0.0.0",          "0.9.9",         "1.0.0-0",        "1.0.0-1",      "1.0.0-Alpha",     "1.0.0-alpha",
    "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",   "1.0.0-rc.1",
    "1.0.0-rc.1+b",   "1.0.0",         "1.0.0+1",        "1.0.0+a",      "1.0.0+a.1",       "1.0.1",
    "9.0.0",          "10.0.0",        "18446744073709551614.0.0",       "18446744073709551615.0.0",
};

TEST(Compare, TotalOrder) {
  // Compares every pair in both directions, so antisymmetry and equality with itself are covered
  // along with the ranks. Plain text order would get some pairs wrong: beta.2 must rank below
  // beta.11, and 9.0.0 below 10.0.0. The two largest majors differ by one just under 2^64, and a
  // conversion to double would make them equal.
  for (size_t i = 0; i < kAscending.size(); ++i) {
    Version a = MustParse(kAscending[i]);
    for (size_t j = 0; j < kAscending.size(); ++j) {
      Version b = MustParse(kAscending[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      ASSERT_EQ(a.Compare(b), want) << kAscending[i] << " vs " << kAscending[j];
    }
  }
}

TEST(Compare, BuildIdentifiersTakePart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"1.2.3+01", "1.2.3+1", 0},      // numeric build identifiers compare by value
           {"1.2.3+b", "1.2.3", 1},          // an empty build list ranks lowest
           {"1.2.3+b", "1.2.3+b.0", -1},     // a prefix ranks lower
           {"1.2.3-rc.1+z", "1.2.3-rc.2", -1},  // the pre-release decides first
           {"1.2.3-rc.1+z", "1.2.3-rc.1+a", 1},
       }) {
    EXPECT_EQ(MustParse(c.a).Compare(MustParse(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(MustParse(c.b).Compare(MustParse(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Compare, Shorthands) {
  // Case holds references, so both versions are named here and outlive the table.
  const Version lo = MustParse("1.2.3"), hi = MustParse("1.2.4");
  struct Case {
    const Version& a;
    const Version& b;
    bool eq, gt, lt;
  };
  for (const Case& c : std::vector<Case>{{lo, hi, false, false, true}, {lo, lo, true, false, false},
                                         {hi, lo, false, true, false}}) {
    EXPECT_EQ(c.a.Equals(c.b), c.eq);
    EXPECT_EQ(c.a.EQ(c.b), c.eq);
    EXPECT_EQ(c.a.NE(c.b), !c.eq);
    EXPECT_EQ(c.a.GT(c.b), c.gt);
    EXPECT_EQ(c.a.GTE(c.b), c.gt || c.eq);
    EXPECT_EQ(c.a.GE(c.b), c.gt || c.eq);
    EXPECT_EQ(c.a.LT(c.b), c.lt);
    EXPECT_EQ(c.a.LTE(c.b), c.lt || c.eq);
    EXPECT_EQ(c.a.LE(c.b), c.lt || c.eq);
  }
}

// Sorts through Len/Less/Swap only, as a generic sort would.
template <class LessFn>
void InsertionSort(Versions& vs, LessFn less) {
  for (size_t i = 1; i < vs.Len(); ++i) {
    // j > 0 is tested first, as j - 1 would otherwise wrap around to a huge index. The walk stops
    // at the first neighbour that the element doesn't precede, because everything before i is
    // already sorted.
    for (size_t j = i; j > 0 && less(vs, j, j - 1); --j) vs.Swap(j, j - 1);
  }
}

TEST(Versions, SortAscendingAndNewestFirst) {
  Versions vs;
  for (const std::string& s : kAscending) vs.push_back(MustParse(s));
  // The outcome can't depend on the shuffled order: no two entries compare equal, so there is only
  // one sorted sequence.
  std::shuffle(vs.begin(), vs.end(), std::mt19937(42));

  InsertionSort(vs, [](const Versions& v, size_t i, size_t j) { return v.Less(i, j); });
  std::vector<std::string> got;
  for (const Version& v : vs) got.push_back(v.String());
  EXPECT_EQ(got, kAscending);

  InsertionSort(vs, [](const Versions& v, size_t i, size_t j) { return v.Less(j, i); });
  got.clear();
  for (const Version& v : vs) got.push_back(v.String());
  EXPECT_EQ(got, std::vector<std::string>(kAscending.rbegin(), kAscending.rend()));
}

TEST(Increment, KeepsIdentifiers) {
  struct Case {
    const char* in;
    Result<void> (Version::*op)();
    const char* want;
  };
  // Lower numbers are reset but identifiers stay, so a minor increment of 1.2.3-rc.1 is still a
  // pre-release, 1.3.0-rc.1.
  for (const Case& c : std::vector<Case>{
           {"1.2.3", &Version::IncrementPatch, "1.2.4"},
           {"1.2.3", &Version::IncrementMinor, "1.3.0"},
           {"1.2.3", &Version::IncrementMajor, "2.0.0"},
           {"1.2.3-rc.1", &Version::IncrementMinor, "1.3.0-rc.1"},
           {"1.2.3-rc.1+b", &Version::IncrementMajor, "2.0.0-rc.1+b"},
           {"1.2.3+b", &Version::IncrementPatch, "1.2.4+b"},
       }) {
    Version v = MustParse(c.in);
    ASSERT_TRUE((v.*c.op)());
    EXPECT_EQ(v.String(), c.want) << c.in;
  }
}

TEST(Increment, OverflowFailsAndLeavesVersion) {
  const std::string max = "18446744073709551615";
  struct Case {
    std::string in;
    Result<void> (Version::*op)();
  };
  // The other numbers are 1 so that a reset to 0 before the failure would show up in the printed
  // version.
  for (const Case& c : std::vector<Case>{{"1.1." + max, &Version::IncrementPatch},
                                         {"1." + max + ".1", &Version::IncrementMinor},
                                         {max + ".1.1", &Version::IncrementMajor}}) {
    Version v = MustParse(c.in);
    EXPECT_FALSE((v.*c.op)()) << c.in;
    EXPECT_EQ(v.String(), c.in);
  }
}

// The braces follow the member order of versionExtension (text, value, flag), which differs from
// the parameter order here. Nothing checks that the three agree, which lets the tests build
// identifiers that Parse would never return.
versionExtension Ext(std::string s, bool num = false, uint64_t n = 0) { return {std::move(s), n, num}; }

TEST(Validate, HandBuiltVersions) {
  struct Case {
    Version v;
    std::string want;
  };
  // The first row holds 001 as a build identifier, which is accepted, as Validate looks at
  // characters and not at zeroes. The last row is wrong in both lists, and the pre-release is
  // reported because it is checked first.
  const std::vector<Case> cases = {
      {Version{1, 2, 3, {Ext("rc"), Ext("1", true, 1)}, {Ext("001", true, 1), Ext("b")}}, "<no error>"},
      {Version{1, 2, 3, {Ext("", true, 0)}, {}}, "<no error>"},  // numeric pre-release: not examined
      {Version{1, 2, 3, {Ext("")}, {}}, R"(Prerelease can not be empty "")"},
      {Version{1, 2, 3, {Ext("a_b")}, {}}, R"(Invalid character(s) found in prerelease "a_b")"},
      {Version{1, 2, 3, {}, {Ext("")}}, R"(Build meta data can not be empty "")"},
      {Version{1, 2, 3, {}, {Ext("a b")}}, R"(Invalid character(s) found in build meta data "a b")"},
      // The message shows the printed form, the value of a numeric identifier.
      {Version{1, 2, 3, {}, {Ext("", true, 5)}}, R"(Build meta data can not be empty "5")"},
      {Version{1, 2, 3, {Ext("a.b")}, {Ext("")}}, R"(Invalid character(s) found in prerelease "a.b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.v.Validate()), c.want) << c.v.String();
}

TEST(JSON, Marshal) {
  auto j = MustParse("1.2.3-rc.1+b.7").MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"("1.2.3-rc.1+b.7")");

  Version odd{1, 0, 0, {Ext("\xff")}, {}};  // not UTF-8: replaced, not a failure
  // The identifier would fail Validate, yet marshalling still succeeds.
  auto k = odd.MarshalJSON();
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, R"("1.0.0-\ufffd")");
}

TEST(JSON, Unmarshal) {
  Version v = MustParse("9.9.9");
  ASSERT_TRUE(v.UnmarshalJSON(R"("1.2.3-rc.1")"));
  EXPECT_EQ(v.String(), "1.2.3-rc.1");

  // A string that does not parse: the zero version and the parse error.
  EXPECT_EQ(ErrorOf(v.UnmarshalJSON(R"("1.2")")), "No Major.Minor.Patch elements found");
  EXPECT_EQ(v.String(), "0.0.0");
  // The failed decode above zeroed v, so it gets a value again; otherwise the next check for 0.0.0
  // would prove nothing.
  v = MustParse("9.9.9");
  EXPECT_EQ(ErrorOf(v.UnmarshalJSON("null")), "Version string empty");
  EXPECT_EQ(v.String(), "0.0.0");

  // Not a JSON string: the decoder's error, the version as it was.
  for (const char* in : {"123", "{}", "[]", "true", R"("1.2.3)", R"("1.2.3" x)", ""}) {
    Version w = MustParse("4.5.6");
    EXPECT_FALSE(w.UnmarshalJSON(in)) << in;
    EXPECT_EQ(w.String(), "4.5.6") << in;
  }
}

TEST(JSON, MembersOfDocuments) {
  std::vector<Version> list = {MustParse("1.0.0"), MustParse("2.0.0-rc.1+b")};
  auto text = json::Marshal(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(["1.0.0","2.0.0-rc.1+b"])");

  std::vector<Version> back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].String(), "2.0.0-rc.1+b");

  // One bad element fails the whole decode. Here it is a number in place of a string; in the next
  // call it is a string the parser rejects, whose own message comes through unchanged.
  EXPECT_FALSE(json::Unmarshal(R"(["1.0.0", 5])", back));
  EXPECT_EQ(ErrorOf(json::Unmarshal(R"(["1.0.0", "1.0.0-01"])", back)),
            R"(Numeric PreRelease version must not contain leading zeroes "01")");
}

TEST(Database, ValueAndScan) {
  EXPECT_EQ(MustParse("1.2.3+b").Value(), "1.2.3+b");

  Version v;
  ASSERT_TRUE(v.Scan(DBValue(std::string("1.2.3-rc.1"))));
  EXPECT_EQ(v.String(), "1.2.3-rc.1");
  const std::string bytes = "2.0.0+x";
  // v already holds 1.2.3-rc.1, so besides reading bytes as text this shows that a scan replaces
  // the whole version: the old pre-release is gone.
  ASSERT_TRUE(v.Scan(DBValue(std::vector<uint8_t>(bytes.begin(), bytes.end()))));
  EXPECT_EQ(v.String(), "2.0.0+x");

  // An unparsable text reports the parse error and keeps the version.
  EXPECT_EQ(ErrorOf(v.Scan(DBValue(std::string("2.0")))), "No Major.Minor.Patch elements found");
  EXPECT_EQ(v.String(), "2.0.0+x");

  struct Case {
    DBValue src;
    std::string want;
  };
  // These are the four alternatives of DBValue that hold no text; a default DBValue holds
  // std::monostate, reported as nil. v keeps 2.0.0+x through all of them.
  for (const Case& c : std::vector<Case>{{DBValue(int64_t{7}), "version.Scan: cannot convert int64 to string"},
                                         {DBValue(1.5), "version.Scan: cannot convert double to string"},
                                         {DBValue(true), "version.Scan: cannot convert bool to string"},
                                         {DBValue(), "version.Scan: cannot convert nil to string"}}) {
    EXPECT_EQ(ErrorOf(v.Scan(c.src)), c.want);
    EXPECT_EQ(v.String(), "2.0.0+x");
  }
}

}  // namespace
}  // namespace mv::semver
