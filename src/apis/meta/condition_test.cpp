/*
 * Walks SetStatusCondition through one list step by step, then checks lookup, the status tests and
 * removal on a second list. Fixed times are passed in place of the clock, so each expected
 * lastTransitionTime is exact. Every step starts from what the earlier ones left, so moving or
 * dropping one changes what the later expectations mean.
 */
#include "apis/meta/condition.h"

#include <gtest/gtest.h>

namespace mv::meta {
namespace {

// All different, so an expectation shows which call's time was kept.
const Time kT1 = Time::FromUnix(1000);
const Time kT2 = Time::FromUnix(2000);
const Time kT3 = Time::FromUnix(3000);

// Leaves the time unset, so the `now` argument supplies it unless the test fills it in.
Condition Cond(std::string type, std::string_view status, std::string reason = "R", std::string message = "",
               int64_t gen = 0) {
  return Condition{std::move(type), std::string(status), gen, Time{}, std::move(reason), std::move(message)};
}

TEST(Conditions, TransitionTimeMovesOnlyWithStatus) {
  std::vector<Condition> conds;
  EXPECT_TRUE(SetStatusCondition(conds, Cond("Ready", kConditionFalse), kT1));
  // An assertion that stops the test, because indexing an empty list below would be undefined.
  ASSERT_EQ(conds.size(), 1u);
  EXPECT_EQ(conds[0].last_transition_time, kT1);

  // Same status, new reason/message/generation: changed, time kept.
  EXPECT_TRUE(SetStatusCondition(conds, Cond("Ready", kConditionFalse, "Other", "msg", 4), kT2));
  EXPECT_EQ(conds[0].last_transition_time, kT1);
  EXPECT_EQ(conds[0].reason, "Other");
  EXPECT_EQ(conds[0].message, "msg");
  EXPECT_EQ(conds[0].observed_generation, 4);

  // Nothing differs: no change.
  EXPECT_FALSE(SetStatusCondition(conds, Cond("Ready", kConditionFalse, "Other", "msg", 4), kT3));

  // Status flips: time moves to now, or to the time the caller gave.
  EXPECT_TRUE(SetStatusCondition(conds, Cond("Ready", kConditionTrue, "Other", "msg", 4), kT2));
  EXPECT_EQ(conds[0].last_transition_time, kT2);
  Condition given = Cond("Ready", kConditionFalse, "Other", "msg", 4);
  given.last_transition_time = kT1;
  EXPECT_TRUE(SetStatusCondition(conds, given, kT3));
  // The given 1000 wins over `now` at 3000 and over the stored 2000: a transition time may move
  // backwards.
  EXPECT_EQ(conds[0].last_transition_time, kT1);

  // A new type with its own time keeps it.
  Condition other = Cond("Synced", kConditionTrue);
  other.last_transition_time = kT3;
  SetStatusCondition(conds, other, kT1);
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[1].last_transition_time, kT3);
}

TEST(Conditions, FindRemoveAndTests) {
  std::vector<Condition> conds;
  SetStatusCondition(conds, Cond("A", kConditionTrue), kT1);
  SetStatusCondition(conds, Cond("B", kConditionFalse), kT1);
  SetStatusCondition(conds, Cond("C", kConditionUnknown), kT1);

  EXPECT_TRUE(IsStatusConditionTrue(conds, "A"));
  EXPECT_FALSE(IsStatusConditionTrue(conds, "B"));
  EXPECT_TRUE(IsStatusConditionFalse(conds, "B"));
  // "Unknown" fails both the True and the False test, so one failing does not imply the other.
  EXPECT_FALSE(IsStatusConditionTrue(conds, "C"));
  EXPECT_FALSE(IsStatusConditionFalse(conds, "C"));
  EXPECT_FALSE(IsStatusConditionTrue(conds, "missing"));
  EXPECT_TRUE(IsStatusConditionPresentAndEqual(conds, "C", kConditionUnknown));
  EXPECT_EQ(FindStatusCondition(conds, "missing"), nullptr);

  EXPECT_TRUE(RemoveStatusCondition(conds, "B"));
  // The repeated call finds nothing and returns false; A and C keep their order.
  EXPECT_FALSE(RemoveStatusCondition(conds, "B"));
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0].type, "A");
  EXPECT_EQ(conds[1].type, "C");
}

}  // namespace
}  // namespace mv::meta
