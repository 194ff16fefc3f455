/*
 * These tests fix the two-part version comparison, the decoding of an object's conditions and the
 * answers of a driver that overrides almost nothing. Comparison rows run through parsing and
 * ordering together, so they also depend on the rules of Version. Error rows compare complete
 * messages, which makes the wording part of the contract.
 */
#include "maravels/bxr/solution.h"

#include <string>

#include <gtest/gtest.h>

namespace mv::maravels::bxr {
namespace {

// An absent release never counts as older or newer: 8.0.35 and 8.0.35+zorvane.9.0 give false both
// ways. Other metadata is ranked with the engine, so build8 beats build7 byte-wise and build7
// beats none.
TEST(VersionGreaterThan, EitherTheEngineOrTheReleaseCheckSuffices) {
  struct Case {
    std::string first, second;
    bool greater;
  };
  const Case cases[] = {
      {"8.0.36+zorvane.1.0", "8.0.35+zorvane.9.0", true},   // engine newer
      {"8.0.35+zorvane.2.0", "8.0.35+zorvane.1.0", true},   // release newer
      {"8.0.35", "8.0.35+zorvane.9.0", false},              // no release on the left, equal engines
      {"8.0.35+zorvane.9.0", "8.0.35", false},              // no release on the right
      {"8.0.36", "8.0.35+zorvane.9.0", true},
      {"8.0.35+zorvane.1.0", "8.0.35+zorvane.1.0", false},  // equal texts
      {"8.0.35", "8.0.35", false},
      // Both directions hold when one check rises and the other falls.
      {"8.0.30+zorvane.2.0", "8.0.31+zorvane.1.0", true},
      {"8.0.31+zorvane.1.0", "8.0.30+zorvane.2.0", true},
      // Metadata other than the marker stays with the engine version.
      {"8.0.35+build8", "8.0.35+build7", true},
      {"8.0.35+build7", "8.0.35", true},
      {"9.0.1.2+zorvane.1.0", "9.0.1+zorvane.1.0", true},
  };
  for (const auto& c : cases) {
    auto r = VersionGreaterThan(c.first, c.second);
    ASSERT_TRUE(r.has_value()) << c.first << " " << c.second << ": " << r.error().Message();
    EXPECT_EQ(*r, c.greater) << c.first << " > " << c.second;
  }
}

// The message quotes the full input, marker included, even when only the release part fails. An
// empty input leaves nothing between "in " and the colon.
TEST(VersionGreaterThan, NamesTheWholeTextOfWhatDoesNotParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"8.x", "unable to parse db engine version in 8.x: invalid Semantic Version"},
      {"", "unable to parse db engine version in : invalid Semantic Version"},
      {"8.0.35+zorvane.x", "unable to parse release version in 8.0.35+zorvane.x: invalid Semantic Version"},
  };
  for (const auto& [text, message] : cases) {
    // The other operand is valid, so the error can come only from the tested text; trying both
    // positions covers both parse steps.
    auto left = VersionGreaterThan(text, "8.0.35");
    ASSERT_FALSE(left.has_value()) << text;
    EXPECT_EQ(left.error().Message(), message);
    auto right = VersionGreaterThan("8.0.35", text);
    ASSERT_FALSE(right.has_value()) << text;
    EXPECT_EQ(right.error().Message(), message);
  }
}

TEST(GetObjectWithConditions, ReadsTheConditionsAndIgnoresTheRest) {
  auto view = GetObjectWithConditions(nlohmann::json::parse(R"({
    "kind": "MySQLCluster", "spec": {"members": 3},
    "status": {"alertLevel": "OK", "conditions": [
      {"type": "Ready", "status": "True", "reason": "MySQLClusterAvailable", "message": "up",
       "lastTransitionTime": "2026-01-01T00:00:00Z"}]}})"));
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  ASSERT_EQ(view->status.conditions.size(), 1u);
  EXPECT_EQ(view->status.conditions[0].type, "Ready");
  EXPECT_EQ(view->status.conditions[0].reason, "MySQLClusterAvailable");

  // A missing status is no error and leaves the default, an empty list.
  auto none = GetObjectWithConditions(nlohmann::json::parse(R"({"kind": "MySQLCluster"})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->status.conditions.empty());

  // Present but wrongly shaped data does fail: first an object where a list belongs, then a list
  // whose element is a string.
  EXPECT_FALSE(GetObjectWithConditions(nlohmann::json::parse(R"({"status": {"conditions": {"type": "Ready"}}})")));
  EXPECT_FALSE(GetObjectWithConditions(nlohmann::json::parse(R"({"status": {"conditions": ["Ready"]}})")));
}

// A driver that states only its type has every other answer empty.
TEST(EmptySolution, AnswersNothing) {
  // Compiles only while EmptySolution implements every pure operation of both contracts.
  struct TypeOnly final : EmptySolution {
    std::string Type() const override { return "Only"; }
  } d;
  const kube::Unstructured main;
  const Context ctx = Context::Background();
  EXPECT_EQ(d.Type(), "Only");
  EXPECT_TRUE(d.MainGVK().kind.empty());
  EXPECT_TRUE(d.ArchivedClusterGVK().kind.empty());
  EXPECT_TRUE(d.ClusterRole().rules.empty());
  // The arrow reaches through the Result, so this expects a successful call with an empty list,
  // not an error.
  EXPECT_TRUE(d.Conditions(main)->empty());
  EXPECT_TRUE(d.EngineVersions(ctx)->empty());
  // Two layers are involved: the Result succeeds and the optional inside it is empty.
  EXPECT_FALSE(d.EngineVersion(ctx, main)->has_value());
  EXPECT_TRUE(d.Manifests(ctx, "ns", "name", "1.0.0", {}, "")->empty());
  EXPECT_TRUE(d.AvailableUpgrades(main)->empty());
  EXPECT_FALSE(d.ArchivedClusterSpec(main)->has_value());
  EXPECT_FALSE(d.BasedOnClusterName(main).has_value());
  EXPECT_EQ(*d.DefaultUser(ctx, main), DefaultUser{});
  EXPECT_TRUE(d.SecretRefs(main).empty());
  EXPECT_EQ(d.BaseType(), "");
  EXPECT_EQ(d.PackageRefName(), "");
  EXPECT_EQ(d.SystemNamespace(), "");
}

}  // namespace
}  // namespace mv::maravels::bxr
