// What start-up registers beside the kinds: the package group's conversions
// and its field-label conversion.
#include <gtest/gtest.h>

#include "kube/scheme.h"
#include "main/startup.h"
#include "packaging/common/conversions.h"
#include "packaging/datapackaging/package.h"
#include "packaging/datapackaging/v1alpha1/package.h"
#include "packaging/datapackaging/v1alpha1/register.h"

namespace mv::main {
namespace {

namespace dp = packaging::datapackaging;

// One call fills both the scheme and the conversions; the checks below go through the conversions.
TEST(AddToScheme, RegistersThePackageConversionsAndFieldLabels) {
  kube::Scheme scheme;
  packaging::common::Conversions conversions;
  ASSERT_TRUE(AddToScheme(scheme, conversions).has_value());

  const auto package = dp::v1alpha1::SchemeGroupVersion.WithKind("Package");
  // A supported label comes back with its value unchanged. Being a field of the spec is not enough
  // to be supported: spec.version is refused below.
  auto label = conversions.ConvertFieldLabel(package, "spec.refName", "mysql.example.com");
  ASSERT_TRUE(label.has_value()) << label.error().Message();
  EXPECT_EQ(*label, (packaging::common::FieldLabel{"spec.refName", "mysql.example.com"}));
  EXPECT_FALSE(conversions.ConvertFieldLabel(package, "spec.version", "1.0.0").has_value());

  // A round trip, since each direction is a conversion of its own. The version is compared only at
  // the end, so it must survive both the step to the internal type and the step back.
  dp::v1alpha1::Package served;
  served.metadata.name = "mysql.example.com.8.0.36";
  served.spec.ref_name = "mysql.example.com";
  served.spec.version = "8.0.36";
  dp::Package internal;
  ASSERT_TRUE(conversions.Convert(served, internal).has_value());
  EXPECT_EQ(internal.spec.ref_name, "mysql.example.com");
  dp::v1alpha1::Package back;
  ASSERT_TRUE(conversions.Convert(internal, back).has_value());
  EXPECT_EQ(back.spec.version, "8.0.36");
}

}  // namespace
}  // namespace mv::main
