/*
 * Takes one object through adding, repeating, and removing finalizers, checking both the list and
 * the returned change flags, since callers decide from those flags whether to write.
 */
#include "runtime/finalizer.h"

#include <gtest/gtest.h>

#include "runtime/test_support.h"
#include "kube/unstructured.h"

namespace mv::runtime {
namespace {

constexpr std::string_view kFinalizer = "finalizers.mvinstances.pellix.zorvane.com/deletion";

TEST(Finalizers, AddRemoveContainsReportChanges) {
  kube::Unstructured obj(kConfigMap);
  EXPECT_FALSE(ContainsFinalizer(obj, kFinalizer));
  EXPECT_TRUE(AddFinalizer(obj, kFinalizer));
  EXPECT_FALSE(AddFinalizer(obj, kFinalizer)) << "present: no change";
  EXPECT_TRUE(AddFinalizer(obj, "other"));
  EXPECT_TRUE(ContainsFinalizer(obj, kFinalizer));
  // The repeated add left no second copy, and new entries go to the end.
  EXPECT_EQ(obj.GetMetadata().finalizers, (std::vector<std::string>{std::string(kFinalizer), "other"}));
  EXPECT_TRUE(RemoveFinalizer(obj, kFinalizer));
  // Removing an absent finalizer reports no change and leaves "other" alone.
  EXPECT_FALSE(RemoveFinalizer(obj, kFinalizer));
  EXPECT_EQ(obj.GetMetadata().finalizers, (std::vector<std::string>{"other"}));
}

}  // namespace
}  // namespace mv::runtime
