/*
 * Checks the wording of no-match errors, their classification, and the payload a caller can read
 * back.
 */
#include "client/errors.h"

#include <gtest/gtest.h>

namespace mv::runtime {
namespace {

TEST(NoMatch, MessagesAndClassification) {
  Error kind = NewNoKindMatchError("pellix.zorvane.com", "MVMetering", {"v1alpha1"});
  EXPECT_EQ(kind.Message(), "no matches for kind \"MVMetering\" in version \"pellix.zorvane.com/v1alpha1\"");
  // With no versions searched, the message names the group, even an empty one, and has no versions
  // suffix.
  EXPECT_EQ(NewNoKindMatchError("", "Pod", {}).Message(), "no matches for kind \"Pod\" in group \"\"");
  Error res = NewNoResourceMatchError({"g", "v1", "things"});
  EXPECT_EQ(res.Message(), "no matches for g/v1, Resource=things");

  EXPECT_TRUE(IsNoMatchError(kind));
  EXPECT_TRUE(IsNoMatchError(res));
  // Wrapping adds context but must keep the payload reachable.
  EXPECT_TRUE(IsNoMatchError(Wrap(kind, "creating listWatcher for type MVMetering")));
  EXPECT_FALSE(IsNoMatchError(NewNotFound("pods", "a")));
  const NoMatch* nm = kind.As<NoMatch>();
  // A fatal assertion, because the next lines dereference the pointer.
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(nm->group_kind.kind, "MVMetering");
  EXPECT_EQ(nm->searched_versions, std::vector<std::string>{"v1alpha1"});

  EXPECT_TRUE(IsImmutableFieldError(NewConflict("pods", "a", "x")));
  EXPECT_FALSE(IsImmutableFieldError(NewNotFound("pods", "a")));
}

}  // namespace
}  // namespace mv::runtime
