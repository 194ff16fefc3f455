// The packaging groups the operator's start-up registers: exactly
// "packaging.lunex.dev", "data.packaging.lunex.dev" (v1alpha1) and
// "credmint.lunex.dev"; the application group, the generator group and the
// internal package version stay out. Registering twice is no error.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kube/scheme.h"
#include "packaging/credmint2/v1alpha1/register.h"
#include "packaging/datapackaging/v1alpha1/register.h"
#include "packaging/packaging/v1alpha1/register.h"

namespace mv::packaging {
namespace {

Result<void> AddOperatorPackagingGroups(kube::Scheme& scheme) {
  if (auto r = packaging::v1alpha1::AddToScheme(scheme); !r) return r;
  if (auto r = datapackaging::v1alpha1::AddToScheme(scheme); !r) return r;
  return credmint2::v1alpha1::AddToScheme(scheme);
}

TEST(PackagingGroups, StartUpRegistersExactlyThree) {
  kube::Scheme scheme("operator");
  ASSERT_TRUE(AddOperatorPackagingGroups(scheme).has_value());
  std::set<meta::GroupVersion> groups;
  for (const auto& gvk : scheme.AllKnownKinds()) groups.insert(gvk.GroupVersion());
  const std::set<meta::GroupVersion> want = {{"packaging.lunex.dev", "v1alpha1"},
                                             {"data.packaging.lunex.dev", "v1alpha1"},
                                             {"credmint.lunex.dev", "v1alpha1"}};
  EXPECT_EQ(groups, want);
  EXPECT_FALSE(scheme.Recognizes({"plimctrl.z9rt.io", "v1alpha1", "App"}));
  EXPECT_FALSE(scheme.Recognizes({"credmint.z9rt.io", "v1alpha1", "Password"}));
  EXPECT_FALSE(scheme.Recognizes({"data.packaging.lunex.dev", "__internal", "Package"}));

  // The typed kinds the controllers read and write resolve both ways.
  for (const auto& gvk : {packaging::v1alpha1::SchemeGroupVersion.WithKind("PackageInstall"),
                          packaging::v1alpha1::SchemeGroupVersion.WithKind("PackageRepository"),
                          datapackaging::v1alpha1::SchemeGroupVersion.WithKind("Package"),
                          credmint2::v1alpha1::SchemeGroupVersion.WithKind("SecretExport")}) {
    auto obj = scheme.NewObject(gvk);
    ASSERT_TRUE(obj.has_value()) << gvk.String();
    auto kind = scheme.ObjectKind(**obj);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, gvk);
  }

  const size_t before = scheme.AllKnownKinds().size();
  ASSERT_TRUE(AddOperatorPackagingGroups(scheme).has_value());
  EXPECT_EQ(scheme.AllKnownKinds().size(), before);
}

}  // namespace
}  // namespace mv::packaging
