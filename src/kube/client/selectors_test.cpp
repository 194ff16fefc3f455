/*
 * Pins the exact selector texts built from match maps and the inputs that must be refused.
 * Expected strings list keys in map order, not in the order the test writes them.
 */
#include "kube/client/selectors.h"

#include <gtest/gtest.h>

namespace mv::kube::client {
namespace {

TEST(LabelSelectorText, JoinsPairsAndRefusesInjection) {
  EXPECT_EQ(LabelSelectorText({{"b", "2"}, {"app.kubernetes.io/created-by", "tzl-mv"}}, "").value(),
            "app.kubernetes.io/created-by=tzl-mv,b=2");
  // The empty label value passes, and the comma inside the extra selector stays unescaped.
  EXPECT_EQ(LabelSelectorText({{"a", ""}}, "tier in (x,y)").value(), "a=,tier in (x,y)");
  EXPECT_EQ(LabelSelectorText({}, "").value(), "");
  // In order: a value with a second requirement, a blank in a value, a blank in a key, an
  // upper-case prefix, an empty key, and a value that starts with a dash.
  const std::map<std::string, std::string> bad[] = {
      {{"a", "x,b=c"}}, {{"a", "x y"}}, {{"a b", "x"}}, {{"Bad_Prefix/a", "x"}}, {{"", "x"}}, {{"a", "-x"}}};
  for (const auto& labels : bad) EXPECT_FALSE(LabelSelectorText(labels, ""));
}

TEST(FieldSelectorText, EscapesValues) {
  EXPECT_EQ(FieldSelectorText({{"metadata.name", "a,b=c\\d"}}, "").value(), "metadata.name=a\\,b\\=c\\\\d");
  EXPECT_EQ(FieldSelectorText({{"metadata.namespace", "ns"}}, "status.phase!=Running").value(),
            "metadata.namespace=ns,status.phase!=Running");
  EXPECT_FALSE(FieldSelectorText({{"a,b", "x"}}, ""));
  EXPECT_FALSE(FieldSelectorText({{"a!", "x"}}, ""));
}

}  // namespace
}  // namespace mv::kube::client
