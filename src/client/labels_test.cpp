/*
 * Runs selector texts through the parser, matches each result against a label set, and checks that
 * malformed texts are refused.
 */
#include "client/labels.h"

#include <gtest/gtest.h>

namespace mv::runtime {
namespace {

TEST(LabelSelector, ParsesAndMatches) {
  struct Case {
    const char* text;
    Labels labels;
    bool match;
  };
  // The "!legacy" case with an empty value shows that presence counts, not the value.
  const Case cases[] = {
      {"", {}, true},
      {"app=web", {{"app", "web"}}, true},
      {"app=", {{"app", ""}}, true},
      {"app==web", {{"app", "db"}}, false},
      {"app!=web", {}, true},
      {"app!=web", {{"app", "web"}}, false},
      {"tier in (a, b),app", {{"tier", "b"}, {"app", "x"}}, true},
      {"tier in (a,b)", {}, false},
      {"tier notin (a,b)", {}, true},
      {"tier notin (a,b)", {{"tier", "a"}}, false},
      {"!legacy", {{"legacy", ""}}, false},
      {"!legacy, app = web", {{"app", "web"}}, true},
      {"example.com/role=x", {{"example.com/role", "x"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = ParseLabelSelector(c.text);
    // Stops the test on a parse error, since the next line dereferences the result.
    ASSERT_TRUE(sel.has_value()) << sel.error().Message();
    EXPECT_EQ(sel->Matches(c.labels), c.match);
  }
  // Among these, "=web" has an empty key, "a=b,,c" an empty piece, and "app=we b" a blank inside
  // its value.
  for (const char* bad : {"=web", "tier in (a", "tier in a)", "tier near (a)", "a=b,,c", "app=we b",
                          "a=b=c"}) {
    EXPECT_FALSE(ParseLabelSelector(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace mv::runtime
