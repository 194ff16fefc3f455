/*
 * Checks semantic equality at two levels: raw JSON pairs from a table, then typed values and whole
 * objects, which are encoded to JSON and compared by the same rules. The condition checks also
 * show that setting an unchanged status causes no difference, and so no needless write.
 */
#include "runtime/equality.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/test_support.h"
#include "apis/meta/condition.h"
#include "kube/unstructured.h"
#include "runtime/equality_value.h"

namespace mv::runtime {
namespace {


TEST(SemanticEqual, NilEqualsEmptyAndTimesByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // An object whose members are all empty counts as absent, so {"s":{"x":[]}} equals {}, but ""
  // and 0 are real values and do not. The "not a time" texts are long enough to be times, yet have
  // a space and not 'T' at index 10, so they are compared as plain text.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1,"l":[]})", R"({"a":1})", true},
      {R"({"a":1,"l":null,"m":{}})", R"({"a":1,"m":null})", true},
      {R"({"s":{"x":[]}})", R"({})", true},
      {R"({"l":[1,2]})", R"({"l":[2,1]})", false},
      {R"({"a":""})", R"({})", false},
      {R"({"a":0})", R"({})", false},
      {R"({"t":"2026-01-01T10:00:00Z"})", R"({"t":"2026-01-01T12:00:00+02:00"})", true},
      {R"({"t":"2026-01-01T10:00:00Z"})", R"({"t":"2026-01-01T10:00:01Z"})", false},
      {R"({"t":"not a time at all, really"})", R"({"t":"not a time at all, reallz"})", false},
      {R"([{"a":[]}])", R"([{}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SemanticEqualJSON(nlohmann::json::parse(c.a), nlohmann::json::parse(c.b)), c.equal);
    // Swapped, because members missing on the left and on the right are found by separate loops.
    EXPECT_EQ(SemanticEqualJSON(nlohmann::json::parse(c.b), nlohmann::json::parse(c.a)), c.equal);
  }
}

TEST(SemanticEqual, TypedValuesAndConditions) {
  std::vector<meta::Condition> a, b;
  meta::SetStatusCondition(a, {.type = "Ready", .status = "True", .reason = "Ok", .message = ""}, Time::FromUnix(100));
  b = a;
  EXPECT_TRUE(SemanticDeepEqual(a, b));
  // The condition setter moves the transition time only on a status change.
  EXPECT_FALSE(meta::SetStatusCondition(b, {.type = "Ready", .status = "True", .reason = "Ok"}, Time::FromUnix(200)));
  // The second call left the status at "True", so the transition time stays at 100 and the lists
  // still match.
  EXPECT_TRUE(SemanticDeepEqual(a, b));
  EXPECT_TRUE(meta::SetStatusCondition(b, {.type = "Ready", .status = "False", .reason = "Down"}, Time::FromUnix(300)));
  EXPECT_EQ(b[0].last_transition_time, Time::FromUnix(300));
  EXPECT_FALSE(SemanticDeepEqual(a, b));

  kube::Unstructured x(kConfigMap), y(kConfigMap);
  x.GetMetadata().name = y.GetMetadata().name = "n";
  // An empty label map must count the same as labels never set.
  y.GetMetadata().labels = {};
  EXPECT_TRUE(SemanticDeepEqual(x, y));
  y.GetMetadata().labels = {{"k", "v"}};
  EXPECT_FALSE(SemanticDeepEqual(x, y));
}

}  // namespace
}  // namespace mv::runtime
