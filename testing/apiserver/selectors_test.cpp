/*
 * Runs tables of selector texts through the two parsers and matches the results against small
 * fixed objects. Accepted texts are judged by what they select, malformed ones by the kind of
 * error they return.
 */
#include "apiserver/selectors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;

// A label that is absent satisfies "!=", "notin" and "!", but not a bare key.
TEST(LabelSelector, MatchesEveryOperator) {
  const json labels = {{"app", "web"}, {"tier", "front"}, {"example.com/team", "a"}};
  struct Case {
    const char* selector;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},
      {"tier in (front, back)", true},
      {"tier in (back)", false},
      {"tier notin (back)", true},
      {"tier notin (front)", false},
      {"missing notin (x)", true},
      {"app", true},
      {"missing", false},
      {"!missing", true},
      {"!app", false},
      {"app=web,tier=front", true},
      {"app=web, tier=back", false},
      {"example.com/team=a", true},
  };
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(sel) << c.selector << ": " << sel.error().Message();
    EXPECT_EQ(sel->Matches(labels), c.want) << c.selector;
  }
  // A null stands for an object without labels: the empty selector still accepts it, a bare key
  // does not.
  EXPECT_TRUE(LabelSelector::Parse("")->Matches(json()));
  EXPECT_FALSE(LabelSelector::Parse("app")->Matches(json()));
}

// The texts end in different branches: "=x" has an empty key, "app notin" lacks the parenthesis,
// and "a)b" stops after the key "a" because a comma is expected there.
TEST(LabelSelector, MalformedIsBadRequest) {
  for (const char* text : {"app in (a", "app in ()", "app in a", "=x", "app=web,", "app=web,,x", "bad key=x",
                           "app=-bad-", "app notin", "a)b"}) {
    auto sel = LabelSelector::Parse(text);
    ASSERT_FALSE(sel) << text;
    EXPECT_TRUE(IsBadRequest(sel.error())) << text;
  }
}

// Empty values are part of the grammar a real server parses: "a==" selects
// an empty value, and an empty member of a set is the empty value.
TEST(LabelSelector, EmptyValuesAreValues) {
  const json empty = {{"a", ""}};
  const json set = {{"a", "b"}};
  struct Case {
    const char* selector;
    bool empty, set;
  };
  // "a in (b,,c)" parses to the three values "b", "" and "c", so it accepts both label sets, while
  // "a!=" accepts only the one whose value is not empty.
  const Case cases[] = {{"a==", true, false}, {"a=", true, false}, {"a in (b,,c)", true, true}, {"a in (,)", true, false},
                        {"a!=", false, true}};
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(sel) << c.selector;
    EXPECT_EQ(sel->Matches(empty), c.empty) << c.selector;
    EXPECT_EQ(sel->Matches(set), c.set) << c.selector;
  }
}

TEST(FieldSelector, NameAndNamespace) {
  const json obj = {{"metadata", {{"name", "a"}, {"namespace", "ns"}}}};
  struct Case {
    const char* selector;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"metadata.name=a", true},
      {"metadata.name==a", true},
      {"metadata.name=b", false},
      {"metadata.name!=b", true},
      {"metadata.namespace=ns,metadata.name=a", true},
      {"metadata.namespace!=ns", false},
  };
  for (const auto& c : cases) {
    auto sel = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(sel) << c.selector;
    EXPECT_EQ(sel->Matches(obj), c.want) << c.selector;
  }
  // The syntax is fine here and the field is what gets refused; the next text names a supported
  // field but has no operator.
  EXPECT_TRUE(IsBadRequest(FieldSelector::Parse("spec.nodeName=x").error()));
  EXPECT_TRUE(IsBadRequest(FieldSelector::Parse("metadata.name").error()));
}

}  // namespace
}  // namespace mv::testing::apiserver
