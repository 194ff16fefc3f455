/*
 * Checks parsing and the text forms, then uses TypeMeta to show that a kind stored as apiVersion
 * text reads back unchanged. The parse rows are round trips except "/", which comes back as "".
 */
#include "apis/meta/group_version.h"

#include <gtest/gtest.h>

#include "apis/meta/type_meta.h"

namespace mv::meta {
namespace {

TEST(GroupVersion, ParseAndFormat) {
  struct Case {
    std::string_view api_version;
    GroupVersion want;
    std::string text;
  };
  const Case cases[] = {
      {"", {"", ""}, ""},
      {"/", {"", ""}, ""},
      {"v1", {"", "v1"}, "v1"},
      {"apps/v1", {"apps", "v1"}, "apps/v1"},
      {"pellix.zorvane.com/v1alpha1", {"pellix.zorvane.com", "v1alpha1"}, "pellix.zorvane.com/v1alpha1"},
  };
  for (const auto& c : cases) {
    auto gv = ParseGroupVersion(c.api_version);
    // Stops the test before *gv reads a value that a failed parse does not hold.
    ASSERT_TRUE(gv) << c.api_version;
    EXPECT_EQ(*gv, c.want) << c.api_version;
    EXPECT_EQ(gv->String(), c.text);
  }
  auto bad = ParseGroupVersion("a/b/c");
  ASSERT_FALSE(bad);
  // Pins the whole message, input included, so rewording the error breaks this line.
  EXPECT_EQ(bad.error().Message(), "unexpected GroupVersion string: a/b/c");
}

TEST(GroupVersion, TextForms) {
  GroupVersionKind gvk{"apps", "v1", "Deployment"};
  EXPECT_EQ(gvk.String(), "apps/v1, Kind=Deployment");
  EXPECT_EQ(gvk.GroupKind().String(), "Deployment.apps");
  // The extra parentheses keep the preprocessor from splitting the braced commas into separate
  // macro arguments.
  EXPECT_EQ((GroupKind{"", "Pod"}).String(), "Pod");
  EXPECT_EQ((GroupVersionResource{"apps", "v1", "deployments"}).String(), "apps/v1, Resource=deployments");
  EXPECT_EQ((GroupResource{"apps", "deployments"}).String(), "deployments.apps");
  EXPECT_EQ((GroupVersionKind{"", "v1", "Secret"}).APIVersion(), "v1");
  EXPECT_EQ(GroupVersionKind{}.APIVersion(), "");
}

TEST(TypeMeta, KindFromTypeMetadata) {
  TypeMeta tm;
  EXPECT_TRUE(tm.GroupVersionKind().Empty());
  tm.SetGroupVersionKind({"pellix.zorvane.com", "v1alpha1", "MVInstance"});
  EXPECT_EQ(tm.api_version, "pellix.zorvane.com/v1alpha1");
  EXPECT_EQ(tm.kind, "MVInstance");
  EXPECT_EQ(tm.GroupVersionKind(), (GroupVersionKind{"pellix.zorvane.com", "v1alpha1", "MVInstance"}));
  tm.SetGroupVersionKind({"", "v1", "ConfigMap"});
  // The earlier group is gone: the apiVersion is replaced whole, not merged.
  EXPECT_EQ(tm.api_version, "v1");
  // Setting an empty kind must clear both fields, leaving a value equal to a fresh TypeMeta.
  tm.SetGroupVersionKind({});
  EXPECT_EQ(tm, TypeMeta{});
  // An apiVersion that does not parse keeps the kind alone.
  EXPECT_EQ((TypeMeta{"a/b/c", "X"}).GroupVersionKind(), (GroupVersionKind{"", "", "X"}));
}

}  // namespace
}  // namespace mv::meta
