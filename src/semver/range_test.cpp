/*
 * Checks what range texts mean, which messages bad ones give, and how ranges combine and compare.
 * Most tests walk a table: a text becomes a Range, which is then called on parsed versions.
 * Meaning is tested by outcome, either against listed versions or by comparing two ranges over the
 * same probes. The combinator tests instead use predicates that log their calls, so that
 * evaluation order shows as a string.
 */
#include "semver/range.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv::semver {
namespace {

// A failed parse is recorded without ending the test, and the default version is returned so that
// the caller can go on without touching an error as a value.
Version V(std::string_view s) {
  auto v = Parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : Version{};
}

Range MustRange(std::string_view s) {
  auto r = ParseRange(s);
  EXPECT_TRUE(r) << s << ": " << (r ? "" : r.error().Message());
  return r ? *r : Range([](const Version&) { return false; });
}

TEST(ParseRange, Matches) {
  struct Case {
    std::string range;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // The edges come from the expansion: 1.x turns into >=1.0.0-0 and <2.0.0-0, so 1.0.0-alpha is in
  // and 2.0.0-0 is out. In >=1.x.3 only the ".x" becomes ".0", which gives >=1.0.3-0. Build
  // metadata takes part in the ordering, so 1.0.0+b ranks above 1.0.0 and does not equal it.
  const std::vector<Case> cases = {
      {">=1.0.0 <2.0.0 || >=3.0.0", {"1.0.0", "1.5.0", "3.0.0", "3.1.0"}, {"0.9.0", "1.0.0-rc.1", "2.0.0", "2.5.0"}},
      {"1.0.0", {"1.0.0"}, {"1.0.0+b", "1.0.0-rc.1", "1.0.1"}},
      {"=1.0.0", {"1.0.0"}, {"1.0.1"}},
      {"==1.0.0", {"1.0.0"}, {"0.1.0"}},
      {"!1.0.0", {"1.0.1", "1.0.0+b"}, {"1.0.0"}},
      {"!=1.0.0", {"0.9.0"}, {"1.0.0"}},
      {">1.0.0", {"1.0.0+b", "1.0.1"}, {"1.0.0", "1.0.0-rc.1"}},
      {">=1.0.0", {"1.0.0", "2.0.0"}, {"1.0.0-rc.1"}},
      {"<1.0.0", {"1.0.0-rc.1", "0.9.9"}, {"1.0.0"}},
      {"<=1.0.0", {"1.0.0"}, {"1.0.0+b"}},
      {"1.x", {"1.0.0-alpha", "1.0.0", "1.9.9"}, {"0.9.9", "2.0.0-0", "2.0.0"}},
      {"1.x.x", {"1.0.0-alpha", "1.0.0", "1.9.9"}, {"0.9.9", "2.0.0-0", "2.0.0"}},
      {"1.2.x", {"1.2.0-0", "1.2.0", "1.2.5+b", "1.2.99"}, {"1.1.9", "1.3.0-0", "1.3.0"}},
      {"!=1.2.x", {"1.1.9", "1.0.0", "1.3.0-0", "1.3.0"}, {"1.2.0-0", "1.2.5"}},
      {"!1.x", {"0.9.9", "2.0.0-0"}, {"1.0.0-0", "1.5.0"}},
      {">=1.x.3", {"1.0.3-0", "1.0.3"}, {"1.0.2"}},
      {"1.2.3 - 2.0.0", {}, {"1.2.3", "1.5.0", "2.0.0"}},
      {">=1.2.3 x <2.0.0", {"1.2.3", "1.9.9"}, {"2.0.0"}},
      {">=\t1.2.3", {"1.2.3"}, {"1.2.2"}},  // a tab stays in the word and is trimmed off the operator
      {"<2.0.0 >=1.0.0 || 1.2.x || 5.0.0", {"1.0.0", "5.0.0"}, {"2.0.0", "0.0.1"}},
  };
  for (const Case& c : cases) {
    Range r = MustRange(c.range);
    for (const std::string& v : c.in) EXPECT_TRUE(r(V(v))) << c.range << " should hold for " << v;
    for (const std::string& v : c.out) EXPECT_FALSE(r(V(v))) << c.range << " should fail for " << v;
  }
}

TEST(ParseRange, SameMeaning) {
  // Two ranges can be told apart only at these versions, so a new case needs probes on both sides
  // of its bounds. For 1.2.x those are 1.1.9, 1.2.0-0, 1.2.5 and 1.3.0-0.
  const std::vector<std::string> probes = {
      "0.9.9",   "1.0.0-0", "1.0.0-alpha", "1.0.0", "1.0.0+b", "1.0.2",   "1.0.3-0", "1.0.3",   "1.1.9",
      "1.2.0-0", "1.2.0",   "1.2.2",       "1.2.3-rc.1", "1.2.3", "1.2.3+b", "1.2.4", "1.2.5",   "1.3.0-0",
      "1.3.0",   "1.9.9",   "2.0.0-0",     "2.0.0", "2.5.0",   "3.0.0",   "3.1.0",   "9223372036854775807.0.0-0"};
  struct Case {
    std::string a, b;
  };
  // For >1.2.x the base is 1.2.0-0; raising its minor number gives 1.3.0-0, the first version past
  // the span, hence >=. In the last case the major number goes from 9223372036854775806 to the
  // largest signed 64-bit value, the highest bound that can still be formed.
  const std::vector<Case> cases = {
      {">= 1.2.3", ">=1.2.3"},
      {"> = 1.2.3", ">=1.2.3"},
      {">=   1.2.3   <  2.0.0", ">=1.2.3 <2.0.0"},
      {">1.2.x", ">=1.3.0-0"},
      {"<=1.2.x", "<1.3.0-0"},
      {">=1.2.x", ">=1.2.0-0"},
      {"<1.2.x", "<1.2.0-0"},
      {"1.x", ">=1.0.0-0 <2.0.0-0"},
      {"==1.x.x", ">=1.0.0-0 <2.0.0-0"},
      {"=1.2.x", ">=1.2.0-0 <1.3.0-0"},
      {"!=1.2.x", "<1.2.0-0 || >=1.3.0-0"},
      {"1.0.0 x", "1.0.0"},
      {">=1.x.3", ">=1.0.3-0"},
      {"<=9223372036854775806.x", "<9223372036854775807.0.0-0"},
  };
  for (const Case& c : cases) {
    Range a = MustRange(c.a), b = MustRange(c.b);
    for (const std::string& p : probes) {
      Version v = V(p);
      EXPECT_EQ(a(v), b(v)) << "'" << c.a << "' vs '" << c.b << "' at " << p;
    }
  }
}

TEST(ParseRange, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A wildcard that is not the last part has no upper bound: 1.x.3 expands to >=1.0.3-0 and a bare
  // "<", and the bare operator is what the message names. For 1.x.x.x the lower text >=1.0.x-0 is
  // built first and already fails. Whole messages are compared, so wording, quoting and the order
  // of wrapping are all fixed here.
  const std::vector<Case> cases = {
      {"", "Last element in range is '||'"},
      {"    ", "Last element in range is '||'"},
      {"x", "Last element in range is '||'"},
      {"|| 1.0.0", "First element in range is '||'"},
      {"||", "First element in range is '||'"},
      {"1.0.0 ||", "Last element in range is '||'"},
      {"1.0.0 || || 2.0.0", "Empty group between two '||' in range"},
      {"1.0.0||2.0.0", R"(Could not parse Range "1.0.0||2.0.0": Could not parse version "1.0.0||2.0.0" in )"
                       R"("1.0.0||2.0.0": Invalid character(s) found in patch number "0||2.0.0")"},
      {"~1.2.3", R"(Could not parse Range "~1.2.3": Could not parse comparator "~" in "~1.2.3")"},
      {"^1.2.x", R"(Could not parse Range "^1.2.x": Could not parse comparator "^" in "^1.2.x")"},
      {"v1.2.3", R"(Could not parse Range "v1.2.3": Could not parse comparator "v" in "v1.2.3")"},
      {"=>1.2.3", R"(Could not parse Range "=>1.2.3": Could not parse comparator "=>" in "=>1.2.3")"},
      {"1.2.*", R"(Could not parse Range "1.2.*": Could not parse version "1.2.*" in "1.2.*": )"
                R"(Invalid character(s) found in patch number "*")"},
      {"1.X", R"(Could not parse Range "1.X": Could not parse version "1.X" in "1.X": )"
              R"(No Major.Minor.Patch elements found)"},
      {"1.2.3-01", R"(Could not parse Range "1.2.3-01": Could not parse version "1.2.3-01" in "1.2.3-01": )"
                   R"(Numeric PreRelease version must not contain leading zeroes "01")"},
      {"1.2.3\t2.0.0", R"(Could not parse Range "1.2.3\t2.0.0": Could not parse version "1.2.3\t2.0.0" in )"
                       R"("1.2.3\t2.0.0": Invalid character(s) found in patch number "3\t2.0.0")"},
      {">=", R"(Could not get version from string: ">=")"},
      {">=1.0.0 <=", R"(Could not get version from string: "<=")"},
      {"ab", R"(Could not get version from string: "ab")"},
      // Wildcards whose upper bound cannot be formed.
      {"1.x.3", R"(Could not get version from string: "<")"},
      {"<=1.x.3", R"(Could not get version from string: "<")"},
      {">1.x.3", R"(Could not get version from string: ">=")"},
      {"!=1.x.3", R"(Could not get version from string: ">=")"},
      {"1.2.x-beta", R"(Could not get version from string: "<")"},
      {">9223372036854775807.x", R"(Could not get version from string: ">=")"},
      // A lower bound that does not parse fails before the missing upper one.
      {"1.x.x.x", R"(Could not parse Range ">=1.0.x-0": Could not parse version "1.0.x-0" in ">=1.0.x-0": )"
                  R"(Invalid character(s) found in patch number "x")"},
      // Every comparator is split before any is parsed.
      {"1.0.0||2.0.0 >=", R"(Could not get version from string: ">=")"},
      // Digits of any script start the version.
      {"\xd9\xa1.2.3", "Could not parse Range \"\xd9\xa1.2.3\": Could not parse version \"\xd9\xa1.2.3\" in "
                       "\"\xd9\xa1.2.3\": Invalid character(s) found in major number \"\xd9\xa1\""},
      {"v\xd9\xa1", "Could not parse Range \"v\xd9\xa1\": Could not parse comparator \"v\" in \"v\xd9\xa1\""},
  };
  for (const Case& c : cases) {
    auto r = ParseRange(c.in);
    // Must stop the test, because the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

// Two layers wrap the cause: the outer names the range, the next names the version "1.2", and the
// innermost is the error from Parse.
TEST(ParseRange, WrappedErrorKeepsParseErrorAsCause) {
  auto r = ParseRange(">=1.2");
  ASSERT_FALSE(r);
  auto version_err = r.error().Unwrap();
  ASSERT_TRUE(version_err);
  auto parse_err = version_err->Unwrap();
  ASSERT_TRUE(parse_err);
  EXPECT_EQ(parse_err->Message(), "No Major.Minor.Patch elements found");
}

TEST(Range, CombinatorsShortCircuitLeftToRight) {
  struct Case {
    bool left, right;
    bool want_and;
    std::string calls_and;
    bool want_or;
    std::string calls_or;
  };
  for (const Case& c : std::vector<Case>{{true, true, true, "LR", true, "L"},
                                         {true, false, false, "LR", true, "L"},
                                         {false, true, false, "L", true, "LR"},
                                         {false, false, false, "L", false, "LR"}}) {
    std::string calls;
    Range l([&](const Version&) { calls += 'L'; return c.left; });
    Range r([&](const Version&) { calls += 'R'; return c.right; });
    EXPECT_EQ(l.AND(r)(Version{}), c.want_and);
    EXPECT_EQ(calls, c.calls_and);
    // Both predicates append to the same string, so the AND calls must go before OR is recorded.
    // For false and true, AND leaves "L" and OR leaves "LR".
    calls.clear();
    EXPECT_EQ(l.OR(r)(Version{}), c.want_or);
    EXPECT_EQ(calls, c.calls_or);
  }
}

TEST(Range, NestedCombinatorsKeepOrder) {
  std::string calls;
  // The name and result are copied into the predicate because it runs after rec has returned;
  // calls is shared by reference so that the predicates write one log.
  auto rec = [&](char name, bool result) {
    return Range([&calls, name, result](const Version&) { calls += name; return result; });
  };
  // (a AND b) OR (c AND d) AND e, built left to right.
  Range r = rec('a', true).AND(rec('b', false)).OR(rec('c', true).AND(rec('d', true))).AND(rec('e', true));
  // b fails and ends the first pair, c and d hold and satisfy the OR, and e is then still needed
  // by the outer AND. That calls each predicate once.
  EXPECT_TRUE(r(Version{}));
  EXPECT_EQ(calls, "abcde");
}

TEST(versionRange, ComparatorsTestTheTestedVersionAgainstTheRangeVersion) {
  const Version bound = V("1.2.3");
  struct Case {
    comparator c;
    bool below, at, above;
  };
  for (const Case& c : std::vector<Case>{{compEQ, false, true, false}, {compNE, true, false, true},
                                         {compGT, false, false, true}, {compGE, false, true, true},
                                         {compLT, true, false, false}, {compLE, true, true, false}}) {
    Range r = versionRange{bound, c.c}.rangeFunc();
    EXPECT_EQ(r(V("1.2.2")), c.below);
    EXPECT_EQ(r(V("1.2.3")), c.at);
    EXPECT_EQ(r(V("1.2.3+b")), c.above);
  }
}

}  // namespace
}  // namespace mv::semver
