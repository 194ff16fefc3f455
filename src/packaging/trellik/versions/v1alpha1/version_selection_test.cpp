// JSON form of the selection records, the unescaped description and the
// identifier set.
#include <gtest/gtest.h>

#include "packaging/common/json_testing.h"
#include "packaging/trellik/versions/v1alpha1/version_selection.h"

namespace mv::packaging::trellik::versions::v1alpha1 {
namespace {

using common::ExpectRoundTrip;
using common::MarshalForTest;

// The fixtures grow from nothing to a full selection. An empty "semver" or "prereleases" record
// must survive as {}, since presence is kept apart from absence at each level.
TEST(VersionSelection, RoundTripsItsFixtures) {
  ExpectRoundTrip<VersionSelection>(R"({})");
  ExpectRoundTrip<VersionSelection>(R"({"semver":{}})");
  auto full = ExpectRoundTrip<VersionSelection>(
      R"({"semver":{"constraints":"\u003e=1.0.0 \u003c2.0.0","prereleases":{"identifiers":["rc","beta"]}}})");
  ASSERT_TRUE(full.semver && full.semver->prereleases);
  EXPECT_EQ(full.semver->constraints, ">=1.0.0 <2.0.0");
  ExpectRoundTrip<VersionSelection>(R"({"semver":{"prereleases":{}}})");
}

TEST(VersionSelection, EmptyMembersAreLeftOutAndUnknownKeysIgnored) {
  VersionSelectionSemver s{.constraints = "1.2.3"};
  EXPECT_EQ(MarshalForTest(s), R"({"constraints":"1.2.3"})");

  // A present empty identifier list is empty: left out.
  VersionSelectionSemverPrereleases p{.identifiers = std::vector<std::string>{}};
  EXPECT_EQ(MarshalForTest(p), "{}");

  // A null constraint leaves the string empty, and the unknown keys "other" and "x" are skipped at
  // both levels, so the result equals a default record.
  auto v = common::UnmarshalForTest<VersionSelection>(R"({"semver":{"constraints":null,"other":1},"x":[]})");
  ASSERT_TRUE(v.semver.has_value());
  EXPECT_EQ(*v.semver, VersionSelectionSemver{});
  // Null for a whole record leaves it absent, unlike {}, which makes it present.
  EXPECT_EQ(common::UnmarshalForTest<VersionSelection>(R"({"semver":null})"), VersionSelection{});
}

TEST(VersionSelection, DescriptionIsTheUnescapedJSON) {
  EXPECT_EQ(VersionSelection{}.Description(), "{}");
  // "<", ">" and "&" are exactly the characters the default encoding would escape, so this value
  // tells the two forms apart.
  VersionSelection v{.semver = VersionSelectionSemver{.constraints = ">=1.0.0 <2.0.0 && !3"}};
  EXPECT_EQ(v.Description(), R"({"semver":{"constraints":">=1.0.0 <2.0.0 && !3"}})");
}

TEST(VersionSelectionSemverPrereleases, IdentifiersAsMapCollapsesDuplicates) {
  EXPECT_TRUE(VersionSelectionSemverPrereleases{}.IdentifiersAsMap().empty());
  // The repeated "rc" appears once in the set.
  VersionSelectionSemverPrereleases p{.identifiers = std::vector<std::string>{"rc", "beta", "rc"}};
  EXPECT_EQ(p.IdentifiersAsMap(), (std::set<std::string>{"beta", "rc"}));
}

TEST(VersionSelection, CopyKeepsAPresentEmptyListPresentAndIndependent) {
  // The list sits two optionals deep, so the copy has to carry presence through each level.
  VersionSelection src{.semver = VersionSelectionSemver{
                           .prereleases = VersionSelectionSemverPrereleases{.identifiers = std::vector<std::string>{}}}};
  VersionSelection copy = src;
  ASSERT_TRUE(copy.semver->prereleases->identifiers.has_value());
  EXPECT_TRUE(copy.semver->prereleases->identifiers->empty());
  // Growing the copy's list must leave the source's at size zero.
  copy.semver->prereleases->identifiers->push_back("rc");
  EXPECT_TRUE(src.semver->prereleases->identifiers->empty());
}

}  // namespace
}  // namespace mv::packaging::trellik::versions::v1alpha1
